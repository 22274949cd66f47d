#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Makes the terminal image for qemu-system-arm -M virt from Debian's armhf
# packages and the project's: the armmp kernel, and an initramfs that is the
# whole root (BusyBox as init and shell, the C and C++ runtimes, libfuse3, the
# uisvr and libuiclient1 packages unpacked, the device emulator uiemu-cuse,
# uictl, the image's own programs (uiemu-guest), the few kernel modules the machine's devices need, and the image's
# own files from vm/), plus the flash disks of a new terminal. Nothing is
# installed on this machine but the tools (scripts/deps.sh vm); the packages
# are unpacked with dpkg-deb -x.
# Usage: scripts/vm-image.sh [--packages DIR] [--host-preset PRESET]
#   --packages DIR  the armhf packages to put in (default: scripts/package.sh
#                   --no-host builds them into build/vm/packages)
#   --host-preset   the host build whose vmlink makes the disks (default: default)
# Writes build/vm/: vmlinuz, initrd.gz, disks/ (fla5, fla6, fla7, hwinfo, as a
# simulated terminal has them) and contents.txt (what went in, with versions).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=
host=default
while [ $# -gt 0 ]; do
  case $1 in
  --packages)
    packages=$(realpath "$2")
    shift 2
    ;;
  --host-preset)
    host=$2
    shift 2
    ;;
  *)
    echo "usage: scripts/vm-image.sh [--packages DIR] [--host-preset PRESET]" >&2
    exit 2
    ;;
  esac
done

out=$PWD/build/vm
debs=$out/debs
triple=arm-linux-gnueabihf
# The machine's devices: virtio over MMIO, its disks and serial ports, CUSE;
# and a mainline board's, over PCI: the GPU (DRM and its fbdev), the keyboard
# (evdev).
modules=(virtio_mmio virtio_blk virtio_console cuse virtio_pci virtio_gpu virtio_input evdev)

scripts/deps.sh build package vm
if [ -z "$packages" ]; then
  packages=$out/packages
  scripts/package.sh --no-host "$packages"
fi
echo "=== armhf: the device emulator, the image's programs and uictl; host: vmlink"
cmake --preset armhf -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build --preset armhf -j"$(nproc)" --target uiemu-cuse uiemu-guest uictl
cmake --preset "$host" >/dev/null
cmake --build --preset "$host" -j"$(nproc)" --target vmlink

# deb NAME: the one .deb of that package in the cache or the packages.
deb() {
  local found
  found=$(ls "$debs/$1"_*_armhf.deb "$packages/$1"_*_armhf.deb 2>/dev/null | head -1)
  [ -n "$found" ] || {
    echo "scripts/vm-image.sh: no armhf package $1" >&2
    exit 1
  }
  echo "$found"
}

kernel_deb=$(ls "$debs"/linux-image-*-armmp_*_armhf.deb | head -1)
kernel_name=$(dpkg-deb -f "$kernel_deb" Package)
kversion=${kernel_name#linux-image-}
# The kernel package unpacked once per version: it is the slow part.
kernel_tree=$out/kernel-$(dpkg-deb -f "$kernel_deb" Version)
if [ ! -e "$kernel_tree/boot/vmlinuz-$kversion" ]; then
  echo "=== unpacking $kernel_name"
  rm -rf "$out"/kernel-*
  dpkg-deb -x "$kernel_deb" "$kernel_tree.new"
  mv "$kernel_tree.new" "$kernel_tree"
fi

echo "=== the root"
root=$out/root
rm -rf "$root"
mkdir -p "$root"/{dev,proc,sys,tmp,run,root,var/log,lib/modules,usr/local/bin,usr/local/sbin}
contents=$out/contents.txt
: >"$contents"
# The server needs libdrm2; uictl, the test client, cpp-httplib and what it links.
for name in busybox-static libc6 libgcc-s1 libstdc++6 libfuse3-3 libdrm2 libcpp-httplib0.11 libssl3 libbrotli1 \
  zlib1g uisvr libuiclient1; do
  file=$(deb "$name")
  dpkg-deb -x "$file" "$root"
  echo "$name $(dpkg-deb -f "$file" Version)" >>"$contents"
done
echo "$kernel_name $(dpkg-deb -f "$kernel_deb" Version)" >>"$contents"
# What a terminal without a person at a desk does not need.
rm -rf "$root"/usr/share/{doc,man,lintian,info,locale,bug} "$root/usr/lib/$triple/gconv" "$root/lib/systemd" \
  "$root/usr/lib/sysusers.d"
# BusyBox's applets as links, made here so that the scripts find /bin/sh from
# the first (the static ARM program runs under qemu-arm).
ln -s bin/busybox "$root/init"
for applet in $(qemu-arm "$root/bin/busybox" --list-full); do
  mkdir -p "$root/${applet%/*}"
  [ -e "$root/$applet" ] || ln -s /bin/busybox "$root/$applet"
done

: >"$root/lib/modules/load"
# add_module NAME: the module, after those it depends on, into the root and
# its load list; nothing for one built into the kernel.
add_module() {
  local ko dep
  grep -qx "$1" "$root/lib/modules/load" && return
  ko=$(find "$kernel_tree/lib/modules/$kversion" \( -name "$1.ko" -o -name "${1//_/-}.ko" \) | head -1)
  if [ -z "$ko" ]; then
    grep -Eq "/($1|${1//_/-}).ko\$" "$kernel_tree/lib/modules/$kversion/modules.builtin" && return
    echo "scripts/vm-image.sh: $kernel_name has no module $1" >&2
    exit 1
  fi
  for dep in $(tr '\0' '\n' <"$ko" | sed -n 's/^depends=//p' | tr , ' '); do
    add_module "$dep"
  done
  cp "$ko" "$root/lib/modules/$1.ko"
  echo "$1" >>"$root/lib/modules/load"
}
for m in "${modules[@]}"; do add_module "$m"; done

"$triple-strip" -o "$root/usr/local/sbin/uiemu-cuse" build/armhf/sim/uiemu-cuse
"$triple-strip" -o "$root/usr/local/bin/uictl" build/armhf/client/uictl
"$triple-strip" -o "$root/usr/local/sbin/uiemu-guest" build/armhf/sim/uiemu-guest
for name in sbin/uisvr-respawn sbin/svcctl bin/registry-write; do
  ln -s /usr/local/sbin/uiemu-guest "$root/usr/local/$name"
done
cp -a vm/. "$root/"
echo "uiemu-cuse, uiemu-guest, uictl and vm/ of $(git describe --always --dirty 2>/dev/null || echo 'this tree')" >>"$contents"

(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -1 >"$out/initrd.gz.new"
mv "$out/initrd.gz.new" "$out/initrd.gz"
cp "$kernel_tree/boot/vmlinuz-$kversion" "$out/vmlinuz"

echo "=== the flash disks of a new terminal"
rm -rf "$out/disks"
mkdir -p "$out/disks"
"build/$host/tools/vmlink" disks "$out/disks"

echo "=== terminal image in $out: vmlinuz, initrd.gz ($(stat -c %s "$out/initrd.gz") bytes), disks/"
sed 's/^/  /' "$contents"
