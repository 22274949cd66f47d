# SPDX-License-Identifier: GPL-2.0-only
# The key map's tables, made at configure time: the names of the kernel's key
# codes, from the linux/input-event-codes.h the compiler reads (each entry
# takes its value from the header itself), and the built-in map,
# default.keymap, as a string.
find_file(UISVR_INPUT_EVENT_CODES linux/input-event-codes.h PATHS ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES}
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT UISVR_INPUT_EVENT_CODES)
  message(FATAL_ERROR "linux/input-event-codes.h not found (Debian: linux-libc-dev)")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${UISVR_INPUT_EVENT_CODES})
file(STRINGS ${UISVR_INPUT_EVENT_CODES} key_defines REGEX "^#define[ \t]+(KEY|BTN)_[A-Z0-9_]+[ \t]")
set(key_entries "")
foreach(line ${key_defines})
  string(REGEX MATCH "(KEY|BTN)_[A-Z0-9_]+" name "${line}")
  # The range's ends and the code that means none are no keys.
  if(NOT name MATCHES "^KEY_(MAX|CNT|RESERVED|MIN_INTERESTING)$")
    string(APPEND key_entries "        {\"${name}\", ${name}},\n")
  endif()
endforeach()
file(
  CONFIGURE
  OUTPUT
  ${CMAKE_CURRENT_BINARY_DIR}/generated/key_names.cpp
  @ONLY
  CONTENT
  "// Generated from linux/input-event-codes.h by src/platform/keymap.cmake; do not edit.
#include <linux/input-event-codes.h>

#include \"platform/keymap_file.h\"

std::span<const key_name_entry> kernel_key_names()
{
    static constexpr key_name_entry names[] = {
@key_entries@    };
    return names;
}
")

set(UISVR_DEFAULT_KEYMAP ${CMAKE_CURRENT_LIST_DIR}/default.keymap)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${UISVR_DEFAULT_KEYMAP})
file(READ ${UISVR_DEFAULT_KEYMAP} UISVR_DEFAULT_KEYMAP_TEXT)
file(
  CONFIGURE
  OUTPUT
  ${CMAKE_CURRENT_BINARY_DIR}/generated/default_keymap.cpp
  @ONLY
  CONTENT
  "// Generated from src/platform/default.keymap by src/platform/keymap.cmake; do not edit.
#include \"platform/keymap_file.h\"

std::string_view keymap_default_text()
{
    return R\"keymap(@UISVR_DEFAULT_KEYMAP_TEXT@)keymap\";
}
")
set(UISVR_KEYMAP_SOURCES ${CMAKE_CURRENT_BINARY_DIR}/generated/key_names.cpp
                         ${CMAKE_CURRENT_BINARY_DIR}/generated/default_keymap.cpp)
