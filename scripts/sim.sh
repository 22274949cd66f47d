#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Builds the server, the simulator, uictl and the demo client, and starts the
# simulated terminal with the server and the demo client. The programs are in
# build/default: src/uisvr, sim/uisim, client/uictl, client/uidemo. Arguments
# go to uisim (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh build
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target uisvr uisim uictl uidemo
exec build/default/sim/uisim "$@"
