#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Builds the Debian packages into packages/ (or OUT_DIR):
#   uisvr, libuiclient1, libuiclient-dev  for amd64 (the host) and armhf (the
#                                         terminal, with the cross toolchain)
#   uisvr-tools                           for amd64
# then lists each with its size, Depends and Multi-Arch.
# Usage: scripts/package.sh [--host-preset PRESET] [--no-armhf | --no-host] [OUT_DIR]
#   --host-preset  the host build to package (default: default; the test
#                  command passes ci to reuse its build)
#   --no-armhf     the host packages only
#   --no-host      the armhf packages only (the terminal image's)
# The builds are those of the presets, configured for the prefix /usr (the
# packages' layout) and brought up to date; CPack takes Depends from
# dpkg-shlibdeps. As root it installs what is missing (scripts/deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

host=default
armhf=1
host_packages=1
out=$PWD/packages
while [ $# -gt 0 ]; do
  case $1 in
  --host-preset)
    host=$2
    shift 2
    ;;
  --no-armhf)
    armhf=0
    shift
    ;;
  --no-host)
    host_packages=0
    shift
    ;;
  -*)
    echo "usage: scripts/package.sh [--host-preset PRESET] [--no-armhf | --no-host] [OUT_DIR]" >&2
    exit 2
    ;;
  *)
    out=$(realpath -m "$1")
    shift
    ;;
  esac
done

presets=()
[ "$host_packages" = 0 ] || presets+=("$host")
if [ "$armhf" = 1 ]; then
  presets+=(armhf)
  scripts/deps.sh build package armhf
else
  scripts/deps.sh build package
fi

mkdir -p "$out"
rm -f "$out"/uisvr_*.deb "$out"/uisvr-tools_*.deb "$out"/libuiclient*.deb
for preset in "${presets[@]}"; do
  echo "=== $preset: configure for /usr, build, package"
  # The packages link the C++ runtime shared, as Debian does, whatever the
  # build directory was configured with before.
  cmake --preset "$preset" -DCMAKE_INSTALL_PREFIX=/usr -DUISVR_STATIC_RUNTIME=OFF >/dev/null
  cmake --build --preset "$preset" -j"$(nproc)"
  build=build/$preset
  rm -rf "$build/packages"
  (cd "$build" && cpack -G DEB >/dev/null)
  cp "$build"/packages/*.deb "$out/"
done

echo "=== packages in $out"
for deb in "$out"/*.deb; do
  printf '%s  %s bytes\n  Depends: %s\n  Multi-Arch: %s\n' "$(basename "$deb")" "$(stat -c %s "$deb")" \
    "$(dpkg-deb -f "$deb" Depends)" "$(dpkg-deb -f "$deb" Multi-Arch)"
done
