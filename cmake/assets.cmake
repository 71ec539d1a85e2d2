# Generated parts of the core, included from src/CMakeLists.txt:
#  - the deployment header from brands/zarn/deployment.json, or with
#    ZV_DEPLOYMENT=demo from tools/demo/deployment.json (at configure time),
#  - the window icon from icons/32x32.png,
#  - the embedded front-end table (library zv_assets) from the built front end.
set(ZV_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${ZV_GENERATED_DIR})

# --- deployment hosts and updater key --------------------------------------
if(ZV_DEPLOYMENT STREQUAL "demo")
  set(ZV_DEPLOYMENT_JSON ${CMAKE_SOURCE_DIR}/tools/demo/deployment.json)
  set(ZV_BRAND_JSON ${CMAKE_SOURCE_DIR}/tools/demo/brand.json)
else()
  set(ZV_DEPLOYMENT_JSON ${CMAKE_SOURCE_DIR}/brands/zarn/deployment.json)
  set(ZV_BRAND_JSON ${CMAKE_SOURCE_DIR}/brands/zarn/brand.json)
endif()
file(RELATIVE_PATH ZV_DEPLOYMENT_NAME ${CMAKE_SOURCE_DIR} ${ZV_DEPLOYMENT_JSON})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZV_DEPLOYMENT_JSON})
file(READ ${ZV_DEPLOYMENT_JSON} _deployment)
if(ZV_DEPLOYMENT STREQUAL "demo")
  # Loopback only, a port where a peer needs one; no key in the document:
  # the demo build reads the demo stack's key from its run-time folder.
  set(_host_re "^127\\.0\\.0\\.1(:[1-9][0-9]*)?$")
  set(_keys identityProviderHost:ZV_IDENTITY_PROVIDER_HOST backendHost:ZV_BACKEND_HOST
            releaseHost:ZV_RELEASE_HOST imageHost:ZV_IMAGE_HOST)
  set(ZV_UPDATER_PUBKEY "")
  string(JSON _key_type ERROR_VARIABLE _error TYPE "${_deployment}" updaterPubkey)
  if(NOT _error)
    message(FATAL_ERROR "${ZV_DEPLOYMENT_NAME}: updaterPubkey has no place in the demo deployment")
  endif()
  # The private run-time folder (base/demo_runtime) counts in this build only.
  target_compile_definitions(zv_base PRIVATE ZV_DEMO_BUILD)
else()
  set(_host_re "^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+$")
  set(_keys identityProviderHost:ZV_IDENTITY_PROVIDER_HOST backendHost:ZV_BACKEND_HOST
            releaseHost:ZV_RELEASE_HOST imageHost:ZV_IMAGE_HOST updaterPubkey:ZV_UPDATER_PUBKEY)
endif()
foreach(_pair IN LISTS _keys)
  string(REPLACE ":" ";" _pair ${_pair})
  list(GET _pair 0 _key)
  list(GET _pair 1 _var)
  string(JSON ${_var} ERROR_VARIABLE _error GET "${_deployment}" ${_key})
  if(_error)
    message(FATAL_ERROR "${ZV_DEPLOYMENT_NAME}: ${_key}: ${_error}")
  endif()
  if(_key STREQUAL "updaterPubkey")
    string(LENGTH "${${_var}}" _len)
    if(NOT _len EQUAL 152 OR NOT "${${_var}}" MATCHES "^[A-Za-z0-9+/]+=*$")
      message(FATAL_ERROR "${ZV_DEPLOYMENT_NAME}: updaterPubkey must be 152 characters of base64")
    endif()
  elseif(NOT "${${_var}}" MATCHES "${_host_re}")
    if(ZV_DEPLOYMENT STREQUAL "demo")
      message(FATAL_ERROR "${ZV_DEPLOYMENT_NAME}: ${_key} must be 127.0.0.1, with a port or without")
    else()
      message(FATAL_ERROR "${ZV_DEPLOYMENT_NAME}: ${_key} must be a bare lower-case host name")
    endif()
  endif()
endforeach()
# The server name the dashboard shows while connected: a display text.
string(JSON ZV_VPN_SERVER_NAME ERROR_VARIABLE _error GET "${_deployment}" vpnServerName)
if(_error OR NOT "${ZV_VPN_SERVER_NAME}" MATCHES "^[^\"\\\n]+$")
  message(FATAL_ERROR "${ZV_DEPLOYMENT_NAME}: vpnServerName must be a non-empty text without quotes or backslashes")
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
  # The production front end goes to frontend/dist as ever; another
  # deployment's to this build folder, so that builds never overwrite each
  # other's.
  if(ZV_DEPLOYMENT STREQUAL "zarn")
    set(ZV_FRONTEND_DIST ${_frontend}/dist)
  else()
    set(ZV_FRONTEND_DIST ${CMAKE_BINARY_DIR}/frontend-dist)
  endif()
  if(NOT EXISTS ${_frontend}/node_modules)
    message(WARNING "frontend/node_modules is missing: run scripts/install-deps.sh before building")
  endif()
  file(GLOB_RECURSE _frontend_inputs CONFIGURE_DEPENDS
       ${_frontend}/src/* ${_frontend}/public/* ${CMAKE_SOURCE_DIR}/shell/page/*)
  file(GLOB _frontend_top CONFIGURE_DEPENDS ${_frontend}/*.html ${_frontend}/*.json
       ${_frontend}/*.js ${_frontend}/*.mjs ${_frontend}/*.ts)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/frontend-build.stamp ${ZV_FRONTEND_DIST}/index.html
    COMMAND ${CMAKE_COMMAND} -E env ZV_DEPLOYMENT_JSON=${ZV_DEPLOYMENT_JSON}
            ZV_BRAND_JSON=${ZV_BRAND_JSON} ZV_FRONTEND_OUT=${ZV_FRONTEND_DIST} npm run build
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/frontend-build.stamp
    WORKING_DIRECTORY ${_frontend}
    DEPENDS ${_frontend_inputs} ${_frontend_top} ${ZV_DEPLOYMENT_JSON} ${ZV_BRAND_JSON}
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
