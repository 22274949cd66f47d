#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-only
# Runs the browser test: installs playwright-core with npm ci into WORK (the
# build's folder, default this one) and runs page.test.mjs with node's test
# runner. Exits 77 (skipped) when node, npm or Chromium is missing.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=${1:-$here}

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "browser test skipped: node or npm is not installed"
  exit 77
fi
chromium=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$chromium" ]; then
  echo "browser test skipped: chromium is not installed"
  exit 77
fi

# npm ci again only when the lock file changed.
mkdir -p "$work"
stamp="$work/node_modules/.installed-package-lock.json"
if ! cmp -s "$here/package-lock.json" "$stamp"; then
  if [ "$work" != "$here" ]; then
    cp "$here/package.json" "$here/package-lock.json" "$work/"
  fi
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$here/package-lock.json" "$stamp"
fi

export CHROMIUM="$chromium"
export PLAYWRIGHT_CORE="$work/node_modules/playwright-core/index.mjs"
exec node --test "$here/page.test.mjs"
