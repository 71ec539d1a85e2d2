# Hardening of every program in every build type, the set Debian builds its
# packages with: stack canaries, checked libc calls, a read-only GOT bound at
# start, position-independent executables. zv_hardening_test() registers the
# test that reads the built programs for each of them.
#
# _FORTIFY_SOURCE needs the optimiser (glibc warns without it, an error
# under ZV_WERROR), so a Debug build goes without. The sanitizer tree goes
# without it too: the checked variants bypass ASan's interceptors, which see
# more than they do.
add_compile_options(-fstack-protector-strong)
if(NOT (ZV_SANITIZE OR ZV_FUZZ))
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()
# Every library here is static and ends up in a program: all code is built
# for a position-independent executable (the compilers' default on Debian,
# stated so that another toolchain keeps it).
add_compile_options(-fPIE)
add_link_options(-pie -Wl,-z,relro,-z,now)

# Whether this tree's programs carry the checked libc calls.
if(ZV_SANITIZE OR ZV_FUZZ OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(ZV_HARDENING_FORTIFIED OFF)
else()
  set(ZV_HARDENING_FORTIFIED ON)
endif()

# Every executable target below DIR.
function(_zv_programs dir out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _zv_programs(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Called once every program is defined (the end of the top-level file).
function(zv_hardening_test)
  _zv_programs(${CMAKE_SOURCE_DIR} programs)
  set(files)
  foreach(t IN LISTS programs)
    list(APPEND files $<TARGET_FILE:${t}>)
  endforeach()
  set(mode --fortified)
  if(NOT ZV_HARDENING_FORTIFIED)
    set(mode --not-fortified)
  endif()
  add_test(NAME build.hardening
           COMMAND ${CMAKE_SOURCE_DIR}/tests/scripts/hardening.sh ${mode} ${files})
endfunction()
