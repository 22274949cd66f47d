# SPDX-License-Identifier: GPL-2.0-only
# Debian's hardening flags in every build but the sanitizer ones, so that the
# tests run the binaries the packages ship: fortified functions, the stack
# protector, format checks, relocations read-only and bound at start. They are
# what dpkg-buildflags adds for hardening=+all over hardening=-all, for the
# architecture built for; the rest of its flags (-O2, -g, ...) stay the
# presets' choice.
if(UISVR_SANITIZE)
  return()
endif()
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS)
  message(WARNING "dpkg-buildflags (package dpkg-dev) not found: the build is not hardened")
  return()
endif()

# uisvr_hardening_flags(VAR KIND): the flags of KIND (CPPFLAGS, CXXFLAGS,
# LDFLAGS) that come with the hardening features.
function(uisvr_hardening_flags var kind)
  foreach(features +all -all)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=${features}
              DEB_HOST_ARCH=${UISVR_DEB_ARCH} ${DPKG_BUILDFLAGS} --get ${kind} OUTPUT_VARIABLE flags
      OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(APPEND all${features} ${flags})
  endforeach()
  set(hardening)
  foreach(flag IN LISTS all+all)
    if(NOT flag IN_LIST all-all)
      list(APPEND hardening ${flag})
    endif()
  endforeach()
  set(${var} ${hardening} PARENT_SCOPE)
endfunction()

uisvr_hardening_flags(UISVR_HARDENING_CPPFLAGS CPPFLAGS)
uisvr_hardening_flags(UISVR_HARDENING_CXXFLAGS CXXFLAGS)
uisvr_hardening_flags(UISVR_HARDENING_LDFLAGS LDFLAGS)
string(JOIN " " shown ${UISVR_HARDENING_CPPFLAGS} ${UISVR_HARDENING_CXXFLAGS} ${UISVR_HARDENING_LDFLAGS})
message(STATUS "Hardening flags: ${shown}")
# _FORTIFY_SOURCE needs an optimised build (the C library warns in any other);
# the code is C++, so the C++ flags are all the compile flags.
add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:${UISVR_HARDENING_CPPFLAGS}>"
                    ${UISVR_HARDENING_CXXFLAGS})
add_link_options(${UISVR_HARDENING_LDFLAGS})
