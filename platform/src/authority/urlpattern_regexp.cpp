// ECMAScript regular expressions (flag "v") rewritten for PCRE2.
//
// The two dialects agree on most of the syntax. What differs is spelled out here: "."
// excludes only the four ECMAScript line terminators, \s is the ECMAScript set of white
// space, escapes that ECMAScript refuses in its Unicode modes are refused, and the class
// set operations of flag "v" (nested classes, "--", "&&", \q{...}) become lookaheads,
// since PCRE2 has no class algebra of its own.
#include <algorithm>
#include <cstdio>

#include "unicode_text.h"
#include "urlpattern_internal.h"

namespace platform::urlpattern {

namespace {

// Translates in one pass from left to right by recursive descent, with one method for each level
// of the grammar and a shared read position. Outside classes the methods append straight to the
// output; a class is first built as a ClassItem, so that unions, intersections and differences can
// be combined before any text is written. Literal characters are written in hex, so none can take
// on a special meaning in PCRE2. The first construct that is refused ends the whole translation
// with an error.
constexpr std::string_view LINE_TERMINATORS = "\\x{a}\\x{d}\\x{2028}\\x{2029}";
// Kept without brackets so that it fits into "[...]", "[^...]" and the flat content of a larger
// class.
constexpr std::string_view WHITE_SPACE =
    "\\x{9}-\\x{d}\\x{20}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}"
    "\\x{205f}\\x{3000}\\x{feff}";

// "a" becomes "\x{61}". The longest result for a valid code point, "\x{10ffff}", takes 10
// characters and the terminator, well within the buffer.
std::string hex_char(char32_t c) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\x{%x}", static_cast<unsigned>(c));
    return buffer;
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_syntax_character(char c) {
    return std::string_view("^$\\.*+?()[]{}|").find(c) != std::string_view::npos;
}

// One operand of a class: what it matches, as PCRE2 text.
struct ClassItem {
    std::string flat;                  // class content that can sit inside "[...]"
    std::vector<std::string> exprs;    // single-character expressions that cannot
    std::vector<std::string> strings;  // multi-character alternatives (\q{...})

    bool is_flat() const { return exprs.empty() && strings.empty(); }
    // Forms the union of two operands by appending each kind of content to its own list.
    void merge(ClassItem other) {
        flat += other.flat;
        for (auto& e : other.exprs) exprs.push_back(std::move(e));
        for (auto& s : other.strings) strings.push_back(std::move(s));
    }
    // A standalone expression matching what the item matches.
    std::string expression() const {
        // An empty class matches nothing, which "(?!)" expresses; "[]" would not do, since PCRE2
        // by default takes a "]" in that place as a member of the class.
        if (is_flat()) return flat.empty() ? "(?!)" : "[" + flat + "]";
        // Longer strings first, as ECMAScript tries them; the empty string, which always
        // matches, comes after every single character.
        std::vector<std::string> alternatives;
        for (const auto& s : strings)
            if (!s.empty()) alternatives.push_back(s);
        std::stable_sort(alternatives.begin(), alternatives.end(),
                         [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
        if (!flat.empty()) alternatives.push_back("[" + flat + "]");
        for (const auto& e : exprs) alternatives.push_back(e);
        if (std::find(strings.begin(), strings.end(), std::string()) != strings.end())
            alternatives.emplace_back();
        std::string result = "(?:";
        for (std::size_t i = 0; i < alternatives.size(); ++i) {
            if (i) result += '|';
            result += alternatives[i];
        }
        return result + ")";
    }
};

// Good for one run: run() moves the output away, and the position is never reset.
class Translator {
public:
    explicit Translator(std::string_view source) : src_(source) {}

    Result<std::string> run() {
        if (Status s = disjunction(); !s) return s.take_error();
        // The top-level disjunction stops only at the end or at a ")", so anything left over
        // starts with a parenthesis that no group opened.
        if (pos_ < src_.size()) return fail("unmatched \")\"");
        return std::move(out_);
    }

private:
    Error fail(std::string_view problem) const {
        return Error{"invalid regular expression /" + std::string(src_) + "/v: " +
                     std::string(problem)};
    }
    bool at_end() const { return pos_ >= src_.size(); }
    // Returns NUL past the end. A NUL may also occur in the source, which is why tests that must
    // tell the two apart call at_end() as well.
    char peek(std::size_t ahead = 0) const {
        return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0';
    }
    // pos_ may equal the length of the source but not exceed it, or substr throws.
    bool looking_at(std::string_view text) const { return src_.substr(pos_, text.size()) == text; }

    Status disjunction() {
        if (Status s = alternative(); !s) return s;
        while (peek() == '|' && !at_end()) {
            ++pos_;
            out_ += '|';
            if (Status s = alternative(); !s) return s;
        }
        return {};
    }

    // Leaves "|" and ")" to the caller. An alternative may be empty, so "a|" is accepted.
    Status alternative() {
        while (!at_end() && peek() != '|' && peek() != ')')
            if (Status s = term(); !s) return s;
        return {};
    }

    // Translates one atom or assertion together with its quantifier. The flag is cleared for
    // assertions, so that "^*" or a repeated lookahead is refused once a quantifier is actually
    // found.
    Status term() {
        bool quantifiable = true;
        const char c = peek();
        if (c == '^' || c == '$') {
            out_ += c;
            ++pos_;
            quantifiable = false;
        } else if (c == '\\' && (peek(1) == 'b' || peek(1) == 'B')) {
            out_ += '\\';
            out_ += peek(1);
            pos_ += 2;
            quantifiable = false;
        } else if (c == '(') {
            // Groups take a separate path because their quantifier may require a change to the
            // body already written.
            if (Status s = group(quantifiable); !s) return s;
            return group_quantifier(quantifiable);
        } else if (c == '.') {
            out_ += "[^";
            out_ += LINE_TERMINATORS;
            out_ += ']';
            ++pos_;
        } else if (c == '[') {
            auto item = char_class();
            if (!item) return item.take_error();
            out_ += item->expression();
        } else if (c == '\\') {
            if (Status s = atom_escape(); !s) return s;
        } else if (c == '*' || c == '+' || c == '?') {
            return fail("nothing to repeat");
        } else if (c == '{' || c == '}' || c == ']') {
            return fail("lone quantifier bracket");
        } else {
            // Decoding also advances pos_ past the whole character, so a multi-byte one becomes a
            // single escape and a quantifier applies to all of it.
            out_ += hex_char(text::decode_utf8(src_, pos_));
        }
        return quantifier(quantifiable);
    }

    // Checks the quantifier and then copies it verbatim, since both dialects spell it alike.
    // Without one it succeeds and writes nothing.
    Status quantifier(bool quantifiable) {
        const std::size_t start = pos_;
        const char c = peek();
        if (at_end()) return {};
        if (c == '*' || c == '+' || c == '?') {
            ++pos_;
        } else if (c == '{') {
            std::size_t p = pos_ + 1;
            auto digits = [&](std::string& into) {
                while (p < src_.size() && is_digit(src_[p])) into += src_[p++];
            };
            std::string low, high;
            digits(low);
            if (low.empty()) return fail("incomplete quantifier");
            bool comma = false;
            if (p < src_.size() && src_[p] == ',') {
                comma = true;
                ++p;
                digits(high);
            }
            if (p >= src_.size() || src_[p] != '}') return fail("incomplete quantifier");
            // PCRE2 accepts counts up to 65535. The limit of five digits is tested first and keeps
            // std::stoul from ever seeing a number too large for it.
            if (low.size() > 5 || high.size() > 5 || std::stoul(low) > 65535 ||
                (!high.empty() && std::stoul(high) > 65535))
                return fail("quantifier too large");
            if (!high.empty() && std::stoul(high) < std::stoul(low))
                return fail("numbers out of order in quantifier");
            pos_ = p + 1;
            (void)comma;
        } else {
            return {};
        }
        // Comes after the parsing, so an assertion that simply has no quantifier has already
        // returned without an error.
        if (!quantifiable) return fail("nothing to repeat");
        if (peek() == '?' && !at_end()) ++pos_;
        out_ += src_.substr(start, pos_ - start);
        const char after = peek();
        // PCRE2 would read "a++" as a possessive quantifier, whereas ECMAScript refuses it, so a
        // second quantifier must not get through.
        if (!at_end() && (after == '*' || after == '+' || after == '?' || after == '{'))
            return fail("nothing to repeat");
        return {};
    }

    // ECMAScript rejects an iteration of a quantified group that matches the empty string,
    // so that (.*)? leaves its group unmatched where PCRE2 would capture "". For a group whose
    // body is one starred atom, requiring one repetition of the atom does the same.
    Status group_quantifier(bool quantifiable) {
        // Marks the place just behind the group's ")". What quantifier() appends from here on is
        // the quantifier text, and the body ends one character earlier.
        const std::size_t group_end = out_.size();
        if (Status s = quantifier(quantifiable); !s) return s;
        const std::string_view quantifier_text = std::string_view(out_).substr(group_end);
        const bool may_skip = quantifier_text == "?" || quantifier_text == "??" ||
                              quantifier_text == "*" || quantifier_text == "*?";
        if (!may_skip) return {};
        const std::string_view body =
            std::string_view(out_).substr(last_group_body_, group_end - 1 - last_group_body_);
        std::size_t star = std::string_view::npos;
        // A body starting with a negated class is what ".", "\S" and classes such as "[^a]"
        // translate to; other bodies are left as they are.
        if (body.size() > 2 && body.front() == '[' && body[1] == '^') {
            const std::size_t close = body.find(']');
            // Translated classes spell every character in hex, so the first "]" closes it.
            if (close != std::string_view::npos && close + 1 < body.size()) star = close + 1;
        }
        if (star == std::string_view::npos || body[star] != '*') return {};
        // The star, or a lazy "*?", must end the body. With more text behind it the body is not a
        // single starred atom, and requiring a repetition could change what matches.
        if (!(star + 1 == body.size() || (star + 2 == body.size() && body[star + 1] == '?')))
            return {};
        // For "(.*)?" the body "[^...]*" becomes "[^...]+", so an empty subject skips the group.
        // Replacing one byte by one byte keeps all offsets into the output valid.
        out_[last_group_body_ + star] = '+';
        return {};
    }

    // Reports through its parameter whether a quantifier may follow, which it may not after a
    // lookahead or lookbehind.
    Status group(bool& quantifiable) {
        ++pos_;
        if (peek() == '?') {
            if (looking_at("?:")) {
                out_ += "(?:";
                pos_ += 2;
            } else if (looking_at("?=") || looking_at("?!")) {
                out_ += "(";
                out_ += src_.substr(pos_, 2);
                pos_ += 2;
                // The lookbehind forms are tested before "?<", which would otherwise take "?<="
                // for the start of a group name.
                quantifiable = false;
            } else if (looking_at("?<=") || looking_at("?<!")) {
                out_ += "(";
                out_ += src_.substr(pos_, 3);
                pos_ += 3;
                quantifiable = false;
            } else if (looking_at("?<")) {
                pos_ += 2;
                auto name = group_name();
                if (!name) return name.take_error();
                out_ += "(?<" + name.value() + ">";
            } else {
                return fail("invalid group");
            }
        } else {
            out_ += '(';
        }
        // Held in a local variable because nested groups overwrite last_group_body_ while the body
        // is read. It is stored only after the closing parenthesis, so group_quantifier sees the
        // group that has just closed.
        const std::size_t body_start = out_.size();
        if (Status s = disjunction(); !s) return s;
        if (peek() != ')' || at_end()) return fail("unterminated group");
        ++pos_;
        out_ += ')';
        last_group_body_ = body_start;
        return {};
    }

    // After "<": an identifier and ">". PCRE2 takes only ASCII names.
    Result<std::string> group_name() {
        std::string name;
        while (!at_end() && peek() != '>') {
            const char c = peek();
            const bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (!name.empty() && is_digit(c)) || c == '$';
            if (!ok) return fail("invalid capture group name");
            // "$" is legal in an ECMAScript name, hence an error of its own that says unsupported
            // rather than invalid.
            if (c == '$') return fail("capture group name not supported");
            name += c;
            ++pos_;
        }
        if (at_end() || name.empty()) return fail("invalid capture group name");
        ++pos_;
        return name;
    }

    // A character escape shared by atoms and classes; pos_ is past the backslash.
    Result<char32_t> character_escape() {
        const char c = peek();
        ++pos_;
        switch (c) {
        case 'f': return U'\f';
        case 'n': return U'\n';
        case 'r': return U'\r';
        case 't': return U'\t';
        case 'v': return U'\v';
        case 'c': {
            const char letter = peek();
            if (!((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z')))
                return fail("invalid unicode escape");
            ++pos_;
            // Upper and lower case give the same control character: "J" is 74 and "j" is 106, and
            // both leave 10, the line feed.
            return static_cast<char32_t>(letter % 32);
        }
        case '0':
            // "\0" stands for NUL only when no digit follows, so forms like "\01" that look octal
            // are refused.
            if (is_digit(peek()) && !at_end()) return fail("invalid decimal escape");
            return U'\0';
        case 'x': {
            if (!is_hex(peek()) || !is_hex(peek(1)) || pos_ + 1 >= src_.size())
                return fail("invalid escape");
            const auto value = static_cast<char32_t>(std::stoul(std::string(src_.substr(pos_, 2)), nullptr, 16));
            pos_ += 2;
            return value;
        }
        case 'u': return unicode_escape();
        default:
            // Other letters are refused instead of passed on, because PCRE2 gives some of them a
            // meaning: "\a" is the bell there.
            if (c == '/' || is_syntax_character(c)) return static_cast<char32_t>(c);
            return fail("invalid escape");
        }
    }

    Result<char32_t> unicode_escape() {
        if (peek() == '{') {
            std::size_t p = pos_ + 1;
            std::string digits;
            while (p < src_.size() && is_hex(src_[p])) digits += src_[p++];
            // With at most 8 hex digits the value fits into 32 bits, so std::stoul can't overflow
            // before the range check below.
            if (digits.empty() || p >= src_.size() || src_[p] != '}' || digits.size() > 8)
                return fail("invalid unicode escape");
            const unsigned long value = std::stoul(digits, nullptr, 16);
            if (value > 0x10ffff) return fail("invalid unicode escape");
            pos_ = p + 1;
            return surrogate_check(static_cast<char32_t>(value));
        }
        // Reads four hex digits without moving pos_, so a failed look at a possible second half
        // consumes nothing.
        auto four = [&](std::size_t at) -> std::optional<char32_t> {
            if (at + 4 > src_.size()) return std::nullopt;
            for (std::size_t i = 0; i < 4; ++i)
                if (!is_hex(src_[at + i])) return std::nullopt;
            return static_cast<char32_t>(std::stoul(std::string(src_.substr(at, 4)), nullptr, 16));
        };
        const auto lead = four(pos_);
        if (!lead) return fail("invalid unicode escape");
        pos_ += 4;
        if (*lead >= 0xd800 && *lead < 0xdc00 && looking_at("\\u")) {
            const auto trail = four(pos_ + 2);
            if (trail && *trail >= 0xdc00 && *trail < 0xe000) {
                pos_ += 6;
                return 0x10000 + ((*lead - 0xd800) << 10) + (*trail - 0xdc00);
            }
        }
        return surrogate_check(*lead);
    }

    // Text reaches the matcher as UTF-8, which holds no lone surrogates.
    Result<char32_t> surrogate_check(char32_t c) {
        if (c >= 0xd800 && c < 0xe000) return fail("lone surrogates are not supported");
        return c;
    }

    // Maps the ECMAScript spelling of a property to the PCRE2 one; kind is "p" or "P" and is
    // carried over unchanged.
    Result<std::string> property_escape(char kind) {
        if (peek() != '{') return fail("invalid property name");
        const std::size_t close = src_.find('}', pos_);
        if (close == std::string_view::npos) return fail("invalid property name");
        const std::string_view body = src_.substr(pos_ + 1, close - pos_ - 1);
        pos_ = close + 1;
        if (body.empty()) return fail("invalid property name");
        // Besides catching malformed names, this stops "\p{^Lu}", which PCRE2 would accept as a
        // negation.
        for (char c : body) {
            const bool ok = c == '_' || c == '=' || is_digit(c) || (c >= 'a' && c <= 'z') ||
                            (c >= 'A' && c <= 'Z');
            if (!ok) return fail("invalid property name");
        }
        std::string name(body);
        const std::size_t equals = name.find('=');
        if (equals != std::string::npos) {
            const std::string key = name.substr(0, equals);
            const std::string value = name.substr(equals + 1);
            // "gc=Lu" becomes "Lu", "sc=Greek" becomes "sc:Greek" and "scx=Greek" becomes
            // "scx:Greek". A name without a key is passed on as written, and whether PCRE2 knows
            // it isn't checked here.
            if (key == "General_Category" || key == "gc") name = value;
            else if (key == "Script" || key == "sc") name = "sc:" + value;
            else if (key == "Script_Extensions" || key == "scx") name = "scx:" + value;
            else return fail("invalid property name");
        }
        return std::string("\\") + kind + "{" + name + "}";
    }

    Status atom_escape() {
        ++pos_;
        if (at_end()) return fail("\\ at end of pattern");
        const char c = peek();
        if (c >= '1' && c <= '9') {
            std::string digits;
            while (!at_end() && is_digit(peek())) digits += src_[pos_++];
            // All following digits belong to the number, so "\12" means group 12. The "\g{12}"
            // form is needed because PCRE2 may read a bare "\12" as an octal character.
            out_ += "\\g{" + digits + "}";
            return {};
        }
        if (c == 'k') {
            ++pos_;
            if (peek() != '<') return fail("invalid named reference");
            ++pos_;
            auto name = group_name();
            if (!name) return name.take_error();
            out_ += "\\k<" + name.value() + ">";
            return {};
        }
        if (c == 'd' || c == 'D' || c == 'w' || c == 'W') {
            // Copied as they are, since PCRE2 reads these as ASCII sets too unless its UCP option
            // is on.
            out_ += '\\';
            out_ += c;
            ++pos_;
            return {};
        }
        if (c == 's' || c == 'S') {
            out_ += c == 's' ? "[" : "[^";
            out_ += WHITE_SPACE;
            out_ += ']';
            ++pos_;
            return {};
        }
        if (c == 'p' || c == 'P') {
            ++pos_;
            auto property = property_escape(c);
            if (!property) return property.take_error();
            out_ += property.value();
            return {};
        }
        auto ch = character_escape();
        if (!ch) return ch.take_error();
        out_ += hex_char(ch.value());
        return {};
    }

    // --- classes (flag "v") ---

    Result<ClassItem> char_class() {
        // Enters with pos_ on the "[" and leaves it behind the matching "]". Nested classes come
        // back here through class_operand.
        ++pos_;  // "["
        bool negated = false;
        if (peek() == '^' && !at_end()) {
            negated = true;
            ++pos_;
        }
        auto contents = class_set_expression();
        if (!contents) return contents.take_error();
        if (at_end() || peek() != ']') return fail("unterminated character class");
        ++pos_;
        if (!negated) return contents;
        // A complement is made of single characters, so a class holding longer strings or the
        // empty string has none.
        if (!contents->strings.empty()) return fail("negated character class may contain strings");
        ClassItem result;
        if (contents->is_flat()) {
            // A negated class goes into exprs even when its content was flat, because "[^...]"
            // can't be placed inside another pair of brackets. "[^]" becomes "[\s\S]", any
            // character including line ends.
            if (contents->flat.empty()) result.exprs.push_back("[\\s\\S]");
            else result.exprs.push_back("[^" + contents->flat + "]");
        } else {
            // Content that isn't flat can't be negated by "^". The lookahead rules out what it
            // matches, and "[\s\S]" then consumes exactly one character.
            result.exprs.push_back("(?:(?!" + contents->expression() + ")[\\s\\S])");
        }
        return result;
    }

    // Flag "v" reserves these doubled characters, so "[!!]" is refused while "[!]" is fine. The
    // doubled hyphen is handled by the callers.
    bool at_double_punctuator() const {
        static constexpr std::string_view DOUBLES = "&!#$%*+,.:;<=>?@^`~";
        return pos_ + 1 < src_.size() && src_[pos_] == src_[pos_ + 1] &&
               DOUBLES.find(src_[pos_]) != std::string_view::npos;
    }

    // Reads the content up to "]" without consuming it. What follows the first operand decides the
    // form: "&&" or "--" makes it a set operation, anything else a union.
    Result<ClassItem> class_set_expression() {
        ClassItem result;
        if (peek() == ']') return result;
        auto first = class_operand(true);
        if (!first) return first.take_error();
        if (looking_at("&&") || looking_at("--")) {
            const std::string op(src_.substr(pos_, 2));
            // A bare range can't be an operand: "[a-z--b]" is refused, and "[[a-z]--b]" is the
            // accepted form.
            if (first->is_range) return fail("invalid set operation in character class");
            std::vector<ClassItem> operands;
            operands.push_back(std::move(first->item));
            // Only the operator seen first continues the loop, so mixing the two in one class ends
            // at the check for "]" below.
            while (looking_at(op)) {
                pos_ += 2;
                if (op == "&&" && peek() == '&') return fail("invalid set operation in character class");
                auto next = class_operand(false);
                if (!next) return next.take_error();
                operands.push_back(std::move(next->item));
            }
            if (peek() != ']') return fail("invalid set operation in character class");
            for (const auto& operand : operands)
                if (!operand.strings.empty()) return fail("set operations on strings are not supported");
            std::string expr = "(?:";
            if (op == "&&") {
                // An intersection tests all operands but the last by lookahead at the same
                // position and lets the last consume the character: "[\w&&[a-f]]" gives
                // "(?:(?=[\w])[\x{61}-\x{66}])".
                for (std::size_t i = 0; i + 1 < operands.size(); ++i)
                    expr += "(?=" + operands[i].expression() + ")";
                expr += operands.back().expression();
            } else {
                // A difference first rules out each subtracted operand and then lets the first one
                // consume: "[\w--\d]" gives "(?:(?![\d])[\w])".
                for (std::size_t i = 1; i < operands.size(); ++i)
                    expr += "(?!" + operands[i].expression() + ")";
                expr += operands.front().expression();
            }
            result.exprs.push_back(expr + ")");
            return result;
        }
        result.merge(std::move(first->item));
        while (!at_end() && peek() != ']') {
            // Once a union has begun, no operator may follow, so "[ab--c]" is refused.
            if (looking_at("&&") || looking_at("--"))
                return fail("invalid set operation in character class");
            auto next = class_operand(true);
            if (!next) return next.take_error();
            result.merge(std::move(next->item));
        }
        return result;
    }

    // Records whether the operand was written as a range, because after translation a range is
    // flat content like any other.
    struct Operand {
        ClassItem item;
        bool is_range = false;
    };

    // One operand of a class, or a range when ranges are allowed.
    Result<Operand> class_operand(bool allow_range) {
        if (at_end()) return fail("unterminated character class");
        if (peek() == '[') {
            auto nested = char_class();
            if (!nested) return nested.take_error();
            return Operand{std::move(nested.value()), false};
        }
        if (peek() == '\\') {
            const char c = peek(1);
            ClassItem item;
            if (c == 'd' || c == 'D' || c == 'w' || c == 'W') {
                item.flat = std::string("\\") + c;
                pos_ += 2;
                return Operand{std::move(item), false};
            }
            if (c == 's') {
                item.flat = WHITE_SPACE;
                pos_ += 2;
                return Operand{std::move(item), false};
            }
            if (c == 'S') {
                // A negated set can't be listed inside a larger class, so "\S" becomes a separate
                // expression while "\s" above stays flat.
                item.exprs.push_back("[^" + std::string(WHITE_SPACE) + "]");
                pos_ += 2;
                return Operand{std::move(item), false};
            }
            if (c == 'p' || c == 'P') {
                pos_ += 2;
                auto property = property_escape(c);
                if (!property) return property.take_error();
                item.flat = property.value();
                return Operand{std::move(item), false};
            }
            if (c == 'q') {
                pos_ += 2;
                return string_disjunction();
            }
        }
        auto low = class_set_character();
        if (!low) return low.take_error();
        // A doubled hyphen is left in place for class_set_expression, which reads "a--b" as a
        // difference. A single one makes a range: "a-f" becomes "\x{61}-\x{66}".
        if (allow_range && peek() == '-' && !looking_at("--")) {
            ++pos_;
            auto high = class_set_character();
            if (!high) return high.take_error();
            if (high.value() < low.value()) return fail("range out of order in character class");
            ClassItem item;
            item.flat = hex_char(low.value()) + "-" + hex_char(high.value());
            return Operand{std::move(item), true};
        }
        ClassItem item;
        item.flat = hex_char(low.value());
        return Operand{std::move(item), false};
    }

    Result<char32_t> class_set_character() {
        if (at_end()) return fail("unterminated character class");
        const char c = peek();
        if (c == '\\') {
            ++pos_;
            const char e = peek();
            if (at_end()) return fail("\\ at end of pattern");
            // These escapes are valid only within a class: "[\-]" is a hyphen, while "\-" outside
            // is refused by character_escape.
            if (std::string_view("&-!#%,:;<=>@`~").find(e) != std::string_view::npos) {
                ++pos_;
                return static_cast<char32_t>(e);
            }
            // Within a class "\b" is the backspace character; the word boundary is handled in
            // term().
            if (e == 'b') {
                ++pos_;
                return U'\b';
            }
            return character_escape();
        }
        if (at_double_punctuator()) return fail("invalid set operation in character class");
        // These characters must be escaped in a class under flag "v", which also means a hyphen
        // can't stand at either edge as in older syntax.
        if (std::string_view("()[]{}/-|").find(c) != std::string_view::npos)
            return fail("invalid character in character class");
        return text::decode_utf8(src_, pos_);
    }

    // After "\q": "{" alternatives of class set characters separated by "|" "}".
    Result<Operand> string_disjunction() {
        if (peek() != '{') return fail("invalid escape");
        ++pos_;
        ClassItem item;
        std::string current;
        // Counts characters separately, because the text in current is hex escapes and several
        // bytes long even for one character.
        std::size_t length = 0;
        auto finish = [&] {
            // A single character joins the flat content, so it can still take part in negation and
            // set operations. "\q{ab|c|}" adds "c" to flat, and "(?:\x{61}\x{62})" and the empty
            // string to strings.
            if (length == 1) item.flat += current;
            else item.strings.push_back(length == 0 ? "" : "(?:" + current + ")");
            current.clear();
            length = 0;
        };
        for (;;) {
            if (at_end()) return fail("unterminated class string disjunction");
            if (peek() == '}') {
                ++pos_;
                finish();
                return Operand{std::move(item), false};
            }
            if (peek() == '|') {
                ++pos_;
                finish();
                continue;
            }
            auto c = class_set_character();
            if (!c) return c.take_error();
            current += hex_char(c.value());
            ++length;
        }
    }

    std::string_view src_;
    // Byte offset of the next unread character in the source.
    std::size_t pos_ = 0;
    std::string out_;
    std::size_t last_group_body_ = 0;  // where the body of the group just closed starts
};

}  // namespace

Result<std::string> translate_regexp(std::string_view source) { return Translator(source).run(); }

}  // namespace platform::urlpattern
