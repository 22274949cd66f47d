// SPDX-License-Identifier: GPL-2.0-only
// Where uisim finds what it runs by default: the server, the demo client and
// the server's pictures. An installed uisim (PREFIX/bin) takes them from its
// own installation (PREFIX/sbin/uisvr, uidemo beside it, PREFIX/etc/icon: the
// terminal's /usr/etc/icon for the prefix /usr); one in the build tree takes
// the build's programs and the source tree's pictures.
#pragma once

#include <string>

namespace uisim {

std::string default_server();
std::string default_demo();
std::string default_icons();

}  // namespace uisim
