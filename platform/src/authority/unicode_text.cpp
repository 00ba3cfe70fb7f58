/*
 * Converts between UTF-8 and code points and classifies identifier characters. decode_utf8 maps a
 * byte that is not part of well-formed UTF-8 to INVALID_BYTE_BASE plus that byte, and append_utf8
 * turns such a value back into the same byte, so malformed text survives a round trip. The
 * identifier tests reject these values before asking ICU.
 */
#include "unicode_text.h"

#include <unicode/uchar.h>

namespace platform::text {

// pos must be below text.size(). It advances by at least one byte, so loops over a text end. The
// bytes c3 a9 give (0x03 << 6) | 0x29 = 0xe9.
char32_t decode_utf8(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    std::size_t length = 0;
    char32_t value = 0, minimum = 0;
    if (lead < 0x80) {
        ++pos;
        return lead;
    } else if (lead >= 0xc2 && lead < 0xe0) {
        length = 2, value = lead & 0x1f, minimum = 0x80;
    } else if (lead >= 0xe0 && lead < 0xf0) {
        length = 3, value = lead & 0x0f, minimum = 0x800;
    } else if (lead >= 0xf0 && lead < 0xf5) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    }
    bool valid = length != 0 && pos + length <= text.size();
    for (std::size_t i = 1; valid && i < length; ++i) {
        if ((byte(pos + i) & 0xc0) != 0x80) valid = false;
        value = (value << 6) | (byte(pos + i) & 0x3f);
    }
    // Rejects overlong forms, such as e0 80 80 with value 0 below 0x800, and surrogates.
    if (valid && (value < minimum || value > 0x10ffff || (value >= 0xd800 && value < 0xe000)))
        valid = false;
    if (!valid) {
        // Only the lead byte is consumed, so decoding resumes at the very next byte.
        ++pos;
        return INVALID_BYTE_BASE + lead;
    }
    pos += length;
    return value;
}

void append_utf8(std::string& out, char32_t c) {
    // Must come first, or the value would be encoded as a character instead of restoring the byte.
    if (c >= INVALID_BYTE_BASE) {
        out.push_back(static_cast<char>(c - INVALID_BYTE_BASE));
    } else if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
}

bool is_identifier_start(char32_t c) {
    if (c == '$' || c == '_') return true;
    if (c >= INVALID_BYTE_BASE) return false;
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_START);
}

bool is_identifier_part(char32_t c) {
    // "_" needs no mention here because ID_Continue includes it, unlike ID_Start.
    if (c == '$' || c == 0x200c || c == 0x200d) return true;
    if (c >= INVALID_BYTE_BASE) return false;
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_CONTINUE);
}

}  // namespace platform::text
