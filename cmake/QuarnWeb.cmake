# The web UI (web/): `npm run build` writes the static export into the build tree, where the
# desktop program's asset table is packed from; the Vitest suite is registered with CTest.
#
# Defines QUARN_WEB_OUT_DIR (the export folder), QUARN_WEB_STAMP (a file that is newer than the
# export) and the target quarn_web_ui. npm packages come from scripts/install-deps.sh (npm ci).
find_program(QUARN_NPM npm REQUIRED)

set(_web_src ${PROJECT_SOURCE_DIR}/web)
set(QUARN_WEB_OUT_DIR ${PROJECT_BINARY_DIR}/web/out)
set(QUARN_WEB_STAMP ${PROJECT_BINARY_DIR}/web/build.stamp)

if(NOT EXISTS ${_web_src}/node_modules)
  message(WARNING "web/node_modules is missing: run scripts/install-deps.sh (npm ci in web/) before building")
endif()

file(GLOB_RECURSE _web_sources CONFIGURE_DEPENDS ${_web_src}/src/* ${_web_src}/public/*)
list(APPEND _web_sources
  ${_web_src}/index.html ${_web_src}/package.json ${_web_src}/package-lock.json
  ${_web_src}/vite.config.ts ${_web_src}/vite-file-icons.ts ${_web_src}/tsconfig.json ${_web_src}/.env)

add_custom_command(
  OUTPUT ${QUARN_WEB_STAMP}
  COMMAND ${CMAKE_COMMAND} -E env QUARN_WEB_OUT_DIR=${QUARN_WEB_OUT_DIR} ${QUARN_NPM} run --silent build
  COMMAND ${CMAKE_COMMAND} -E touch ${QUARN_WEB_STAMP}
  WORKING_DIRECTORY ${_web_src}
  DEPENDS ${_web_sources}
  COMMENT "Building the web UI into ${QUARN_WEB_OUT_DIR}"
  VERBATIM)
add_custom_target(quarn_web_ui DEPENDS ${QUARN_WEB_STAMP})

if(QUARN_BUILD_TESTS)
  add_test(NAME web_unit_tests COMMAND ${QUARN_NPM} test -- --run WORKING_DIRECTORY ${_web_src})
  set_tests_properties(web_unit_tests PROPERTIES TIMEOUT 900)
endif()
