# Writes a C++ source that defines NAMESPACE::SYMBOL, a std::string_view of
# the bytes of INPUT, declared in HEADER.
#   cmake -DINPUT=f -DOUTPUT=f.cpp -DHEADER=h -DNAMESPACE=ns -DSYMBOL=NAME -P embed_text.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# Every byte as \xHH, so that no escape can swallow the character after it;
# 16 bytes per line, as adjacent literals.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
string(REGEX REPLACE "(................................................................)" "\\1\"\n    \""
       escaped "${escaped}")
file(RELATIVE_PATH source "${CMAKE_CURRENT_LIST_DIR}/.." "${INPUT}")
file(WRITE "${OUTPUT}" "// Generated from ${source}; do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {

const std::string_view ${SYMBOL}{
    \"${escaped}\",
    ${size}};

}  // namespace ${NAMESPACE}
")
