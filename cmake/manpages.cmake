# SPDX-License-Identifier: GPL-2.0-only
# Manual pages: scdoc sources in docs/man/, turned into compressed roff at
# build time (target manpages, part of all) and installed with the programs
# they describe.
find_program(SCDOC scdoc)
find_program(GZIP gzip)
if(NOT SCDOC OR NOT GZIP)
  message(FATAL_ERROR "The manual pages need scdoc and gzip (scripts/deps.sh build installs them)")
endif()

# page: NAME.SECTION, component
set(UISVR_MANPAGES "uisvr.8:terminal" "uisim.1:tools" "uictl.1:tools" "uidemo.1:tools")
set(UISVR_MAN_OUTPUTS)
foreach(entry ${UISVR_MANPAGES})
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 page)
  list(GET entry 1 component)
  string(REGEX REPLACE ".*\\." "" section ${page})
  set(source ${PROJECT_SOURCE_DIR}/docs/man/${page}.scd)
  set(roff ${PROJECT_BINARY_DIR}/man/${page})
  # gzip -n: no name or time stamp, so that the same source gives the same file.
  add_custom_command(
    OUTPUT ${roff} ${roff}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND sh -c "\"$0\" < \"$1\" > \"$2\" && \"$3\" -9nc \"$2\" > \"$2.gz\"" ${SCDOC} ${source} ${roff}
            ${GZIP}
    DEPENDS ${source}
    COMMENT "Manual page ${page}"
    VERBATIM)
  list(APPEND UISVR_MAN_OUTPUTS ${roff} ${roff}.gz)
  if(component STREQUAL "terminal" OR TARGET uisim)
    install(FILES ${roff}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
  endif()
endforeach()
add_custom_target(manpages ALL DEPENDS ${UISVR_MAN_OUTPUTS})
