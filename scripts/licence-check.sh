#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# The licence split, checked:
#   - every source file carries an SPDX line in its first lines: MIT for the
#     client library, its tools, their manual pages, its CMake and pkg-config
#     files, the example client and docs/protocol.md; GPL-2.0-only elsewhere;
#   - nothing under client/ includes a header from outside client/ (the
#     generated uiclient_version.h comes from client/ too);
#   - with a build directory: the client library holds only client/'s objects
#     and its shared object needs nothing but the C and C++ runtime (it is
#     linked with --no-undefined, so a server symbol could not hide in it).
# Usage: scripts/licence-check.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
fail() {
  echo "licence: $*" >&2
  status=1
}

# Files that are not source: data, pictures, documents, licence texts and
# Debian control data and the image's account files, without comment syntax.
not_source='\.(png|bmp|bin|md|json)$|(^|/)LICENSE$|^fuzz/(corpus|regressions)/|^packaging/(copyright|changelog\.Debian)$|^packaging/deb/[^/]*/(conffiles|triggers)$|^vm/etc/(passwd|group)$'
mit='^(client|examples)/|^docs/protocol\.md$|^docs/man/(uictl|uidemo)\.|^cmake/uiclient[^/]*\.in$'

while IFS= read -r file; do
  [ -f "$file" ] || continue
  if [[ $file =~ $not_source ]] && [ "$file" != docs/protocol.md ]; then
    continue
  elif [[ $file =~ $mit ]]; then
    want=MIT
  else
    want=GPL-2.0-only
  fi
  line=$(head -3 "$file" | grep -o 'SPDX-License-Identifier: [^ *>-]*[^ *>]*' | head -1 || true)
  [ "$line" = "SPDX-License-Identifier: $want" ] || fail "$file: ${line:-no SPDX line} (wants $want)"
done < <(git ls-files --cached --others --exclude-standard)

# Includes in client/: quoted ones must name a file of client/; none may name
# a header of the server, the simulator or the tests.
mapfile -t project_headers < <(
  cd src && find . -name '*.h' | sed 's|^\./||'
  cd ../sim && find . -name '*.h' | sed 's|^\./||'
  cd ../tests && find . -name '*.h' | sed 's|^\./||'
)
project_headers+=(uisvr_version.h)
for file in client/*.cpp client/*.h client/*.h.in; do
  [ -f "$file" ] || continue
  while IFS= read -r header; do
    name=${header:1:-1}
    if [[ $header == \"* ]] && [ ! -f "client/$name" ] && [ ! -f "client/$name.in" ]; then
      fail "$file includes \"$name\", which is not in client/"
    fi
    for h in "${project_headers[@]}"; do
      [ "$name" = "$h" ] && fail "$file includes $header, a header of the server's side"
    done
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*\([<"][^>"]*[>"]\).*/\1/p' "$file")
done

build=${1:-}
if [ -n "$build" ]; then
  lib=$build/client
  for object in $(ar t "$lib/libuiclient.a"); do
    [ -f "client/${object%.o}" ] || fail "libuiclient.a holds $object, not made from client/"
  done
  needed=$(readelf -d "$lib/libuiclient.so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  for so in $needed; do
    case $so in
    libc.so.* | libm.so.* | libstdc++.so.* | libgcc_s.so.*) ;;
    *) fail "libuiclient.so needs $so" ;;
    esac
  done
fi

[ "$status" = 0 ] && echo "licence: every source file has its SPDX line; the client library stands alone"
exit $status
