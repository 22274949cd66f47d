#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Installs the Debian packages the project needs, when they are missing.
# Usage: scripts/deps.sh [build|test|package|armhf|vm]...   (default: build)
#   build:   what building the server, the simulator, the tools and the manual
#            pages needs (libdrm for the server's DRM display)
#   test:    also what the test suite and the benchmarks need (sanitizer
#            runtimes, valgrind, strace, Chromium, Node.js), the formatters
#            scripts/format.sh checks with (shfmt, cmake-format; prettier comes
#            from npm), and what the package tests use (lintian, man-db for
#            man --warnings, systemd for systemd-analyze verify), with
#            everything of package
#   package: also dpkg-dev and file, which CPack's dpkg-shlibdeps runs
#   armhf:   also the armhf cross compiler, qemu-user and the armhf multiarch
#            libraries the cross build links (the armhf architecture is added
#            to dpkg first)
#   vm:      also what the terminal image needs (scripts/vm-image.sh): here
#            qemu-system-arm, cpio and libfuse3-dev:armhf for the device
#            emulator's cross build; for the image itself the armhf packages of
#            its kernel, BusyBox, C and C++ runtimes, libfuse3, libdrm and
#            uictl's libraries, fetched with apt-get download into
#            build/vm/debs (never installed here), again only when the
#            candidate version is not there yet
# As root it runs apt-get; otherwise it prints the lines to run and fails.
set -euo pipefail

build_packages=(build-essential cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  libpng-dev libwebp-dev libcpp-httplib-dev nlohmann-json3-dev scdoc libdrm-dev)
package_packages=(dpkg-dev file)
test_packages=(valgrind strace clang clang-format shfmt cmake-format libclang-rt-14-dev chromium
  lintian man-db systemd "${package_packages[@]}")
armhf_packages=(crossbuild-essential-armhf qemu-user libc6:armhf libstdc++6:armhf
  libgtest-dev:armhf libgmock-dev:armhf libpng-dev:armhf libwebp-dev:armhf libcpp-httplib-dev:armhf
  libdrm-dev:armhf)
vm_packages=(qemu-system-arm cpio libfuse3-dev:armhf)
# The image's parts; linux-image-armmp stands for the kernel it depends on.
vm_guest_packages=(linux-image-armmp busybox-static libc6 libstdc++6 libgcc-s1 libfuse3-3 libdrm2
  libcpp-httplib0.11 libssl3 libbrotli1 zlib1g)

wanted=("${build_packages[@]}")
armhf=0
vm=0
for set in "${@:-build}"; do
  case $set in
  build) ;;
  test) wanted+=("${test_packages[@]}") ;;
  package) wanted+=("${package_packages[@]}") ;;
  armhf)
    wanted+=("${armhf_packages[@]}")
    armhf=1
    ;;
  vm)
    wanted+=("${armhf_packages[@]}" "${vm_packages[@]}")
    armhf=1
    vm=1
    ;;
  *)
    echo "scripts/deps.sh: unknown set '$set' (build, test, package, armhf, vm)" >&2
    exit 2
    ;;
  esac
done
# Node.js: any installed node and npm will do; Debian's packages otherwise.
if [[ " $* " == *" test "* ]] && ! { command -v node && command -v npm; } >/dev/null 2>&1; then
  wanted+=(nodejs npm)
fi

# The armhf .deb files of the image, each at apt's candidate version (one
# apt-cache call for all: each takes a second).
fetch_guest_packages() {
  local dir kernel names=() versions name version file i
  dir=$(realpath -m "$(dirname "$0")/../build/vm/debs")
  mkdir -p "$dir"
  kernel=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[^:]*\).*/\1/p' | head -1)
  [ -n "$kernel" ] || {
    echo "scripts/deps.sh: apt knows no linux-image-armmp:armhf (apt-get update?)" >&2
    return 1
  }
  for name in "${vm_guest_packages[@]}"; do
    names+=("${name/#linux-image-armmp/$kernel}")
  done
  mapfile -t versions < <(apt-cache policy "${names[@]/%/:armhf}" | sed -n 's/^ *Candidate: //p')
  for i in "${!names[@]}"; do
    name=${names[$i]} version=${versions[$i]:-}
    [ -n "$version" ] && [ "$version" != "(none)" ] ||
      {
        echo "scripts/deps.sh: apt knows no $name:armhf (apt-get update?)" >&2
        return 1
      }
    for file in "$dir/${name}"_*_armhf.deb; do
      [ -e "$file" ] || continue
      [ "$(dpkg-deb -f "$file" Version)" = "$version" ] && continue 2
      rm -f "$file"
    done
    echo "Fetching $name:armhf $version for the terminal image"
    (cd "$dir" && apt-get download -q -o APT::Sandbox::User=root "$name:armhf=$version" >/dev/null)
  done
}

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  [ "$vm" = 0 ] || fetch_guest_packages
  exit 0
fi

add_arch=0
if [ "$armhf" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  add_arch=1
fi
if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  [ "$add_arch" = 0 ] || dpkg --add-architecture armhf
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  [ "$vm" = 0 ] || fetch_guest_packages
else
  echo "Missing packages. Run:" >&2
  [ "$add_arch" = 0 ] || echo "  sudo dpkg --add-architecture armhf" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
