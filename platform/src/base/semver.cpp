/*
 * Parses a semantic version strictly from left to right and reports the first problem as an error
 * text. One reader carries the position through the three numbers, the optional pre-release and
 * the optional build metadata, so the parsing steps must run in that order. Each step leaves the
 * reader on the first character it did not consume, which decides what comes next.
 */
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"

namespace platform {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Control and non-ASCII bytes are shown in hex to keep messages printable, so the byte C3 becomes
// "byte 0xc3". The unsigned casts matter where char is signed, as such bytes would be negative.
std::string describe(char c) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
        static constexpr char HEX[] = "0123456789abcdef";
        auto byte = static_cast<unsigned char>(c);
        return std::string("byte 0x") + HEX[byte >> 4] + HEX[byte & 0xf];
    }
    return std::string("'") + c + "'";
}

// Reads the text from a position, one part of the version after another.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ == text_.size(); }
    // Has no bounds check, so callers must test at_end() first.
    char peek() const { return text_[pos_]; }
    void advance() { ++pos_; }

    Result<std::uint64_t> number(const char* part) {
        if (at_end()) return Error{std::string("unexpected end of input while parsing ") + part};
        if (!is_digit(peek()))
            return Error{"unexpected character " + describe(peek()) + " while parsing " + part};
        const std::size_t start = pos_;
        std::uint64_t value = 0;
        while (!at_end() && is_digit(peek())) {
            const auto digit = static_cast<std::uint64_t>(peek() - '0');
            // Tests before multiplying, because unsigned overflow would wrap silently. After
            // 1844674407370955161 a final 5 gives exactly UINT64_MAX and passes, while a 6 lowers
            // the limit to 1844674407370955160 and is refused.
            if (value > (UINT64_MAX - digit) / 10)
                return Error{std::string("value of ") + part + " exceeds u64::MAX"};
            value = value * 10 + digit;
            advance();
        }
        // A lone "0" is valid, but "01" and "00" are not.
        if (text_[start] == '0' && pos_ - start > 1)
            return Error{std::string("invalid leading zero in ") + part};
        return value;
    }

    Status expect_dot(const char* after_part, const char* next_part) {
        if (at_end()) return Error{std::string("unexpected end of input while parsing ") + next_part};
        if (peek() != '.')
            return Error{"unexpected character " + describe(peek()) + " after " + after_part};
        advance();
        return {};
    }

    // Dot-separated identifiers up to the end or to `stop` (0 for none).
    Result<std::vector<std::string>> identifiers(const char* part, bool numeric_rule, char stop) {
        std::vector<std::string> result;
        for (;;) {
            const std::size_t start = pos_;
            while (!at_end() && is_identifier_char(peek())) advance();
            const std::string_view id = text_.substr(start, pos_ - start);
            // Also catches a trailing dot: in "1.0.0-a." the loop comes round again and finds
            // nothing after it.
            if (id.empty()) {
                if (at_end() || peek() == '.' || peek() == stop)
                    return Error{std::string("empty identifier segment in ") + part};
                return Error{"unexpected character " + describe(peek()) + " in " + part};
            }
            // Applies just to all-digit identifiers: "01" fails, while "0" and "01a" pass.
            if (numeric_rule && id.size() > 1 && id[0] == '0' &&
                id.find_first_not_of("0123456789") == std::string_view::npos)
                return Error{std::string("invalid leading zero in ") + part};
            result.emplace_back(id);
            // The stop character is left unread, so that parse() can see the '+' and start on the
            // build metadata.
            if (at_end() || (stop != 0 && peek() == stop)) return result;
            if (peek() != '.')
                return Error{"unexpected character " + describe(peek()) + " in " + part};
            advance();
        }
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
    if (text.empty()) return Error{"empty string, expected a semver version"};
    Reader reader(text);
    SemVer version;

    auto major = reader.number("major version number");
    if (!major) return major.take_error();
    version.major = *major;
    if (auto dot = reader.expect_dot("major version number", "minor version number"); !dot) return dot.take_error();

    auto minor = reader.number("minor version number");
    if (!minor) return minor.take_error();
    version.minor = *minor;
    if (auto dot = reader.expect_dot("minor version number", "patch version number"); !dot) return dot.take_error();

    auto patch = reader.number("patch version number");
    if (!patch) return patch.take_error();
    version.patch = *patch;

    if (!reader.at_end() && reader.peek() == '-') {
        reader.advance();
        // Hyphens are identifier characters, so "1.0.0-a-b" has the single identifier "a-b".
        auto pre = reader.identifiers("pre-release identifier", true, '+');
        if (!pre) return pre.take_error();
        version.pre_release = std::move(*pre);
    }
    if (!reader.at_end() && reader.peek() == '+') {
        reader.advance();
        auto build = reader.identifiers("build metadata", false, 0);
        if (!build) return build.take_error();
        // Build metadata is joined back into one string, whereas pre-release identifiers stay
        // separate.
        for (std::size_t i = 0; i < build->size(); ++i) {
            if (i != 0) version.build += '.';
            version.build += (*build)[i];
        }
    }
    if (!reader.at_end())
        return Error{"unexpected character " + describe(reader.peek()) + " after patch version number"};
    return version;
}

}  // namespace platform
