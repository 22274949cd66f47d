#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Boots the terminal image (scripts/vm-image.sh) by hand: the serial console
# on this terminal, a shell on it once the image is up; Ctrl-A X ends qemu.
# The run's directory (default build/vm/run, made anew with fresh disks) holds
# the sockets for a second terminal: vmlink link DIR/link.sock ... (keys,
# frames), vmlink sh DIR/shell.sock ..., vmlink qmp DIR/qmp.sock ...
# Usage: scripts/vm-run.sh [--dir DIR] [QEMU-ARGS...]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/vm-lib.sh

dir=build/vm/run
if [ "${1:-}" = --dir ]; then
  dir=$2
  shift 2
fi
[ -e "$VM_IMAGE/initrd.gz" ] || {
  echo "no terminal image in $VM_IMAGE: run scripts/vm-image.sh" >&2
  exit 1
}
vm_prepare "$dir"
vm_qemu_args
echo "run directory $VM_DIR (Ctrl-A X ends qemu)"
exec qemu-system-arm "${VM_ARGS[@]}" -nographic "$@"
