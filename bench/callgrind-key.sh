#!/usr/bin/env bash
# Instructions per key, from the read of its scan code to its "K" packet
# queued (the keypad callback), on a text page and on a DTMF input screen,
# counted by callgrind in the server's thread only, and the device calls of
# one key.
# Usage: bench/callgrind-key.sh [BUILD_DIR] [KEYS]
#   BUILD_DIR defaults to build/default (the -O2 preset) and is built first.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/default}
keys=${2:-20}
if [ "$build" = build/default ] && [ ! -d "$build" ]; then
  cmake --preset default >/dev/null
fi
cmake --build "$build" --target key_bench >/dev/null

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for page in text input; do
  valgrind --tool=callgrind --callgrind-out-file="$out/$page.out" \
    --toggle-collect='*measured_key*' \
    "$build/bench/key_bench" --keys="$keys" "$page" 2>"$out/valgrind.log"
  # With collection toggled on in measured_key only, the total is the keys'.
  total=$(sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$out/$page.out")
  if [ -z "$total" ]; then
    cat "$out/valgrind.log" >&2
    exit 1
  fi
  # The first key is counted too: keys + 1 in all.
  echo "instructions per key ($page): $((total / (keys + 1))) ($total in $((keys + 1)) keys)"
done
