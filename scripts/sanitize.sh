#!/bin/sh
# Builds everything in ./build-san with AddressSanitizer and UndefinedBehaviorSanitizer (clang)
# and the fuzz targets with libFuzzer, runs each target on its corpus, then the whole test
# suite; ends with ctest's summary. Each target makes a fixed number of inputs from a fixed
# seed, so a run gives the same answer for the same code, as a test must: about half a minute
# of work for each on a CI core (QORZL_FUZZ_RUNS sets one number for all). With
# QORZL_FUZZ_SECONDS set, each fuzzes that long from a random seed instead, to look further.
# Run after scripts/build.sh, whose fetched web packages it reuses.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
# Inputs a target makes from seed 1: the import readers and the module's dialogues are slow
# per input under the sanitizers (about 90 and 25 a second), the rest thousands a second.
runs_of() {
  case $1 in
    import) echo 2000 ;;
    module) echo 800 ;;
    *) echo 60000 ;;
  esac
}

if [ -d build/web/node_modules ] && [ ! -d build-san/web/node_modules ]; then
  mkdir -p build-san
  cp -a build/web build-san/
fi
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
flags="$flags -fsanitize=fuzzer-no-link"
cmake -S . -B build-san -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DQORZL_FUZZ=ON -DQORZL_BENCH=OFF "-DCMAKE_CXX_FLAGS=$flags" >/dev/null
cmake --build build-san -j "$jobs"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# New inputs go to a scratch folder; the committed seeds stay as they are.
for target in lineedit telnet http websocket web catalog import module; do
  work=build-san/fuzz/work/$target
  rm -rf "$work"
  mkdir -p "$work"
  log=build-san/fuzz/$target.log
  if [ -n "${QORZL_FUZZ_SECONDS:-}" ]; then
    bound="-max_total_time=$QORZL_FUZZ_SECONDS"
    told="in $QORZL_FUZZ_SECONDS s"
  else
    bound="-seed=1 -runs=${QORZL_FUZZ_RUNS:-$(runs_of "$target")}"
    told="from seed 1"
  fi
  # shellcheck disable=SC2086 # $bound is two words or one
  if ! build-san/fuzz/qorzl_fuzz_$target $bound -timeout=60 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix=build-san/fuzz/$target- "$work" "fuzz/corpus/$target" \
      >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz $target: a finding, kept as build-san/fuzz/$target-*" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz $target: $runs executions $told, no finding"
done

cd build-san
ctest --output-on-failure --timeout 900 -j "$jobs"
