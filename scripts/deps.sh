#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Installs the Debian packages the project needs, when they are missing.
# Usage: scripts/deps.sh [build|test|package|armhf]...   (default: build)
#   build:   what building the server, the simulator, the tools and the manual
#            pages needs (libdrm for the server's DRM display)
#   test:    also what the test suite and the benchmarks need (sanitizer
#            runtimes, valgrind, strace, Chromium, Node.js) and what the package
#            tests use (lintian, man-db for man --warnings, systemd for
#            systemd-analyze verify), with everything of package
#   package: also dpkg-dev and file, which CPack's dpkg-shlibdeps runs
#   armhf:   also the armhf cross compiler, qemu-user and the armhf multiarch
#            libraries the cross build links (the armhf architecture is added
#            to dpkg first)
# As root it runs apt-get; otherwise it prints the lines to run and fails.
set -euo pipefail

build_packages=(build-essential cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  libpng-dev libwebp-dev libcpp-httplib-dev nlohmann-json3-dev scdoc libdrm-dev)
package_packages=(dpkg-dev file)
test_packages=(valgrind strace clang clang-format libclang-rt-14-dev chromium
  lintian man-db systemd "${package_packages[@]}")
armhf_packages=(crossbuild-essential-armhf qemu-user libc6:armhf libstdc++6:armhf
  libgtest-dev:armhf libgmock-dev:armhf libpng-dev:armhf libwebp-dev:armhf libcpp-httplib-dev:armhf
  libdrm-dev:armhf)

wanted=("${build_packages[@]}")
armhf=0
for set in "${@:-build}"; do
  case $set in
  build) ;;
  test) wanted+=("${test_packages[@]}") ;;
  package) wanted+=("${package_packages[@]}") ;;
  armhf) wanted+=("${armhf_packages[@]}"); armhf=1 ;;
  *) echo "scripts/deps.sh: unknown set '$set' (build, test, package, armhf)" >&2; exit 2 ;;
  esac
done
# Node.js: any installed node and npm will do; Debian's packages otherwise.
if [[ " $* " == *" test "* ]] && ! { command -v node && command -v npm; } >/dev/null 2>&1; then
  wanted+=(nodejs npm)
fi

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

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
else
  echo "Missing packages. Run:" >&2
  [ "$add_arch" = 0 ] || echo "  sudo dpkg --add-architecture armhf" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
