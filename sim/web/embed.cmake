# SPDX-License-Identifier: GPL-2.0-only
# Writes OUT, a C++ source that holds the files FILES (a comma-separated
# list) of DIR as the table of web_assets.h. Run with cmake -P at build time.
string(REPLACE "," ";" FILES "${FILES}")
set(types_html "text/html; charset=utf-8")
set(types_js "text/javascript; charset=utf-8")
set(types_css "text/css; charset=utf-8")
set(types_png "image/png")

set(body
    "// Generated from sim/web/ by sim/web/embed.cmake: do not edit.\n#include \"uisim/web_assets.h\"\n\nnamespace uisim {\nnamespace {\n\n"
)
set(table "")
set(index 0)
foreach(name ${FILES})
  file(READ "${DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Line breaks every 32 bytes keep the generated file readable by tools.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  get_filename_component(ext "${name}" LAST_EXT)
  string(SUBSTRING "${ext}" 1 -1 ext)
  string(APPEND body "const unsigned char asset${index}[] = {\n${bytes}0};\n\n")
  string(
    APPEND table
    "    {\"/${name}\", \"${types_${ext}}\", {reinterpret_cast<const char *>(asset${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "const WebAsset kAssets[] = {\n${table}};\n\n}  // namespace\n\n"
       "std::span<const WebAsset> web_assets() { return kAssets; }\n\n}  // namespace uisim\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
