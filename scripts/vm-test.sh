#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# The terminal in a box: boots the terminal image (scripts/vm-image.sh) under
# qemu-system-arm and checks the packaged server on the real ARM kernel, its
# character devices (served by the device emulator through CUSE) and its
# block devices. Each check ends with one verdict line, "PASS NAME: ..." or
# "FAIL NAME: ...":
#   boot      the first frame on /dev/glcd and /tmp/uisvr.0 accepting, with
#             the time each took from qemu's start
#   requests  the start-up's driver requests as the drivers in the guest took
#             them, in order and with their arguments, against the request
#             log's (tests/requestlog/mixed_session.log); and what "display
#             off" sends
#   client    uictl in the guest puts up an input screen; 1 2 3 # typed on the
#             emulated keypad come back to it as "K" packets and the entry as
#             "I 123"; the frames of the start-up, the input screen and the
#             typed digits are, pixel for pixel, those of the simulator (uisim
#             --scenario, the host build of the same server) for the same steps
#   kill      the server killed with SIGKILL while a client shows its page:
#             the watcher sees it killed, init starts it again, the client's
#             library reports the closed connection, the client connects
#             again and its page is back, pixel for pixel
#   shutdown  the guest rebooted: init's shutdown stops the server with
#             SIGTERM through its init script; it logs it, exits with status
#             0 and removes /tmp/uisvr.0
# Usage: scripts/vm-test.sh [--host-preset PRESET] [--packages DIR]
#   --host-preset  the host build of uisim, uictl and vmlink (default: default;
#                  the test command passes ci)
#   --packages     the armhf packages, already built (the test command passes
#                  build/packages; default: built now)
# The run's directory, build/vm/test, keeps the console log, the guest's
# system log, the frames and the simulator's report for a look after a FAIL.
# A check is a function that calls pass or fail once, run by check NAME
# FUNCTION with the guest booted; vm-lib.sh has the means to reach it.
set -euo pipefail
cd "$(dirname "$0")/.."

host=default
packages=()
while [ $# -gt 0 ]; do
  case $1 in
  --host-preset) host=$2; shift 2 ;;
  --packages) packages=(--packages "$2"); shift 2 ;;
  *) echo "usage: scripts/vm-test.sh [--host-preset PRESET] [--packages DIR]" >&2; exit 2 ;;
  esac
done

scripts/vm-image.sh --host-preset "$host" "${packages[@]}"
cmake --build --preset "$host" -j"$(nproc)" --target uisim uictl uisvr >/dev/null
export VMLINK=$PWD/build/$host/tools/vmlink UICTL=$PWD/build/$host/client/uictl
uisim=$PWD/build/$host/sim/uisim
source scripts/vm-lib.sh

status=0
check_name=
check_started=
pass() { echo "PASS $check_name: $* ($(check_time) s)"; }
fail() {
  echo "FAIL $check_name: $* ($(check_time) s)"
  status=1
}
check_time() {
  local ms=$((($(date +%s%N) - check_started) / 1000000))
  printf '%d.%d' $((ms / 1000)) $((ms % 1000 / 100))
}
check() {
  check_name=$1 check_started=$(date +%s%N)
  echo "--- $1"
  "$2" || fail "the check stopped: status $?"
}

# The guest's logs beside the run's own when the run ends, and qemu gone.
finish() {
  if [ -n "$VM_PID" ]; then
    vm_sh --timeout 5000 logread >"$VM_DIR/guest-syslog.txt" 2>&1 || true
    vm_quit
  fi
  if [ "$status" != 0 ] && [ -n "${VM_DIR:-}" ]; then
    echo "the guest's console, last lines ($VM_DIR/console.log):"
    tail -n 30 "$VM_DIR/console.log" 2>/dev/null | sed 's/^/  /'
  fi
}
trap finish EXIT

frames() { vm_link panel | sed -n 's/.*frames=\([0-9]*\).*/\1/p'; }

# vm_until COMMAND: COMMAND again in the guest, every 50 ms for up to 30 s,
# until it succeeds.
vm_until() {
  vm_sh --timeout 40000 "n=0; until $1; do n=\$((n + 1)); [ \$n -lt 600 ] || exit 1; usleep 50000; done"
}

check_boot() {
  local frame accept uptime
  vm_link --timeout 120000 "wait-frames 1" >/dev/null || { fail "no frame on /dev/glcd"; return; }
  frame=$(vm_elapsed)
  vm_until 'uictl events --timeout 0 2>/dev/null' || { fail "/tmp/uisvr.0 does not accept"; return; }
  accept=$(vm_elapsed)
  uptime=$(vm_sh 'cut -d" " -f1 /proc/uptime')
  pass "first frame after $frame s, /tmp/uisvr.0 accepting after $accept s (the guest's uptime then $uptime s)"
}

# The request log's start-up in the form of the emulator's link: "DEVICE OP
# REQUEST VALUE PAYLOAD", a write's payload as "+LENGTH".
logged_startup() {
  sed -n '/^== start/,/^== /p' tests/requestlog/mixed_session.log | grep -v '^==' |
    sed -E 's/^([a-z]+) op ([0-9]+) req ([0-9]+) val (-?[0-9]+) \[([0-9a-f]*)\]$/\1 \2 \3 \4 \5/
            s/^([a-z]+) op ([0-9]+) req ([0-9]+) val (-?[0-9]+) ([0-9]+) bytes.*/\1 \2 \3 \4 +\5/'
}

# The requests the guest's drivers took from index $1 on, without the indexes.
taken_from() { vm_link "requests $1" | sed '/^$/d' | cut -d' ' -f2-; }

# Request 2 (display on and off) is FIGETBSZ to the kernel: ioctl() answers it
# itself for every kind of file, writing the file system's block size to the
# argument, and no driver ever sees it. The rest must come as logged.
check_requests() {
  local expected seen count off
  expected=$(logged_startup | grep -v '^glcd 1 2 ')
  count=$(wc -l <<<"$expected")
  seen=$(taken_from 0 | head -n "$count")
  if [ "$seen" != "$expected" ]; then
    diff <(echo "$expected") <(echo "$seen") | sed 's/^/  /' >&2
    fail "the start-up's requests are not the request log's less request 2 (< logged, > taken)"
    return
  fi
  vm_sh 'uictl display off' || { fail "uictl display off"; return; }
  off=$(taken_from "$count" | paste -sd '|')
  vm_sh 'uictl display on' >/dev/null
  [ "$off" = "glcd 1 14 0 110000001100000011000000" ] ||
    { fail "display off sent '$off', not the dim levels alone"; return; }
  pass "$count start-up requests as logged, but for request 2 (display on), which the kernel keeps (FIGETBSZ); display off: the dim levels only, so the panel is never switched off"
}

# The same steps on the simulator: its frames must be those taken in the guest.
simulator_steps() {
  cat <<EOF
# The client check of scripts/vm-test.sh on the simulator, with the frames
# the terminal image showed.
expect frame startup.png
run {UICTL} --root {root} input "$page" events --count 4 --timeout 60000
expect frame input.png
key 1 2 3
expect log "K 3"
expect frame typed.png
key #
expect log "I 123"
EOF
}

page='disp\n<MNumber\n<i1\n<M\n'
check_client() {
  local before events
  vm_link "frame-png $VM_DIR/startup.png" >/dev/null
  before=$(frames)
  vm_sh "(uictl input '$page' events --count 4 --timeout 60000 >/tmp/events 2>&1; echo \$? >/tmp/uictl.status) &"
  vm_link "wait-frames $((before + 1))" "frame-png $VM_DIR/input.png" >/dev/null ||
    { fail "the input screen was not drawn"; return; }
  # 1 2 3: their scan codes
  vm_link "key 53 52 51" >/dev/null
  vm_until '[ "$(grep -c "^K" /tmp/events)" -ge 3 ]' ||
    { fail "the keys did not come back: $(vm_sh 'cat /tmp/events' | paste -sd ' ')"; return; }
  vm_link "frame-png $VM_DIR/typed.png" "key 21" >/dev/null
  vm_until '[ -s /tmp/uictl.status ]' && [ "$(vm_sh 'cat /tmp/uictl.status')" = 0 ] ||
    { fail "uictl in the guest: $(vm_sh 'cat /tmp/events' | paste -sd ' ')"; return; }
  events=$(vm_sh 'cat /tmp/events' | paste -sd ' ')
  [ "$events" = "K 1 K 2 K 3 I 123" ] || { fail "uictl received '$events', not 'K 1 K 2 K 3 I 123'"; return; }
  simulator_steps >"$VM_DIR/client.scenario"
  if ! "$uisim" --scenario "$VM_DIR/client.scenario" --report "$VM_DIR/simulator" >"$VM_DIR/simulator.log" 2>&1; then
    fail "the simulator's frames differ: $(grep -m1 -A1 'failed' "$VM_DIR/simulator.log" | paste -sd ' ')"
    return
  fi
  pass "uictl received $events; the start-up, the input screen and 123 typed are the simulator's frames"
}

# The console's lines from line $1 on (what came since a check began).
console_since() { tail -n "+$1" "$VM_DIR/console.log" | tr -d '\r'; }
console_lines() { wc -l <"$VM_DIR/console.log"; }

# A client that puts up its page and waits for a key; when it loses the
# server it says so, as the library reports it, and starts again, as a
# terminal's program does under its own supervisor.
kill_page='disp\n<MStill here\n'
check_kill() {
  local old new lines before loss ended
  lines=$(console_lines)
  before=$(frames)
  vm_sh "(until uictl events --page '$kill_page' --count 1 --timeout 600000 >>/tmp/kill.log 2>&1; do echo \"status \$?\" >>/tmp/kill.log; usleep 200000; done; echo done >>/tmp/kill.log) &"
  vm_link "wait-frames $((before + 1))" "frame-png $VM_DIR/kill-before.png" >/dev/null ||
    { fail "the client's page was not drawn"; return; }
  old=$(vm_sh 'cat /run/uisvr.pid')
  vm_sh "kill -KILL $old"
  vm_until 'grep -q "^status" /tmp/kill.log' || { fail "the client did not see the server go"; return; }
  loss=$(vm_sh 'head -n 1 /tmp/kill.log')
  [ "$loss" = "uictl: /tmp/uisvr.0: the server closed the connection" ] ||
    { fail "the client's library reported '$loss', not the closed connection"; return; }
  vm_until "new=\$(cat /run/uisvr.pid 2>/dev/null) && [ \"\$new\" != $old ] && kill -0 \$new" ||
    { fail "the server was not started again"; return; }
  new=$(vm_sh 'cat /run/uisvr.pid')
  ended=$(console_since "$lines" | grep -m1 '^uisvr-respawn: ')
  [ "$ended" = "uisvr-respawn: uisvr (pid $old) was killed by SIGKILL; /tmp/uisvr.0 left behind" ] ||
    { fail "the watcher reported '$ended'"; return; }
  # The screen is back once the client's page, drawn again, is the one
  # before the kill.
  vm_until_frame "$VM_DIR/kill-before.png" "$VM_DIR/kill-after.png" ||
    { fail "the client's page did not come back ($VM_DIR/kill-after.png)"; return; }
  vm_link "key 53" >/dev/null
  vm_until 'grep -q "^done" /tmp/kill.log' && [ "$(vm_sh 'grep "^K" /tmp/kill.log')" = "K 1" ] ||
    { fail "the client connected again did not get the key: $(vm_sh 'cat /tmp/kill.log' | paste -sd '|')"; return; }
  pass "server $old killed, reported by the watcher, $new started by init; the client's library reported the closed connection, the client connected again, its page is back pixel for pixel and its key came"
}

# vm_until_frame WANTED FILE: until the panel's last frame, written to FILE,
# is the picture WANTED (up to 30 s).
vm_until_frame() {
  local n=0
  until vm_link "frame-png $2" >/dev/null && cmp -s "$1" "$2"; do
    n=$((n + 1))
    [ $n -lt 150 ] || return 1
    sleep 0.2
  done
}

# BusyBox reboot, as the service controller asks for it: init runs the
# shutdown actions, whose init script stops the server with SIGTERM.
check_shutdown() {
  local lines pid shown
  lines=$(console_lines)
  pid=$(vm_sh 'cat /run/uisvr.pid')
  vm_sh reboot >/dev/null
  vm_wait_event RESET 60 || { fail "the guest did not reboot"; return; }
  shown=$(console_since "$lines")
  grep -q "uisvr\[$pid\]: .*stopping: SIGTERM\$" <<<"$shown" ||
    { fail "the server's log has no 'stopping: SIGTERM'"; return; }
  grep -qx "uisvr-respawn: uisvr (pid $pid) exited with status 0; /tmp/uisvr.0 removed" <<<"$shown" ||
    { fail "the watcher reported '$(grep -m1 '^uisvr-respawn: ' <<<"$shown")'"; return; }
  ! grep -q "did not stop" <<<"$shown" || { fail "the init script: $(grep -m1 "did not stop" <<<"$shown")"; return; }
  vm_link --timeout 120000 "wait-frames 1" >/dev/null || { fail "no frame after the reboot"; return; }
  pass "server $pid: 'stopping: SIGTERM' in its log, exit status 0, /tmp/uisvr.0 removed; the guest rebooted and drew its first frame"
}

vm_prepare build/vm/test
echo "=== the terminal image under qemu-system-arm, in $VM_DIR"
vm_boot
check boot check_boot
check requests check_requests
check client check_client
check kill check_kill
check shutdown check_shutdown
exit $status
