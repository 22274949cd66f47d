# SPDX-License-Identifier: GPL-2.0-only
# Run at every build (cmake -P): writes OUT from uisvr_commit.cpp.in with the
# commit SOURCE_DIR is checked out at, abbreviated, "-dirty" when the tree has
# changes, or "unknown" when SOURCE_DIR is not the top of a git tree (a
# tarball, even one unpacked inside another repository). configure_file leaves
# OUT alone while the text stays the same, so only a new commit rebuilds it.
set(UISVR_COMMIT unknown)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --show-toplevel
    OUTPUT_VARIABLE top
    RESULT_VARIABLE failed
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  file(REAL_PATH ${SOURCE_DIR} source)
  if(NOT failed AND top STREQUAL source)
    # --exclude=*: the commit itself, never a tag's name.
    execute_process(
      COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} describe --always --dirty --exclude=*
      OUTPUT_VARIABLE described
      RESULT_VARIABLE failed
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT failed AND described)
      set(UISVR_COMMIT ${described})
    endif()
  endif()
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/uisvr_commit.cpp.in ${OUT} @ONLY)
