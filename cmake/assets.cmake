# Generated parts of the core, included from src/CMakeLists.txt:
#  - the window icon from icons/32x32.png,
#  - the embedded front-end tables, one per deployment the front end is built
#    for: zv_frontend(NAME name DEPLOYMENT doc BRAND doc) makes the library
#    zv_assets_<name> (the production one, "zarn", also under the name
#    zv_assets).
set(ZV_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${ZV_GENERATED_DIR})

# --- window icon -----------------------------------------------------------
add_custom_command(
  OUTPUT ${ZV_GENERATED_DIR}/default_window_icon.cpp
  COMMAND zv-icongen ${CMAKE_SOURCE_DIR}/icons/32x32.png ${ZV_GENERATED_DIR}/default_window_icon.cpp
  DEPENDS zv-icongen ${CMAKE_SOURCE_DIR}/icons/32x32.png
  COMMENT "Generating the window icon" VERBATIM)
target_sources(zv_context PRIVATE ${ZV_GENERATED_DIR}/default_window_icon.cpp)

# --- embedded front end ----------------------------------------------------
# The production front end goes to frontend/dist as ever; another
# deployment's to this build folder, so that builds never overwrite each
# other's.
set(_frontend ${CMAKE_SOURCE_DIR}/frontend)
if(NOT EXISTS ${_frontend}/node_modules)
  message(WARNING "frontend/node_modules is missing: run scripts/install-deps.sh before building")
endif()
file(GLOB_RECURSE _frontend_inputs CONFIGURE_DEPENDS
     ${_frontend}/src/* ${_frontend}/public/* ${CMAKE_SOURCE_DIR}/shell/page/*)
file(GLOB _frontend_top CONFIGURE_DEPENDS ${_frontend}/*.html ${_frontend}/*.json
     ${_frontend}/*.js ${_frontend}/*.mjs ${_frontend}/*.ts)

function(zv_frontend)
  cmake_parse_arguments(ARG "" "NAME;DEPLOYMENT;BRAND" "" ${ARGN})
  if(ARG_NAME STREQUAL "zarn")
    set(dist ${_frontend}/dist)
  else()
    set(dist ${CMAKE_BINARY_DIR}/frontend-dist-${ARG_NAME})
  endif()
  set(stamp ${CMAKE_BINARY_DIR}/frontend-build-${ARG_NAME}.stamp)
  # In the console pool: one front-end build at a time.
  add_custom_command(
    OUTPUT ${stamp} ${dist}/index.html
    COMMAND ${CMAKE_COMMAND} -E env ZV_DEPLOYMENT_JSON=${ARG_DEPLOYMENT}
            ZV_BRAND_JSON=${ARG_BRAND} ZV_FRONTEND_OUT=${dist} npm run build
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    WORKING_DIRECTORY ${_frontend}
    DEPENDS ${_frontend_inputs} ${_frontend_top} ${ARG_DEPLOYMENT} ${ARG_BRAND}
    COMMENT "Building the front end for ${ARG_NAME}" USES_TERMINAL VERBATIM)
  if(ARG_NAME STREQUAL "zarn")
    set(ZV_FRONTEND_DIST ${dist} CACHE INTERNAL "The built production front end")
  endif()
  set(table ${ZV_GENERATED_DIR}/embedded_assets_${ARG_NAME}.cpp)
  add_custom_command(
    OUTPUT ${table}
    COMMAND zv-assetgen ${dist} ${table}
    DEPENDS zv-assetgen ${stamp}
    COMMENT "Generating the embedded front-end table of ${ARG_NAME}" VERBATIM)
  add_library(zv_assets_${ARG_NAME} STATIC ${table})
  target_link_libraries(zv_assets_${ARG_NAME} PUBLIC zv_base)
endfunction()
