# Script mode (cmake -P): writes OUTPUT, a C++ source defining `std::string_view NAME()` in
# NAMESPACE that returns the bytes of INPUT exactly, each one as an escape so that no text of the
# file can end or change the literal.
file(READ "${INPUT}" hex HEX)
# 32 bytes a line: a break mark after every 64 hex digits, then each byte as an escape.
string(REPEAT "[0-9a-f]" 64 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1|" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
string(REPLACE "|" "\"\n    \"" escaped "${escaped}")
get_filename_component(source_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
     "// Generated from ${source_name} at build time; edit that file, not this one.\n"
     "#include <string_view>\n\n"
     "namespace ${NAMESPACE} {\n\n"
     "namespace {\n"
     "constexpr char k_${NAME}_text[] =\n    \"${escaped}\";\n"
     "}  // namespace\n\n"
     "std::string_view ${NAME}() { return {k_${NAME}_text, sizeof(k_${NAME}_text) - 1}; }\n\n"
     "}  // namespace ${NAMESPACE}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
