#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Cross-builds the server and its tests for the terminal's CPU (preset armhf:
# 32-bit ARM, hard float) and runs the unit and in-process tests under
# qemu-arm. Then reports the stripped server's size and its resident size
# under qemu, beside the host build's for the same session; and builds the
# server once more with the C++ runtime and libdrm linked in, as terminal images take it
# (UISVR_STATIC_RUNTIME, build/armhf-static): it must need neither a shared C++
# runtime nor libdrm, stay within 512 KiB stripped and serve under uisim.
# Usage: scripts/arm-test.sh [CTEST-ARGS...]
# As root it installs what is missing (scripts/deps.sh armhf: the armhf cross
# compiler, qemu-user and the armhf multiarch libraries the tests link);
# otherwise it prints the lines to run and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

triple=arm-linux-gnueabihf
# Tests that start other programs (the real server, uisim, uictl, vmcut, node, the
# layer checker, a threadsafe death test's re-exec) need the kernel to run ARM
# programs, which qemu-user without a binfmt_misc handler does not give them:
# they run in the host build only, as does the check of the layers
# (layers.server), which reads the same sources there.
excluded='^(e2e|client|load|scenarios|webapi|browser|tools|layers)\.|^faults\.(ClientFaults|DisplayFaults|GpioFaults|ResetFaults|KeypadFaults|FileFaults|DeviceFaults/BrokenConnection|StalledOutput)\.|^sim\.(Uisim|ServerProcess|VmCut)\.|^display\.VkWindowDeathTest\.|^security\.(Screens/MaskedTrace|MaskedTraceControl|ClockSocket)\.'

scripts/deps.sh build armhf

jobs=$(nproc)
echo "=== armhf: configure and build"
cmake --preset armhf >/dev/null
cmake --build --preset armhf -j"$jobs"

echo "=== armhf: tests under qemu-arm (without those that start other programs)"
status=0
ctest --preset armhf -j"$jobs" -E "$excluded" --timeout 600 "$@" || status=1

build=$PWD/build/armhf
static=$PWD/build/armhf-static
echo "=== armhf: the server alone, the C++ runtime linked in"
cmake --preset armhf -B "$static" -DUISVR_STATIC_RUNTIME=ON -DUISVR_TESTS=OFF -DUISVR_SIM=OFF >/dev/null
cmake --build "$static" -j"$jobs" --target uisvr
if "$triple-readelf" -d "$static/src/uisvr" | grep -E 'NEEDED.*(libstdc\+\+|libgcc_s|libdrm)'; then
  echo "uisvr with the runtime linked in still needs the libraries above"
  status=1
fi

echo "=== armhf: sizes"
"$triple-strip" -o "$build/uisvr.stripped" "$build/src/uisvr"
echo "uisvr, stripped: $(stat -c %s "$build/uisvr.stripped") bytes (unstripped $(stat -c %s "$build/src/uisvr"))"
"$triple-strip" -o "$static/uisvr.stripped" "$static/src/uisvr"
static_size=$(stat -c %s "$static/uisvr.stripped")
echo "uisvr with the runtime linked in, stripped: $static_size bytes"
if [ "$static_size" -gt $((512 * 1024)) ]; then
  echo "uisvr with the runtime linked in is over 512 KiB stripped"
  status=1
fi

# Resident size: the server under uisim (host build) with a few pages shown,
# once run by qemu-arm and once natively. qemu's figure is that of the whole
# emulator process: the ARM program's touched pages plus qemu itself and its
# translated code.
cmake --preset default >/dev/null
cmake --build --preset default -j"$jobs" --target uisim uictl uisvr >/dev/null
# qemu_wrapper BINARY WRAPPER: a script that runs the ARM BINARY under qemu-arm.
qemu_wrapper() {
  printf '#!/bin/sh\nexec qemu-arm -L /usr/%s -E LD_LIBRARY_PATH=/usr/%s/lib:/usr/lib/%s %s "$@"\n' \
    "$triple" "$triple" "$triple" "$1" >"$2"
  chmod +x "$2"
}
qemu_wrapper "$build/src/uisvr" "$build/uisvr-qemu"
qemu_wrapper "$static/src/uisvr" "$static/uisvr-qemu"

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
echo "resident, armhf under qemu-arm: $(resident "$build/uisvr-qemu")"
linked_in=$(resident "$static/uisvr-qemu")
echo "resident, armhf with the runtime linked in, under qemu-arm: $linked_in"
case $linked_in in
*VmRSS*) ;;
*) status=1 ;;
esac
echo "resident, host build (x86-64):  $(resident "$PWD/build/default/src/uisvr")"
exit $status
