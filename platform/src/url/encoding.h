// Percent-encode sets and small character tests shared by the URL parser and the host parser.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::url::detail {

// Each set is a bit per byte value; every byte of 0x80 and above is in every set, so a
// UTF-8 sequence is encoded byte by byte, as the standard's UTF-8 percent-encode does.
enum EncodeSet : std::uint8_t {
    C0Control = 1 << 0,
    Fragment = 1 << 1,
    Query = 1 << 2,
    SpecialQuery = 1 << 3,
    Path = 1 << 4,
    Userinfo = 1 << 5,
    Component = 1 << 6,
};

consteval std::array<std::uint8_t, 256> make_encode_table() {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        bool c0 = c < 0x20 || c > 0x7E;
        bool fragment = c0 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        bool query = c0 || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        bool special_query = query || c == '\'';
        bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
        bool userinfo = path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                        (c >= '[' && c <= '^') || c == '|';
        bool component = userinfo || (c >= '$' && c <= '&') || c == '+' || c == ',';
        table[static_cast<std::size_t>(c)] =
            static_cast<std::uint8_t>((c0 ? C0Control : 0) | (fragment ? Fragment : 0) |
                                      (query ? Query : 0) | (special_query ? SpecialQuery : 0) |
                                      (path ? Path : 0) | (userinfo ? Userinfo : 0) |
                                      (component ? Component : 0));
    }
    return table;
}

inline constexpr std::array<std::uint8_t, 256> ENCODE_TABLE = make_encode_table();

inline bool in_set(unsigned char c, EncodeSet set) { return (ENCODE_TABLE[c] & set) != 0; }

inline void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
    if (in_set(c, set)) {
        constexpr char HEX[] = "0123456789ABCDEF";
        out.push_back('%');
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 0xF]);
    } else {
        out.push_back(static_cast<char>(c));
    }
}

inline void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
    for (char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
}

inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Percent-decoding of a byte sequence: "%" followed by two hex digits becomes that byte.
std::string percent_decode(std::string_view input);

}  // namespace platform::url::detail
