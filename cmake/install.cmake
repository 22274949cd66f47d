# SPDX-License-Identifier: GPL-2.0-only
# Install rules, by component:
#   terminal  uisvr, its five pictures, the service files, uisvr(8), the
#             built-in key map
#   tools     uisim, uictl, uidemo and their manual pages; uisim's own copy of
#             the server and the pictures, so that the tools need nothing of
#             the terminal's service (no unit, init script or system user)
#   libs      the client library's shared object (libuiclient.so.N)
#   sdk       the client library's headers, static library, link name,
#             uiclient.pc and the CMake package uiclient::uiclient
# Everything goes under the prefix, except where the terminal and the system
# fix the place: installed for the system (prefix /usr, as the packages and a
# terminal image made with DESTDIR are), the pictures go to the server's fixed
# /usr/etc/icon, the init script and its defaults to /etc, the systemd unit to
# /lib/systemd/system. Under any other prefix these stay below it too.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(UISVR_ICON_DIR /usr/etc/icon)
  set(UISVR_SYSTEMD_DIR /lib/systemd/system)
else()
  set(UISVR_ICON_DIR ${CMAKE_INSTALL_SYSCONFDIR}/icon)
  set(UISVR_SYSTEMD_DIR lib/systemd/system)
endif()
# /etc for prefix /usr, PREFIX/etc otherwise.
set(UISVR_ETC_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR})
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(UISVR_ETC_DIR ${CMAKE_INSTALL_SYSCONFDIR})
endif()

# ---- terminal ----
install(TARGETS uisvr RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT terminal)
file(GLOB UISVR_PICTURES ${PROJECT_SOURCE_DIR}/assets/icon/*.bmp)
install(FILES ${UISVR_PICTURES} DESTINATION ${UISVR_ICON_DIR} COMPONENT terminal)
install(FILES packaging/uisvr.service DESTINATION ${UISVR_SYSTEMD_DIR} COMPONENT terminal)
install(
  FILES packaging/uisvr.sysusers
  DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/sysusers.d
  RENAME uisvr.conf
  COMPONENT terminal)
install(
  PROGRAMS packaging/uisvr.init
  DESTINATION ${UISVR_ETC_DIR}/init.d
  RENAME uisvr
  COMPONENT terminal)
install(
  FILES packaging/uisvr.default
  DESTINATION ${UISVR_ETC_DIR}/default
  RENAME uisvr
  COMPONENT terminal)
# The built-in key map of an evdev keypad, to start a board's own from.
install(FILES src/platform/default.keymap DESTINATION ${CMAKE_INSTALL_DATADIR}/uisvr COMPONENT terminal)

# ---- tools ----
# An installed uisim takes the server and the pictures from these places,
# relative to its own directory (sim/uisim/programs.cpp).
if(TARGET uisim)
  install(TARGETS uisim uictl uidemo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(TARGETS uisvr RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/uisim COMPONENT tools)
  install(FILES ${UISVR_PICTURES} DESTINATION ${CMAKE_INSTALL_DATADIR}/uisim/icon COMPONENT tools)
endif()

# ---- libs and sdk ----
if(TARGET uiclient_shared)
  install(TARGETS uiclient_shared EXPORT uiclientTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
                                                                 COMPONENT libs NAMELINK_COMPONENT sdk)
  install(TARGETS uiclient EXPORT uiclientTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sdk)
  install(FILES client/uiclient.h client/uiclient_wire.h client/uiclient_clock.h
                ${PROJECT_BINARY_DIR}/client/include/uiclient_version.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT sdk)

  # uiclient::uiclient is the shared library, uiclient::uiclient_static the
  # static one.
  set_target_properties(uiclient_shared PROPERTIES EXPORT_NAME uiclient)
  set_target_properties(uiclient PROPERTIES EXPORT_NAME uiclient_static)
  set(UICLIENT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/uiclient)
  install(
    EXPORT uiclientTargets
    NAMESPACE uiclient::
    DESTINATION ${UICLIENT_CMAKE_DIR}
    COMPONENT sdk)
  include(CMakePackageConfigHelpers)
  configure_package_config_file(cmake/uiclientConfig.cmake.in ${PROJECT_BINARY_DIR}/uiclientConfig.cmake
                                INSTALL_DESTINATION ${UICLIENT_CMAKE_DIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/uiclientConfigVersion.cmake
                                   COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/uiclientConfig.cmake ${PROJECT_BINARY_DIR}/uiclientConfigVersion.cmake
          DESTINATION ${UICLIENT_CMAKE_DIR} COMPONENT sdk)

  # pkg-config: written at install time, so that its paths follow the prefix
  # the files go under (cmake --install --prefix P, or /usr in the packages).
  install(
    CODE "
    set(UICLIENT_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(UICLIENT_LIBDIR ${CMAKE_INSTALL_LIBDIR})
    set(UICLIENT_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
    set(PROJECT_VERSION ${PROJECT_VERSION})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/uiclient.pc.in ${PROJECT_BINARY_DIR}/uiclient.pc @ONLY)"
    COMPONENT sdk)
  install(FILES ${PROJECT_BINARY_DIR}/uiclient.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT sdk)
endif()

# ---- manual pages ----
include(${CMAKE_CURRENT_LIST_DIR}/manpages.cmake)
