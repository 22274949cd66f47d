# SPDX-License-Identifier: GPL-2.0-only
# Debian packages with CPack, one per install component (scripts/package.sh
# builds them for amd64 and armhf):
#   uisvr            terminal  the server, its pictures, the service files
#   uisvr-tools      tools     uisim with its own copy of the server, uictl,
#                              uidemo (for the PC: no service)
#   libuiclient1     libs      the client library's shared object
#   libuiclient-dev  sdk       headers, static library, pkg-config, CMake package
# The two client library packages are Multi-Arch: same, so that the amd64 and
# armhf ones install side by side. Depends come from dpkg-shlibdeps; the
# packages of one build depend on each other at exactly their version.
set(UISVR_DEB_RELEASE 1)
set(UISVR_DEB_VERSION ${PROJECT_VERSION}-${UISVR_DEB_RELEASE})
set(UISVR_MAINTAINER "The uisvr developers <uisvr@example.org>" CACHE STRING
                                                                      "Maintainer field of the packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME uisvr)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The uisvr developers")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL terminal libs sdk)
if(TARGET uisim AND NOT CMAKE_CROSSCOMPILING)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${UISVR_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${UISVR_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${UISVR_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SOURCE uisvr)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file for libuiclient1 (the only package with a shared library),
# binding programs to at least this version.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_TERMINAL_PACKAGE_NAME uisvr)
set(CPACK_DEBIAN_TERMINAL_PACKAGE_SECTION misc)
# invoke-rc.d --skip-systemd-native in the maintainer scripts
set(CPACK_DEBIAN_TERMINAL_PACKAGE_PREDEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_TERMINAL_DESCRIPTION
    "user-interface server of the desk telephone
uisvr drives the terminal's 160 x 128 OLED display, reads its keypad and
switches the keypad backlight. The terminal's other processes are its clients
over the UNIX socket /tmp/uisvr.0: they send pages, menus, input screens and
status icons, and get keys, typed input and menu choices back. It also saves
display power and runs the factory reset.

This package holds the server, the five pictures it shows, a systemd unit and
an init script for BusyBox or SysV init.")
set(UISVR_CONTROL ${PROJECT_SOURCE_DIR}/packaging/deb/uisvr)
set(CPACK_DEBIAN_TERMINAL_PACKAGE_CONTROL_EXTRA ${UISVR_CONTROL}/conffiles ${UISVR_CONTROL}/postinst
                                                ${UISVR_CONTROL}/prerm ${UISVR_CONTROL}/postrm)
set(CPACK_DEBIAN_TERMINAL_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME uisvr-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "terminal simulator and command-line client for uisvr
uisim makes a directory that looks like the desk telephone's root, with
simulated display and GPIO drivers, keypad, flash partitions and service
controller, and runs the real uisvr in it; a web page shows the display and
takes keys, and scenarios test client applications on a virtual clock. It
carries its own copy of the server and its pictures: the terminal's service
package, uisvr, is not needed.

uictl sends the server's commands from a shell, and uidemo is a small
demonstration client.")

set(CPACK_DEBIAN_LIBS_PACKAGE_NAME libuiclient1)
set(CPACK_DEBIAN_LIBS_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBS_DESCRIPTION
    "client library for the desk telephone's UI server
libuiclient connects a program to uisvr, the terminal's user-interface
server: one call per screen command, a reader for key, input and menu events,
and builders for page and menu markup.

This package holds the shared library.")
# The C library's ldconfig trigger, and no maintainer script (see below).
set(CPACK_DEBIAN_LIBS_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/deb/libuiclient1/triggers)

set(CPACK_DEBIAN_SDK_PACKAGE_NAME libuiclient-dev)
set(CPACK_DEBIAN_SDK_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_SDK_PACKAGE_DEPENDS "libuiclient1 (= ${UISVR_DEB_VERSION})")
set(CPACK_DEBIAN_SDK_DESCRIPTION
    "client library for the desk telephone's UI server (development files)
libuiclient connects a program to uisvr, the terminal's user-interface
server: one call per screen command, a reader for key, input and menu events,
and builders for page and menu markup.

This package holds the header, the static library, the pkg-config file, the
CMake package (find_package(uiclient), target uiclient::uiclient) and the
protocol's description.")

# Each package's /usr/share/doc/PACKAGE: the copyright file, the project's
# changelog and the packaging changelog, compressed as Debian wants them.
set(UISVR_DOC_BUILD ${PROJECT_BINARY_DIR}/packaging)
add_custom_command(
  OUTPUT ${UISVR_DOC_BUILD}/changelog.gz ${UISVR_DOC_BUILD}/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${UISVR_DOC_BUILD}
  COMMAND
    sh -c "gzip -9nc \"$0\" > \"$2/changelog.gz\" && gzip -9nc \"$1\" > \"$2/changelog.Debian.gz\""
    ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/packaging/changelog.Debian ${UISVR_DOC_BUILD}
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/packaging/changelog.Debian
  VERBATIM)
add_custom_target(package_docs ALL DEPENDS ${UISVR_DOC_BUILD}/changelog.gz
                                           ${UISVR_DOC_BUILD}/changelog.Debian.gz)
foreach(pair "terminal:uisvr" "tools:uisvr-tools" "libs:libuiclient1" "sdk:libuiclient-dev")
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${UISVR_DOC_BUILD}/changelog.gz
                ${UISVR_DOC_BUILD}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component})
endforeach()
install(FILES packaging/lintian/uisvr DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        COMPONENT terminal)
# The documents the manual pages point at, beside the page: the tap's records
# for uisvr(8) and uictl(1), the server on a mainline board for uisvr(8), the
# simulator, its scenarios and their pictures for uisim(1), the protocol for
# the SDK.
install(FILES docs/tap.md docs/porting.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/uisvr
        COMPONENT terminal)
install(FILES docs/simulator.md docs/scenarios.md docs/tap.md docs/simulator.png docs/inspector.png
              docs/scenario-report.png DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/uisvr-tools
        COMPONENT tools)
install(FILES docs/protocol.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libuiclient-dev COMPONENT sdk)

# What CPack's DEB generator cannot be told, done to the packages it made
# (cmake/deb_control.cmake): Multi-Arch: same for these, and no ldconfig calls
# in maintainer scripts (CPack writes a postinst and a postrm that call it for
# every package with a shared library under /usr/lib; the triggers file has
# the C library do it).
set(CPACK_UISVR_MULTIARCH_SAME libuiclient1 libuiclient-dev)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_control.cmake)

include(CPack)
