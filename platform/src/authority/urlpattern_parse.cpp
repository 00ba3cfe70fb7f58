// Tokenizer, pattern parser and the generation of regular expressions and pattern
// strings, after the URL Pattern standard.
#include <algorithm>

#include "unicode_text.h"
#include "urlpattern_internal.h"

namespace platform::urlpattern {

namespace {

// Turns a pattern string into a list of parts, and such a list into a regular expression or back
// into a normalised pattern string. The tokenizer cuts the input into tokens closed by an End
// token, and the pattern parser consumes them in order, gathering literal text until a group or
// the end forces it through the encoding callback. Both generators read only the parts and the
// options. They need the options the parts were parsed with, because a segment wildcard is stored
// without its text and rebuilt from the delimiter.
Error pattern_error(std::string_view problem, std::size_t position) {
    return Error{"invalid URL pattern: " + std::string(problem) + " at position " +
                 std::to_string(position)};
}

bool is_ascii(char32_t c) { return c < 0x80; }

// Works with two cursors: index_ is where the current token starts, next_index_ is just past the
// last code point decoded. Only add() moves index_, so a scan may read ahead freely and still
// report or record the token from its start.
class Tokenizer {
public:
    Tokenizer(std::string_view input, Policy policy) : input_(input), policy_(policy) {}

    Result<std::vector<Token>> run() {
        while (index_ < input_.size()) {
            seek_and_get(index_);
            if (code_point_ == '*') {
                add_default(TokenType::Asterisk);
            } else if (code_point_ == '+' || code_point_ == '?') {
                add_default(TokenType::OtherModifier);
            } else if (code_point_ == '\\') {
                if (next_index_ >= input_.size()) {
                    // Under the lenient policy the backslash itself becomes an InvalidChar token
                    // and index_ reaches the end of the input, so the loop stops after this round.
                    if (Status s = error(next_index_, index_, "trailing backslash"); !s)
                        return s.take_error();
                    continue;
                }
                // The token's index is that of the backslash, but its value is only the character
                // behind it: "\:" gives an EscapedChar with value ":", which the parser then
                // treats as plain text.
                const std::size_t escaped_index = next_index_;
                get_next();
                add(TokenType::EscapedChar, next_index_, escaped_index, next_index_ - escaped_index);
            } else if (code_point_ == '{') {
                add_default(TokenType::Open);
            } else if (code_point_ == '}') {
                add_default(TokenType::Close);
            } else if (code_point_ == ':') {
                if (Status s = name(); !s) return s.take_error();
            } else if (code_point_ == '(') {
                if (Status s = regexp(); !s) return s.take_error();
            } else {
                add_default(TokenType::Char);
            }
        }
        // The parser needs this empty token to tell a finished pattern from a stray one, and takes
        // the position of end-of-input errors from it.
        add(TokenType::End, index_, index_, 0);
        return std::move(tokens_);
    }

private:
    void get_next() { code_point_ = text::decode_utf8(input_, next_index_); }
    void seek_and_get(std::size_t index) {
        next_index_ = index;
        get_next();
    }
    // The token is pushed before index_ moves, since index_ still has to be recorded as its start.
    void add(TokenType type, std::size_t next_position, std::size_t value_position,
             std::size_t value_length) {
        tokens_.push_back({type, index_, std::string(input_.substr(value_position, value_length))});
        index_ = next_position;
    }
    void add_default(TokenType type) { add(type, next_index_, index_, next_index_ - index_); }

    // A strict tokenizer stops here with an error. A lenient one records the span as InvalidChar
    // and returns success, so callers can return this result directly in both cases.
    Status error(std::size_t next_position, std::size_t value_position, std::string_view problem) {
        if (policy_ == Policy::Strict) return pattern_error(problem, value_position);
        add(TokenType::InvalidChar, next_position, value_position, next_position - value_position);
        return {};
    }

    // Takes the longest identifier after the colon. In ":id/" name_start is 1 and the scan stops
    // at "/", leaving name_position at 3 and the value "id". By then next_index_ is already past
    // the "/", which is why the token's end is taken from name_position.
    Status name() {
        const std::size_t name_start = next_index_;
        std::size_t name_position = name_start;
        while (name_position < input_.size()) {
            seek_and_get(name_position);
            const bool first = name_position == name_start;
            const bool valid = first ? text::is_identifier_start(code_point_)
                                     : text::is_identifier_part(code_point_);
            if (!valid) break;
            name_position = next_index_;
        }
        // Reached for a colon at the end or before something that can't start an identifier, as in
        // ":1". In lenient mode only the colon becomes invalid, and scanning resumes right after
        // it.
        if (name_position <= name_start) return error(name_start, index_, "missing group name");
        add(TokenType::Name, name_position, name_start, name_position - name_start);
        return {};
    }

    // Finds the parenthesis that closes the group by counting depth. In "(a(?:b)c)" the inner
    // group raises depth to 2 and lowers it to 1, and the last ")" brings it to 0 with
    // regexp_position at 9. The length is then 9 - 1 - 1 = 7, the text "a(?:b)c".
    Status regexp() {
        std::size_t depth = 1;
        const std::size_t regexp_start = next_index_;
        std::size_t regexp_position = regexp_start;
        std::string_view problem;
        while (regexp_position < input_.size()) {
            seek_and_get(regexp_position);
            if (!is_ascii(code_point_)) {
                problem = "non-ASCII character in a regular expression";
                break;
            }
            // generate_regexp puts this text right behind a "(" of its own, where a leading "?"
            // would turn the capture into some other kind of group.
            if (regexp_position == regexp_start && code_point_ == '?') {
                problem = "regular expression starting with \"?\"";
                break;
            }
            if (code_point_ == '\\') {
                if (next_index_ >= input_.size()) {
                    problem = "trailing backslash in a regular expression";
                    break;
                }
                get_next();
                if (!is_ascii(code_point_)) {
                    problem = "non-ASCII character in a regular expression";
                    break;
                }
                // Steps over the escaped character as well, so "\(" and "\)" don't count towards
                // the depth.
                regexp_position = next_index_;
                continue;
            }
            if (code_point_ == ')') {
                if (--depth == 0) {
                    regexp_position = next_index_;
                    break;
                }
            } else if (code_point_ == '(') {
                ++depth;
                if (next_index_ >= input_.size()) {
                    problem = "unbalanced regular expression group";
                    break;
                }
                const std::size_t temporary_position = next_index_;
                get_next();
                // A plain nested "(" would add a capture for which generate_regexp records no
                // name, and the names of later groups would no longer line up with their captures.
                if (code_point_ != '?') {
                    problem = "capturing group inside a regular expression";
                    break;
                }
                // The "?" was only peeked at. Going back lets the next round read it as an
                // ordinary character.
                next_index_ = temporary_position;
            }
            regexp_position = next_index_;
        }
        // Only the opening "(" is spent on the error, so a lenient run goes on to tokenize the
        // text inside the failed group.
        if (!problem.empty()) return error(regexp_start, index_, problem);
        if (depth != 0) return error(regexp_start, index_, "unbalanced regular expression group");
        // The last 1 is the closing ")". Depth 0 proves that it was read, so the subtraction can't
        // wrap below zero, and "()" gives 0.
        const std::size_t length = regexp_position - regexp_start - 1;
        if (length == 0) return error(regexp_start, index_, "empty regular expression");
        add(TokenType::Regexp, regexp_position, regexp_start, length);
        return {};
    }

    std::string_view input_;
    Policy policy_;
    std::vector<Token> tokens_;
    std::size_t index_ = 0;
    std::size_t next_index_ = 0;
    char32_t code_point_ = 0;
};

std::string_view modifier_text(Modifier modifier) {
    switch (modifier) {
    case Modifier::None: return "";
    case Modifier::Optional: return "?";
    case Modifier::ZeroOrMore: return "*";
    case Modifier::OneOrMore: return "+";
    }
    return "";
}

constexpr std::string_view FULL_WILDCARD_REGEXP = ".*";

// Keeps references to the options and the callback, so both must outlive it. Tokens are handed
// around as pointers into tokens_, which stay valid because that vector isn't changed while run()
// works.
class PatternParser {
public:
    PatternParser(std::vector<Token> tokens, const Options& options, const EncodingCallback& encode)
        : tokens_(std::move(tokens)), options_(options), encode_(encode),
          segment_wildcard_(segment_wildcard_regexp(options)) {}

    Result<std::vector<Part>> run() {
        while (index_ < tokens_.size()) {
            // A character is taken before looking for a group because it may be the group's
            // prefix. With the pathname options "/:id" yields one part with prefix "/", while
            // "a:id" yields the fixed text "a" and then a group without a prefix.
            const Token* char_token = try_consume(TokenType::Char);
            const Token* name_token = try_consume(TokenType::Name);
            const Token* regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
            if (name_token || regexp_or_wildcard) {
                std::string prefix = char_token ? char_token->value : "";
                if (!prefix.empty() && prefix != options_.prefix) {
                    pending_fixed_ += prefix;
                    prefix.clear();
                }
                if (Status s = flush_pending(); !s) return s.take_error();
                const Token* modifier = try_consume_modifier();
                if (Status s = add_part(prefix, name_token, regexp_or_wildcard, "", modifier); !s)
                    return s.take_error();
                continue;
            }
            // The character was consumed at the top of the loop, so it has to be used here or it
            // would be lost from the fixed text.
            const Token* fixed = char_token;
            if (!fixed) fixed = try_consume(TokenType::EscapedChar);
            if (fixed) {
                pending_fixed_ += fixed->value;
                continue;
            }
            // Braces allow a prefix and a suffix of any length: "{/:id.html}?" gives prefix "/",
            // name "id", suffix ".html", all under one modifier.
            if (try_consume(TokenType::Open)) {
                std::string prefix = consume_text();
                name_token = try_consume(TokenType::Name);
                regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
                std::string suffix = consume_text();
                if (Status s = consume_required(TokenType::Close); !s) return s.take_error();
                const Token* modifier = try_consume_modifier();
                if (Status s = add_part(prefix, name_token, regexp_or_wildcard, suffix, modifier); !s)
                    return s.take_error();
                continue;
            }
            // What is left is either End, which finishes the loop, or a token that can't stand
            // here, such as a "}" without its "{" or a "+" with nothing before it.
            if (Status s = flush_pending(); !s) return s.take_error();
            if (Status s = consume_required(TokenType::End); !s) return s.take_error();
        }
        return std::move(parts_);
    }

private:
    // Returns null and stays in place when the next token is of another type, which is what lets
    // callers probe for optional tokens in sequence.
    const Token* try_consume(TokenType type) {
        if (index_ >= tokens_.size() || tokens_[index_].type != type) return nullptr;
        return &tokens_[index_++];
    }
    const Token* try_consume_modifier() {
        if (const Token* t = try_consume(TokenType::OtherModifier)) return t;
        return try_consume(TokenType::Asterisk);
    }
    // After a name an asterisk is left alone for try_consume_modifier, so ":id*" repeats the
    // group, while a "*" on its own is a wildcard.
    const Token* try_consume_regexp_or_wildcard(const Token* name_token) {
        const Token* token = try_consume(TokenType::Regexp);
        if (!name_token && !token) token = try_consume(TokenType::Asterisk);
        return token;
    }
    Status consume_required(TokenType type) {
        if (try_consume(type)) return {};
        const std::size_t at = index_ < tokens_.size() ? tokens_[index_].index : 0;
        return pattern_error("unexpected character", at);
    }
    std::string consume_text() {
        std::string result;
        for (;;) {
            const Token* token = try_consume(TokenType::Char);
            if (!token) token = try_consume(TokenType::EscapedChar);
            if (!token) return result;
            result += token->value;
        }
    }
    // Encodes the gathered text in one piece, so the callback sees neighbouring characters
    // together. It has to run before a group is appended, or the text would land behind the group.
    Status flush_pending() {
        if (pending_fixed_.empty()) return {};
        auto encoded = encode_(pending_fixed_);
        if (!encoded) return encoded.take_error();
        pending_fixed_.clear();
        parts_.push_back({PartType::FixedText, std::move(encoded.value()), Modifier::None, "", "", ""});
        return {};
    }

    Status add_part(const std::string& prefix, const Token* name_token,
                    const Token* regexp_or_wildcard, const std::string& suffix,
                    const Token* modifier_token) {
        Modifier modifier = Modifier::None;
        if (modifier_token) {
            if (modifier_token->value == "?") modifier = Modifier::Optional;
            else if (modifier_token->value == "*") modifier = Modifier::ZeroOrMore;
            else if (modifier_token->value == "+") modifier = Modifier::OneOrMore;
        }
        // Braces without a group or modifier mean nothing, so "a{b}c" becomes the single fixed
        // text "abc". The suffix is empty in this case, because consume_text already took all the
        // text as the prefix.
        if (!name_token && !regexp_or_wildcard && modifier == Modifier::None) {
            pending_fixed_ += prefix;
            return {};
        }
        if (Status s = flush_pending(); !s) return s;
        if (!name_token && !regexp_or_wildcard) {
            // "{}?" adds no part at all.
            if (prefix.empty()) return {};
            auto encoded = encode_(prefix);
            if (!encoded) return encoded.take_error();
            parts_.push_back({PartType::FixedText, std::move(encoded.value()), modifier, "", "", ""});
            return {};
        }
        std::string regexp_value;
        if (!regexp_or_wildcard) regexp_value = segment_wildcard_;
        else if (regexp_or_wildcard->type == TokenType::Asterisk) regexp_value = FULL_WILDCARD_REGEXP;
        else regexp_value = regexp_or_wildcard->value;
        PartType type = PartType::Regexp;
        // Compares by text, so a wildcard written out by hand gets the same type as the short
        // form: ":x(.*)" becomes a FullWildcard. The value is cleared because the generators
        // rebuild it from the type.
        if (regexp_value == segment_wildcard_) {
            type = PartType::SegmentWildcard;
            regexp_value.clear();
        } else if (regexp_value == FULL_WILDCARD_REGEXP) {
            type = PartType::FullWildcard;
            regexp_value.clear();
        }
        std::string name;
        if (name_token) {
            name = name_token->value;
        } else {
            name = std::to_string(next_numeric_name_++);
        }
        // Fixed text has an empty name and a group never does, so only groups can match here.
        const bool duplicate = std::any_of(parts_.begin(), parts_.end(),
                                           [&](const Part& p) { return p.name == name; });
        if (duplicate) {
            const std::size_t at = name_token ? name_token->index : regexp_or_wildcard->index;
            return pattern_error("duplicate group name \"" + name + "\"", at);
        }
        auto encoded_prefix = encode_(prefix);
        if (!encoded_prefix) return encoded_prefix.take_error();
        auto encoded_suffix = encode_(suffix);
        if (!encoded_suffix) return encoded_suffix.take_error();
        parts_.push_back({type, std::move(regexp_value), modifier, std::move(name),
                          std::move(encoded_prefix.value()), std::move(encoded_suffix.value())});
        return {};
    }

    std::vector<Token> tokens_;
    const Options& options_;
    const EncodingCallback& encode_;
    std::string segment_wildcard_;
    std::vector<Part> parts_;
    std::string pending_fixed_;
    std::size_t index_ = 0;
    std::size_t next_numeric_name_ = 0;
};

bool starts_with_name_code_point(std::string_view text, bool first) {
    if (text.empty()) return false;
    std::size_t pos = 0;
    const char32_t c = text::decode_utf8(text, pos);
    return first ? text::is_identifier_start(c) : text::is_identifier_part(c);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::vector<Token>> tokenize(std::string_view input, Policy policy) {
    return Tokenizer(input, policy).run();
}

// With an empty delimiter the segment wildcard becomes "[^]+?", which in ECMAScript matches any
// characters, so it doesn't stop at a separator.
Options default_options() { return {}; }
Options hostname_options() { return {".", "", false}; }
Options pathname_options() { return {"/", "/", false}; }

// Covers the characters the tokenizer gives a meaning to. Going byte by byte is fine for UTF-8,
// because the bytes of a multi-byte character are never ASCII.
std::string escape_pattern_string(std::string_view input) {
    std::string result;
    for (char c : input) {
        if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) result += '\\';
        result += c;
    }
    return result;
}

std::string escape_regexp_string(std::string_view input) {
    std::string result;
    for (char c : input) {
        if (std::string_view(".+*?^${}()[]|/\\").find(c) != std::string_view::npos) result += '\\';
        result += c;
    }
    return result;
}

// For "/" this gives "[^\/]+?", at least one character and as few as possible. The pattern parser
// recognises segment wildcards by comparing with this exact text, so parsing and generation must
// both obtain it here.
std::string segment_wildcard_regexp(const Options& options) {
    return "[^" + escape_regexp_string(options.delimiter) + "]+?";
}

// The strict policy keeps InvalidChar tokens away from the parser, which has no branch for them.
Result<std::vector<Part>> parse_pattern_string(std::string_view input, const Options& options,
                                               const EncodingCallback& encode) {
    auto tokens = tokenize(input, Policy::Strict);
    if (!tokens) return tokens.take_error();
    return PatternParser(std::move(tokens.value()), options, encode).run();
}

// Writes one capture for each part that isn't fixed text and pushes its name in the same order,
// with "(?:" for grouping that must not capture. The anchors make the expression match the whole
// component.
GeneratedRegexp generate_regexp(const std::vector<Part>& parts, const Options& options) {
    GeneratedRegexp result;
    result.source = "^";
    for (const Part& part : parts) {
        const std::string_view modifier = modifier_text(part.modifier);
        if (part.type == PartType::FixedText) {
            if (part.modifier == Modifier::None) {
                result.source += escape_regexp_string(part.value);
            } else {
                result.source += "(?:" + escape_regexp_string(part.value) + ")";
                result.source += modifier;
            }
            continue;
        }
        result.names.push_back(part.name);
        std::string value = part.value;
        if (part.type == PartType::SegmentWildcard) value = segment_wildcard_regexp(options);
        else if (part.type == PartType::FullWildcard) value = FULL_WILDCARD_REGEXP;
        const bool single = part.modifier == Modifier::None || part.modifier == Modifier::Optional;
        if (part.prefix.empty() && part.suffix.empty()) {
            if (single) {
                result.source += "(" + value + ")";
                result.source += modifier;
            } else {
                // The repetition sits inside the capture, so the group holds all the repeated text
                // and not just the last round.
                result.source += "((?:" + value + ")";
                result.source += modifier;
                result.source += ")";
            }
            continue;
        }
        const std::string prefix = escape_regexp_string(part.prefix);
        const std::string suffix = escape_regexp_string(part.suffix);
        if (single) {
            // The prefix is inside the optional group: "/:id?" gives "(?:\/([^\/]+?))?", which
            // lets the slash be absent together with the value.
            result.source += "(?:" + prefix + "(" + value + ")" + suffix + ")";
            result.source += modifier;
            continue;
        }
        // Repeats with suffix and prefix as the separator, leaving the outermost ones outside the
        // capture. "/:path+" gives "(?:\/((?:[^\/]+?)(?:\/(?:[^\/]+?))*))", so "/a/b" captures
        // "a/b". Zero or more is the same expression made optional.
        result.source += "(?:" + prefix + "((?:" + value + ")(?:" + suffix + prefix + "(?:" + value +
                         "))*)" + suffix + ")";
        if (part.modifier == Modifier::ZeroOrMore) result.source += "?";
    }
    result.source += "$";
    return result;
}

// Writes the parts so that they parse back to the same meaning. Most of the work is deciding where
// a part needs braces, because written bare it would merge with its neighbours.
std::string generate_pattern_string(const std::vector<Part>& parts, const Options& options) {
    std::string result;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Part& part = parts[i];
        const Part* previous = i > 0 ? &parts[i - 1] : nullptr;
        const Part* next = i + 1 < parts.size() ? &parts[i + 1] : nullptr;
        const std::string_view modifier = modifier_text(part.modifier);
        if (part.type == PartType::FixedText) {
            if (part.modifier == Modifier::None) {
                result += escape_pattern_string(part.value);
            } else {
                result += "{" + escape_pattern_string(part.value) + "}";
                result += modifier;
            }
            continue;
        }
        const bool custom_name = !part.name.empty() && !is_ascii_digit(part.name[0]);
        // Without braces only the options' own prefix can be attached to a group, and a suffix
        // never can: under the pathname options a prefix "-" has to be written "{-:id}".
        bool needs_grouping =
            !part.suffix.empty() || (!part.prefix.empty() && part.prefix != options.prefix);
        if (!needs_grouping && custom_name && part.type == PartType::SegmentWildcard &&
            part.modifier == Modifier::None && next && next->prefix.empty() && next->suffix.empty()) {
            // A bare ":id" followed by the text "x" would be read as the name "idx", so it is
            // written "{:id}x".
            if (next->type == PartType::FixedText) {
                if (starts_with_name_code_point(next->value, false)) needs_grouping = true;
            } else if (!next->name.empty() && is_ascii_digit(next->name[0])) {
                // An unnamed group directly behind a name would be taken as that name's own
                // expression, as in ":id(a)". Braces keep them apart: "{:id}(a)".
                needs_grouping = true;
            }
        }
        // Fixed text ending in the prefix character would lose it to the group on reparsing. "/"
        // followed by a group without a prefix is therefore written "/{:id}".
        if (!needs_grouping && part.prefix.empty() && previous &&
            previous->type == PartType::FixedText && !previous->value.empty() &&
            !options.prefix.empty() && previous->value.back() == options.prefix[0]) {
            needs_grouping = true;
        }
        if (needs_grouping) result += "{";
        result += escape_pattern_string(part.prefix);
        if (custom_name) result += ":" + part.name;
        if (part.type == PartType::Regexp) {
            result += "(" + part.value + ")";
        } else if (part.type == PartType::SegmentWildcard && !custom_name) {
            // A named segment wildcard is implied by ":id" alone, but an unnamed one has no short
            // form and must be spelled out.
            result += "(" + segment_wildcard_regexp(options) + ")";
        } else if (part.type == PartType::FullWildcard) {
            // "*" is used only where it can't be mistaken for a modifier. Behind a group without a
            // modifier it would repeat that group, so "(.*)" is written there.
            if (!custom_name && (!previous || previous->type == PartType::FixedText ||
                                 previous->modifier != Modifier::None || needs_grouping ||
                                 !part.prefix.empty())) {
                result += "*";
            } else {
                result += "(";
                result += FULL_WILDCARD_REGEXP;
                result += ")";
            }
        }
        // Inside braces a suffix such as "x" would extend the name, so the output is "{:id\x}",
        // where the backslash ends the name and leaves the suffix unchanged.
        if (part.type == PartType::SegmentWildcard && custom_name && !part.suffix.empty() &&
            starts_with_name_code_point(part.suffix, false)) {
            result += "\\";
        }
        result += escape_pattern_string(part.suffix);
        if (needs_grouping) result += "}";
        result += modifier;
    }
    return result;
}

}  // namespace platform::urlpattern
