# SPDX-License-Identifier: GPL-2.0-only
# cmake-format's settings for the project's CMake files (scripts/format.sh).
with section("format"):
    line_width = 110
    tab_size = 2
    max_subgroups_hwrap = 3
    max_pargs_hwrap = 6
    dangle_parens = False
    command_case = "unchanged"
    keyword_case = "unchanged"

with section("markup"):
    enable_markup = False
