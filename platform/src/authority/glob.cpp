/*
 * Compiles glob patterns into a flat list of instructions and matches text against it.
 * GlobPattern::compile turns each pattern element into one instruction, with parse_class handling
 * brackets, and reports bad syntax as an Error with a byte position. Compiled::matches then walks
 * the instructions and the text together, returning to the latest star on a mismatch. Both sides
 * decode through text::decode_utf8, so one instruction consumes one code point, not one byte, and
 * the whole text has to match.
 */
#include "platform/glob.h"

#include <cstdint>
#include <vector>

#include "unicode_text.h"

namespace platform {

namespace {

enum class Op : std::uint8_t { Literal, AnyOne, AnyRun, Class };

// One bit per class, so that a bracket expression can hold several of them in a single 16-bit set.
enum NamedClass : std::uint16_t {
    Alnum = 1 << 0, Alpha = 1 << 1, Blank = 1 << 2, Cntrl = 1 << 3, Digit = 1 << 4,
    Graph = 1 << 5, Lower = 1 << 6, Print = 1 << 7, Punct = 1 << 8, Space = 1 << 9,
    Upper = 1 << 10, Xdigit = 1 << 11,
};

struct NamedClassEntry {
    std::string_view name;
    NamedClass bit;
};

constexpr NamedClassEntry NAMED_CLASSES[] = {
    {"alnum", Alnum}, {"alpha", Alpha}, {"blank", Blank}, {"cntrl", Cntrl},
    {"digit", Digit}, {"graph", Graph}, {"lower", Lower}, {"print", Print},
    {"punct", Punct}, {"space", Space}, {"upper", Upper}, {"xdigit", Xdigit},
};

// Named classes follow the C locale: only ASCII code points belong to them.
bool in_named_classes(std::uint16_t set, char32_t c) {
    if (c > 0x7f) return false;
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    const bool digit = c >= '0' && c <= '9';
    const bool cntrl = c < 0x20 || c == 0x7f;
    const bool graph = c > 0x20 && c < 0x7f;
    // The order must follow the bits of NamedClass, because the loop below pairs checks[i] with
    // bit i. For example, Digit is 1 << 4, so the digit test has to stay at index 4.
    const bool checks[] = {
        upper || lower || digit,
        upper || lower,
        c == ' ' || c == '\t',
        cntrl,
        digit,
        graph,
        lower,
        graph || c == ' ',
        graph && !(upper || lower || digit),
        c == ' ' || (c >= '\t' && c <= '\r'),
        upper,
        digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'),
    };
    for (std::size_t i = 0; i < std::size(checks); ++i)
        if ((set & (1u << i)) && checks[i]) return true;
    return false;
}

// Both ends are inclusive; a single character is stored with low equal to high.
struct Range {
    char32_t low, high;
};

struct CharClass {
    bool negated = false;
    std::uint16_t named = 0;
    std::vector<Range> ranges;

    // Negation applies to the combined result of named classes and ranges. As named classes hold
    // only ASCII, "[![:alpha:]]" matches "é".
    bool contains(char32_t c) const {
        bool found = in_named_classes(named, c);
        for (const Range& r : ranges)
            if (!found && c >= r.low && c <= r.high) found = true;
        return found != negated;
    }
};

// literal has meaning only for Op::Literal and class_index only for Op::Class; the other
// operations leave both at zero.
struct Instruction {
    Op op;
    char32_t literal = 0;
    std::uint32_t class_index = 0;
};

Error compile_error(std::size_t position, std::string_view problem) {
    return Error{"invalid glob pattern at position " + std::to_string(position) + ": " +
                 std::string(problem)};
}

}  // namespace

// Instructions refer to classes by index, which stays valid while the vector grows during
// compilation.
struct GlobPattern::Compiled {
    std::vector<Instruction> program;
    std::vector<CharClass> classes;

    bool matches(std::string_view text) const;
};

namespace {

// Reads a bracket expression whose "[" is at start; on success pos is past its "]".
Result<CharClass> parse_class(std::string_view pattern, std::size_t start, std::size_t& pos) {
    CharClass result;
    pos = start + 1;
    if (pos < pattern.size() && (pattern[pos] == '!' || pattern[pos] == '^')) {
        result.negated = true;
        ++pos;
    }
    // A "]" in first place is an ordinary member, so "[]a]" matches "]" or "a", and "[]" alone is
    // reported as unclosed. The same holds after a negation mark.
    bool first = true;
    for (;;) {
        if (pos >= pattern.size()) return compile_error(start, "unclosed bracket expression");
        if (pattern[pos] == ']' && !first) {
            ++pos;
            return result;
        }
        first = false;
        // Tried before single characters, since "[" would otherwise be taken as a plain member.
        // Names, ranges and characters can be mixed, as in "[[:digit:]a-f_]".
        if (pattern.compare(pos, 2, "[:") == 0) {
            const std::size_t end = pattern.find(":]", pos + 2);
            if (end == std::string_view::npos)
                return compile_error(pos, "unclosed character class name");
            const std::string_view name = pattern.substr(pos + 2, end - pos - 2);
            std::uint16_t bit = 0;
            for (const auto& entry : NAMED_CLASSES)
                if (entry.name == name) bit = entry.bit;
            if (bit == 0)
                return compile_error(pos, "unknown character class \"" + std::string(name) + "\"");
            result.named |= bit;
            pos = end + 2;
            continue;
        }
        // Reads one member and moves pos past it. A backslash makes the next character literal, so
        // "[\]]" holds just "]".
        auto read_char = [&](char32_t& out) -> Status {
            if (pattern[pos] == '\\') {
                if (pos + 1 >= pattern.size()) return compile_error(pos, "dangling escape");
                ++pos;
            }
            out = text::decode_utf8(pattern, pos);
            return {};
        };
        char32_t low = 0;
        if (Status s = read_char(low); !s) return s.take_error();
        char32_t high = low;
        // A "-" forms a range only when something other than "]" follows it. In "[a-]" it is left
        // for the next round and becomes a member itself. The bounds check also ensures that
        // read_char has a character to read for the upper end.
        if (pos + 1 < pattern.size() && pattern[pos] == '-' && pattern[pos + 1] != ']') {
            const std::size_t range_at = pos;
            ++pos;
            if (Status s = read_char(high); !s) return s.take_error();
            if (high < low) return compile_error(range_at, "range out of order");
        }
        result.ranges.push_back({low, high});
    }
}

}  // namespace

Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
    auto compiled = std::make_unique<Compiled>();
    std::size_t pos = 0;
    while (pos < pattern.size()) {
        // Kept for error messages, because pos moves on while an element is being read.
        const std::size_t at = pos;
        switch (pattern[pos]) {
        case '?':
            compiled->program.push_back({Op::AnyOne});
            ++pos;
            break;
        case '*':
            // A run of stars means the same as one.
            if (compiled->program.empty() || compiled->program.back().op != Op::AnyRun)
                compiled->program.push_back({Op::AnyRun});
            ++pos;
            break;
        case '[': {
            auto parsed = parse_class(pattern, at, pos);
            if (!parsed) return parsed.take_error();
            compiled->classes.push_back(std::move(parsed.value()));
            compiled->program.push_back(
                {Op::Class, 0, static_cast<std::uint32_t>(compiled->classes.size() - 1)});
            break;
        }
        // Steps over the backslash and falls into the literal case, so "\*" matches a star
        // character instead of any run.
        case '\\':
            if (pos + 1 >= pattern.size()) return compile_error(at, "dangling escape");
            ++pos;
            [[fallthrough]];
        default:
            compiled->program.push_back({Op::Literal, text::decode_utf8(pattern, pos)});
            break;
        }
    }
    return GlobPattern(std::string(pattern), std::move(compiled));
}

// Matches with one backtrack point: the most recent star. A later star makes earlier
// ones irrelevant, so the search stays linear in practice and never allocates.
bool GlobPattern::Compiled::matches(std::string_view text) const {
    std::size_t op = 0, pos = 0;
    // SIZE_MAX means no star has been met yet. star_pos is where the text after the star's current
    // run begins.
    std::size_t star_op = SIZE_MAX, star_pos = 0;
    while (true) {
        if (op < program.size()) {
            const Instruction& in = program[op];
            // The star first takes nothing, and needs no text left to be passed, so "a*" matches
            // "a".
            if (in.op == Op::AnyRun) {
                star_op = op++;
                star_pos = pos;
                continue;
            }
            if (pos < text.size()) {
                std::size_t next = pos;
                const char32_t c = text::decode_utf8(text, next);
                bool ok = false;
                switch (in.op) {
                case Op::Literal: ok = c == in.literal; break;
                case Op::AnyOne: ok = true; break;
                case Op::Class: ok = classes[in.class_index].contains(c); break;
                case Op::AnyRun: break;
                }
                if (ok) {
                    ++op;
                    pos = next;
                    continue;
                }
            }
        } else if (pos == text.size()) {
            return true;
        }
        // Reached on a mismatch, when the text runs out early or when text is left over. Without a
        // star, or once the star has taken all the text, no other split remains to try.
        if (star_op == SIZE_MAX || star_pos >= text.size()) return false;
        // Lets the star take one more code point and retries what follows it. With "*b" on "bb",
        // the first "b" matches but leaves text over, so star_pos moves from 0 to 1 and the second
        // "b" completes the match. Since star_pos only grows, the loop ends.
        text::decode_utf8(text, star_pos);
        op = star_op + 1;
        pos = star_pos;
    }
}

GlobPattern::GlobPattern(std::string source, std::unique_ptr<Compiled> compiled)
    : source_(std::move(source)), compiled_(std::move(compiled)) {}
// The moves and the destructor are defaulted here, below the definition of Compiled, because
// deleting through a unique_ptr needs the complete type.
GlobPattern::GlobPattern(GlobPattern&&) noexcept = default;
GlobPattern& GlobPattern::operator=(GlobPattern&&) noexcept = default;
GlobPattern::~GlobPattern() = default;

bool GlobPattern::matches(std::string_view text) const { return compiled_->matches(text); }

}  // namespace platform
