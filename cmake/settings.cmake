# The settings units: one small object library per deployment a program is
# built for, so that every program shares the same core libraries and only
# this unit differs (src/state/deployment.hpp).
#
#   zv_settings(NAME name DEPLOYMENT doc.json BRAND brand.json
#               [DEMO] [LOOPBACK] [RDP_CLIENT path])
#
# makes zv_settings_<name> from the deployment document (hosts, server name,
# updater key) and the brand document (compiled in as EMBEDDED_BRAND_JSON):
#  - a production document names bare lower-case host names and the updater's
#    key;
#  - LOOPBACK: every host is 127.0.0.1 with a port, and it has the key (a test
#    build of the production program that never leaves the machine);
#  - DEMO: every host is 127.0.0.1, with a port or without, and there is no
#    key: the demo build reads the demo stack's key, CA and service socket
#    from its private run-time folder (base/demo_runtime), and only a DEMO
#    unit lets it.
# RDP_CLIENT defaults to the ZV_RDP_CLIENT setting.
function(zv_settings)
  cmake_parse_arguments(ARG "DEMO;LOOPBACK" "NAME;DEPLOYMENT;BRAND;RDP_CLIENT" "" ${ARGN})
  if(NOT ARG_RDP_CLIENT)
    set(ARG_RDP_CLIENT ${ZV_RDP_CLIENT})
  endif()
  if(NOT ARG_RDP_CLIENT MATCHES "^/[^\"\\\n]*$")
    message(FATAL_ERROR "zv_settings(${ARG_NAME}): the remote-desktop client must be an absolute path")
  endif()
  file(RELATIVE_PATH _doc_name ${CMAKE_SOURCE_DIR} ${ARG_DEPLOYMENT})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARG_DEPLOYMENT})
  file(READ ${ARG_DEPLOYMENT} _doc)

  set(_keys identityProviderHost backendHost releaseHost imageHost)
  if(ARG_DEMO)
    set(_host_re "^127\\.0\\.0\\.1(:[1-9][0-9]*)?$")
    set(_host_rule "127.0.0.1, with a port or without")
    string(JSON _type ERROR_VARIABLE _error TYPE "${_doc}" updaterPubkey)
    if(NOT _error)
      message(FATAL_ERROR "${_doc_name}: updaterPubkey has no place in the demo deployment")
    endif()
    set(_updaterPubkey "")
    set(_demo true)
  else()
    if(ARG_LOOPBACK)
      set(_host_re "^127\\.0\\.0\\.1:[1-9][0-9]*$")
      set(_host_rule "127.0.0.1 with a port")
    else()
      set(_host_re "^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+$")
      set(_host_rule "a bare lower-case host name")
    endif()
    list(APPEND _keys updaterPubkey)
    set(_demo false)
  endif()
  foreach(_key IN LISTS _keys)
    string(JSON _${_key} ERROR_VARIABLE _error GET "${_doc}" ${_key})
    if(_error)
      message(FATAL_ERROR "${_doc_name}: ${_key}: ${_error}")
    endif()
    if(_key STREQUAL "updaterPubkey")
      string(LENGTH "${_${_key}}" _len)
      if(NOT _len EQUAL 152 OR NOT "${_${_key}}" MATCHES "^[A-Za-z0-9+/]+=*$")
        message(FATAL_ERROR "${_doc_name}: updaterPubkey must be 152 characters of base64")
      endif()
    elseif(NOT "${_${_key}}" MATCHES "${_host_re}")
      message(FATAL_ERROR "${_doc_name}: ${_key} must be ${_host_rule}")
    endif()
  endforeach()
  # The server name the dashboard shows while connected: a display text.
  string(JSON _vpnServerName ERROR_VARIABLE _error GET "${_doc}" vpnServerName)
  if(_error OR NOT "${_vpnServerName}" MATCHES "^[^\"\\\n]+$")
    message(FATAL_ERROR "${_doc_name}: vpnServerName must be a non-empty text without quotes or backslashes")
  endif()
  set(_rdp_client ${ARG_RDP_CLIENT})

  set(_dir ${CMAKE_BINARY_DIR}/generated/settings/${ARG_NAME})
  configure_file(${CMAKE_SOURCE_DIR}/cmake/settings.cpp.in ${_dir}/settings.cpp @ONLY)
  set(_brand_cpp ${_dir}/embedded_brand_json.cpp)
  add_custom_command(
    OUTPUT ${_brand_cpp}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${ARG_BRAND} -DOUTPUT=${_brand_cpp}
            -DHEADER=src/state/brand.hpp -DNAMESPACE=vorlix::state -DSYMBOL=EMBEDDED_BRAND_JSON
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
    DEPENDS ${ARG_BRAND} ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
    COMMENT "Embedding the brand document of ${ARG_NAME}"
    VERBATIM)
  add_library(zv_settings_${ARG_NAME} OBJECT ${_dir}/settings.cpp ${_brand_cpp})
  target_link_libraries(zv_settings_${ARG_NAME} PRIVATE zv_base)
endfunction()
