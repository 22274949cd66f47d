#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# cmake --install as a user runs it, on a build configured for the prefix
# /usr (scripts/package.sh leaves build/ci so):
#   - the client SDK (components libs and sdk) into a temporary prefix, and
#     examples/hello-client built against it twice, with find_package(uiclient)
#     and with pkg-config; each build runs against the real server under
#     uisim --scenario and must show the scenario's frames;
#   - a terminal image (components terminal and tools with DESTDIR) in which
#     the installed uisim runs the installed server with the same scenario;
#   - the image's init script: a start that fails says why; start returns
#     once a client can connect, to a socket of the configured group; status,
#     restart, stop.
# Usage: scripts/install-test.sh [BUILD_DIR]   (default build/ci)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/ci}
grep -qx 'CMAKE_INSTALL_PREFIX:PATH=/usr' "$build/CMakeCache.txt" ||
  {
    echo "$build is not configured for the prefix /usr (scripts/package.sh does that)" >&2
    exit 2
  }
ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
example=$PWD/examples/hello-client
work=$(mktemp -d /tmp/uinst-XXXXXX)
sim_pid=
cleanup() {
  [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
  [ ! -x "$work/img/etc/init.d/uisvr" ] || UISVR_DEFAULTS=$work/defaults sh "$work/img/etc/init.d/uisvr" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
status=0
fail() {
  echo "FAILED: $*" >&2
  status=1
}
install_component() { cmake --install "$build" --component "$1" "${@:2}" >/dev/null; }

echo "=== SDK in a temporary prefix; the example built with CMake and with pkg-config"
sdk=$work/sdk
install_component libs --prefix "$sdk"
install_component sdk --prefix "$sdk"
cmake -S "$example" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$sdk" >/dev/null &&
  cmake --build "$work/cmake" >/dev/null || fail "the example does not build with find_package(uiclient)"
mkdir -p "$work/make"
cp "$example/hello.cpp" "$example/Makefile" "$work/make/"
PKG_CONFIG_PATH=$sdk/lib/$ma/pkgconfig make -s -C "$work/make" >/dev/null ||
  fail "the example does not build with pkg-config"
for client in "$work/cmake/hello-client" "$work/make/hello-client"; do
  echo "--- $client"
  HELLO_CLIENT=$client LD_LIBRARY_PATH=$sdk/lib/$ma \
    "$build/sim/uisim" --scenario "$example/hello.scenario" || fail "hello.scenario with $client"
done

echo "=== a terminal image made with DESTDIR: the installed uisim runs the installed server"
img=$work/img
DESTDIR=$img install_component terminal
DESTDIR=$img install_component tools
HELLO_CLIENT=$work/cmake/hello-client LD_LIBRARY_PATH=$sdk/lib/$ma \
  "$img/usr/bin/uisim" --root "$img" --scenario "$example/hello.scenario" --verbose >"$work/image.log" 2>&1 ||
  {
    fail "hello.scenario in the image"
    cat "$work/image.log" >&2
  }
grep -q "server started" "$work/image.log" || fail "no server in the image"

echo "=== the init script against the image"
init=$img/etc/init.d/uisvr
sh -n "$init" || fail "$init: syntax"
# The image's devices come from uisim, which runs a stand-in for the server
# that ends at once; the init script then starts the real one.
"$img/usr/bin/uisim" --root "$img" --server /bin/true --no-http --no-demo </dev/null >"$work/devices.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  grep -q 'server ended' "$work/devices.log" && break
  sleep 0.1
done
# The socket's group: as root any group will do, else one of the user's own.
group=daemon
if [ "$(id -u)" != 0 ]; then
  group=$(id -Gn | tr ' ' '\n' | grep -vx "$(id -gn)" | head -1 || true)
  group=${group:-$(id -gn)}
fi
cat >"$work/defaults" <<DEFAULTS
DAEMON=$img/usr/sbin/uisvr
PIDFILE=$work/uisvr.pid
UISVR_OPTS="--root $img --socket-group $group"
DEFAULTS
service() { UISVR_DEFAULTS=$work/defaults sh "$init" "$@"; }
# The server answers a client at once: start and restart return only when it
# takes clients. (Their output goes to files: a server without --syslog keeps
# the standard output and error it was started with.)
serves() { "$build/client/uictl" --root "$img" page "disp\n<M$1\n"; }
# A process that runs (not ended, nor ended and waiting to be reaped).
runs() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
  [ -n "$state" ] && [ "$state" != Z ]
}
mkdir "$img/tmp/uisvr.0"
code=0
service start >"$work/start.out" 2>"$work/start.err" || code=$?
[ "$code" != 0 ] || fail "init script: start exits 0 when the server cannot listen"
grep -q "cannot listen on /tmp/uisvr.0" "$work/start.err" ||
  fail "init script: a failed start gives no reason on standard error: $(cat "$work/start.err")"
[ ! -e "$work/uisvr.pid" ] || fail "init script: a failed start leaves a pid file"
rmdir "$img/tmp/uisvr.0"
service start >"$work/start.out" 2>"$work/start.err" || fail "init script: start: $(cat "$work/start.err")"
serves "Started by init" || fail "init script: the started server does not answer at once"
[ "$(stat -c %G:%a "$img/tmp/uisvr.0")" = "$group:660" ] ||
  fail "init script: the socket is $(stat -c %G:%a "$img/tmp/uisvr.0"), not $group:660"
service status >/dev/null || fail "init script: status of a running server is $?"
first=$(cat "$work/uisvr.pid")
service restart >"$work/start.out" 2>"$work/start.err" || fail "init script: restart: $(cat "$work/start.err")"
second=$(cat "$work/uisvr.pid" 2>/dev/null || true)
[ -n "$second" ] && [ "$second" != "$first" ] || fail "init script: restart kept pid $first"
serves "Restarted by init" || fail "init script: the restarted server does not answer at once"
service stop >/dev/null || fail "init script: stop"
runs "$second" && fail "init script: pid $second still runs after stop"
code=0
service status >/dev/null || code=$?
[ "$code" = 3 ] || fail "init script: status of a stopped server is $code, not 3"
kill "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
sim_pid=

[ "$status" = 0 ] && echo "install: all checks passed"
exit $status
