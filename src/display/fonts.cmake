# SPDX-License-Identifier: GPL-2.0-only
# The glyph data of the three display fonts, embedded at build time. Each file
# of display/fonts/ is checked against the SHA-256 listed in its README before
# it becomes a byte table of the generated source; a mismatch stops the
# configure, so a damaged or replaced font never reaches the display.
set(UISVR_FONT_DIR ${CMAKE_CURRENT_LIST_DIR}/fonts)
set(UISVR_FONT_FILES ProFont6x11.bin SUN8x16.bin SUN12x22.bin)
set(UISVR_FONT_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/font_data.cpp)

file(STRINGS ${UISVR_FONT_DIR}/README.md UISVR_FONT_SUMS REGEX "^[0-9a-f]+  [A-Za-z0-9_]+\\.bin$")

string(REPEAT "[0-9a-f]" 32 UISVR_FONT_HEX_LINE)
set(UISVR_FONT_TABLES "")
foreach(font_file ${UISVR_FONT_FILES})
  set(path ${UISVR_FONT_DIR}/${font_file})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})

  set(expected "")
  foreach(line ${UISVR_FONT_SUMS})
    if(line MATCHES "^([0-9a-f]+)  ${font_file}$")
      set(expected ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(NOT expected)
    message(FATAL_ERROR "fonts/README.md lists no SHA-256 for ${font_file}")
  endif()
  file(SHA256 ${path} actual)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${font_file}: SHA-256 ${actual} does not match ${expected} in fonts/README.md")
  endif()

  # ProFont6x11.bin -> font_bits_ProFont6x11, sixteen bytes a source line.
  get_filename_component(stem ${font_file} NAME_WE)
  file(READ ${path} hex HEX)
  string(REGEX REPLACE "(${UISVR_FONT_HEX_LINE})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(APPEND UISVR_FONT_TABLES "extern const unsigned char font_bits_${stem}[] = {\n${hex}};\n\n")
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${UISVR_FONT_DIR}/README.md)

file(
  CONFIGURE
  OUTPUT
  ${UISVR_FONT_SOURCE}
  @ONLY
  CONTENT
  "// Generated from src/display/fonts/*.bin by src/display/fonts.cmake; do not edit.
// Glyph bitmaps of the display fonts, 256 glyphs each, top row first.

${UISVR_FONT_TABLES}")

set(UISVR_GENERATED_SOURCES ${UISVR_FONT_SOURCE})
