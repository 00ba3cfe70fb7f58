// The pieces of URL Pattern compilation, exposed to the unit tests.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/urlpattern.h"

namespace platform::urlpattern {

enum class TokenType {
    Open, Close, Regexp, Name, Char, EscapedChar, OtherModifier, Asterisk, End, InvalidChar,
};

struct Token {
    TokenType type;
    std::size_t index;  // byte offset of the token in the input
    std::string value;
};

enum class Policy { Strict, Lenient };

Result<std::vector<Token>> tokenize(std::string_view input, Policy policy);

enum class PartType { FixedText, Regexp, SegmentWildcard, FullWildcard };
enum class Modifier { None, Optional, ZeroOrMore, OneOrMore };

struct Part {
    PartType type = PartType::FixedText;
    std::string value;
    Modifier modifier = Modifier::None;
    std::string name, prefix, suffix;
};

struct Options {
    std::string delimiter;
    std::string prefix;
    bool ignore_case = false;
};

Options default_options();
Options hostname_options();
Options pathname_options();

using EncodingCallback = std::function<Result<std::string>(std::string_view)>;

Result<std::vector<Part>> parse_pattern_string(std::string_view input, const Options& options,
                                               const EncodingCallback& encode);

struct GeneratedRegexp {
    std::string source;  // in the ECMAScript syntax of the standard
    std::vector<std::string> names;
};
GeneratedRegexp generate_regexp(const std::vector<Part>& parts, const Options& options);
std::string generate_pattern_string(const std::vector<Part>& parts, const Options& options);

std::string escape_pattern_string(std::string_view input);
std::string escape_regexp_string(std::string_view input);
std::string segment_wildcard_regexp(const Options& options);

// Rewrites an ECMAScript regular expression (flag "v") as an equivalent PCRE2 pattern for
// UTF mode with PCRE2_DOLLAR_ENDONLY; fails on what ECMAScript refuses.
Result<std::string> translate_regexp(std::string_view source);

// Compiles an ECMAScript regular expression as components are compiled and tests whether
// it matches subject (searching, as RegExp.prototype.test does).
Result<bool> regexp_test(std::string_view source, std::string_view subject, bool ignore_case = false);

// The constructor string parser: a URLPatternInit from a pattern string.
Result<UrlPatternInit> parse_constructor_string(std::string_view input);

// Canonicalisation of components through the URL parser.
Result<std::string> canonicalize_protocol(std::string_view value);
Result<std::string> canonicalize_username(std::string_view value);
Result<std::string> canonicalize_password(std::string_view value);
Result<std::string> canonicalize_hostname(std::string_view value,
                                          std::optional<std::string_view> protocol = std::nullopt);
Result<std::string> canonicalize_ipv6_hostname(std::string_view value);
Result<std::string> canonicalize_port(std::string_view value,
                                      std::optional<std::string_view> protocol = std::nullopt);
Result<std::string> canonicalize_pathname(std::string_view value);
Result<std::string> canonicalize_opaque_pathname(std::string_view value);
Result<std::string> canonicalize_search(std::string_view value);
Result<std::string> canonicalize_hash(std::string_view value);

}  // namespace platform::urlpattern
