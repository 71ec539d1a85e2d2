# Generated parts of the core, included from src/CMakeLists.txt:
#  - the deployment header from brands/zarn/deployment.json (at configure time),
#  - the window icon from icons/32x32.png,
#  - the embedded front-end table (library zv_assets) from the built front end.
set(ZV_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${ZV_GENERATED_DIR})

# --- deployment hosts and updater key --------------------------------------
set(ZV_DEPLOYMENT_JSON ${CMAKE_SOURCE_DIR}/brands/zarn/deployment.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZV_DEPLOYMENT_JSON})
file(READ ${ZV_DEPLOYMENT_JSON} _deployment)
set(_host_re "^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+$")
foreach(_pair identityProviderHost:ZV_IDENTITY_PROVIDER_HOST backendHost:ZV_BACKEND_HOST
              releaseHost:ZV_RELEASE_HOST imageHost:ZV_IMAGE_HOST updaterPubkey:ZV_UPDATER_PUBKEY)
  string(REPLACE ":" ";" _pair ${_pair})
  list(GET _pair 0 _key)
  list(GET _pair 1 _var)
  string(JSON ${_var} ERROR_VARIABLE _error GET "${_deployment}" ${_key})
  if(_error)
    message(FATAL_ERROR "brands/zarn/deployment.json: ${_key}: ${_error}")
  endif()
  if(_key STREQUAL "updaterPubkey")
    string(LENGTH "${${_var}}" _len)
    if(NOT _len EQUAL 152 OR NOT "${${_var}}" MATCHES "^[A-Za-z0-9+/]+=*$")
      message(FATAL_ERROR "brands/zarn/deployment.json: updaterPubkey must be 152 characters of base64")
    endif()
  elseif(NOT "${${_var}}" MATCHES "${_host_re}")
    message(FATAL_ERROR "brands/zarn/deployment.json: ${_key} must be a bare lower-case host name")
  endif()
endforeach()
# The server name the dashboard shows while connected: a display text.
string(JSON ZV_VPN_SERVER_NAME ERROR_VARIABLE _error GET "${_deployment}" vpnServerName)
if(_error OR NOT "${ZV_VPN_SERVER_NAME}" MATCHES "^[^\"\\\n]+$")
  message(FATAL_ERROR "brands/zarn/deployment.json: vpnServerName must be a non-empty text without quotes or backslashes")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/generated_deployment.hpp.in
               ${ZV_GENERATED_DIR}/generated_deployment.hpp @ONLY)

# --- window icon -----------------------------------------------------------
add_custom_command(
  OUTPUT ${ZV_GENERATED_DIR}/default_window_icon.cpp
  COMMAND zv-icongen ${CMAKE_SOURCE_DIR}/icons/32x32.png ${ZV_GENERATED_DIR}/default_window_icon.cpp
  DEPENDS zv-icongen ${CMAKE_SOURCE_DIR}/icons/32x32.png
  COMMENT "Generating the window icon" VERBATIM)
target_sources(zv_core PRIVATE ${ZV_GENERATED_DIR}/default_window_icon.cpp)

# --- embedded front end ----------------------------------------------------
# The real front end once it exists; until then a small stand-in, so the
# program and its tests build either way.
set(_frontend ${CMAKE_SOURCE_DIR}/frontend)
if(EXISTS ${_frontend}/package.json)
  set(ZV_FRONTEND_DIST ${_frontend}/dist)
  if(NOT EXISTS ${_frontend}/node_modules)
    message(WARNING "frontend/node_modules is missing: run scripts/install-deps.sh before building")
  endif()
  file(GLOB_RECURSE _frontend_inputs CONFIGURE_DEPENDS
       ${_frontend}/src/* ${_frontend}/public/* ${CMAKE_SOURCE_DIR}/shell/page/*)
  file(GLOB _frontend_top CONFIGURE_DEPENDS ${_frontend}/*.html ${_frontend}/*.json
       ${_frontend}/*.js ${_frontend}/*.mjs ${_frontend}/*.ts)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/frontend-build.stamp ${ZV_FRONTEND_DIST}/index.html
    COMMAND npm run build
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/frontend-build.stamp
    WORKING_DIRECTORY ${_frontend}
    DEPENDS ${_frontend_inputs} ${_frontend_top} ${ZV_DEPLOYMENT_JSON}
    COMMENT "Building the front end" USES_TERMINAL VERBATIM)
  set(_dist_inputs ${CMAKE_BINARY_DIR}/frontend-build.stamp)
else()
  set(ZV_FRONTEND_DIST ${CMAKE_SOURCE_DIR}/tests/fixtures/dist)
  file(GLOB_RECURSE _dist_inputs CONFIGURE_DEPENDS ${ZV_FRONTEND_DIST}/*)
endif()
set(ZV_FRONTEND_DIST ${ZV_FRONTEND_DIST} CACHE INTERNAL "The built front end the asset table is made from")

add_custom_command(
  OUTPUT ${ZV_GENERATED_DIR}/embedded_assets.cpp
  COMMAND zv-assetgen ${ZV_FRONTEND_DIST} ${ZV_GENERATED_DIR}/embedded_assets.cpp
  DEPENDS zv-assetgen ${_dist_inputs}
  COMMENT "Generating the embedded front-end table" VERBATIM)
add_library(zv_assets STATIC ${ZV_GENERATED_DIR}/embedded_assets.cpp)
target_link_libraries(zv_assets PUBLIC zv_base)
