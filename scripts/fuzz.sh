#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Builds the libFuzzer targets (preset fuzz: clang, ASan+UBSan) and fuzzes
# each for a while.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
#   SECONDS  per target (default 20); TARGET  e.g. fuzz_markup (default: all)
# Environment, for long runs:
#   FUZZ_JOBS=N  N parallel jobs per target (-jobs=N -workers=N), default 1
#   FUZZ_RUNS=N  each job stops after N executions (-runs=N)
#   FUZZ_MAX_LEN=N  inputs of at most N bytes (-max_len=N); libFuzzer's own
#                limit keeps growing, and fuzz_keys' runs slow with it (on 15
#                cores 950 executions/s at 1,054 bytes, 1,400/s at 256)
# ASan's quarantine is kept at 16 MB unless ASAN_OPTIONS says otherwise: the
# default 256 MB makes every job's memory grow to 650-850 MB and the
# runs a fifth slower, while the largest block the server frees is 80 KB.
# The corpus of each target grows in build/fuzz/work/<target>/, seeded from
# fuzz/corpus/<target>/ (which is never written). A crash is saved in
# build/fuzz/artifacts/<target>/ and makes the script fail; run it again with
# build/fuzz/fuzz/<target> FILE, and keep it as a regression test by copying
# it to fuzz/regressions/<target>/ (ctest --test-dir build/fuzz runs the seeds
# and the regressions once each).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift $(($# > 0 ? 1 : 0))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_requests fuzz_markup fuzz_bmp fuzz_registry fuzz_keys)
jobs=${FUZZ_JOBS:-1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16}

scripts/deps.sh build
# libFuzzer and the sanitizer runtimes come with clang's compiler-rt.
if ! command -v clang++ >/dev/null || [ ! -f "$(clang++ -print-resource-dir)/lib/linux/libclang_rt.fuzzer-x86_64.a" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends clang libclang-rt-14-dev
  else
    echo "Missing clang and its fuzzer runtime. Run: sudo apt-get install -y clang libclang-rt-14-dev" >&2
    exit 1
  fi
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)"

build=$PWD/build/fuzz
status=0
for target in "${targets[@]}"; do
  work=$build/work/$target
  artifacts=$build/artifacts/$target
  logs=$build/logs/$target
  mkdir -p "$work" "$artifacts" "$logs"
  rm -f "$logs"/*.log
  corpora=("$work" "$PWD/fuzz/corpus/$target")
  [ "$target" = fuzz_bmp ] && corpora+=("$PWD/assets/icon")
  options=(-max_total_time="$seconds" -timeout=60 -close_fd_mask=3 -print_final_stats=1
    -artifact_prefix="$artifacts/")
  [ -f "fuzz/dict/$target.dict" ] && options+=(-dict="$PWD/fuzz/dict/$target.dict")
  [ -n "${FUZZ_RUNS:-}" ] && options+=(-runs="$FUZZ_RUNS")
  [ -n "${FUZZ_MAX_LEN:-}" ] && options+=(-max_len="$FUZZ_MAX_LEN")
  # Parallel jobs share their finds through the work corpus; rereading its
  # thousands of files every second (the default) costs a tenth of each job.
  [ "$jobs" -gt 1 ] && options+=(-jobs="$jobs" -workers="$jobs" -reload=30)

  echo "=== $target: ${seconds}s, $jobs job(s)"
  if ! (cd "$logs" && "$build/fuzz/$target" "${options[@]}" "${corpora[@]}" >"$logs/main.log" 2>&1); then
    status=1
  fi
  # One summary line per job (executions, coverage, corpus), then the total.
  job_logs=("$logs/main.log")
  [ "$jobs" -gt 1 ] && job_logs=("$logs"/fuzz-*.log)
  grep -h -E '^#[0-9]+[[:space:]]+DONE' "${job_logs[@]}" || tail -5 "$logs/main.log"
  grep -h -E '^#[0-9]+[[:space:]]+DONE' "${job_logs[@]}" |
    awk -v t="$target" '{ n += substr($1, 2) } END { if (NR) printf "%s: %d executions in %d job(s)\n", t, n, NR }'
  if [ -n "$(ls -A "$artifacts")" ]; then
    echo "$target: crash inputs in $artifacts:" >&2
    ls "$artifacts" >&2
    status=1
  fi
done
exit $status
