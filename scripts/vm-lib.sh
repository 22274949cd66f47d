# SPDX-License-Identifier: GPL-2.0-only
# The terminal image (scripts/vm-image.sh) under qemu-system-arm, for the
# scripts that boot it: sourced by vm-run.sh, vm-test.sh and
# vm-mainline-test.sh. A run lives in a directory of its own: copies of the
# image's flash disks, qemu's sockets and the logs.
#
#   vm_prepare DIR [DISKS]  a new run directory with fresh disks (copies of
#                           the image's, or of the directory DISKS); sets VM_DIR
#   vm_qemu_args            qemu's arguments for the run (in VM_ARGS)
#   vm_boot [QEMU-ARGS...]  qemu in the background, the serial console logged
#                           to VM_DIR/console.log, QMP's events to
#                           VM_DIR/qmp-events.log; sets VM_PID, VM_STARTED (ns)
#   vm_save STATE           the machine stopped and saved: its memory and
#                           devices to STATE/machine, its disks to STATE/disks
#   vm_restore STATE [QEMU-ARGS...]
#                           vm_boot resuming the machine saved in STATE (the
#                           run vm_prepare'd with STATE/disks first)
#   vm_up [S]               until the guest's harness shell answers, at most
#                           S seconds (default 120); what comes back is dropped:
#                           a command sent before the shell turns its console's
#                           echo off comes back echoed
#   vm_link REQUEST...      the device emulator's link (vmlink link)
#   vm_frames               how many frames the emulated display has taken
#   vm_sh COMMAND           a command in the guest's harness shell (vmlink sh)
#   vm_qmp JSON...          QMP commands (vmlink qmp)
#   vm_wait_event NAME [S]  until qemu has sent the event NAME (RESET on the
#                           guest's reboot, SHUTDOWN) since vm_boot, at most S
#                           seconds (default 60)
#   vm_quit                 qemu ends (QMP quit) and is waited for
#   vm_kill                 SIGKILL to qemu: the power cut, nothing flushed
#   vm_end                  the guest's system log kept in
#                           VM_DIR/guest-syslog.txt, then vm_quit
#   vm_finish               for the trap on EXIT: vm_end, and after a FAIL the
#                           console's last lines
#   vm_until COMMAND        COMMAND again in the guest, every 50 ms for up to
#                           30 s, until it succeeds
#   check NAME FUNCTION     runs a check: a function that calls pass or fail
#                           once, each printing one verdict line, "PASS NAME:
#                           ..." or "FAIL NAME: ...", with the time it took; a
#                           FAIL sets status to 1
#
# VM_IMAGE is the image's directory (default build/vm), VMLINK the vmlink
# program (default build/default/tools/vmlink); VM_APPEND, when set, is added
# to the kernel's command line.
#
# Power cuts at a chosen write: with VM_RULES set to a directory when qemu
# starts, each disk goes through qemu's blkdebug driver with the rules in
# VM_RULES/NAME.rules (none where that is missing), a write error stops the
# whole machine at once (werror=stop: qemu sends BLOCK_IO_ERROR and STOP) and
# qemu does not merge the guest's write requests, so that each one counts as
# one blkdebug event. A rule that fails every write from the N-th on of one
# disk and vm_kill on STOP cut the power right before that write.
#
# Disks: fla5, fla6, fla7 and hwinfo, raw files of the partition's size in
# VM_DIR/disks/, each a virtio disk whose serial number is its name (the
# guest's start-up makes /dev/NAME from it, and /dev/syscfg a link to fla5).
# After qemu ends they hold what reached the medium: a host root whose dev/
# points at them (the files named as the partitions) sees the terminal's flash.

VM_IMAGE=${VM_IMAGE:-build/vm}
VMLINK=${VMLINK:-build/default/tools/vmlink}
VM_PID=
VM_EVENTS_PID=

vm_prepare() {
  VM_DIR=$(realpath -m "$1")
  rm -rf "$VM_DIR"
  mkdir -p "$VM_DIR"
  cp -r "${2:-$VM_IMAGE/disks}" "$VM_DIR/disks"
}

vm_qemu_args() {
  local disk file device
  VM_ARGS=(-M virt -m 256 -nic none -no-user-config
    -kernel "$VM_IMAGE/vmlinuz" -initrd "$VM_IMAGE/initrd.gz" -append "console=ttyAMA0 quiet loglevel=3${VM_APPEND:+ $VM_APPEND}")
  for disk in fla5 fla6 fla7 hwinfo; do
    file="file=$VM_DIR/disks/$disk" device=
    if [ -n "${VM_RULES:-}" ]; then
      [ -e "$VM_RULES/$disk.rules" ] || : >"$VM_RULES/$disk.rules"
      file="file.driver=blkdebug,file.config=$VM_RULES/$disk.rules,file.image.filename=$VM_DIR/disks/$disk,werror=stop"
      device=,request-merging=off
    fi
    VM_ARGS+=(-drive "if=none,id=$disk,$file,format=raw,cache=writeback"
      -device "virtio-blk-device,drive=$disk,serial=$disk$device")
  done
  VM_ARGS+=(-device virtio-serial-device
    -chardev "socket,id=link,path=$VM_DIR/link.sock,server=on,wait=off"
    -device virtserialport,chardev=link,name=uiemu
    -chardev "socket,id=shell,path=$VM_DIR/shell.sock,server=on,wait=off"
    -device virtconsole,chardev=shell
    -qmp "unix:$VM_DIR/qmp.sock,server=on,wait=off"
    -qmp "unix:$VM_DIR/qmp-events.sock,server=on,wait=off")
}

vm_boot() {
  vm_qemu_args
  VM_STARTED=$(date +%s%N)
  qemu-system-arm "${VM_ARGS[@]}" -display none -monitor none \
    -chardev "socket,id=console,path=$VM_DIR/console.sock,server=on,wait=off,logfile=$VM_DIR/console.log" \
    -serial chardev:console "$@" </dev/null >"$VM_DIR/qemu.log" 2>&1 &
  VM_PID=$!
  "$VMLINK" qmp-events "$VM_DIR/qmp-events.sock" >"$VM_DIR/qmp-events.log" 2>&1 &
  VM_EVENTS_PID=$!
}

vm_save() {
  mkdir -p "$1"
  vm_qmp '{"execute":"stop"}' >/dev/null
  vm_qmp "{\"execute\":\"migrate\",\"arguments\":{\"uri\":\"exec:cat >$(realpath "$1")/machine\"}}" >/dev/null
  local n=0
  until vm_qmp '{"execute":"query-migrate"}' | grep -q '"status": "completed"'; do
    n=$((n + 1))
    [ $n -le 600 ] || return 1
    sleep 0.05
  done
  rm -rf "$1/disks"
  cp -r "$VM_DIR/disks" "$1/disks"
}

vm_restore() {
  local state n=0
  state=$(realpath "$1")
  shift
  vm_boot -incoming "exec:cat $state/machine" "$@"
  until vm_qmp '{"execute":"query-status"}' 2>/dev/null | grep -q '"status": "paused"'; do
    n=$((n + 1))
    [ $n -le 600 ] || return 1
    sleep 0.02
  done
  vm_qmp '{"execute":"cont"}' >/dev/null
}

vm_up() { vm_sh --timeout "$((${1:-120} * 1000))" true >/dev/null; }
vm_link() { "$VMLINK" link "$VM_DIR/link.sock" "$@"; }
vm_frames() { vm_link panel | sed -n 's/.*frames=\([0-9]*\).*/\1/p'; }
vm_sh() { "$VMLINK" sh "$VM_DIR/shell.sock" "$@"; }
vm_qmp() { "$VMLINK" qmp "$VM_DIR/qmp.sock" "$@"; }

vm_wait_event() {
  local n=0
  until grep -q "\"event\": \"$1\"" "$VM_DIR/qmp-events.log" 2>/dev/null; do
    n=$((n + 1))
    [ $n -le $((${2:-60} * 10)) ] || return 1
    sleep 0.1
  done
}

vm_reap() {
  wait "$VM_PID" 2>/dev/null || true
  [ -z "$VM_EVENTS_PID" ] || wait "$VM_EVENTS_PID" 2>/dev/null || true
  VM_PID= VM_EVENTS_PID=
}

vm_quit() {
  [ -n "$VM_PID" ] || return 0
  vm_qmp '{"execute":"quit"}' >/dev/null 2>&1 || kill "$VM_PID" 2>/dev/null || true
  vm_reap
}

vm_kill() {
  [ -n "$VM_PID" ] || return 0
  kill -KILL "$VM_PID" 2>/dev/null || true
  vm_reap
}

vm_end() {
  [ -n "$VM_PID" ] || return 0
  vm_sh --timeout 5000 logread >"$VM_DIR/guest-syslog.txt" 2>&1 || true
  vm_quit
}

vm_finish() {
  vm_end
  if [ "$status" != 0 ] && [ -n "${VM_DIR:-}" ]; then
    echo "the guest's console, last lines ($VM_DIR/console.log):"
    tail -n 30 "$VM_DIR/console.log" 2>/dev/null | sed 's/^/  /'
  fi
}

# Seconds since vm_boot, with a tenth.
vm_elapsed() { vm_since "$VM_STARTED"; }

# Seconds since $1 (date +%s%N), with a tenth.
vm_since() {
  local ms=$((($(date +%s%N) - $1) / 1000000))
  printf '%d.%d' $((ms / 1000)) $((ms % 1000 / 100))
}

vm_until() {
  vm_sh --timeout 40000 "n=0; until $1; do n=\$((n + 1)); [ \$n -lt 600 ] || exit 1; usleep 50000; done"
}

status=0
check_name=
check_started=
pass() { echo "PASS $check_name: $* ($(vm_since "$check_started") s)"; }
fail() {
  echo "FAIL $check_name: $* ($(vm_since "$check_started") s)"
  status=1
}
check() {
  check_name=$1 check_started=$(date +%s%N)
  echo "--- $1"
  "$2" || fail "the check stopped: status $?"
}
