#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Formats the C++ sources with the project's .clang-format; --check only
# reports the files that differ (and fails), changing nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = --check ]; then
  clang-format --dry-run -Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
