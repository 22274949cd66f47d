# SPDX-License-Identifier: GPL-2.0-only
# Tests of the simulator's front ends. Included by tests/CMakeLists.txt after
# the test programs are made.
if(NOT TARGET uisim)
  return()
endif()

# test_webapi runs the HTTP API in-process, and decodes its recordings with
# libwebp's animation decoder.
if(TARGET test_webapi)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(WEBPDEMUX REQUIRED IMPORTED_TARGET libwebpdemux)
  target_link_libraries(test_webapi PRIVATE uisim_front PkgConfig::WEBPDEMUX)
endif()

# test_client checks the scenarios' escapes against the tools' case file,
# which the page's test reads too.
set(ESCAPE_CASES ${CMAKE_CURRENT_SOURCE_DIR}/client/escape_cases.json)
# uictl monitor reads uisim's API.
if(TARGET test_client)
  target_link_libraries(test_client PRIVATE uisim_front uitools)
  target_compile_definitions(test_client PRIVATE ESCAPE_CASES="${ESCAPE_CASES}"
                                                 UISIM_BINARY="$<TARGET_FILE:uisim>")
  add_dependencies(test_client uisim)
endif()

# test_scenarios runs uisim --scenario, some with the demo application and
# clients of their own: one whose timer runs on the virtual clock, one that
# draws a menu and moves its selection in one write, one that sends a screen
# and its setting in two calls, and one that sends the runner the idle
# reports it is given.
if(TARGET test_scenarios)
  add_executable(scenario_timer_client ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/programs/timer_client.cpp)
  target_link_libraries(scenario_timer_client PRIVATE uiclient)
  add_executable(scenario_menu_client ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/programs/menu_client.cpp)
  target_link_libraries(scenario_menu_client PRIVATE uiclient)
  add_executable(scenario_sdk_client ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/programs/sdk_client.cpp)
  target_link_libraries(scenario_sdk_client PRIVATE uiclient)
  add_executable(scenario_idle_reporter ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/programs/idle_reporter.cpp)
  target_link_libraries(scenario_idle_reporter PRIVATE uiclient)
  add_dependencies(
    test_scenarios
    uisim
    uidemo
    scenario_timer_client
    scenario_menu_client
    scenario_sdk_client
    scenario_idle_reporter)
  target_compile_definitions(
    test_scenarios
    PRIVATE TIMER_CLIENT="$<TARGET_FILE:scenario_timer_client>"
            MENU_CLIENT="$<TARGET_FILE:scenario_menu_client>" SDK_CLIENT="$<TARGET_FILE:scenario_sdk_client>"
            IDLE_REPORTER="$<TARGET_FILE:scenario_idle_reporter>")
  # uisim --app runs the timer client in the simulator's own tests.
  if(TARGET test_sim)
    add_dependencies(test_sim scenario_timer_client)
    target_compile_definitions(test_sim PRIVATE TIMER_CLIENT="$<TARGET_FILE:scenario_timer_client>")
  endif()
endif()

# The page in Debian's Chromium, driven by Playwright (tests/browser). It
# installs its npm package into the build folder itself and is skipped (77)
# without node or Chromium. It saves a screenshot of the page in the build
# folder; with UISVR_UPDATE_SCREENSHOT=1 in the environment also as
# docs/simulator.png.
add_test(NAME browser.page COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/browser/run.sh
                                   ${CMAKE_CURRENT_BINARY_DIR}/browser)
set_tests_properties(
  browser.page
  PROPERTIES
    LABELS
    browser
    SKIP_RETURN_CODE
    77
    TIMEOUT
    300
    ENVIRONMENT
    "UISIM=$<TARGET_FILE:uisim>;UISIM_SCREENSHOT=${CMAKE_CURRENT_BINARY_DIR}/browser/simulator.png;UISIM_DOCS_SCREENSHOT=${PROJECT_SOURCE_DIR}/docs/simulator.png;UISIM_INSPECTOR_SCREENSHOT=${CMAKE_CURRENT_BINARY_DIR}/browser/inspector.png;UISIM_DOCS_INSPECTOR_SCREENSHOT=${PROJECT_SOURCE_DIR}/docs/inspector.png;UISIM_GOLDEN_DIR=${CMAKE_CURRENT_SOURCE_DIR}/scenarios;ESCAPE_CASES=${ESCAPE_CASES};HOLD_RESET_CASES=${HOLD_RESET_CASES};UISIM_MENU_CLIENT=$<TARGET_FILE:scenario_menu_client>"
)
