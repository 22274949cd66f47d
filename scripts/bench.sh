#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Builds the default preset (-O2) and measures the server against its
# performance budgets; prints the machine, then one table (markdown) of every
# figure with its budget where it has one. Exits 1 when a budget is missed.
#
#   instructions  callgrind, in the server's thread only (stable on a busy machine)
#   device calls  the device layer's trace hook, for one redraw or key
#   system calls  strace -ff of the thread that runs the server's code
#   timings       Google Benchmark in process; end to end through the
#                 emulated terminal with the real uisvr binary (real time)
#   idle          context switches of uisvr over 10 s once the display is
#                 off and the backlight dark, and what it is blocked in
#   memory        VmRSS and VmHWM of uisvr with 1 and with 200 clients
#   worst cases   CPU time and trace bytes of the costliest single request,
#                 key or auto-repeat step found (largest menus and pages,
#                 counts at their limits), in process
#
#   round trip    sequential "L"+"G" -> "I" round trips, end to end, on one
#                 CPU and on six, each against its floor measured by turns in
#                 the same run (floor_bench: the same bytes between three
#                 processes, nothing drawn); the system calls of uisvr per
#                 round trip and per full "T" page
#   scaling       "S" requests per second from one client and key byte to
#                 "K" with up to 1,000 idle clients connected, end to end
#   tap           "S" requests and "T" pages with the protocol tap on against
#                 the same without (instructions), and the costliest request
#                 with it on (CPU time)
#   runtime       the server with the C++ runtime linked in (a second build,
#                 BUILD_DIR-static) beside the shared one: system calls from
#                 its start to its client socket listening, the time to
#                 there, its memory idle and with 1,000 clients
#
# Usage: scripts/bench.sh [--quick | --budgets] [BUILD_DIR]
#   --quick    leaves out the idle run on the real clock (85 s)
#   --budgets  only the redraw's, the requests', the round trip's, the
#              scaling, the tap's and the runtime's figures, each against its
#              budget where it has one
#   BUILD_DIR  default build/default; another directory gets the default
#              preset's settings too
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
budgets=0
case "${1:-}" in
--quick)
  quick=1
  shift
  ;;
--budgets)
  budgets=1
  shift
  ;;
esac
build=${1:-build/default}

for tool in valgrind strace readelf taskset; do
  command -v "$tool" >/dev/null || {
    echo "scripts/bench.sh needs $tool (scripts/deps.sh test)" >&2
    exit 1
  }
done
cmake --preset default -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target uisvr redraw_bench key_bench protocol_bench e2e_bench \
  worst_bench floor_bench >/dev/null
bench=$build/bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rows=()
missed=0
# row MEASURE FIGURE [BUDGET VERDICT]
row() { rows+=("| $1 | $2 | ${3:-} | ${4:-} |"); }
# check FIGURE LIMIT: sets $verdict to "met" or "MISSED".
check() {
  verdict=met
  if [ "$1" -gt "$2" ]; then
    verdict=MISSED
    missed=1
  fi
}
thousands() { sed ':a;s/\B[0-9]\{3\}\>/,&/;ta' <<<"$1"; }
# field LINE NAME: the value of NAME=value in LINE.
field() { grep -o " $2=[^ ]*" <<<" $1" | cut -d= -f2-; }
# ratio A B: A / B with two decimals; check_ratio A B LIMIT: A / B against LIMIT (two decimals).
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
check_ratio() { check "$(awk -v a="$1" -v b="$2" 'BEGIN { printf "%d", 100 * a / b }')" "$3"; }

# ---- Scaling with idle clients (end to end, real time) ----

scaling() {
  local idle line base=0 rate
  for idle in 0 1 10 100 1000; do
    line=$("$bench/e2e_bench" scaling "$idle" 20000)
    rate=$(field "$line" requests_per_s)
    [ "$idle" = 0 ] && base=$rate
    row "\"S\" requests from one client, $(thousands "$idle") idle clients" "$(thousands "$rate") /s"
  done
  check_ratio "$base" "$rate" 150
  row "\"S\" rate with no idle clients / with 1,000" "$(ratio "$base" "$rate")x" "1.50x" "$verdict"
  local one many
  one=$("$bench/e2e_bench" latency 0 2000 text)
  many=$("$bench/e2e_bench" latency 999 2000 text)
  for line in "$one" "$many"; do
    row "key byte to \"K\", text page, $(thousands "$(field "$line" clients)") client(s): median / p99" \
      "$(field "$line" median_us) / $(field "$line" p99_us) µs"
  done
  check_ratio "$(field "$many" median_us)" "$(field "$one" median_us)" 120
  row "key to \"K\" median, 1,000 clients / 1 client" \
    "$(ratio "$(field "$many" median_us)" "$(field "$one" median_us)")x" "1.20x" "$verdict"
}

# callgrind PROGRAM FUNCTION UNITS ARGS...: sets $instructions and $devcalls.
callgrind() {
  local out
  out=$(bench/callgrind.sh "$@")
  instructions=$(sed -n 's/^instructions per unit: \([0-9]*\).*/\1/p' <<<"$out")
  devcalls=$(sed -n 's/^device calls of one [a-z]*: //p' <<<"$out")
}

# syscall_counts PATTERN COMMAND...: "name count" lines for the thread whose
# strace file shows the exec of a program matching PATTERN (the bench
# program's main thread, or the uisvr process it starts).
syscall_counts() {
  local pattern=$1 dir file
  shift
  dir=$(mktemp -d -p "$work")
  strace -ff -o "$dir/t" "$@" >/dev/null 2>&1
  file=$(grep -l "^execve(\"[^\"]*$pattern\"" "$dir"/t.* | head -1)
  sed -E -n 's/^([a-z_0-9]+)\(.*/\1/p' "$file" | LC_ALL=C sort | uniq -c | awk '{print $2, $1}'
}
# per_unit UNITS FEWER MORE: the calls of MORE beyond those of FEWER, per unit.
per_unit() {
  LC_ALL=C join -a 2 -e 0 -o 0,1.2,2.2 "$2" "$3" |
    awk -v n="$1" '{ d = $3 - $2; if (d > 0) { s = s sprintf("%s %.1f, ", $1, d / n); t += d } }
      END { printf "%s= %.1f", s, t / n }'
}

# gbench PROGRAM [ARGS...]: "name real_time_in_µs items_per_second" lines.
gbench() {
  "$@" --benchmark_format=csv 2>/dev/null | awk -F, 'NR > 1 {
    gsub(/"/, "", $1)
    f = ($5 == "ns") ? 1e-3 : ($5 == "ms") ? 1e3 : ($5 == "s") ? 1e6 : 1
    printf "%s %.0f %.0f\n", $1, $3 * f, $7 }'
}
# ---- Requests and the round trip (end to end, real time) ----
# "S" requests sent together: the system calls of uisvr per request, its
# reads against one per request.
pipelined() {
  syscall_counts /uisvr "$bench/e2e_bench" scaling 0 1000 >"$work/s1000"
  syscall_counts /uisvr "$bench/e2e_bench" scaling 0 11000 >"$work/s11000"
  local recvs
  recvs=$(LC_ALL=C join -a 2 -e 0 -o 0,1.2,2.2 "$work/s1000" "$work/s11000" |
    awk '$1 == "recvfrom" { r = ($3 - $2) / 10000 } END { printf "%d", 100 * r + 0.5 }')
  check "$recvs" 100
  row "\"S\" requests sent together: system calls of uisvr per request" \
    "$(per_unit 10000 "$work/s1000" "$work/s11000")" "recvfrom 1.0" "$verdict"
}
# median N...: the middle one of the numbers (the upper of the two middle ones).
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int(NR / 2) + 1] }'; }
# Sequential "L"+"G" -> "I" round trips on one CPU and on six, three runs by
# turns with their floor; each figure is the median round trip over the median
# floor. Then the system calls of uisvr per round trip and per full "T" page,
# the title picture and the registry read for each as always.
roundtrip() {
  local cpus where trips floors trip floor
  for cpus in 0 0-5; do
    where="one CPU"
    [ "$cpus" = 0 ] || where="six CPUs ($cpus)"
    trips=()
    floors=()
    for _ in 1 2 3; do
      floors+=("$(field "$(taskset -c "$cpus" "$bench/floor_bench" roundtrip 2000)" median_us)")
      trips+=("$(field "$(taskset -c "$cpus" "$bench/e2e_bench" roundtrip 2000)" median_us)")
    done
    trip=$(median "${trips[@]}")
    floor=$(median "${floors[@]}")
    check_ratio "$trip" "$floor" 150
    row "round trip \"L\"+\"G\" → \"I\", $where, over its floor (medians: $trip µs over $floor µs)" \
      "$(ratio "$trip" "$floor")x" "1.50x" "$verdict"
  done
  syscall_counts /uisvr "$bench/e2e_bench" roundtrip 0 >"$work/trips0"
  syscall_counts /uisvr "$bench/e2e_bench" roundtrip 500 >"$work/trips500"
  local calls
  calls=$(per_unit 500 "$work/trips0" "$work/trips500")
  check "$(awk '{ printf "%d", $NF + 0.5 }' <<<"$calls")" 14
  row "round trip: system calls of uisvr" "$calls" "14" "$verdict"
  syscall_counts /uisvr "$bench/e2e_bench" pages 0 >"$work/pages0"
  syscall_counts /uisvr "$bench/e2e_bench" pages 500 >"$work/pages500"
  calls=$(per_unit 500 "$work/pages0" "$work/pages500")
  check "$(awk '{ printf "%d", $NF + 0.5 }' <<<"$calls")" 20
  row "full \"T\" page, one after the other: system calls of uisvr" "$calls" "20" "$verdict"
}
# ---- The redraw (in process) ----

# The full redraw's instructions, device calls and system calls, the first
# and the last against their budgets.
redraw() {
  callgrind "$bench/redraw_bench" measured_redraws 20 --redraws=20
  check "$instructions" 150000
  row "full redraw (title bar, 8 lines, notification, volume popup): instructions" \
    "$(thousands "$instructions")" "150,000" "$verdict"
  row "full redraw: device calls" "$devcalls"
  syscall_counts redraw_bench "$bench/redraw_bench" --redraws=0 >"$work/redraw0"
  syscall_counts redraw_bench "$bench/redraw_bench" --redraws=200 >"$work/redraw200"
  local calls
  calls=$(per_unit 200 "$work/redraw0" "$work/redraw200")
  check "$(awk '{ printf "%d", $NF + 0.5 }' <<<"$calls")" 20
  row "full redraw: system calls (in process)" "$calls" "20" "$verdict"
}

# ---- The protocol tap ----

# Instructions of "S" requests and of full "T" pages with the tap on (and a
# reader taking the records) against the same without, and the costliest
# single request with it on: the largest of every command among them.
tap() {
  local cmd what plain tapped line
  for cmd in S T; do
    case $cmd in
    S) what='"S" request' ;;
    T) what='full "T" page (volume popup)' ;;
    esac
    callgrind "$bench/protocol_bench" measured_requests 320 --requests=320 "$cmd"
    plain=$instructions
    callgrind "$bench/protocol_bench" measured_requests 320 --requests=320 "$cmd" tap
    tapped=$instructions
    check_ratio "$tapped" "$plain" 125
    row "$what with the tap on / off: instructions" \
      "$(thousands "$tapped") / $(thousands "$plain") = $(ratio "$tapped" "$plain")x" "1.25x" "$verdict"
  done
  line=$("$bench/worst_bench" 3 tap 2>/dev/null | tail -1)
  check "$(field "$line" worst_request_cpu_us)" 1000
  row "costliest single request with the tap on, CPU time (median of 3): $(field "$line" worst_request_case | tr _ ' ')" \
    "$(thousands "$(field "$line" worst_request_cpu_us)") µs" "1,000 µs" "$verdict"
}

# ---- The server with the C++ runtime linked in ----

# start_calls BINARY: the server's system calls from its execve to the
# listen() of its client socket.
start_calls() {
  local dir file
  dir=$(mktemp -d -p "$work")
  strace -ff -o "$dir/t" "$bench/e2e_bench" --server "$1" startup 1 >/dev/null 2>&1
  file=$(grep -l '^execve("[^"]*/uisvr"' "$dir"/t.* | head -1)
  awk '/^execve/ { e = NR } /^bind\(.*uisvr\.0/ { b = 1 } b && /^listen\(/ { print NR - e + 1; exit }' "$file"
}
# A second build of the server alone, the runtime linked in, beside the
# shared one of this build: what it needs loaded, its start and its memory.
runtime() {
  local static=$build-static shared_bin=$PWD/$build/src/uisvr static_bin needed shared_calls static_calls
  cmake --preset default -B "$static" -DUISVR_STATIC_RUNTIME=ON -DUISVR_TESTS=OFF -DUISVR_SIM=OFF >/dev/null
  cmake --build "$static" -j"$(nproc)" --target uisvr >/dev/null
  static_bin=$PWD/$static/src/uisvr
  needed=$(readelf -d "$static_bin" | grep -cE 'NEEDED.*(libstdc\+\+|libgcc_s|libdrm)' || true)
  check "$needed" 0
  row "runtime linked in: shared C++ runtime and DRM libraries it needs" "$needed" "0" "$verdict"
  shared_calls=$(start_calls "$shared_bin")
  static_calls=$(start_calls "$static_bin")
  check "$static_calls" "$((shared_calls - 1))"
  row "start to the client socket listening: system calls, runtime linked in / shared" \
    "$static_calls / $shared_calls" "fewer" "$verdict"
  local shared_line static_line
  shared_line=$("$bench/e2e_bench" --server "$shared_bin" startup 20)
  static_line=$("$bench/e2e_bench" --server "$static_bin" startup 20)
  row "start to listening, median (min–max) of 20: runtime linked in / shared" \
    "$(field "$static_line" listening_median_us) ($(field "$static_line" listening_min_us)–$(field "$static_line" listening_max_us)) / $(field "$shared_line" listening_median_us) ($(field "$shared_line" listening_min_us)–$(field "$shared_line" listening_max_us)) µs"
  for clients in 1 1000; do
    shared_line=$("$bench/e2e_bench" --server "$shared_bin" memory "$clients")
    static_line=$("$bench/e2e_bench" --server "$static_bin" memory "$clients")
    row "memory, $(thousands "$clients") client(s) each having sent a page (none): VmRSS, runtime linked in / shared" \
      "$(thousands "$(field "$static_line" rss_kb)") ($(thousands "$(field "$static_line" rss_kb_without_clients)")) / $(thousands "$(field "$shared_line" rss_kb)") ($(thousands "$(field "$shared_line" rss_kb_without_clients)")) kB"
  done
}

# The machine and the table of rows.
report() {
  echo "machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)," \
    "$(uname -srm), load average $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "build: $build ($(sed -n 's/^CMAKE_CXX_FLAGS_RELWITHDEBINFO:[A-Z]*=//p' "$build/CMakeCache.txt"))"
  echo
  echo "| measure | figure | budget | |"
  echo "|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
}

if [ "$budgets" = 1 ]; then
  redraw
  pipelined
  roundtrip
  scaling
  tap
  runtime
  report
  exit $missed
fi

# ---- Instructions and device calls ----

redraw

for page in text input full-input; do
  callgrind "$bench/key_bench" measured_key 20 --keys=20 "$page"
  case $page in
  text) row "key on a text page (reported only): instructions" "$(thousands "$instructions")" ;;
  input)
    check "$instructions" 1500000
    row "key in a short input field (prompt, echo line): instructions" "$(thousands "$instructions")" \
      "1,500,000" "$verdict"
    ;;
  full-input)
    check "$instructions" 1500000
    row "key in a full input screen (7 lines, echo, notification, volume popup): instructions" \
      "$(thousands "$instructions")" "1,500,000" "$verdict"
    ;;
  esac
  row "key ($page): device calls" "$devcalls"
done
callgrind "$bench/key_bench" measured_key 20 --keys=20 menu
row "select key on a menu (\"C\" choice): instructions" "$(thousands "$instructions")"
callgrind "$bench/key_bench" measured_menu_step 20 --keys=20 menu
row "menu step ('u' or 'd', redrawn): instructions" "$(thousands "$instructions")"

# ---- The worst single request or key ----

line=$("$bench/worst_bench" 3 2>/dev/null | tail -1)
worst_us=$(sed -n 's/.*worst_cpu_us=\([0-9]*\).*/\1/p' <<<"$line")
worst_bytes=$(sed -n 's/.*worst_trace_bytes=\([0-9]*\).*/\1/p' <<<"$line")
case_of() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<<"$line" | tr _ ' '; }
check "$worst_us" 5000
row "costliest single request or key, CPU time (median of 3): $(case_of worst_cpu_case)" \
  "$(thousands "$worst_us") µs" "5,000 µs" "$verdict"
check "$worst_bytes" 32768
row "most trace of a single request or key: $(case_of worst_trace_case)" \
  "$(thousands "$worst_bytes") bytes" "32,768 bytes" "$verdict"

# ---- System calls ----

syscall_counts /uisvr "$bench/e2e_bench" latency 0 0 full-input >"$work/key0"
syscall_counts /uisvr "$bench/e2e_bench" latency 0 500 full-input >"$work/key500"
row "key in the full input screen: system calls of uisvr, key read to \"K\" written" \
  "$(per_unit 500 "$work/key0" "$work/key500")"

# ---- Timings in process (Google Benchmark) ----

while read -r name us items; do
  case $name in
  BM_FullRedraw) row "full redraw, in process (real time)" "$us µs" ;;
  BM_SyncFb) row "frame transfer alone (sync_fb), in process" "$us µs" ;;
  esac
done < <(gbench "$bench/redraw_bench")
while read -r name us items; do
  row "${name#BM_Key/}: key, in process (real time)" "$us µs"
done < <(gbench "$bench/key_bench")
while read -r name us items; do
  case $name in
  BM_NonDrawingRequests) row "non-drawing requests (\"S\"), in process" "$items /s" ;;
  BM_TextPages*) row "full \"T\" pages with the volume popup, in process (real time)" "$items /s" ;;
  BM_PacketsOut) row "\"K\" packets out to one client, in process" "$items /s" ;;
  esac
done < <(gbench "$bench/protocol_bench")

# ---- End to end (the real binary, real time) ----

for setup in "0 text" "0 full-input" "100 text" "100 full-input"; do
  read -r idle page <<<"$setup"
  line=$("$bench/e2e_bench" latency "$idle" 2000 "$page")
  row "key byte to \"K\" at the client, $page page, $(field "$line" clients) client(s): median / p99 / max" \
    "$(field "$line" median_us) / $(field "$line" p99_us) / $(field "$line" max_us) µs"
done

line=$("$bench/e2e_bench" throughput 2000)
row "full \"T\" pages from one client, end to end" "$(field "$line" pages_per_s) /s"
row "non-drawing requests (\"S\") from one client, end to end" "$(field "$line" requests_per_s) /s"
pipelined
roundtrip

clocks=(virtual)
[ "$quick" = 1 ] || clocks+=(real)
for clock in "${clocks[@]}"; do
  line=$("$bench/e2e_bench" idle "$clock")
  switches=$(field "$line" context_switches)
  blocked=$(field "$line" blocked_in)
  check "$switches" 0
  case $blocked in
  epoll_wait\(timeout=-1\) | epoll_pwait\(timeout=-1\)) ;;
  *)
    verdict=MISSED
    missed=1
    ;;
  esac
  row "idle ($clock clock): context switches in 10 s, blocked in" "$switches, $blocked" "0, epoll_wait(timeout=-1)" "$verdict"
done

for clients in 1 200; do
  line=$("$bench/e2e_bench" memory "$clients")
  row "memory with $clients client(s): VmRSS / VmHWM (without clients: VmRSS)" \
    "$(field "$line" rss_kb) / $(field "$line" hwm_kb) kB ($(field "$line" rss_kb_without_clients) kB)"
done

scaling
tap
runtime

report
exit $missed
