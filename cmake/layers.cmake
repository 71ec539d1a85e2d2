# cmake -DROOT=<repository> -P cmake/layers.cmake
# Fails when an include points up the layer order of src/:
#   app -> commands -> support -> vpn -> auth -> {pipe, context} -> state
# A layer may include its own headers and those of any layer below it; pipe
# and context, side by side, include neither each other. Nothing in base/,
# platform/ or shell/ includes src/.
set(_rank_state 0)
set(_rank_context 1)
set(_rank_pipe 1)
set(_rank_auth 2)
set(_rank_vpn 3)
set(_rank_support 4)
set(_rank_commands 5)
set(_rank_app 6)

set(_faults "")
file(GLOB_RECURSE _files RELATIVE ${ROOT} ${ROOT}/src/*.cpp ${ROOT}/src/*.hpp ${ROOT}/base/*.cpp
     ${ROOT}/base/*.hpp ${ROOT}/platform/*.cpp ${ROOT}/platform/*.hpp ${ROOT}/shell/*.cpp
     ${ROOT}/shell/*.hpp)
foreach(file IN LISTS _files)
  file(STRINGS ${ROOT}/${file} _includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"src/")
  if(NOT _includes)
    continue()
  endif()
  if(NOT file MATCHES "^src/([a-z_]+)/")
    # The entry point (src/main.cpp, src/run.cpp) sits on top of everything.
    if(file MATCHES "^src/[^/]+$")
      continue()
    endif()
    foreach(line IN LISTS _includes)
      string(APPEND _faults "  ${file}: ${line} (nothing below src/ includes it)\n")
    endforeach()
    continue()
  endif()
  set(_from ${CMAKE_MATCH_1})
  if(NOT DEFINED _rank_${_from})
    string(APPEND _faults "  ${file}: the folder src/${_from}/ is no layer of cmake/layers.cmake\n")
    continue()
  endif()
  foreach(line IN LISTS _includes)
    if(NOT line MATCHES "\"src/([a-z_]+)/")
      continue()
    endif()
    set(_to ${CMAKE_MATCH_1})
    if(_to STREQUAL _from)
      continue()
    endif()
    if(NOT DEFINED _rank_${_to} OR NOT _rank_${_to} LESS _rank_${_from})
      string(STRIP "${line}" line)
      string(APPEND _faults "  ${file}: ${line} (${_from} may not include ${_to})\n")
    endif()
  endforeach()
endforeach()
if(_faults)
  message(FATAL_ERROR "Includes against the layer order "
                      "app -> commands -> support -> vpn -> auth -> {pipe, context} -> state:\n"
                      "${_faults}")
endif()
