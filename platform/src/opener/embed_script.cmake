# Turns a page script into a C++ header holding it as a raw string constant.
# Arguments: INPUT (the .js file), OUTPUT (the header), NAME (the constant's name).
file(READ "${INPUT}" CONTENT)
string(FIND "${CONTENT}" ")TOVIRA_JS\"" CLASH)
if(NOT CLASH EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw string's closing delimiter")
endif()
get_filename_component(SOURCE_NAME "${INPUT}" NAME)
set(TEXT "// Generated from ${SOURCE_NAME}; edit that file instead.\n#pragma once\n\n#include <string_view>\n\n")
string(APPEND TEXT "inline constexpr std::string_view ${NAME} = R\"TOVIRA_JS(${CONTENT})TOVIRA_JS\";\n")
file(WRITE "${OUTPUT}" "${TEXT}")
