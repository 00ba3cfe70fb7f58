// The host parser: domains through IDNA, IPv4 in all its number forms, IPv6, opaque hosts.
#include <unicode/uidna.h>

#include <array>
#include <vector>

#include "url/encoding.h"
#include "url/host.h"

namespace platform::url {
namespace detail {

// Turns the host part of a URL into its serialised form and a HostKind. parse_host_into picks the
// route: text with a leading '[' goes to the IPv6 parser, an opaque host is checked and
// percent-encoded, and the rest is percent-decoded, repaired as UTF-8, mapped to ASCII and then,
// when its last label is numeric, read as IPv4. That order matters, because decoding and IDNA
// mapping can both produce the digits and dots the IPv4 test looks for. The address parsers report
// failure with an empty optional, which parse_host_into turns into a Failure, while parse_host
// reduces the result to a Host or nothing.
std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        char c = input[i];
        // The bound keeps both digits inside the input, so "%4" at the end and "%zz" are copied as
        // they stand. "%41" becomes 'A' (4 * 16 + 1 = 65). Output is not decoded again: "%2541"
        // becomes "%41".
        if (c == '%' && i + 2 < input.size() && is_ascii_hex(input[i + 1]) &&
            is_ascii_hex(input[i + 2])) {
            out.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Returns the length of the well-formed UTF-8 sequence at text[i], or 0 when the bytes
// there are not one. On failure, bad receives how many bytes form the maximal ill-formed
// prefix that one replacement character stands for.
std::size_t utf8_sequence(std::string_view text, std::size_t i, std::size_t& bad) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b = byte(i);
    // A failure covers at least one byte, so repair_utf8 moves forward whenever it adds bad to its
    // index.
    bad = 1;
    if (b < 0x80) return 1;
    std::size_t needed = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII, and bytes
    // above F4 because they would lie beyond U+10FFFF.
    if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        needed = 2;
        // Four lead bytes narrow the range of the second byte: E0 and F0 would otherwise admit
        // overlong forms, ED the surrogates, and F4 values above U+10FFFF. The loop goes back to
        // the full range after that byte.
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        needed = 3;
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= needed; ++k) {
        if (i + k >= text.size()) return 0;
        unsigned char c = byte(i + k);
        if (c < lower || c > upper) return 0;
        lower = 0x80;
        upper = 0xBF;
        // With E2 82 41 the loop accepts 82 and fails on 41, so bad is 2: one replacement stands
        // for E2 82, and 41 is read afresh.
        bad = k + 1;
    }
    return needed + 1;
}

}  // namespace

std::optional<std::string> repair_utf8(std::string_view text) {
    std::size_t i = 0, bad = 0;
    // This pass only looks, so well-formed text is not copied. At the first ill-formed sequence it
    // stops, and the second pass goes on from there.
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = utf8_sequence(text, i, bad);
        if (n == 0) break;
        i += n;
    }
    if (i == text.size()) return std::nullopt;
    std::string out(text.substr(0, i));
    while (i < text.size()) {
        std::size_t n = utf8_sequence(text, i, bad);
        if (n == 0) {
            out += REPLACEMENT;
            i += bad;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

namespace {

bool is_forbidden_host(unsigned char c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain(unsigned char c) {
    // A '%' is refused here but not in an opaque host: domains are checked after percent-decoding,
    // while an opaque host keeps its escapes.
    return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The IPv4 number parser. Values too large for any address saturate, which is enough to
// reject them later.
struct Ipv4Number {
    bool ok = false;
    std::uint64_t value = 0;
};

// The prefix chooses the radix: "0x1F" gives 31, "017" gives 15, and "08" fails because 8 is not
// an octal digit. An empty part is not a number either.
Ipv4Number parse_ipv4_number(std::string_view input) {
    if (input.empty()) return {};
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        radix = 16;
        input.remove_prefix(2);
    } else if (input.size() >= 2 && input[0] == '0') {
        radix = 8;
        input.remove_prefix(1);
    }
    // Only a bare "0x" gets here without digits, and it counts as zero. A lone "0" is read as
    // decimal.
    if (input.empty()) return {true, 0};
    // The cap is above 2^32, the largest limit parse_ipv4 tests, and small enough that cap * 16 +
    // 15 fits in 64 bits. Without it a long run of digits could wrap round to a small, acceptable
    // value.
    constexpr std::uint64_t CAP = std::uint64_t{1} << 40;
    std::uint64_t value = 0;
    for (char c : input) {
        int digit;
        if (radix == 16 && is_ascii_hex(c)) {
            digit = hex_value(c);
        } else if (radix == 10 && is_ascii_digit(c)) {
            digit = c - '0';
        } else if (radix == 8 && c >= '0' && c <= '7') {
            digit = c - '0';
        } else {
            return {};
        }
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        if (value > CAP) value = CAP;
    }
    return {true, value};
}

bool ends_in_number(std::string_view input) {
    if (input.empty()) return false;
    // One trailing dot is ignored, so "1.2.3.4." is still an address. With two, the last label is
    // empty and the host is treated as a domain.
    if (input.back() == '.') {
        input.remove_suffix(1);
        if (input.empty()) return false;
    }
    std::size_t dot = input.rfind('.');
    std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
    if (last.empty()) return false;
    // Digits alone are enough, even when they are not a valid number: "1.08" is true here and then
    // fails in parse_ipv4, so the host is rejected instead of becoming a domain.
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
    return parse_ipv4_number(last).ok;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    if (!input.empty() && input.back() == '.') input.remove_suffix(1);
    std::size_t start = 0;
    while (true) {
        std::size_t dot = input.find('.', start);
        std::string_view part = input.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // The test comes before the store, so a fifth part fails instead of writing past numbers.
        if (count == 4) return std::nullopt;
        Ipv4Number number = parse_ipv4_number(part);
        if (!number.ok) return std::nullopt;
        numbers[count++] = number.value;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    std::uint64_t last = numbers[count - 1];
    // The last part fills whatever bytes the others leave. "1.2" has two parts, so its last one
    // may go up to 2^24 - 1, and the address is 1 * 2^24 + 2, or 1.0.0.2. With four parts the
    // limit is 255.
    if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
    std::uint64_t address = last;
    for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::string serialise_ipv4(std::uint32_t address) {
    std::string out;
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((address >> (8 * i)) & 0xFF);
        if (i != 0) out.push_back('.');
    }
    return out;
}

// Takes the text between the brackets. Pieces are stored from the left, compress records where
// "::" stood, and the pieces after it are moved to the right end once the input is used up.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const std::size_t n = input.size();
    auto at = [&](std::size_t k) -> int { return k < n ? static_cast<unsigned char>(input[k]) : -1; };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        // The "::" takes up one piece itself, so address[0] stays zero and the next piece goes to
        // index 1.
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && p < n && is_ascii_hex(input[p])) {
            value = value * 16 + static_cast<unsigned>(hex_value(input[p]));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hexadecimal turn out to begin a dotted IPv4 tail, so p goes
            // back to read them as decimal. The tail needs two pieces, so it can start at index 6
            // at the latest.
            p -= length;
            if (piece > 6) return std::nullopt;
            int seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (p >= n || !is_ascii_digit(input[p])) return std::nullopt;
                while (p < n && is_ascii_digit(input[p])) {
                    int number = input[p] - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        // A number that starts with 0 may not go on, so "01" is refused rather
                        // than read as octal or decimal.
                        return std::nullopt;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                // Two decimal numbers share a piece: "192.168" gives 192 * 256 + 168 = 0xC0A8.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // For "1::2" the loop ends with 1, 0, 2 stored, compress at 2 and piece at 3. One swap
        // exchanges address[7] and address[2], leaving zeros between. Going from the right keeps
        // the moved pieces in order.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialise_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is written as "::".
    std::size_t best_start = 8, best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        // The strict comparison keeps the first of equally long runs. As best_length starts at 1,
        // a lone zero is not shortened and best_start stays at 8, which the output loop does not
        // reach.
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    constexpr char HEX[] = "0123456789abcdef";
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            // The piece before the run has already written one colon, so one more completes "::";
            // at index 0 both are needed. 1:0:0:0:0:0:0:2 is written as "[1::2]".
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        unsigned v = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned digit = (v >> shift) & 0xF;
            // Leading zeros are dropped, but the last digit is written even when it is zero, so a
            // zero piece still gives "0".
            if (digit != 0 || started || shift == 0) {
                out.push_back(HEX[digit]);
                started = true;
            }
        }
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// UTS 46 processing as the URL standard configures it: nontransitional, joiners and bidi
// checked, no STD3 rules. The object is immutable once opened and safe to share.
const UIDNA* uts46() {
    // Initialised on first use, which C++ makes safe across threads, and kept for the life of the
    // process. If opening fails the pointer stays null and non-ASCII domains fail from then on.
    static const UIDNA* const IDNA = [] {
        UErrorCode status = U_ZERO_ERROR;
        const UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                                UIDNA_NONTRANSITIONAL_TO_ASCII |
                                                UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                            &status);
        return U_SUCCESS(status) ? idna : nullptr;
    }();
    return IDNA;
}

// CheckHyphens and VerifyDnsLength are off in the URL standard, so these errors do not
// count.
constexpr std::uint32_t IGNORED_IDNA_ERRORS =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

bool uts46_to_ascii(std::string_view domain, std::string& out) {
    const UIDNA* idna = uts46();
    // ICU takes lengths as int32_t, so input too long for that is refused before the cast.
    if (!idna || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return false;
    std::array<char, 256> small{};
    std::vector<char> large;
    char* dest = small.data();
    auto capacity = static_cast<std::int32_t>(small.size());
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        std::int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(),
                                                     static_cast<std::int32_t>(domain.size()),
                                                     dest, capacity, &info, &status);
        // On overflow ICU returns the length it needs, so the second attempt runs with a buffer of
        // that size plus one for the terminator.
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            large.resize(static_cast<std::size_t>(length) + 1);
            dest = large.data();
            capacity = static_cast<std::int32_t>(large.size());
            continue;
        }
        // ICU reports a bad label in info.errors while status still shows success, so both have to
        // be checked.
        if (U_FAILURE(status) || (info.errors & ~IGNORED_IDNA_ERRORS) != 0) return false;
        out.assign(dest, static_cast<std::size_t>(length));
        return true;
    }
    return false;
}

}  // namespace

std::optional<Failure> domain_to_ascii(std::string_view domain, std::string& out) {
    // An ASCII domain is only lower-cased: its labels, "xn--" ones included, are not
    // checked against IDNA.
    if (is_ascii(domain)) {
        out.assign(domain);
        for (char& c : out) c = ascii_lower(c);
    } else if (!uts46_to_ascii(domain, out)) {
        return Failure::IdnaError;
    }
    // Mapping can leave nothing, for example when the domain is a single soft hyphen. The
    // character check below looks at the mapped text, so "a%2Fb", decoded to "a/b" by the caller,
    // is refused.
    if (out.empty()) return Failure::IdnaError;
    for (char c : out) {
        if (is_forbidden_domain(static_cast<unsigned char>(c))) return Failure::InvalidDomainCharacter;
    }
    return std::nullopt;
}

// A returned value means failure. In that case host has not been touched, since it is written only
// after the checks of each route have passed.
std::optional<Failure> parse_host_into(std::string_view input, bool is_opaque, Host& host) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return Failure::InvalidIpv6Address;
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return Failure::InvalidIpv6Address;
        host.serialised = serialise_ipv6(*address);
        host.kind = HostKind::Ipv6;
        return std::nullopt;
    }
    if (is_opaque) {
        for (char c : input) {
            if (is_forbidden_host(static_cast<unsigned char>(c))) return Failure::InvalidDomainCharacter;
        }
        host.serialised.clear();
        append_encoded(host.serialised, input, C0Control);
        host.kind = host.serialised.empty() ? HostKind::Empty : HostKind::Opaque;
        return std::nullopt;
    }
    std::string decoded = percent_decode(input);
    // Percent-decoding can yield bytes that are not UTF-8, such as "%FF", so the repair has to
    // come after it and before IDNA.
    if (auto repaired = repair_utf8(decoded)) decoded = std::move(*repaired);
    std::string ascii;
    if (auto failure = domain_to_ascii(decoded, ascii)) return failure;
    if (ends_in_number(ascii)) {
        auto address = parse_ipv4(ascii);
        if (!address) return Failure::InvalidIpv4Address;
        host.serialised = serialise_ipv4(*address);
        host.kind = HostKind::Ipv4;
        return std::nullopt;
    }
    host.serialised = std::move(ascii);
    host.kind = HostKind::Domain;
    return std::nullopt;
}

}  // namespace detail

std::optional<Host> parse_host(std::string_view input, bool is_opaque) {
    Host host;
    if (!is_opaque && input.empty()) return std::nullopt;
    // The optional carries a Failure, so a value in it means the host did not parse.
    if (detail::parse_host_into(input, is_opaque, host)) return std::nullopt;
    return host;
}

}  // namespace platform::url
