# SPDX-License-Identifier: GPL-2.0-only
# Run by cpack on the packages it has made (CPACK_POST_BUILD_SCRIPTS), for what
# its DEB generator has no setting for:
#   - the field Multi-Arch: same in the packages of CPACK_UISVR_MULTIARCH_SAME;
#   - no postinst or postrm that calls ldconfig: CPack writes them for a
#     package with a shared library under /usr/lib (and only leaves them out
#     for one that brings its own), where the package's triggers file has the
#     C library's trigger run ldconfig. None of the project's own maintainer
#     scripts calls it.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(package ${deb} NAME)
  string(REGEX REPLACE "_.*" "" package ${package})
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  set(changed FALSE)
  foreach(script ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
    if(EXISTS ${script})
      file(READ ${script} text)
      if(text MATCHES "ldconfig")
        file(REMOVE ${script})
        set(changed TRUE)
      endif()
    endif()
  endforeach()
  if(package IN_LIST CPACK_UISVR_MULTIARCH_SAME)
    file(READ ${tree}/DEBIAN/control control)
    string(STRIP "${control}" control)
    file(WRITE ${tree}/DEBIAN/control "${control}\nMulti-Arch: same\n")
    set(changed TRUE)
  endif()
  if(changed)
    execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build ${tree} ${deb}
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()
