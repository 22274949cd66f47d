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
#   power-cuts  the factory reset cut right before each of its write requests
#             to each disk and at random moments, from a machine saved before
#             the reset; after each the next start (the host build, or on a
#             sample the guest) leaves the counters, the flash untouched or
#             wholly reset, and the reboot requested when the reset had begun
#   registry  a registry write cut right after it returns, with and without
#             its syncs, with fla5 open elsewhere and not
# Usage: scripts/vm-test.sh [--host-preset PRESET] [--packages DIR] [--quick]
#   --host-preset  the host build of uisim, uictl, uisvr, vmlink and vmcut
#                  (default: default; the test command passes ci)
#   --packages     the armhf packages, already built (the test command passes
#                  build/packages; default: built now)
#   --quick        fewer power cuts, for a developer's inner loop; refused
#                  under CI=true
# The run's directory, build/vm/test, keeps the console log, the guest's
# system log, the frames and the simulator's report for a look after a FAIL;
# build/vm/cuts one directory for each cut, with vmcut's verdict.
# A check is a function that calls pass or fail once, run by check NAME
# FUNCTION: the first ones with the guest booted, the power cuts and the
# registry's in qemus of their own; vm-lib.sh has the means to reach them.
set -euo pipefail
cd "$(dirname "$0")/.."

host=default
packages=()
# Every write request of the reset cut once, 24 cuts at random moments, 10
# cut flashes booted in the guest; --quick: every 8th request, 4 and 2.
cut_step=1 random_cuts=24 boot_samples=10
while [ $# -gt 0 ]; do
  case $1 in
  --host-preset)
    host=$2
    shift 2
    ;;
  --packages)
    packages=(--packages "$2")
    shift 2
    ;;
  --quick)
    cut_step=8 random_cuts=4 boot_samples=2
    shift
    ;;
  *)
    echo "usage: scripts/vm-test.sh [--host-preset PRESET] [--packages DIR] [--quick]" >&2
    exit 2
    ;;
  esac
done
if [ "${CI:-}" = true ] && [ "$cut_step" != 1 ]; then
  echo "scripts/vm-test.sh: --quick is for a developer's machine; CI cuts at every write" >&2
  cut_step=1 random_cuts=24 boot_samples=10
fi

scripts/vm-image.sh --host-preset "$host" "${packages[@]}"
cmake --build --preset "$host" -j"$(nproc)" --target uisim uictl uisvr vmcut >/dev/null
export VMLINK=$PWD/build/$host/tools/vmlink UICTL=$PWD/build/$host/client/uictl
uisim=$PWD/build/$host/sim/uisim
host_server=$PWD/build/$host/src/uisvr
vmcut=$PWD/build/$host/tools/vmcut
source scripts/vm-lib.sh

trap vm_finish EXIT

check_boot() {
  local frame accept uptime
  vm_link --timeout 120000 "wait-frames 1" >/dev/null || {
    fail "no frame on /dev/glcd"
    return
  }
  frame=$(vm_elapsed)
  vm_until 'uictl events --timeout 0 2>/dev/null' || {
    fail "/tmp/uisvr.0 does not accept"
    return
  }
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
  vm_sh 'uictl display off' || {
    fail "uictl display off"
    return
  }
  off=$(taken_from "$count" | paste -sd '|')
  vm_sh 'uictl display on' >/dev/null
  [ "$off" = "glcd 1 14 0 110000001100000011000000" ] ||
    {
      fail "display off sent '$off', not the dim levels alone"
      return
    }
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
  before=$(vm_frames)
  vm_sh "(uictl input '$page' events --count 4 --timeout 60000 >/tmp/events 2>&1; echo \$? >/tmp/uictl.status) &"
  vm_link "wait-frames $((before + 1))" "frame-png $VM_DIR/input.png" >/dev/null ||
    {
      fail "the input screen was not drawn"
      return
    }
  # 1 2 3: their scan codes
  vm_link "key 53 52 51" >/dev/null
  vm_until '[ "$(grep -c "^K" /tmp/events)" -ge 3 ]' ||
    {
      fail "the keys did not come back: $(vm_sh 'cat /tmp/events' | paste -sd ' ')"
      return
    }
  vm_link "frame-png $VM_DIR/typed.png" "key 21" >/dev/null
  vm_until '[ -s /tmp/uictl.status ]' && [ "$(vm_sh 'cat /tmp/uictl.status')" = 0 ] ||
    {
      fail "uictl in the guest: $(vm_sh 'cat /tmp/events' | paste -sd ' ')"
      return
    }
  events=$(vm_sh 'cat /tmp/events' | paste -sd ' ')
  [ "$events" = "K 1 K 2 K 3 I 123" ] || {
    fail "uictl received '$events', not 'K 1 K 2 K 3 I 123'"
    return
  }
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
  before=$(vm_frames)
  vm_sh "(until uictl events --page '$kill_page' --count 1 --timeout 600000 >>/tmp/kill.log 2>&1; do echo \"status \$?\" >>/tmp/kill.log; usleep 200000; done; echo done >>/tmp/kill.log) &"
  vm_link "wait-frames $((before + 1))" "frame-png $VM_DIR/kill-before.png" >/dev/null ||
    {
      fail "the client's page was not drawn"
      return
    }
  old=$(vm_sh 'cat /run/uisvr.pid')
  vm_sh "kill -KILL $old"
  vm_until 'grep -q "^status" /tmp/kill.log' || {
    fail "the client did not see the server go"
    return
  }
  loss=$(vm_sh 'head -n 1 /tmp/kill.log')
  [ "$loss" = "uictl: /tmp/uisvr.0: the server closed the connection" ] ||
    {
      fail "the client's library reported '$loss', not the closed connection"
      return
    }
  vm_until "new=\$(cat /run/uisvr.pid 2>/dev/null) && [ \"\$new\" != $old ] && kill -0 \$new" ||
    {
      fail "the server was not started again"
      return
    }
  new=$(vm_sh 'cat /run/uisvr.pid')
  ended=$(console_since "$lines" | grep -m1 '^uisvr-respawn: ')
  [ "$ended" = "uisvr-respawn: uisvr (pid $old) was killed by SIGKILL; /tmp/uisvr.0 left behind" ] ||
    {
      fail "the watcher reported '$ended'"
      return
    }
  # The screen is back once the client's page, drawn again, is the one
  # before the kill.
  vm_until_frame "$VM_DIR/kill-before.png" "$VM_DIR/kill-after.png" ||
    {
      fail "the client's page did not come back ($VM_DIR/kill-after.png)"
      return
    }
  vm_link "key 53" >/dev/null
  vm_until 'grep -q "^done" /tmp/kill.log' && [ "$(vm_sh 'grep "^K" /tmp/kill.log')" = "K 1" ] ||
    {
      fail "the client connected again did not get the key: $(vm_sh 'cat /tmp/kill.log' | paste -sd '|')"
      return
    }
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
  vm_wait_event RESET 60 || {
    fail "the guest did not reboot"
    return
  }
  shown=$(console_since "$lines")
  grep -q "uisvr\[$pid\]: .*stopping: SIGTERM\$" <<<"$shown" ||
    {
      fail "the server's log has no 'stopping: SIGTERM'"
      return
    }
  grep -qx "uisvr-respawn: uisvr (pid $pid) exited with status 0; /tmp/uisvr.0 removed" <<<"$shown" ||
    {
      fail "the watcher reported '$(grep -m1 '^uisvr-respawn: ' <<<"$shown")'"
      return
    }
  ! grep -q "did not stop" <<<"$shown" || {
    fail "the init script: $(grep -m1 "did not stop" <<<"$shown")"
    return
  }
  vm_link --timeout 120000 "wait-frames 1" >/dev/null || {
    fail "no frame after the reboot"
    return
  }
  pass "server $pid: 'stopping: SIGTERM' in its log, exit status 0, /tmp/uisvr.0 removed; the guest rebooted and drew its first frame"
}

# ---- The factory reset under power cuts ----
#
# The machine is saved once with the hold key held for 11.5 s, a client's
# page up and the disks' requests limited to one 4 KiB block each
# (max_sectors_kb), so that every block the reset writes reaches its disk as
# a write request of its own. An uncut run from there counts the requests
# each disk takes; each cut then resumes the saved machine in a qemu of its
# own, releases the hold key (the reset begins) and cuts the power right
# before the N-th write request of one disk (blkdebug rules: the machine
# stops at that request and qemu is killed), for every request of every
# disk, or at a random moment of the reset. The host build of the server
# starts on the flash each cut left and vmcut judges it; the guest boots on
# a sample of them instead, finishing the reset there.

cuts_root=$PWD/build/vm/cuts
state=$cuts_root/state

# The console's reboot requests, as the stand-in controller prints them.
requests_in() { grep -c '^svcctl: start reboot' "$1/console.log" || true; }

# The machine a moment before the reset, in $state.
save_reset_state() {
  (
    vm_prepare "$cuts_root/prepare" "$cuts_root/seed"
    mkdir "$VM_DIR/rules"
    VM_RULES=$VM_DIR/rules vm_boot
    local before
    vm_link --timeout 120000 "wait-frames 1" >/dev/null &&
      vm_until 'uictl events --timeout 0 2>/dev/null' &&
      vm_sh 'for q in /sys/block/vd*/queue/max_sectors_kb; do echo 4 >$q; done' &&
      before=$(vm_frames) &&
      vm_sh "(uictl --hold page '$kill_page' >/dev/null 2>&1) &" &&
      vm_link "wait-frames $((before + 1))" "key 03" >/dev/null &&
      sleep 11.5 && vm_sh sync && vm_save "$state"
    local saved=$?
    vm_quit
    exit $saved
  )
}

# blkdebug's rules that fail every write request of a disk from the one with
# index $1 on: one state per request before it, then the error.
cut_rules() {
  local k
  for ((k = 1; k <= $1; k++)); do
    printf '[set-state]\nstate = "%d"\nevent = "write_aio"\nnew_state = "%d"\n\n' $k $((k + 1))
  done
  printf '[inject-error]\nstate = "%d"\nevent = "write_aio"\nerrno = "5"\n' $(($1 + 1))
}

# cut_run NAME DISK INDEX: the saved machine resumed, the hold key released,
# the power cut right before write request INDEX of DISK; cut_run NAME - MS:
# cut MS milliseconds after the release. NAME/verdict: vmcut's, after the
# host build of the server started on the flash left. A machine resumed
# beside many others can take more than vmlink's usual 10 s to answer.
cut_run() {
  (
    vm_prepare "$cuts_root/$1" "$state/disks"
    mkdir "$VM_DIR/rules"
    [ "$2" = - ] || cut_rules "$3" >"$VM_DIR/rules/$2.rules"
    local verdict=$VM_DIR/verdict
    if ! VM_RULES=$VM_DIR/rules vm_restore "$state"; then
      echo "FAIL the saved machine did not resume" >"$verdict"
    elif ! vm_link --timeout 60000 "key 83" >/dev/null; then
      echo "FAIL the hold key's release did not reach the guest" >"$verdict"
    elif [ "$2" = - ]; then
      sleep "$(printf '%d.%03d' $(($3 / 1000)) $(($3 % 1000)))"
    elif ! vm_wait_event STOP 60; then
      echo "FAIL write request $3 of $2 never came" >"$verdict"
    fi
    vm_kill
    [ -s "$verdict" ] ||
      "$vmcut" judge "$state/disks" "$VM_DIR/disks" "$(requests_in "$VM_DIR")" --server "$host_server" \
        >"$verdict" 2>&1
  )
}

# The uncut reset from the saved machine: the write requests of each disk
# ("fla5 68" lines in $cuts_root/plan/writes), and the milliseconds from the
# release to the reboot in $cuts_root/plan/ms. qemu pauses at the guest's
# reboot, so that nothing of the next boot counts.
plan_cuts() {
  (
    vm_prepare "$cuts_root/plan" "$state/disks"
    mkdir "$VM_DIR/rules"
    VM_RULES=$VM_DIR/rules vm_restore "$state" -action reboot=shutdown,shutdown=pause || exit 1
    local released
    released=$(date +%s%N)
    vm_link --timeout 60000 "key 83" >/dev/null && vm_wait_event SHUTDOWN 60 || {
      vm_kill
      exit 1
    }
    echo $((($(date +%s%N) - released) / 1000000)) >"$VM_DIR/ms"
    "$VMLINK" writes "$VM_DIR/qmp.sock" | grep -E '^fla[567] ' >"$VM_DIR/writes"
    vm_kill
    "$vmcut" judge "$state/disks" "$VM_DIR/disks" "$(requests_in "$VM_DIR")" --server "$host_server" \
      >"$VM_DIR/verdict" 2>&1
  )
}

# sample_boot NAME: the guest booted on the flash the cut NAME left; it
# finishes the reset, or the reboot request, as its start finds them, and
# reboots when the controller is asked; the verdict after the boot that
# follows, in NAME-boot/verdict.
sample_boot() {
  (
    vm_prepare "$cuts_root/$1-boot" "$cuts_root/$1/disks"
    vm_boot
    local verdict=$VM_DIR/verdict class
    class=$(cut -d' ' -f2 "$cuts_root/$1/verdict")
    if [[ $class = finished: || $class = requested: ]] && ! vm_wait_event RESET 120; then
      echo "FAIL the guest did not reboot after its start" >"$verdict"
    elif ! vm_link --timeout 120000 "wait-frames 1" >/dev/null || ! vm_until 'uictl events --timeout 0 2>/dev/null'; then
      echo "FAIL the guest's server did not come up" >"$verdict"
    fi
    vm_quit
    [ -s "$verdict" ] ||
      "$vmcut" judge "$state/disks" "$cuts_root/$1/disks" "$(requests_in "$cuts_root/$1")" \
        --booted "$VM_DIR/disks" "$(requests_in "$VM_DIR")" >"$verdict" 2>&1
  )
}

# run_parallel FUNCTION LINE...: FUNCTION with the words of each line as its
# arguments, as many at once as there are cores.
run_parallel() {
  local fn=$1 line
  shift
  for line in "$@"; do
    while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
    # shellcheck disable=SC2086
    "$fn" $line &
  done
  wait
}

check_power_cuts() {
  local disk count k n plan_ms seed list=() names=() samples=() failed
  rm -rf "$cuts_root"
  mkdir -p "$cuts_root/seed"
  "$vmcut" seed "$cuts_root/seed"
  save_reset_state || {
    fail "the machine could not be saved before the reset"
    return
  }
  plan_cuts || {
    fail "the uncut reset did not reach the reboot"
    return
  }
  [[ $(cat "$cuts_root/plan/verdict") = "OK done: 1 reboot requests before the cut, 0 at the start" ]] ||
    {
      fail "the uncut reset: $(cat "$cuts_root/plan/verdict")"
      return
    }
  while read -r disk count; do
    for ((k = 0; k < count; k += cut_step)); do list+=("$disk-$k $disk $k"); done
  done <"$cuts_root/plan/writes"
  plan_ms=$(cat "$cuts_root/plan/ms")
  seed=${VM_CUT_SEED:-$(date +%s)}
  RANDOM=$seed
  for ((k = 0; k < random_cuts; k++)); do
    n=$((RANDOM * 32768 + RANDOM))
    list+=("at-$k - $((n % plan_ms))")
  done
  run_parallel cut_run "${list[@]}"
  for k in "${list[@]}"; do names+=("${k%% *}"); done
  mapfile -t samples < <(pick_samples "${names[@]}")
  run_parallel sample_boot "${samples[@]}"
  # A verdict that is not OK fails the check, a missing one too: a cut whose
  # run ended before its judge must not pass unseen.
  failed=$(for k in "${names[@]}" "${samples[@]/%/-boot}"; do
    f=$cuts_root/$k/verdict
    grep -qs '^OK' "$f" || echo "$f:$(head -c 200 "$f" 2>/dev/null || echo ' no verdict')"
  done | head -n 5)
  [ -z "$failed" ] || {
    fail "$(sed "s|$cuts_root/||; s|/verdict:| |" <<<"$failed" | paste -sd ';')"
    return
  }
  pass "${#names[@]} cuts: before each write request ($(paste -sd ',' "$cuts_root/plan/writes" | sed 's/,/, /g')$([ "$cut_step" = 1 ] || echo ", every ${cut_step}th")) and at $random_cuts random moments of the ${plan_ms} ms from the release to the reboot (seed $seed); after each the host's start left $(outcomes "${names[@]}"); ${#samples[@]} booted in the guest: $(outcomes "${samples[@]/%/-boot}"); the counters kept, never a half-erased terminal, never a reboot lost"
}

# pick_samples NAME...: the cuts to boot in the guest, one a line: the first
# of each outcome, then evenly spread over the others.
pick_samples() {
  local all=("$@") name class seen=" " picked=" " count=0 i
  for name in "$@"; do
    class=$(cut -d' ' -f2 "$cuts_root/$name/verdict")
    [[ $seen = *" $class "* ]] && continue
    seen+="$class " picked+="$name " count=$((count + 1))
    echo "$name"
  done
  for ((i = 0; i < $# && count < boot_samples; i += $# / boot_samples + 1)); do
    name=${all[i]}
    [[ $picked = *" $name "* ]] && continue
    picked+="$name " count=$((count + 1))
    echo "$name"
  done
}

# outcomes NAME...: how many of the verdicts came out each way.
outcomes() {
  local name
  for name in "$@"; do cut -d' ' -f2 "$cuts_root/$name/verdict"; done | sort | uniq -c |
    awk '{ sub(":", "", $2); printf "%s%s %d", (NR > 1 ? ", " : ""), $2, $1 }'
}

# ---- Registry writes and their syncs ----

# registry_run NAME HOLDER SYNCS: the saved machine resumed, "seq 1000 1799"
# (4000 bytes: blocks 0 and 1 of fla5) stored as the settings entry of
# /dev/syscfg by registry-write (the server's registry code), SYNCS
# "--hold-syncs" or empty, and the power cut right after it returns. With
# HOLDER "held", another process has fla5 open meanwhile, so that the write's
# close is not the device's last. NAME/out: what registry-write said;
# NAME/registry: what vmcut finds.
registry_run() {
  (
    vm_prepare "$cuts_root/$1" "$state/disks"
    vm_restore "$state" || exit 1
    [ "$2" != held ] || vm_sh '(sleep 600 </dev/fla5) &'
    vm_sh "seq 1000 1799 | registry-write $3 /dev/syscfg syscfg" >"$VM_DIR/out"
    local written=$?
    vm_kill
    "$vmcut" registry "$VM_DIR/disks" >"$VM_DIR/registry"
    exit $written
  )
}

# The write requests fla5 completed by the write's close and by each of its
# syncs, from registry-write's lines: "+0 +2 +0 +0".
gains() {
  awk '/^before:/ { last = $5 } /^(close|sync)/ { printf "%s+%d", (n++ ? " " : ""), $(NF - 2) - last; last = $(NF - 2) }' \
    "$cuts_root/$1/out"
}

registry_found() { cat "$cuts_root/$1/registry"; }

# With fla5 open elsewhere (the case the syncs are for): the write whole
# after its syncs, the first of which leaves nothing for a later writeback
# to tear, and lost without them. With fla5 open nowhere else the write's
# close puts it on the disk already, syncs or not.
check_registry() {
  [ -e "$state/machine" ] || {
    fail "no machine saved before the reset (see power-cuts)"
    return
  }
  registry_run held-synced held "" && registry_run held-unsynced held --hold-syncs &&
    registry_run alone-unsynced alone --hold-syncs || {
    fail "a run of registry-write failed"
    return
  }
  local found
  found=$(registry_found held-synced)
  [ "$found" = whole ] || {
    fail "fla5 open elsewhere, cut after the write and its syncs: $found"
    return
  }
  [ "$(gains held-synced)" = "+0 +2 +0 +0" ] ||
    {
      fail "fla5 open elsewhere: write requests by the close and the syncs $(gains held-synced), not +0 +2 +0 +0"
      return
    }
  found=$(registry_found held-unsynced)
  [ "$found" = "as before" ] || {
    fail "fla5 open elsewhere, cut after the write, syncs held back: $found"
    return
  }
  [ "$(registry_found alone-unsynced)" = whole ] && [ "$(gains alone-unsynced)" = "+2 +0 +0 +0" ] ||
    {
      fail "fla5 open nowhere else, syncs held back: $(registry_found alone-unsynced), requests $(gains alone-unsynced)"
      return
    }
  pass "4000 bytes in fla5's blocks 0 and 1, the power cut right after the write: with fla5 open elsewhere, whole (write requests by the close and the three syncs: $(gains held-synced): the first sync puts both blocks on the disk, nothing is left to tear), and as before with the syncs held back; with fla5 open nowhere else the close writes both blocks back ($(gains alone-unsynced)), syncs or not"
}

vm_prepare build/vm/test
echo "=== the terminal image under qemu-system-arm, in $VM_DIR"
vm_boot
check boot check_boot
check requests check_requests
check client check_client
check kill check_kill
check shutdown check_shutdown
vm_end
check power-cuts check_power_cuts
check registry check_registry
exit $status
