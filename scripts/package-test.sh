#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# The packages as a user gets them. Builds them (scripts/package.sh, on the
# test command's ci and armhf builds), then checks each: the files it must
# hold, its control fields, no maintainer script calling ldconfig; its
# programs run from the unpacked tree (amd64 directly, the armhf server and
# client library under qemu-arm), the server started in a simulated terminal
# by the packaged uisim of uisvr-tools alone; the client library's packages of
# both architectures installed side by side by dpkg into a scratch root, and
# removed; the development files build the example client; lintian reports no
# error and no binary without the hardening flags (its warnings are listed);
# the manual pages pass man --warnings; the systemd unit passes
# systemd-analyze verify with the real binary beside it.
# Usage: scripts/package-test.sh [--no-armhf]
set -euo pipefail
cd "$(dirname "$0")/.."

arm=1
[ "${1:-}" = --no-armhf ] && arm=0
version=$(sed -n 's/^project(uisvr VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
host_ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
arm_ma=arm-linux-gnueabihf
out=$PWD/build/packages
if [ "$arm" = 1 ]; then
  scripts/package.sh --host-preset ci "$out"
else
  scripts/package.sh --host-preset ci --no-armhf "$out"
fi

work=$(mktemp -d /tmp/upkg-XXXXXX)
sim_pid=
cleanup() {
  [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
status=0
fail() {
  echo "FAILED: $*" >&2
  status=1
}

# deb ARCH-NAME FILE...: the package holds each FILE.
holds() {
  local deb=$out/$1 listing
  [ -f "$deb" ] || {
    fail "no package $1"
    return
  }
  listing=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
  shift
  for f in "$@"; do
    grep -qx "./$f" <<<"$listing" || fail "$(basename "$deb") lacks /$f"
  done
}
docs() { printf 'usr/share/doc/%s/copyright usr/share/doc/%s/changelog.gz usr/share/doc/%s/changelog.Debian.gz ' "$1" "$1" "$1"; }

# field DEB NAME VALUE: the package's control field NAME is VALUE.
field() {
  local got
  got=$(dpkg-deb -f "$out/$1" "$2")
  [ "$got" = "$3" ] || fail "$1: $2 is '$got', not '$3'"
}

# no_ldconfig_scripts DEB: the C library's trigger runs ldconfig for the
# package, and none of its maintainer scripts calls it as well.
no_ldconfig_scripts() {
  local control=$work/control-$1 script
  dpkg-deb --control "$out/$1" "$control"
  grep -qx 'activate-noawait ldconfig' "$control/triggers" 2>/dev/null || fail "$1: no ldconfig trigger"
  for script in preinst postinst prerm postrm; do
    if grep -qs ldconfig "$control/$script"; then fail "$1: its $script calls ldconfig"; fi
  done
}

# check_contents ARCH MULTIARCH
check_contents() {
  local arch=$1 ma=$2 deb=_${version}-1_$1.deb
  holds "uisvr$deb" usr/sbin/uisvr usr/etc/icon/{startup,wallpaper,title,mute,call}.bmp \
    lib/systemd/system/uisvr.service etc/init.d/uisvr etc/default/uisvr usr/lib/sysusers.d/uisvr.conf \
    usr/share/man/man8/uisvr.8.gz usr/share/doc/uisvr/tap.md $(docs uisvr)
  holds "libuiclient1$deb" "usr/lib/$ma/libuiclient.so.1" "usr/lib/$ma/libuiclient.so.$version" \
    $(docs libuiclient1)
  no_ldconfig_scripts "libuiclient1$deb"
  field "libuiclient1$deb" Multi-Arch same
  field "libuiclient-dev$deb" Multi-Arch same
  holds "libuiclient-dev$deb" usr/include/uiclient.h usr/include/uiclient_wire.h usr/include/uiclient_clock.h \
    usr/include/uiclient_version.h \
    "usr/lib/$ma/libuiclient.a" "usr/lib/$ma/libuiclient.so" "usr/lib/$ma/pkgconfig/uiclient.pc" \
    "usr/lib/$ma/cmake/uiclient/uiclientConfig.cmake" "usr/lib/$ma/cmake/uiclient/uiclientConfigVersion.cmake" \
    usr/share/doc/libuiclient-dev/protocol.md $(docs libuiclient-dev)
  if [ "$arch" != armhf ]; then
    holds "uisvr-tools$deb" usr/bin/{uisim,uictl,uidemo} usr/share/man/man1/{uisim,uictl,uidemo}.1.gz \
      usr/libexec/uisim/uisvr usr/share/uisim/icon/{startup,wallpaper,title,mute,call}.bmp \
      usr/share/doc/uisvr-tools/{simulator,scenarios,tap}.md \
      usr/share/doc/uisvr-tools/{simulator,inspector,scenario-report}.png $(docs uisvr-tools)
    # The service package would bring a service, a system user and rc links to a PC.
    if dpkg-deb -f "$out/uisvr-tools$deb" Depends | grep -qE '(^|, )uisvr( |,|$)'; then
      fail "uisvr-tools$deb depends on uisvr"
    fi
  fi
}

# side_by_side: the client library's packages of both architectures
# installed together by dpkg into a scratch root with a database of its own
# (the host's is not touched; the C library the root lacks is forced): each
# library in its multiarch folder, the files they share once and as the
# packages say; then all removed, leaving nothing behind.
side_by_side() {
  local root=$work/dpkg-root log=$work/dpkg.log debs=() names=() p a ma f left
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  touch "$root/var/lib/dpkg/status"
  dpkg --root="$root" --add-architecture armhf
  for p in libuiclient1 libuiclient-dev; do
    for a in amd64 armhf; do
      debs+=("$out/${p}_${version}-1_$a.deb")
      names+=("$p:$a")
    done
  done
  if ! dpkg --root="$root" --force-depends --install "${debs[@]}" >"$log" 2>&1; then
    fail "the amd64 and armhf client library packages do not install side by side"
    cat "$log" >&2
    return 0
  fi
  for p in "${names[@]}"; do
    [ "$(dpkg-query --root="$root" -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] ||
      fail "side by side: $p is not installed"
  done
  for ma in "$host_ma" "$arm_ma"; do
    for f in libuiclient.so.1 libuiclient.so libuiclient.a pkgconfig/uiclient.pc cmake/uiclient/uiclientConfig.cmake; do
      [ -e "$root/usr/lib/$ma/$f" ] || fail "side by side: no /usr/lib/$ma/$f"
    done
  done
  [ -f "$root/usr/include/uiclient.h" ] || fail "side by side: no /usr/include/uiclient.h"
  f=$(dpkg --root="$root" --verify "${names[@]}" 2>&1) || true
  [ -z "$f" ] || fail "side by side: files not as the packages say: $f"
  dpkg --root="$root" --purge "${names[@]}" >"$log" 2>&1 || {
    fail "side by side: removal"
    cat "$log" >&2
  }
  left=$(find "$root" -path "$root/var" -prune -o ! -type d -print)
  [ -z "$left" ] || fail "side by side: left after removal: $left"
}

# unpack TREE DEB...: the packages unpacked into one tree, as if installed.
unpack() {
  local tree=$1
  shift
  mkdir -p "$tree"
  for deb in "$@"; do dpkg-deb -x "$out/$deb" "$tree"; done
}

# expect_version PROGRAM NAME [RUNNER...]: PROGRAM --version prints "NAME VERSION",
# the server and the simulator followed by the commit they were built from,
# " (commit C)".
expect_version() {
  local program=$1 name=$2 got want
  shift 2
  want="$name $version"
  case $name in uisvr | uisim) want="$want (commit *)" ;; esac
  got=$("$@" "$program" --version 2>&1) || true
  # $want unquoted: a pattern
  [[ $got == $want ]] || fail "$program --version: '$got', not '$want'"
}

# start_in_root TREE ROOT [SERVER]: the packaged uisim of TREE runs a server
# (its default: the tree's own uisvr) in ROOT; the packaged uictl shows a page
# on it. Sets server_exe to the program the server ran.
start_in_root() {
  local tree=$1 root=$2 server_args=() log=$2.log pid
  [ -n "${3:-}" ] && server_args=(--server "$3")
  mkfifo "$work/in"
  "$tree/usr/bin/uisim" --root "$root" "${server_args[@]}" --no-http --no-demo --virtual-time \
    <"$work/in" >"$log" 2>&1 &
  sim_pid=$!
  exec 3>"$work/in"
  for _ in $(seq 100); do
    grep -q '^frame ' "$log" && break
    sleep 0.1
  done
  "$tree/usr/bin/uictl" --root "$root" page 'disp\n<MPackaged\n' || fail "uictl in $root"
  pid=$(sed -n 's/^server started (pid \([0-9]*\)).*/\1/p' "$log" | head -1)
  server_exe=$(readlink "/proc/$pid/exe" 2>/dev/null || echo "none")
  echo quit >&3
  exec 3>&-
  wait "$sim_pid" || fail "uisim in $root: exit status $?"
  sim_pid=
  rm -f "$work/in"
  grep -q '^frame ' "$log" || {
    fail "no frame from the server in $root"
    cat "$log" >&2
  }
}

echo "=== package contents"
check_contents amd64 "$host_ma"
[ "$arm" = 0 ] || check_contents armhf "$arm_ma"

echo "=== amd64: the programs from the unpacked packages"
host=$work/amd64
unpack "$host" "uisvr_${version}-1_amd64.deb" "uisvr-tools_${version}-1_amd64.deb" \
  "libuiclient1_${version}-1_amd64.deb" "libuiclient-dev_${version}-1_amd64.deb"
expect_version "$host/usr/sbin/uisvr" uisvr
for p in uisim uictl uidemo; do expect_version "$host/usr/bin/$p" "$p"; done
cmake -S examples/hello-client -B "$work/hello" -DCMAKE_PREFIX_PATH="$host/usr" >/dev/null &&
  cmake --build "$work/hello" >/dev/null || fail "the example does not build against libuiclient-dev"
got=$(LD_LIBRARY_PATH=$host/usr/lib/$host_ma "$work/hello/hello-client" --version 2>&1) || true
[ "$got" = "hello-client, uiclient $version" ] || fail "hello-client --version: '$got'"

echo "=== amd64: uisvr-tools alone runs its own server and pictures"
tools=$work/tools
unpack "$tools" "uisvr-tools_${version}-1_amd64.deb"
start_in_root "$tools" "$work/r1"
[ "$server_exe" = "$tools/usr/libexec/uisim/uisvr" ] ||
  fail "the packaged uisim ran '$server_exe', not its own copy of the server"
for picture in {startup,wallpaper,title,mute,call}.bmp; do
  cmp -s "$tools/usr/share/uisim/icon/$picture" "$work/r1/usr/etc/icon/$picture" ||
    fail "the root's $picture is not the package's"
done

if [ "$arm" = 1 ]; then
  echo "=== the client library's amd64 and armhf packages side by side (dpkg, a scratch root)"
  side_by_side

  echo "=== armhf: the server and the client library under qemu-arm"
  arm_tree=$work/armhf
  unpack "$arm_tree" "uisvr_${version}-1_armhf.deb" "libuiclient1_${version}-1_armhf.deb" \
    "libuiclient-dev_${version}-1_armhf.deb"
  qemu=(qemu-arm -L "/usr/$arm_ma" -E "LD_LIBRARY_PATH=$arm_tree/usr/lib/$arm_ma:/usr/$arm_ma/lib:/usr/lib/$arm_ma")
  expect_version "$arm_tree/usr/sbin/uisvr" uisvr "${qemu[@]}"
  printf '#!/bin/sh\nexec %s "%s" "$@"\n' "${qemu[*]}" "$arm_tree/usr/sbin/uisvr" >"$work/uisvr-arm"
  chmod +x "$work/uisvr-arm"
  start_in_root "$host" "$work/r2" "$work/uisvr-arm"
  # The example cross-built with pkg-config against the armhf development files.
  flags=$(PKG_CONFIG_LIBDIR=$arm_tree/usr/lib/$arm_ma/pkgconfig \
    pkg-config --define-variable=prefix="$arm_tree/usr" --cflags --libs uiclient)
  $arm_ma-g++ -std=c++20 -O2 -o "$work/hello-arm" examples/hello-client/hello.cpp $flags ||
    fail "the example does not cross-build against the armhf libuiclient-dev"
  got=$("${qemu[@]}" "$work/hello-arm" --version 2>&1) || true
  [ "$got" = "hello-client, uiclient $version" ] || fail "armhf hello-client --version: '$got'"
fi

echo "=== manual pages: man --warnings"
for page in "$host"/usr/share/man/man*/*.gz; do
  warnings=$(man --warnings -l -Tutf8 "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done

echo "=== systemd unit: systemd-analyze verify with the packaged server"
unit_root=$work/unit-root
mkdir -p "$unit_root/lib/systemd"
cp -a /lib/systemd/system "$unit_root/lib/systemd/"
cp -a "$host/." "$unit_root/"
verify=$(systemd-analyze verify --man=no --root="$unit_root" uisvr.service 2>&1) || fail "systemd-analyze verify"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"

echo "=== lintian"
report=$(lintian --display-info --tag-display-limit 0 "$out"/*.deb 2>&1 | grep -v 'running with root privileges' || true)
grep '^W:' <<<"$report" | sort -u || true
if grep -q '^E:' <<<"$report"; then
  grep '^E:' <<<"$report" >&2
  fail "lintian reports errors"
fi
if grep -E '^.: [^ ]+: hardening-no-(bindnow|fortify-functions) ' <<<"$report" >&2; then
  fail "lintian: binaries built without the hardening flags"
fi

[ "$status" = 0 ] && echo "packages: all checks passed"
exit $status
