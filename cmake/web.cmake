# The web UI: built with npm into web/dist (the directory the server serves and `cmake --install` copies),
# and its end-to-end test in a real headless Chromium against a real tarnwicket-server.
#
# This file has two roles. Included from the top CMakeLists.txt it defines the `web` target and the
# `web_e2e` test. Run as a script (cmake -P cmake/web.cmake) it is the build step itself: under a lock
# shared by every build directory of the checkout (they all write the same web/node_modules and web/dist),
# it runs `npm ci` only when node_modules is missing or package-lock.json changed, then `npm run build`.

if(CMAKE_SCRIPT_MODE_FILE)
  foreach(var WEB_DIR NPM LOCK_FILE)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "web.cmake as a script needs -D${var}=...")
    endif()
  endforeach()
  get_filename_component(lock_dir "${LOCK_FILE}" DIRECTORY)
  file(MAKE_DIRECTORY "${lock_dir}")
  file(LOCK "${LOCK_FILE}" GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE lock_result)
  if(NOT lock_result STREQUAL "0")
    message(FATAL_ERROR "web: could not take ${LOCK_FILE}: ${lock_result}")
  endif()

  # The lockfile's hash as of the last successful `npm ci` lives inside node_modules, so deleting
  # node_modules and changing the lockfile both lead to a fresh install.
  file(SHA256 "${WEB_DIR}/package-lock.json" lock_hash)
  set(stamp "${WEB_DIR}/node_modules/.tarnwicket-lock-sha256")
  set(installed_hash "")
  if(EXISTS "${stamp}")
    file(READ "${stamp}" installed_hash)
    string(STRIP "${installed_hash}" installed_hash)
  endif()
  if(NOT installed_hash STREQUAL lock_hash)
    message(STATUS "web: npm ci (node_modules missing or package-lock.json changed)")
    execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
                    WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "web: npm ci failed (${rc})")
    endif()
    file(WRITE "${stamp}" "${lock_hash}\n")
  endif()

  execute_process(COMMAND "${NPM}" run build WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "web: npm run build failed (${rc})")
  endif()
  file(LOCK "${LOCK_FILE}" RELEASE)
  return()
endif()

if(NOT TARNWICKET_BUILD_WEB)
  return()
endif()

find_program(TARNWICKET_NPM npm)
find_program(TARNWICKET_NODE node)
if(NOT TARNWICKET_NPM OR NOT TARNWICKET_NODE)
  message(STATUS "web: npm or node not found, the web UI is not built (the server then serves the API only)")
  return()
endif()

set(TARNWICKET_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
file(GLOB_RECURSE TARNWICKET_WEB_SOURCES CONFIGURE_DEPENDS
  ${TARNWICKET_WEB_DIR}/src/*
  ${TARNWICKET_WEB_DIR}/public/*)
set(TARNWICKET_WEB_OUTPUT ${TARNWICKET_WEB_DIR}/dist/index.html)

# The output sits in the source tree, so every build directory sees the same up-to-date web/dist and only
# the first one to notice a change rebuilds it.
add_custom_command(
  OUTPUT ${TARNWICKET_WEB_OUTPUT}
  COMMAND ${CMAKE_COMMAND}
          -DWEB_DIR=${TARNWICKET_WEB_DIR}
          -DNPM=${TARNWICKET_NPM}
          -DLOCK_FILE=${CMAKE_SOURCE_DIR}/build/.web-build.lock
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS
    ${TARNWICKET_WEB_SOURCES}
    ${TARNWICKET_WEB_DIR}/index.html
    ${TARNWICKET_WEB_DIR}/package.json
    ${TARNWICKET_WEB_DIR}/package-lock.json
    ${TARNWICKET_WEB_DIR}/vite.config.ts
    ${TARNWICKET_WEB_DIR}/tsconfig.json
    ${CMAKE_CURRENT_LIST_FILE}
  WORKING_DIRECTORY ${TARNWICKET_WEB_DIR}
  COMMENT "Building the web UI into web/dist"
  USES_TERMINAL
  VERBATIM)
add_custom_target(web ALL DEPENDS ${TARNWICKET_WEB_OUTPUT})

# The end-to-end run: headless Chromium (playwright-core, the system's /usr/bin/chromium) against a real
# tarnwicket-server with mock sources and private data directories. Exit code 77 means Chromium is
# missing or a scenario was skipped for a missing endpoint; the output names which.
if(TARNWICKET_BUILD_TESTS AND TARGET tarnwicket-server)
  add_test(NAME web_e2e
           COMMAND ${TARNWICKET_NODE} ${TARNWICKET_WEB_DIR}/e2e/run.mjs $<TARGET_FILE:tarnwicket-server>
           WORKING_DIRECTORY ${TARNWICKET_WEB_DIR})
  set_tests_properties(web_e2e PROPERTIES
    LABELS "browser;slow"
    TIMEOUT 300
    SKIP_RETURN_CODE 77)
endif()
