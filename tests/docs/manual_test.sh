#!/bin/sh
# The manual page: `renders PAGE` shows it with man -l and fails on any warning (status 77,
# skipped, where man is not installed); `covers PAGE QORZL CONF` fails when a subcommand or
# option that QORZL's --help lists, or a setting of the settings file CONF, is missing from it.
set -eu
mode=$1
page=$2

if [ "$mode" = renders ]; then
  if ! command -v man >/dev/null 2>&1; then
    echo "man is not installed (scripts/deps.sh --test installs it): the page was not rendered"
    exit 77
  fi
  err=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || {
    echo "man -l $page failed: $err"
    exit 1
  }
  if [ -n "$err" ]; then
    echo "man -l $page warns:"
    echo "$err"
    exit 1
  fi
  exit 0
fi

qorzl=$3
conf=$4
# The page's source with roff's escaped hyphens plain, as a reader sees the words.
text=$(sed 's/\\-/-/g' "$page")
missing=""
has() { printf '%s\n' "$text" | grep -q -e "$1"; }

# Subcommands are listed under "Subcommands:" in --help, two spaces in, one word.
subcommands() { "$qorzl" "$@" --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p'; }
options() { "$qorzl" "$@" --help | grep -o -e '--[a-z][a-z-]*' | sort -u; }

check_options() {
  for o in $(options "$@"); do
    has "$o" || missing="$missing
option $o of: qorzl $*"
  done
}

check_options
for sub in $(subcommands); do
  has "^\.B[IR]* \"*$sub\b" || has "^\.BI* \"$sub " || missing="$missing
subcommand $sub"
  check_options "$sub"
  for inner in $(subcommands "$sub"); do
    has "$sub $inner" || missing="$missing
subcommand $sub $inner"
    check_options "$sub" "$inner"
  done
done

section=""
while IFS= read -r line; do
  case $line in
    \[*\])
      section=$line
      has "^\.SS \\$section\$" || missing="$missing
section $section of the settings" ;;
    *" = "*)
      name=$(printf '%s\n' "$line" | sed -n 's/^#* *\([a-z_]*\) = .*/\1/p')
      [ -n "$name" ] || continue
      has "^\.B $name\$" || missing="$missing
setting $name of $section" ;;
  esac
done <"$conf"

if [ -n "$missing" ]; then
  echo "$page does not describe:$missing"
  exit 1
fi
