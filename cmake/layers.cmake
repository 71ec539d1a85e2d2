# The layers of src/ and the layers each one uses, written here and nowhere
# else. Three things come from this list:
#   - the link lines of src/CMakeLists.txt: zv_<layer> links zv_<used> for
#     each layer it uses, and nothing else of src/;
#   - the include check: an include of another layer's file that the list
#     does not name fails the build, in every spelling ("src/…", <src/…>,
#     "../…"), and so does a listed use that no include makes, so that the
#     list says what the code does;
#   - the link check: a layer's archive may leave undefined only symbols of
#     the layers it reaches through its link lines; a call into any other
#     fails the build once the archives are made;
# and the layout table of README.md, which tests/scripts/layer_order.sh
# holds to it. Nothing in base/, platform/ or shell/ includes or calls src/.
#
#   include(cmake/layers.cmake)      the list (ZV_LAYERS, ZV_LAYER_USES_<layer>)
#   cmake -DROOT=<repository> -P cmake/layers.cmake
#                                    the include check over <repository>
#   cmake -DROOT=<repository> -DREADME=<file> -P cmake/layers.cmake
#                                    the include check and the README's table
#   cmake -DNM=<nm> -DARCHIVES=<layer>=<archive>;... -P cmake/layers.cmake
#                                    the link check over the given archives
#                                    (a name that is no layer of src/ stands for
#                                    a library below src/: it may call none)

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_policy(VERSION 3.25)
endif()

# From the top. A layer uses only layers listed after it, so the graph points
# one way; pipe and context, side by side, use neither each other.
set(ZV_LAYERS app commands support vpn auth pipe context state)
set(ZV_LAYER_USES_app commands support vpn auth pipe context state)
set(ZV_LAYER_USES_commands support vpn auth pipe state)
set(ZV_LAYER_USES_support vpn auth pipe context state)
set(ZV_LAYER_USES_vpn auth pipe state)
set(ZV_LAYER_USES_auth state)
set(ZV_LAYER_USES_pipe "")
set(ZV_LAYER_USES_context state)
set(ZV_LAYER_USES_state "")

# The layers `layer` reaches through its link lines: what it uses, and what
# those use, and so on.
function(zv_layer_reach layer out)
  set(reach "")
  set(todo ${ZV_LAYER_USES_${layer}})
  while(todo)
    list(POP_FRONT todo next)
    if(NOT next IN_LIST reach)
      list(APPEND reach ${next})
      list(APPEND todo ${ZV_LAYER_USES_${next}})
    endif()
  endwhile()
  set(${out} ${reach} PARENT_SCOPE)
endfunction()

# "uses vpn, auth and state", as the README's table words it.
function(zv_layer_uses_text layer out)
  set(uses ${ZV_LAYER_USES_${layer}})
  list(LENGTH uses n)
  if(n EQUAL 0)
    set(text "uses no other layer")
  elseif(n EQUAL 1)
    set(text "uses ${uses}")
  else()
    list(POP_BACK uses last)
    list(JOIN uses ", " head)
    set(text "uses ${head} and ${last}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The list itself: every use is a layer listed further down.
set(_list_faults "")
set(_below ${ZV_LAYERS})
foreach(layer IN LISTS ZV_LAYERS)
  list(POP_FRONT _below)
  foreach(used IN LISTS ZV_LAYER_USES_${layer})
    if(NOT used IN_LIST _below)
      string(APPEND _list_faults "  ${layer} uses ${used}, which is not listed below it\n")
    endif()
  endforeach()
endforeach()
if(_list_faults)
  message(FATAL_ERROR "cmake/layers.cmake: the layer list points back up:\n${_list_faults}")
endif()

if(NOT CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  return()
endif()

# The file an include names, relative to the repository root: "x" is looked
# up beside the including file first, then under the root; <x> under the
# root. One found on neither path is taken as spelled from the root (or,
# when that leaves the root, from the including file's folder).
function(zv_resolve_include root file line out)
  set(${out} "" PARENT_SCOPE)
  if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
    get_filename_component(dir ${file} DIRECTORY)
    set(candidates "${dir}/${CMAKE_MATCH_1}" "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>")
    set(candidates "${CMAKE_MATCH_1}")
  else()
    return()
  endif()
  set(normal "")
  foreach(candidate IN LISTS candidates)
    cmake_path(NORMAL_PATH candidate)
    if(NOT candidate MATCHES "^\\.\\./" AND EXISTS ${root}/${candidate})
      set(${out} ${candidate} PARENT_SCOPE)
      return()
    endif()
    list(APPEND normal ${candidate})
  endforeach()
  list(REVERSE normal)
  foreach(candidate IN LISTS normal)
    if(NOT candidate MATCHES "^\\.\\./")
      set(${out} ${candidate} PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# The layer a path of the repository belongs to: a layer's name, "entry"
# for the files right in src/, "unknown:<folder>" for a folder of src/ that
# is no layer, "" for anything outside src/.
function(zv_layer_of path out)
  if(path MATCHES "^src/([^/]+)/")
    if(CMAKE_MATCH_1 IN_LIST ZV_LAYERS)
      set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
    else()
      set(${out} "unknown:${CMAKE_MATCH_1}" PARENT_SCOPE)
    endif()
  elseif(path MATCHES "^src/[^/]+$")
    set(${out} entry PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

set(_faults "")

if(DEFINED ARCHIVES)
  # The link check. A symbol an archive leaves undefined, defines in none of
  # its own objects and finds only in archives of layers out of its reach is
  # a call against the order: the linker would take it from a library the
  # archive does not link.
  if(NOT NM)
    message(FATAL_ERROR "cmake/layers.cmake: the link check needs -DNM=<nm>")
  endif()
  find_program(_cxxfilt NAMES c++filt llvm-cxxfilt)
  list(JOIN ZV_LAYERS "|" _layer_alternatives)
  set(_names "")
  foreach(spec IN LISTS ARCHIVES)
    if(NOT spec MATCHES "^([a-z_]+)=(.+)$")
      message(FATAL_ERROR "cmake/layers.cmake: ${spec} is no <name>=<archive>")
    endif()
    list(APPEND _names ${CMAKE_MATCH_1})
    set(_archive_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
  endforeach()
  # _by_<symbol>: the archives that define it; _undefined_<name>: the lines
  # "<archive>[<object>]: <symbol> <type>" of what the archive leaves
  # undefined (U, and the weak references w and v).
  foreach(name IN LISTS _names)
    execute_process(COMMAND ${NM} -A -g -P ${_archive_${name}} OUTPUT_VARIABLE out
                    RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "cmake/layers.cmake: ${NM} failed on ${_archive_${name}}: ${err}")
    endif()
    string(REGEX MATCHALL "[^\n]+" lines "${out}")
    set(_undefined_${name} ${lines})
    list(FILTER _undefined_${name} INCLUDE REGEX "^[^ ]+: [^ ]+ [Uwv]")
    list(FILTER lines EXCLUDE REGEX "^[^ ]+: [^ ]+ [Uwv]")
    list(TRANSFORM lines REPLACE "^[^ ]+: ([^ ]+) .*$" "\\1")
    foreach(sym IN LISTS lines)
      list(APPEND "_by_${sym}" ${name})
    endforeach()
  endforeach()
  foreach(name IN LISTS _names)
    if(name IN_LIST ZV_LAYERS)
      zv_layer_reach(${name} reach)
    else()
      set(reach "")
    endif()
    foreach(line IN LISTS _undefined_${name})
      if(NOT line MATCHES "^([^ ]+): ([^ ]+) ")
        continue()
      endif()
      set(object ${CMAKE_MATCH_1})
      set(sym ${CMAKE_MATCH_2})
      if(NOT DEFINED "_by_${sym}")
        continue()
      endif()
      set(owners ${_by_${sym}})
      if(name IN_LIST owners)
        continue()
      endif()
      list(FILTER owners INCLUDE REGEX "^(${_layer_alternatives})$")
      if(NOT owners)
        continue()
      endif()
      set(in_reach FALSE)
      foreach(owner IN LISTS owners)
        if(owner IN_LIST reach)
          set(in_reach TRUE)
        endif()
      endforeach()
      if(NOT in_reach)
        list(REMOVE_DUPLICATES owners)
        list(JOIN owners ", " owners)
        string(REGEX REPLACE "^.*/" "" object ${object})
        set(shown ${sym})
        if(_cxxfilt)
          execute_process(COMMAND ${_cxxfilt} ${sym} OUTPUT_VARIABLE shown
                          OUTPUT_STRIP_TRAILING_WHITESPACE)
        endif()
        string(APPEND _faults "  ${object} (${name}) calls into ${owners}: ${shown}\n")
      endif()
    endforeach()
  endforeach()
  if(_faults)
    message(FATAL_ERROR "Calls against the layer order of cmake/layers.cmake:\n${_faults}")
  endif()
  return()
endif()

# The include check.
foreach(layer IN LISTS ZV_LAYERS)
  set(_unused_${layer} ${ZV_LAYER_USES_${layer}})
endforeach()
file(GLOB_RECURSE _files RELATIVE ${ROOT} ${ROOT}/src/*.cpp ${ROOT}/src/*.hpp ${ROOT}/base/*.cpp
     ${ROOT}/base/*.hpp ${ROOT}/platform/*.cpp ${ROOT}/platform/*.hpp ${ROOT}/shell/*.cpp
     ${ROOT}/shell/*.hpp)
list(SORT _files)
foreach(file IN LISTS _files)
  zv_layer_of(${file} from)
  if(from MATCHES "^unknown:(.*)")
    string(APPEND _faults "  ${file}: the folder src/${CMAKE_MATCH_1}/ is no layer of cmake/layers.cmake\n")
    continue()
  endif()
  file(STRINGS ${ROOT}/${file} _includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS _includes)
    zv_resolve_include(${ROOT} ${file} "${line}" target)
    if(NOT target)
      continue()
    endif()
    zv_layer_of(${target} to)
    if(to STREQUAL "" OR to STREQUAL from OR from STREQUAL "entry")
      continue()
    endif()
    string(STRIP "${line}" line)
    if(from STREQUAL "")
      string(APPEND _faults "  ${file}: ${line} (nothing below src/ includes it)\n")
    elseif(to MATCHES "^unknown:" OR to STREQUAL "entry")
      string(APPEND _faults "  ${file}: ${line} (${target} is in no layer ${from} uses)\n")
    elseif(NOT to IN_LIST ZV_LAYER_USES_${from})
      string(APPEND _faults "  ${file}: ${line} (${from} may not include ${to})\n")
    else()
      list(REMOVE_ITEM _unused_${from} ${to})
    endif()
  endforeach()
endforeach()
foreach(layer IN LISTS ZV_LAYERS)
  foreach(used IN LISTS _unused_${layer})
    string(APPEND _faults
           "  cmake/layers.cmake: ${layer} is listed as using ${used}, but no file of src/${layer}/ includes it\n")
  endforeach()
endforeach()

# The README's layout table: one row per layer, each saying what the list says.
if(DEFINED README)
  file(STRINGS ${README} _rows REGEX "^\\| `src/")
  set(_rowless ${ZV_LAYERS})
  foreach(row IN LISTS _rows)
    if(NOT row MATCHES "^\\| `src/([^/`]+)/` \\|(.*)\\|[ \t]*$")
      continue()
    endif()
    set(layer ${CMAKE_MATCH_1})
    set(what "${CMAKE_MATCH_2}")
    if(NOT layer IN_LIST ZV_LAYERS)
      string(APPEND _faults "  ${README}: the row of src/${layer}/, which is no layer\n")
      continue()
    endif()
    list(REMOVE_ITEM _rowless ${layer})
    zv_layer_uses_text(${layer} text)
    if(NOT what MATCHES "; ${text} $")
      string(APPEND _faults "  ${README}: the row of src/${layer}/ does not end \"; ${text}\"\n")
    endif()
  endforeach()
  foreach(layer IN LISTS _rowless)
    string(APPEND _faults "  ${README}: no row for src/${layer}/\n")
  endforeach()
endif()

if(_faults)
  message(FATAL_ERROR "Includes against the layer list of cmake/layers.cmake:\n${_faults}")
endif()
