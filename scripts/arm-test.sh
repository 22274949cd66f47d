#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Cross-builds the server and its tests for the terminal's CPU (preset armhf:
# 32-bit ARM, hard float) and runs the unit and in-process tests under
# qemu-arm. Then reports the stripped server's size and its resident size
# under qemu, beside the host build's for the same session.
# Usage: scripts/arm-test.sh [CTEST-ARGS...]
# As root it installs what is missing (scripts/deps.sh armhf: the armhf cross
# compiler, qemu-user and the armhf multiarch libraries the tests link);
# otherwise it prints the lines to run and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

triple=arm-linux-gnueabihf
# Tests that start other programs (the real server, uisim, uictl, node, a
# threadsafe death test's re-exec) need the kernel to run ARM programs, which
# qemu-user without a binfmt_misc handler does not give them: they run in the
# host build only.
excluded='^(e2e|client|load|scenarios|webapi|browser)\.|^faults\.(ClientFaults|DisplayFaults|GpioFaults|ResetFaults|KeypadFaults|FileFaults|DeviceFaults/BrokenConnection|StalledOutput)\.|^sim\.(Uisim|ServerProcess)\.|^display\.VkWindowDeathTest\.|^security\.(Screens/MaskedTrace|MaskedTraceControl|ClockSocket)\.'

scripts/deps.sh build armhf

jobs=$(nproc)
echo "=== armhf: configure and build"
cmake --preset armhf >/dev/null
cmake --build --preset armhf -j"$jobs"

echo "=== armhf: tests under qemu-arm (without those that start other programs)"
status=0
ctest --preset armhf -j"$jobs" -E "$excluded" --timeout 600 "$@" || status=1

build=$PWD/build/armhf
echo "=== armhf: sizes"
"$triple-strip" -o "$build/uisvr.stripped" "$build/src/uisvr"
echo "uisvr, stripped: $(stat -c %s "$build/uisvr.stripped") bytes (unstripped $(stat -c %s "$build/src/uisvr"))"

# Resident size: the server under uisim (host build) with a few pages shown,
# once run by qemu-arm and once natively. qemu's figure is that of the whole
# emulator process: the ARM program's touched pages plus qemu itself and its
# translated code.
cmake --preset default >/dev/null
cmake --build --preset default -j"$jobs" --target uisim uictl uisvr >/dev/null
wrapper=$build/uisvr-qemu
printf '#!/bin/sh\nexec qemu-arm -L /usr/%s -E LD_LIBRARY_PATH=/usr/%s/lib:/usr/lib/%s %s "$@"\n' \
  "$triple" "$triple" "$triple" "$build/src/uisvr" >"$wrapper"
chmod +x "$wrapper"

# Prints the server's VmRSS and VmHWM while a client shows pages, a menu, an
# input screen, the icons and the wallpaper.
resident() {
  local server=$1 root sim client pid
  root=$(mktemp -d /tmp/uarm-XXXXXX)
  build/default/sim/uisim --root "$root" --server "$server" --no-http </dev/null >"$root.log" 2>&1 &
  sim=$!
  for _ in $(seq 300); do
    [ -S "$root/tmp/uisvr.0" ] && break
    sleep 0.1
  done
  build/default/client/uictl --root "$root" --hold-ms 4000 \
    page 'disp\n<MHello\n\nnotify\n<SCalls: 2\n' menu '<ZItem one\n<RItem two\nItem three\n' \
    input 'disp\n<MNumber\n<i1\n<M\n' set-input 123 icon mute on volume 3 wallpaper >/dev/null 2>&1 &
  client=$!
  sleep 2
  pid=$(pgrep -P "$sim" | head -1 || true)
  if [ -n "$pid" ] && [ -r "/proc/$pid/status" ]; then
    grep -E '^Vm(RSS|HWM)' "/proc/$pid/status" | tr -s ' \t' ' ' | paste -sd ' '
  else
    echo "(server not found; see $root.log)"
  fi
  wait "$client" || true
  kill "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
  rm -rf "$root" "$root.log"
}
echo "resident, armhf under qemu-arm: $(resident "$wrapper")"
echo "resident, host build (x86-64):  $(resident "$PWD/build/default/src/uisvr")"
exit $status
