# Writes the share page's files into a header as byte arrays, so that the
# server binary carries them and serves them without a folder of its own.
# Called as: cmake -DOUTPUT=header -DINPUTS="a;b;c" -P embed.cmake
set(content "// Generated from src/server/share-page at build time.\n#pragma once\n\n#include <string_view>\n\nnamespace kestrovalen::server::sharePage {\n")
foreach(input IN LISTS INPUTS)
  get_filename_component(name "${input}" NAME)
  string(MAKE_C_IDENTIFIER "${name}" symbol)
  file(READ "${input}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND content "\ninline constexpr char ${symbol}_bytes[] = {${bytes}};\n"
                        "inline constexpr std::string_view ${symbol}(${symbol}_bytes, ${size});\n")
endforeach()
string(APPEND content "\n} // namespace kestrovalen::server::sharePage\n")
file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
