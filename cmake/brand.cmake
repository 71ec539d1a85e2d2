# Compiles brands/zarn/brand.json (tools/demo/brand.json for the demo
# deployment) into the core as vorlix::EMBEDDED_BRAND_JSON.
# ZV_BRAND_JSON is chosen with the deployment (cmake/assets.cmake).
set(ZV_BRAND_CPP ${CMAKE_BINARY_DIR}/generated/embedded_brand_json.cpp)
add_custom_command(
  OUTPUT ${ZV_BRAND_CPP}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${ZV_BRAND_JSON} -DOUTPUT=${ZV_BRAND_CPP}
          -DHEADER=src/state/brand.hpp -DNAMESPACE=vorlix -DSYMBOL=EMBEDDED_BRAND_JSON
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
  DEPENDS ${ZV_BRAND_JSON} ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
  COMMENT "Embedding the brand document"
  VERBATIM)
target_sources(zv_core PRIVATE ${ZV_BRAND_CPP})
