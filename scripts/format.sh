#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Formats the sources, each kind with its formatter and the project's
# settings: C++ with clang-format (.clang-format), shell scripts with shfmt
# (.editorconfig), JavaScript with prettier (.prettierrc.json; installed with
# npm ci into build/format from tools/format's lock file) and CMake with
# cmake-format (.cmake-format.py). --check changes nothing: it lists what
# differs and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
[ "${1:-}" = --check ] && check=1
status=0

# The shell scripts: the *.sh files and every file whose first line runs sh or bash.
shell_files() {
  git ls-files | while read -r f; do
    [ -f "$f" ] || continue
    case $f in
    *.sh) echo "$f" ;;
    *) head -1 "$f" | grep -qE '^#!.*\b(sh|bash)\b' && echo "$f" || true ;;
    esac
  done
}

# prettier from tools/format's lock, installed again only when the lock changed.
prettier() {
  local work=build/format stamp=build/format/node_modules/.installed-package-lock.json
  if ! cmp -s tools/format/package-lock.json "$stamp"; then
    mkdir -p "$work"
    cp tools/format/package.json tools/format/package-lock.json "$work/"
    (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
    cp tools/format/package-lock.json "$stamp"
  fi
  "$work/node_modules/.bin/prettier" "$@"
}

mapfile -t cxx < <(git ls-files '*.cpp' '*.h')
mapfile -t shell < <(shell_files)
mapfile -t js < <(git ls-files '*.js' '*.mjs')
mapfile -t cmake < <(git ls-files 'CMakeLists.txt' '*/CMakeLists.txt' '*.cmake')

if [ "$check" = 1 ]; then
  clang-format --dry-run -Werror "${cxx[@]}" || status=1
  shfmt -d "${shell[@]}" || status=1
  prettier --check --log-level warn "${js[@]}" || status=1
  cmake-format --check "${cmake[@]}" || status=1
else
  clang-format -i "${cxx[@]}"
  shfmt -w "${shell[@]}"
  prettier --write --log-level warn "${js[@]}"
  cmake-format -i "${cmake[@]}"
fi
exit $status
