// UTF-8 helpers shared by the pattern compilers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// A byte that does not start a well-formed UTF-8 sequence decodes to this base plus the
// byte, so that it equals only itself and no real code point.
inline constexpr char32_t INVALID_BYTE_BASE = 0x110000;

// Decodes the code point at pos and moves pos past it. pos must be inside text.
char32_t decode_utf8(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t c);

// ECMAScript IdentifierStartChar and IdentifierPartChar.
bool is_identifier_start(char32_t c);
bool is_identifier_part(char32_t c);

}  // namespace platform::text
