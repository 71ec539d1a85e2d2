# Writes build_info.hpp: the short commit and the build instant (seconds since
# the epoch). The instant is SOURCE_DATE_EPOCH when set (reproducible builds),
# else the commit time of HEAD; without git both fall back to fixed values.
# Run at every build; the file is rewritten only when its text changes, so an
# unchanged commit recompiles nothing.
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --short=7 HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc_commit ERROR_QUIET)
if(NOT rc_commit EQUAL 0 OR commit STREQUAL "")
  set(commit "0000000")
endif()
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(instant "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git -C ${SOURCE_DIR} log -1 --format=%ct HEAD
                  OUTPUT_VARIABLE instant OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc_time ERROR_QUIET)
  if(NOT rc_time EQUAL 0 OR NOT instant MATCHES "^[0-9]+$")
    set(instant "0")
  endif()
endif()
set(text "// Generated at build time; do not edit.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorlix::build_info {

// Seven hex digits of the commit the program was built from.
inline constexpr std::string_view COMMIT = \"${commit}\";
// The build instant, seconds since 1970-01-01 UTC.
inline constexpr std::int64_t BUILD_INSTANT = ${instant};

}  // namespace vorlix::build_info
")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
