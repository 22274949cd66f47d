#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Instructions spent inside one function of a benchmark program, divided by
# UNITS (the redraws or keys the program measures in it), counted by
# callgrind in the thread that calls it only: the emulated terminal's thread
# does not count. The program's own output (the device calls it counted) is
# passed on.
# Usage: bench/callgrind.sh PROGRAM FUNCTION UNITS [ARGS...]
#   bench/callgrind.sh build/default/bench/redraw_bench measured_redraws 20 --redraws=20
#   bench/callgrind.sh build/default/bench/key_bench measured_key 20 --keys=20 full-input
set -euo pipefail

program=$1 function=$2 units=$3
shift 3
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.out" \
  --toggle-collect="*${function}*" "$program" "$@" 2>"$out/valgrind.log"
# With collection on inside FUNCTION only, the summary is its instructions.
total=$(sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$out/callgrind.out")
if [ -z "$total" ]; then
  cat "$out/valgrind.log" >&2
  exit 1
fi
echo "instructions per unit: $((total / units)) ($total in $units)"
