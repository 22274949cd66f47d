#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Runs every test: installs what is missing, builds with warnings as errors,
# runs the suite, then builds and runs it again under ASan+UBSan; then the
# armhf build's tests under qemu-arm, the licence check, the Debian packages
# and the install (both on the ci and armhf builds), the armhf packages in the
# terminal image booted under qemu-system-arm, as the terminal and as a
# mainline board, and a short run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh test

jobs=$(nproc)
status=0
echo "=== format: the C++, shell, JavaScript and CMake files as their formatters say"
scripts/format.sh --check || status=1
echo "=== layers: no include under src/ runs back up"
tools/include-graph || status=1

for preset in ci ci-asan; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  echo "=== $preset: tests"
  ctest --preset "$preset" -j"$jobs" --output-on-failure --test-output-size-failed 10000000 || status=1
done

echo "=== armhf: the server and its tests for the terminal's CPU, under qemu-arm"
scripts/arm-test.sh --output-on-failure --test-output-size-failed 10000000 || status=1

echo "=== licence: SPDX lines, and the client library apart from the server"
scripts/licence-check.sh build/ci || status=1

echo "=== packages: built from the ci and armhf builds, unpacked, run, lintian"
scripts/package-test.sh || status=1

echo "=== install: the SDK and the example client, a terminal image, the init script"
scripts/install-test.sh build/ci || status=1

echo "=== terminal image: the armhf packages on a real ARM kernel, under qemu-system-arm"
scripts/vm-test.sh --host-preset ci --packages build/packages || status=1
echo "=== mainline board: the same image with a virtio GPU and keyboard, the DRM, fbdev, evdev, GPIO and LED backends"
scripts/vm-mainline-test.sh --host-preset ci --packages build/packages || status=1

echo "=== fuzz: a short run of every target, then the seeds and the regressions once each"
scripts/fuzz.sh 10 || status=1
ctest --test-dir build/fuzz --output-on-failure || status=1
exit $status
