# Writes a C++ source that holds the bytes of a file as a string_view, so the catalogue is part
# of the program and needs no file at run time.
#   cmake -DINPUT=catalog.json -DOUTPUT=catalog_data.cpp -DSYMBOL=kCatalogJSON -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by embed.cmake; do not edit.\n"
  "#include <string_view>\n\n"
  "namespace borvanek::bypass::internal {\n\n"
  "namespace {\n"
  "constexpr char kBytes[${size} + 1] = {\n    ${bytes}'\\0'};\n"
  "}  // namespace\n\n"
  "extern const std::string_view ${SYMBOL};\n"
  "const std::string_view ${SYMBOL}(kBytes, ${size});\n\n"
  "}  // namespace borvanek::bypass::internal\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
