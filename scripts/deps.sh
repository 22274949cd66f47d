#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Installs the Debian packages the project needs, when they are missing.
# Usage: scripts/deps.sh [build|test]   (default: build)
#   build: what building the server, the simulator, the tools and the manual
#          pages needs
#   test:  also what the test suite and the benchmarks need (sanitizer runtimes,
#          valgrind, strace, Chromium, Node.js) and what the package tests use
#          (dpkg-dev and file for CPack's dpkg-shlibdeps, lintian, man-db for
#          man --warnings, systemd for systemd-analyze verify)
# As root it runs apt-get; otherwise it prints the one apt-get line to run and fails.
set -euo pipefail

build_packages=(build-essential cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  libpng-dev libcpp-httplib-dev nlohmann-json3-dev scdoc)
test_packages=(valgrind strace clang clang-format libclang-rt-14-dev chromium
  dpkg-dev file lintian man-db systemd)

wanted=("${build_packages[@]}")
if [ "${1:-build}" = test ]; then
  wanted+=("${test_packages[@]}")
fi
# Node.js: any installed node and npm will do; Debian's packages otherwise.
if [ "${1:-build}" = test ] && ! { command -v node && command -v npm; } >/dev/null 2>&1; then
  wanted+=(nodejs npm)
fi

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "Missing packages. Run:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
