#!/bin/sh
# Builds everything in ./build-san with AddressSanitizer and UndefinedBehaviorSanitizer (clang)
# and the fuzz targets with libFuzzer, runs each target on its corpus, then the whole test
# suite; ends with ctest's summary. Each target makes QORZL_FUZZ_RUNS inputs (default 60000)
# from a fixed seed, so a run gives the same answer for the same code, as a test must; with
# QORZL_FUZZ_SECONDS set, each fuzzes that long from a random seed instead, to look further.
# Run after scripts/build.sh, whose fetched web packages it reuses.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
if [ -n "${QORZL_FUZZ_SECONDS:-}" ]; then
  bound="-max_total_time=$QORZL_FUZZ_SECONDS"
  told="in $QORZL_FUZZ_SECONDS s"
else
  bound="-seed=1 -runs=${QORZL_FUZZ_RUNS:-60000}"
  told="from seed 1"
fi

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
