// SPDX-License-Identifier: GPL-2.0-only
// Where uisim finds what it runs by default: the server, the demo client and
// the server's pictures. An installed uisim (PREFIX/bin) takes them all from
// its own installation: its copy of the server in PREFIX/libexec/uisim, uidemo
// beside it, the pictures in PREFIX/share/uisim/icon, so that it needs nothing
// of the terminal's service package. One in the build tree takes the build's
// programs and the source tree's pictures.
#pragma once

#include <string>

namespace uisim {

std::string default_server();
std::string default_demo();
std::string default_icons();

}  // namespace uisim
