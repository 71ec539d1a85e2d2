# zv_glob_library(name DIRS dir... [EXCLUDE file...] LINK lib...)
# A static library from every .cpp in the given folders, so that adding a
# module needs no edit here. Empty folders give an interface library.
function(zv_glob_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;EXCLUDE;LINK" ${ARGN})
  set(srcs)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    foreach(f IN LISTS found)
      cmake_path(NORMAL_PATH f)
      list(APPEND srcs ${f})
    endforeach()
  endforeach()
  foreach(ex IN LISTS ARG_EXCLUDE)
    set(path ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
    cmake_path(NORMAL_PATH path)
    list(REMOVE_ITEM srcs ${path})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${ARG_LINK})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_LINK})
  endif()
endfunction()

# zv_program_link(target)
# Link options of the programs. WebKitGTK's pkg-config flags carry
# --export-dynamic (for GModule), which puts every symbol of the program into
# its dynamic symbol table; nothing looks the program's own symbols up, so
# they stay local (given among the libraries, so that it comes after the
# imported targets' options: the linker follows the last of the two).
# Relative relocations are packed where the linker can. Both shrink the pages
# of the program that every start reads in.
function(zv_program_link target)
  target_link_libraries(${target} PRIVATE -Wl,--no-export-dynamic
                        -Wl,--export-dynamic-symbol=_gnutls_global_init_skip)
  if(ZV_LINKER_PACKS_RELATIVE_RELOCS)
    target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
  endif()
endfunction()
