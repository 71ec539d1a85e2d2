# Compiles brands/zarn/brand.json into the core as vorlix::EMBEDDED_BRAND_JSON.
set(ZV_BRAND_JSON ${CMAKE_SOURCE_DIR}/brands/zarn/brand.json)
set(ZV_BRAND_CPP ${CMAKE_BINARY_DIR}/generated/embedded_brand_json.cpp)
add_custom_command(
  OUTPUT ${ZV_BRAND_CPP}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${ZV_BRAND_JSON} -DOUTPUT=${ZV_BRAND_CPP}
          -DHEADER=src/app/brand.hpp -DNAMESPACE=vorlix -DSYMBOL=EMBEDDED_BRAND_JSON
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
  DEPENDS ${ZV_BRAND_JSON} ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
  COMMENT "Embedding brands/zarn/brand.json"
  VERBATIM)
target_sources(zv_core PRIVATE ${ZV_BRAND_CPP})
