// SPDX-License-Identifier: GPL-2.0-only
// The emulator's own reader and writer of registry images in partition files:
// used to seed a terminal's settings and to check what the server stored.
// Independent of the server's registry code, so tests can hold one against
// the other.
#pragma once

#include <string>

namespace emu {

// Stores data as entry `name` of the registry at byte `base` of the file. A
// header that is not valid is replaced by the default table. False when the
// name is not in the table, the data does not fit or the file cannot be
// written.
bool write_registry_image(const std::string &path, int base, const std::string &name,
                          const std::string &data);
// The stored bytes of entry `name`; empty when the header is not valid or the
// entry is absent.
std::string read_registry_image(const std::string &path, int base, const std::string &name);

}  // namespace emu
