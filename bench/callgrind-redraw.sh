#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Instructions per full redraw (oled_refresh of a page with the title bar,
# eight lines, a notification line and the volume popup) in the server's
# thread, and the device calls of one redraw.
# Usage: bench/callgrind-redraw.sh [BUILD_DIR] [REDRAWS]
#   BUILD_DIR defaults to build/default (the -O2 preset) and is built first.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/default}
redraws=${2:-20}
[ -d "$build" ] || cmake --preset default -B "$build" >/dev/null
cmake --build "$build" --target redraw_bench >/dev/null
exec bench/callgrind.sh "$build/bench/redraw_bench" measured_redraws "$redraws" --redraws="$redraws"
