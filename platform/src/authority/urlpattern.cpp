/*
 * Compiles a URL pattern into one regular expression per URL component and matches URLs against
 * the set. A constructor string is split into components by a token-driven state machine, then
 * process_init() merges in the base URL and build() compiles each component through
 * compile_component(). The protocol has to be compiled before the pathname, because it decides
 * which path rules apply. Matching feeds the parts of a parsed URL, or of an init run through
 * process_init(), to the compiled components, and a single mismatch fails the whole pattern.
 */
#include "platform/urlpattern.h"

// Must be defined before pcre2.h is included: it makes the unsuffixed pcre2_ names below stand for
// the 8-bit library, which fits UTF-8 strings.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstddef>
#include <cstdlib>

#include "urlpattern_internal.h"

namespace platform {

namespace urlpattern {
namespace {

// Used in two ways: is_special_scheme() compares literal text with it, and
// matches_special_scheme() feeds the entries to a compiled protocol pattern as probes.
constexpr std::array<std::string_view, 6> SPECIAL_SCHEMES = {"ftp", "file", "http", "https", "ws", "wss"};

bool is_special_scheme(std::string_view scheme) {
    for (auto s : SPECIAL_SCHEMES)
        if (s == scheme) return true;
    return false;
}

// Matching must not allocate for nothing: PCRE2 takes its match data (and, without JIT,
// its backtracking frames) from this buffer on the caller's stack, and falls back to the
// heap only when the buffer is used up.
struct MatchArena {
    // The aligned start, together with the rounded sizes in arena_malloc(), keeps each block
    // suitably aligned for any ordinary type.
    alignas(std::max_align_t) unsigned char buffer[1024];
    // Bytes handed out so far, counted from the start of the buffer. It only grows and stays a
    // multiple of the alignment.
    std::size_t used = 0;
};

// Bump allocator with the signature PCRE2 expects; data is the MatchArena. Sizes are rounded up to
// the alignment: where that is 16, a request for 100 bytes takes (100 + 15) / 16 * 16 = 112.
void* arena_malloc(PCRE2_SIZE size, void* data) {
    auto* arena = static_cast<MatchArena*>(data);
    constexpr std::size_t align = alignof(std::max_align_t);
    const std::size_t rounded = (size + align - 1) / align * align;
    // The free space is computed by subtraction, which cannot wrap because used never exceeds the
    // buffer size.
    if (rounded <= sizeof arena->buffer - arena->used) {
        void* p = arena->buffer + arena->used;
        arena->used += rounded;
        return p;
    }
    return std::malloc(size);
}

// The address tells where a block came from. Blocks inside the buffer are not reused and disappear
// with the arena; other blocks came from malloc. A null pointer falls through to free(), which
// ignores it.
void arena_free(void* p, void* data) {
    auto* arena = static_cast<MatchArena*>(data);
    auto* bytes = static_cast<unsigned char*>(p);
    if (bytes >= arena->buffer && bytes < arena->buffer + sizeof arena->buffer) return;
    std::free(p);
}

struct CodeFree {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct GeneralContextFree {
    void operator()(pcre2_general_context* context) const { pcre2_general_context_free(context); }
};

// Owns one compiled expression and is move-only through its unique_ptr. A default-constructed
// Regex holds no code, so it must be assigned from compile() before match() is called; build()
// does that for the eight components before a UrlPattern exists.
class Regex {
public:
    // Rewrites the ECMAScript source into PCRE2 syntax first and compiles the result. The error
    // text quotes the source as the caller wrote it, not the translation.
    static Result<Regex> compile(std::string_view ecmascript, bool ignore_case) {
        auto translated = translate_regexp(ecmascript);
        if (!translated) return translated.take_error();
        const std::string& source = translated.value();
        // MATCH_INVALID_UTF lets a subject with broken UTF-8 be searched instead of rejected with
        // an error. DOLLAR_ENDONLY makes "$" match only at the very end, as in ECMAScript; without
        // it "^abc$" would also accept "abc" followed by a newline. NEVER_BACKSLASH_C refuses \C,
        // which could stop in the middle of a code point.
        std::uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY |
                                PCRE2_NEVER_BACKSLASH_C;
        if (ignore_case) options |= PCRE2_CASELESS;
        int error_code = 0;
        PCRE2_SIZE error_offset = 0;
        pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                         options, &error_code, &error_offset, nullptr);
        if (!code) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(error_code, message, sizeof message);
            return Error{"invalid regular expression /" + std::string(ecmascript) +
                         "/: " + reinterpret_cast<const char*>(message)};
        }
        // Without JIT support the interpreter does the same work, only slower.
        (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
        Regex regex;
        regex.code_.reset(code);
        return regex;
    }

    // Matches as the expression says (components are anchored); when groups is given, fills it with captures 1..count.
    bool match(std::string_view subject, std::vector<std::optional<std::string>>* groups,
               std::size_t count) const {
        // Must be declared before context and data. Locals are destroyed in reverse order, so both
        // are released through arena_free() while the arena still exists.
        MatchArena arena;
        // The context carries the two callbacks and the arena's address, and is itself allocated
        // from the arena.
        std::unique_ptr<pcre2_general_context, GeneralContextFree> context(
            pcre2_general_context_create(arena_malloc, arena_free, &arena));
        if (!context) fatal("out of memory");
        // Sizes the result vector from the pattern: one pair for the whole match plus one per
        // capture group. It is therefore never too small, and a successful match does not return
        // 0.
        std::unique_ptr<pcre2_match_data, MatchDataFree> data(
            pcre2_match_data_create_from_pattern(code_.get(), context.get()));
        if (!data) fatal("out of memory");
        const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                                   subject.size(), 0, 0, data.get(), nullptr);
        // Negative covers more than "no match": errors such as reaching PCRE2's match limit also
        // end here and count as not matching.
        if (rc < 0) return false;
        if (groups) {
            const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
            const std::uint32_t pairs = pcre2_get_ovector_count(data.get());
            groups->clear();
            for (std::size_t i = 1; i <= count; ++i) {
                // rc is one more than the highest group that took part. With three groups of which
                // only the first matched, rc is 2, so groups 2 and 3 become nullopt by the rc
                // test. A skipped group below the highest one is marked PCRE2_UNSET instead. The
                // bounds tests come first so that ovector is not read past its pairs. A group that
                // matched nothing but took part gives an empty string, not nullopt.
                if (i >= pairs || static_cast<int>(i) >= rc || ovector[2 * i] == PCRE2_UNSET) {
                    groups->push_back(std::nullopt);
                } else {
                    // The vector holds byte offsets of start and end. The text is copied, so
                    // captures stay valid after the subject is gone.
                    groups->push_back(std::string(subject.substr(ovector[2 * i],
                                                                 ovector[2 * i + 1] - ovector[2 * i])));
                }
            }
        }
        return true;
    }

private:
    std::unique_ptr<pcre2_code, CodeFree> code_;
};

// One compiled URL component. compile_component() initialises it by position, so the order of the
// members matters.
struct Component {
    std::string pattern;
    // names[i] belongs to capture group i + 1; its size is the number of captures exec() asks for.
    std::vector<std::string> names;
    bool has_regexp_groups = false;
    bool matches_anything = false;  // the lone wildcard "*": every input matches
    bool matches_any_rooted = false;  // "/*": every input that starts with "/" matches
    Regex regex;

    // Only the lone wildcard skips the regex here. The rooted flag is left to
    // UrlPattern::test(const url::Url&), which can tell a rooted path without serialising it.
    bool test(std::string_view input) const {
        return matches_anything || regex.match(input, nullptr, 0);
    }
};

// Turns pattern text into a Component: parse into parts, generate the regex source and names from
// the parts, compile. encode is handed to the parser alone, and a failure in parsing or in regex
// compilation is returned to the caller.
Result<Component> compile_component(std::string_view input, const EncodingCallback& encode,
                                    const Options& options) {
    auto parts = parse_pattern_string(input, options, encode);
    if (!parts) return parts.take_error();
    GeneratedRegexp generated = generate_regexp(parts.value(), options);
    auto regex = Regex::compile(generated.source, options.ignore_case);
    if (!regex) return regex.take_error();
    // The stored pattern is generated back from the parsed parts, so it can differ in spelling
    // from the input.
    Component component{generate_pattern_string(parts.value(), options), std::move(generated.names),
                        false, false, false, std::move(regex.value())};
    for (const Part& part : parts.value())
        if (part.type == PartType::Regexp) component.has_regexp_groups = true;
    const auto& p = parts.value();
    const bool lone_wildcard = p.size() == 1 && p[0].type == PartType::FullWildcard &&
                               p[0].modifier == Modifier::None && p[0].suffix.empty();
    component.matches_anything = lone_wildcard && p[0].prefix.empty();
    component.matches_any_rooted = lone_wildcard && p[0].prefix == "/";
    return component;
}

// Asks whether a protocol pattern can match some special scheme, not whether its text is one.
// "http{s}?" counts because the probe "http" matches it, and so does "*".
bool matches_special_scheme(const Component& protocol) {
    for (auto scheme : SPECIAL_SCHEMES)
        if (protocol.test(scheme)) return true;
    return false;
}

// --- the constructor string parser ---

enum class ParserState { Init, Protocol, Authority, Username, Password, Hostname, Port, Pathname,
                         Search, Hash, Done };

// Splits a constructor string into components in one forward scan with short rewinds. The token
// list must not be empty and ends with an End token, which run() and safe_token() rely on. input_
// is a view, so the string has to outlive the parser.
class ConstructorStringParser {
public:
    ConstructorStringParser(std::string_view input, std::vector<Token> tokens)
        : input_(input), tokens_(std::move(tokens)) {}

    Result<UrlPatternInit> run() {
        while (index_ < tokens_.size()) {
            // Reset for each token, because change_state() and rewind() set it to 0 to have the
            // token they chose examined next.
            increment_ = 1;
            if (tokens_[index_].type == TokenType::End) {
                // No ":" ended a protocol, so the string is relative. The first token picks the
                // component: "?q=1" becomes search "q=1", while "foo" becomes a pathname.
                if (state_ == ParserState::Init) {
                    rewind();
                    if (is_hash_prefix()) change_state(ParserState::Hash, 1);
                    else if (is_search_prefix()) change_state(ParserState::Search, 1);
                    else change_state(ParserState::Pathname, 0);
                    index_ += increment_;
                    continue;
                }
                // The end came with no "@" and no path, search or hash delimiter, so the text is a
                // host. It is scanned again as Hostname so that a ":" can still split off the
                // port.
                if (state_ == ParserState::Authority) {
                    rewind_and_set(ParserState::Hostname);
                    index_ += increment_;
                    continue;
                }
                // Stores the last component. Components after it stay unset, for the base URL or
                // the "*" default to fill.
                change_state(ParserState::Done, 0);
                break;
            }
            if (is_type(TokenType::Open)) {
                ++group_depth_;
                index_ += increment_;
                continue;
            }
            // Inside braces no delimiter is acted on, so a "/" or "#" in a group does not end the
            // component. The depth is lowered only while it is above 0, so a stray closing brace
            // cannot wrap it.
            if (group_depth_ > 0) {
                if (is_type(TokenType::Close)) {
                    --group_depth_;
                } else {
                    index_ += increment_;
                    continue;
                }
            }
            switch (state_) {
            case ParserState::Init:
                // component_start_ is still 0 here, so Protocol reads the string again from its
                // beginning.
                if (is_protocol_suffix()) rewind_and_set(ParserState::Protocol);
                break;
            case ParserState::Protocol:
                if (is_protocol_suffix()) {
                    // Has to run before change_state(), while component_start_ and index_ still
                    // enclose the protocol text.
                    if (Status s = compute_protocol_matches_special_scheme(); !s) return s.take_error();
                    ParserState next = ParserState::Pathname;
                    // One token skips the ":", three skip "://". A special scheme gets an
                    // authority even without slashes, whereas "data:foo" goes straight to the
                    // pathname "foo".
                    std::size_t skip = 1;
                    if (next_is_authority_slashes()) {
                        next = ParserState::Authority;
                        skip = 3;
                    } else if (protocol_matches_special_scheme_) {
                        next = ParserState::Authority;
                    }
                    change_state(next, skip);
                }
                break;
            case ParserState::Authority:
                // This state only looks ahead. An "@" before any "/", "?" or "#" proves there are
                // credentials; otherwise the text starts with the host. Either way it is scanned
                // again from its start.
                if (is_char(index_, "@")) rewind_and_set(ParserState::Username);
                else if (is_char(index_, "/") || is_search_prefix() || is_hash_prefix())
                    rewind_and_set(ParserState::Hostname);
                break;
            case ParserState::Username:
                if (is_char(index_, ":")) change_state(ParserState::Password, 1);
                else if (is_char(index_, "@")) change_state(ParserState::Hostname, 1);
                break;
            case ParserState::Password:
                if (is_char(index_, "@")) change_state(ParserState::Hostname, 1);
                break;
            case ParserState::Hostname:
                // Colons within brackets belong to an IPv6 address. In "[::1]:80" the depth is 1
                // at the first two colons and back to 0 at the last, which starts the port.
                if (is_char(index_, "[")) ++ipv6_depth_;
                else if (is_char(index_, "]")) --ipv6_depth_;
                else if (is_char(index_, ":") && ipv6_depth_ == 0) change_state(ParserState::Port, 1);
                else if (is_char(index_, "/")) change_state(ParserState::Pathname, 0);
                else if (is_search_prefix()) change_state(ParserState::Search, 1);
                else if (is_hash_prefix()) change_state(ParserState::Hash, 1);
                break;
            case ParserState::Port:
                if (is_char(index_, "/")) change_state(ParserState::Pathname, 0);
                else if (is_search_prefix()) change_state(ParserState::Search, 1);
                else if (is_hash_prefix()) change_state(ParserState::Hash, 1);
                break;
            case ParserState::Pathname:
                if (is_search_prefix()) change_state(ParserState::Search, 1);
                else if (is_hash_prefix()) change_state(ParserState::Hash, 1);
                break;
            case ParserState::Search:
                if (is_hash_prefix()) change_state(ParserState::Hash, 1);
                break;
            case ParserState::Hash:
            case ParserState::Done:
                break;
            }
            index_ += increment_;
        }
        if (result_.hostname && !result_.port) result_.port = "";
        return std::move(result_);
    }

private:
    // Returns null for Init, Authority and Done, which have no text of their own to store.
    std::optional<std::string>* field(ParserState state) {
        switch (state) {
        case ParserState::Protocol: return &result_.protocol;
        case ParserState::Username: return &result_.username;
        case ParserState::Password: return &result_.password;
        case ParserState::Hostname: return &result_.hostname;
        case ParserState::Port: return &result_.port;
        case ParserState::Pathname: return &result_.pathname;
        case ParserState::Search: return &result_.search;
        case ParserState::Hash: return &result_.hash;
        default: return nullptr;
        }
    }

    void change_state(ParserState next, std::size_t skip) {
        using S = ParserState;
        if (auto* f = field(state_)) *f = make_component_string();
        // Leaving Init fills nothing, so a relative string can still inherit the earlier
        // components from its base URL. Going to Done leaves the later ones open.
        if (state_ != S::Init && next != S::Done) {
            const bool before_host = state_ == S::Protocol || state_ == S::Authority ||
                                     state_ == S::Username || state_ == S::Password;
            const bool upto_port = before_host || state_ == S::Hostname || state_ == S::Port;
            if (before_host && (next == S::Port || next == S::Pathname || next == S::Search ||
                                next == S::Hash) && !result_.hostname)
                result_.hostname = "";
            if (upto_port && (next == S::Search || next == S::Hash) && !result_.pathname)
                result_.pathname = protocol_matches_special_scheme_ ? "/" : "";
            if ((upto_port || state_ == S::Pathname) && next == S::Hash && !result_.search)
                result_.search = "";
        }
        state_ = next;
        index_ += skip;
        component_start_ = index_;
        // Keeps run() from stepping past the first token of the new component.
        increment_ = 0;
    }

    void rewind() {
        index_ = component_start_;
        increment_ = 0;
    }
    // Changes state without storing anything and keeps component_start_, so the same text is read
    // again under the new state's rules.
    void rewind_and_set(ParserState state) {
        rewind();
        state_ = state;
    }

    // Looking ahead past the end yields the last token, so next_is_authority_slashes() needs no
    // bounds checks.
    const Token& safe_token(std::size_t index) const {
        return index < tokens_.size() ? tokens_[index] : tokens_.back();
    }
    bool is_type(TokenType type) const { return tokens_[index_].type == type; }
    bool is_char(std::size_t index, std::string_view value) const {
        const Token& token = safe_token(index);
        if (token.value != value) return false;
        // The type matters as well as the text: a token that is pattern syntax is not a delimiter.
        // Escaped characters do count, so an escaped "?" still starts the search.
        return token.type == TokenType::Char || token.type == TokenType::EscapedChar ||
               token.type == TokenType::InvalidChar;
    }
    bool is_protocol_suffix() const { return is_char(index_, ":"); }
    bool next_is_authority_slashes() const { return is_char(index_ + 1, "/") && is_char(index_ + 2, "/"); }
    bool is_hash_prefix() const { return is_char(index_, "#"); }
    // A "?" is either the search delimiter or the "optional" modifier, and the token before it
    // decides. In "/:id?" it follows a name and is a modifier; in "/a?b" it follows a plain
    // character and starts the search. At index 0 there is nothing to modify.
    bool is_search_prefix() const {
        if (is_char(index_, "?")) return true;
        if (tokens_[index_].value != "?") return false;
        if (index_ == 0) return true;
        const TokenType previous = safe_token(index_ - 1).type;
        return !(previous == TokenType::Name || previous == TokenType::Regexp ||
                 previous == TokenType::Close || previous == TokenType::Asterisk);
    }

    // Cuts the raw text from the component's first token up to, but not including, the current
    // one, so escapes and braces stay as written. If both are the End token, as after a trailing
    // "#", the result is empty.
    std::string make_component_string() const {
        const std::size_t end = tokens_[index_].index;
        const std::size_t start = safe_token(component_start_).index;
        return std::string(input_.substr(start, end - start));
    }

    // Compiles the protocol text only to probe it; the component is then dropped, and build()
    // compiles the protocol again. A protocol pattern that does not compile fails the whole parse.
    Status compute_protocol_matches_special_scheme() {
        auto component = compile_component(make_component_string(), canonicalize_protocol,
                                           default_options());
        if (!component) return component.take_error();
        if (matches_special_scheme(component.value())) protocol_matches_special_scheme_ = true;
        return {};
    }

    std::string_view input_;
    std::vector<Token> tokens_;
    UrlPatternInit result_;
    // This and index_ count tokens, not bytes; make_component_string() converts them through
    // Token::index.
    std::size_t component_start_ = 0;
    std::size_t index_ = 0;
    std::size_t increment_ = 1;
    std::size_t group_depth_ = 0;
    std::size_t ipv6_depth_ = 0;
    ParserState state_ = ParserState::Init;
    // Decides whether an authority follows a protocol without slashes, and whether a skipped
    // pathname becomes "/" or empty.
    bool protocol_matches_special_scheme_ = false;
};

// --- URLPatternInit processing ---

enum class InitType { Pattern, Url };

// Base URL text is literal. In a pattern it has to be escaped, or a "*" in the base path would act
// as a wildcard.
std::string process_base_string(std::string_view input, InitType type) {
    if (type != InitType::Pattern) return std::string(input);
    return escape_pattern_string(input);
}

// In a pattern the leading slash may be escaped or grouped, so "\/a" and "{/a}?" are absolute too.
// In URL input only a plain "/" counts.
bool is_absolute_pathname(std::string_view input, InitType type) {
    if (input.empty()) return false;
    if (input[0] == '/') return true;
    if (type == InitType::Url) return false;
    if (input.size() < 2) return false;
    return (input[0] == '\\' && input[1] == '/') || (input[0] == '{' && input[1] == '/');
}

// Merges an init with its base URL: inherited values are written first, then the init's own values
// replace them. In Pattern mode given values are copied with little change, as compile_component()
// receives the encoders later; in Url mode they are canonicalised here, and a failure is returned.
// With start_empty all eight components are set on success, which callers that dereference them
// depend on.
Result<UrlPatternInit> process_init(const UrlPatternInit& init, InitType type, bool start_empty) {
    UrlPatternInit result;
    if (start_empty) {
        result.protocol = result.username = result.password = result.hostname = result.port =
            result.pathname = result.search = result.hash = std::string();
    }
    std::optional<url::Url> base;
    if (init.base_url) {
        auto parsed = url::parse(*init.base_url);
        if (!parsed) return Error{"invalid URL pattern: invalid base URL \"" + *init.base_url + "\""};
        base = std::move(parsed.value());
        // Each flag says that this component or one before it was given, which stops inheritance
        // from there on. An init with only a search takes protocol, hostname, port and pathname
        // from the base, but not the hash.
        const bool protocol = init.protocol.has_value();
        const bool host = protocol || init.hostname;
        const bool port = host || init.port;
        const bool pathname = port || init.pathname;
        const bool search = pathname || init.search;
        const bool hash = search || init.hash;
        if (!protocol) result.protocol = process_base_string(base->scheme, type);
        // A pattern does not take credentials from its base. They stay unset and become "*", so
        // the pattern is not tied to the base's user.
        if (type != InitType::Pattern && !port && !init.username)
            result.username = process_base_string(base->username, type);
        if (type != InitType::Pattern && !port && !init.username && !init.password)
            result.password = process_base_string(base->password, type);
        if (!host) result.hostname = process_base_string(base->host.value_or(""), type);
        if (!port) result.port = base->port_text();
        if (!pathname) result.pathname = process_base_string(base->pathname(), type);
        if (!search) result.search = process_base_string(base->query.value_or(""), type);
        if (!hash) result.hash = process_base_string(base->fragment.value_or(""), type);
    }
    const bool pattern = type == InitType::Pattern;
    // Taking a Result lets plain strings and canonicaliser results go through the same path. On
    // failure the target is left as it was.
    auto set = [&](std::optional<std::string>& into, Result<std::string> value) -> Status {
        if (!value) return value.take_error();
        into = std::move(value.value());
        return {};
    };
    if (init.protocol) {
        std::string_view stripped = *init.protocol;
        // Drops one trailing colon, so "https:" and "https" mean the same.
        if (!stripped.empty() && stripped.back() == ':') stripped.remove_suffix(1);
        if (Status s = set(result.protocol, pattern ? std::string(stripped) : canonicalize_protocol(stripped)); !s)
            return s.take_error();
    }
    if (init.username) {
        if (Status s = set(result.username, pattern ? *init.username : canonicalize_username(*init.username)); !s)
            return s.take_error();
    }
    if (init.password) {
        if (Status s = set(result.password, pattern ? *init.password : canonicalize_password(*init.password)); !s)
            return s.take_error();
    }
    if (init.hostname) {
        // Host rules can depend on the protocol, so this has to follow the protocol step. The view
        // points into result.protocol, which is not changed again.
        std::optional<std::string_view> protocol;
        if (result.protocol) protocol = *result.protocol;
        if (Status s = set(result.hostname, pattern ? *init.hostname : canonicalize_hostname(*init.hostname, protocol)); !s)
            return s.take_error();
    }
    // Read after the merge, so it may be the base's scheme. The port and pathname steps below
    // depend on it.
    const std::string result_protocol = result.protocol.value_or("");
    if (init.port) {
        if (Status s = set(result.port, pattern ? *init.port : canonicalize_port(*init.port, result_protocol)); !s)
            return s.take_error();
    }
    if (init.pathname) {
        std::string pathname = *init.pathname;
        // A relative path replaces what follows the last slash of the base path: base "/a/b" with
        // "c" gives "/a/" + "c" = "/a/c". A base with an opaque path has no directory to resolve
        // against, so the path stays as given.
        if (base && !base->opaque_path && !is_absolute_pathname(pathname, type)) {
            const std::string base_path = process_base_string(base->pathname(), type);
            const std::size_t slash = base_path.rfind('/');
            if (slash != std::string::npos) pathname = base_path.substr(0, slash + 1) + pathname;
        }
        Result<std::string> value = pathname;
        if (!pattern) {
            // With no known protocol the path is treated like that of a special scheme.
            if (result_protocol.empty() || is_special_scheme(result_protocol))
                value = canonicalize_pathname(pathname);
            else
                value = canonicalize_opaque_pathname(pathname);
        }
        if (Status s = set(result.pathname, std::move(value)); !s) return s.take_error();
    }
    if (init.search) {
        std::string_view stripped = *init.search;
        // Removes one leading "?" only; a second one belongs to the value. The hash below treats
        // "#" the same way.
        if (!stripped.empty() && stripped.front() == '?') stripped.remove_prefix(1);
        if (Status s = set(result.search, pattern ? std::string(stripped) : canonicalize_search(stripped)); !s)
            return s.take_error();
    }
    if (init.hash) {
        std::string_view stripped = *init.hash;
        if (!stripped.empty() && stripped.front() == '#') stripped.remove_prefix(1);
        if (Status s = set(result.hash, pattern ? std::string(stripped) : canonicalize_hash(stripped)); !s)
            return s.take_error();
    }
    return result;
}

// Recognises a bracket that is plain, grouped as "{[" or escaped as "\[". A lone "[" is too short
// to count.
bool is_ipv6_hostname_pattern(std::string_view input) {
    if (input.size() < 2) return false;
    return input[0] == '[' || ((input[0] == '{' || input[0] == '\\') && input[1] == '[');
}

// Values for one match, initialised by position in from_url() and in the init overloads, so the
// order must stay as it is.
struct MatchInput {
    std::string protocol, username, password, hostname, port, pathname, search, hash;
};

// An absent host, query or fragment becomes an empty string, so matching does not distinguish
// absent from empty.
MatchInput from_url(const url::Url& url) {
    return {url.scheme, url.username, url.password, url.host.value_or(""), url.port_text(),
            url.pathname(), url.query.value_or(""), url.fragment.value_or("")};
}

}  // namespace

// Compiles the expression on each call and adds no anchors, so a match anywhere in the subject
// counts.
Result<bool> regexp_test(std::string_view source, std::string_view subject, bool ignore_case) {
    auto regex = Regex::compile(source, ignore_case);
    if (!regex) return regex.take_error();
    return regex->match(subject, nullptr, 0);
}

// The parser's view of input lasts only for this call; the components it returns are copies.
Result<UrlPatternInit> parse_constructor_string(std::string_view input) {
    auto tokens = tokenize(input, Policy::Lenient);
    if (!tokens) return tokens.take_error();
    return ConstructorStringParser(input, std::move(tokens.value())).run();
}

}  // namespace urlpattern

using namespace urlpattern;

struct UrlPattern::Compiled {
    Component protocol, username, password, hostname, port, pathname, search, hash;
    bool has_regexp_groups = false;

    // The order must match the values and outs arrays in exec(), which are walked with the same
    // index.
    const std::array<const Component*, 8> components() const {
        return {&protocol, &username, &password, &hostname, &port, &pathname, &search, &hash};
    }

    bool test(const MatchInput& in) const {
        return protocol.test(in.protocol) && username.test(in.username) &&
               password.test(in.password) && hostname.test(in.hostname) && port.test(in.port) &&
               pathname.test(in.pathname) && search.test(in.search) && hash.test(in.hash);
    }

    // Runs the regex for every component, wildcards included, because their captures are part of
    // the result. The first mismatch discards what was collected.
    std::optional<UrlPatternResult> exec(const MatchInput& in, std::vector<std::string> inputs) const {
        UrlPatternResult result;
        result.inputs = std::move(inputs);
        const std::array<const std::string*, 8> values = {&in.protocol, &in.username, &in.password,
                                                         &in.hostname, &in.port, &in.pathname,
                                                         &in.search, &in.hash};
        const std::array<UrlPatternComponentResult*, 8> outs = {
            &result.protocol, &result.username, &result.password, &result.hostname,
            &result.port, &result.pathname, &result.search, &result.hash};
        const auto all = components();
        std::vector<std::optional<std::string>> groups;
        for (std::size_t i = 0; i < all.size(); ++i) {
            const Component& c = *all[i];
            if (!c.regex.match(*values[i], &groups, c.names.size())) return std::nullopt;
            outs[i]->input = *values[i];
            // match() cleared groups and pushed exactly names.size() entries, so the index is in
            // range.
            for (std::size_t g = 0; g < c.names.size(); ++g) outs[i]->groups[c.names[g]] = groups[g];
        }
        return result;
    }
};

Result<UrlPattern> UrlPattern::compile(std::string_view constructor_string,
                                       std::optional<std::string_view> base_url,
                                       UrlPatternOptions options) {
    auto init = parse_constructor_string(constructor_string);
    if (!init) return init.take_error();
    // Checked here because build() would otherwise turn the missing protocol into "*" and accept
    // any scheme.
    if (!base_url && !init->protocol)
        return Error{"invalid URL pattern: \"" + std::string(constructor_string) +
                     "\" is relative and no base URL is given"};
    if (base_url) init->base_url = std::string(*base_url);
    auto processed = process_init(init.value(), InitType::Pattern, false);
    if (!processed) return processed.take_error();
    return build(std::string(constructor_string), std::move(processed.value()), options);
}

// Unlike the string form, this accepts an init without a protocol; whatever is still unset after
// the merge matches anything. The stored source is empty.
Result<UrlPattern> UrlPattern::compile(const UrlPatternInit& init, UrlPatternOptions options) {
    auto processed = process_init(init, InitType::Pattern, false);
    if (!processed) return processed.take_error();
    return build(std::string(), std::move(processed.value()), options);
}

Result<UrlPattern> UrlPattern::compile_origin(std::string_view constructor_string) {
    auto init = parse_constructor_string(constructor_string);
    if (!init) return init.take_error();
    if (!init->protocol)
        return Error{"invalid URL pattern: \"" + std::string(constructor_string) +
                     "\" is relative and no base URL is given"};
    auto relax = [](std::optional<std::string>& component, bool slash_too) {
        if (!component || component->empty() || (slash_too && *component == "/")) component = "*";
    };
    relax(init->search, false);
    relax(init->hash, false);
    relax(init->pathname, true);
    auto processed = process_init(init.value(), InitType::Pattern, false);
    if (!processed) return processed.take_error();
    return build(std::string(constructor_string), std::move(processed.value()), {});
}

// Shared last step of the compile functions. It fills gaps, compiles the components one by one and
// stops at the first error, so a UrlPattern always has all of them.
Result<UrlPattern> UrlPattern::build(std::string source, UrlPatternInit init,
                                     UrlPatternOptions options) {
    // After this loop all eight components are set, which the dereferences below need.
    for (auto* component : {&init.protocol, &init.username, &init.password, &init.hostname,
                            &init.port, &init.pathname, &init.search, &init.hash})
        if (!*component) *component = "*";
    // A default port is reduced to the empty one: "443" with "https" becomes "", just as if it had
    // been left out. This needs a literal scheme; a protocol pattern such as "http{s}?" keeps its
    // port text.
    if (is_special_scheme(*init.protocol)) {
        const auto port = url::default_port(*init.protocol);
        if (port && *init.port == std::to_string(*port)) init.port = "";
    }
    auto compiled = std::make_unique<UrlPattern::Compiled>();
    auto step = [](Component& into, Result<Component> made) -> Status {
        if (!made) return made.take_error();
        into = std::move(made.value());
        return {};
    };
    const Options defaults = default_options();
    if (Status s = step(compiled->protocol, compile_component(*init.protocol, canonicalize_protocol, defaults)); !s)
        return s.take_error();
    if (Status s = step(compiled->username, compile_component(*init.username, canonicalize_username, defaults)); !s)
        return s.take_error();
    if (Status s = step(compiled->password, compile_component(*init.password, canonicalize_password, defaults)); !s)
        return s.take_error();
    // An IPv6 pattern needs its own encoder, chosen from the pattern's first characters. The
    // lambda fits the callback type, which passes only the text and no protocol.
    const EncodingCallback hostname_callback =
        is_ipv6_hostname_pattern(*init.hostname)
            ? EncodingCallback(canonicalize_ipv6_hostname)
            : EncodingCallback([](std::string_view v) { return canonicalize_hostname(v); });
    if (Status s = step(compiled->hostname, compile_component(*init.hostname, hostname_callback, hostname_options())); !s)
        return s.take_error();
    const EncodingCallback port_callback = [](std::string_view v) { return canonicalize_port(v); };
    if (Status s = step(compiled->port, compile_component(*init.port, port_callback, defaults)); !s)
        return s.take_error();
    // ignore_case reaches only the pathname, search and hash; the components compiled above use
    // the defaults.
    Options compile_options = defaults;
    compile_options.ignore_case = options.ignore_case;
    // Tests the compiled protocol, so it has to come after that step. A protocol that can match a
    // special scheme, "*" included, gets hierarchical path options and encoding; any other gets
    // the opaque path encoder.
    if (matches_special_scheme(compiled->protocol)) {
        Options path_options = pathname_options();
        path_options.ignore_case = options.ignore_case;
        if (Status s = step(compiled->pathname, compile_component(*init.pathname, canonicalize_pathname, path_options)); !s)
            return s.take_error();
    } else {
        if (Status s = step(compiled->pathname, compile_component(*init.pathname, canonicalize_opaque_pathname, compile_options)); !s)
            return s.take_error();
    }
    if (Status s = step(compiled->search, compile_component(*init.search, canonicalize_search, compile_options)); !s)
        return s.take_error();
    if (Status s = step(compiled->hash, compile_component(*init.hash, canonicalize_hash, compile_options)); !s)
        return s.take_error();
    for (const Component* c : compiled->components())
        if (c->has_regexp_groups) compiled->has_regexp_groups = true;
    return UrlPattern(std::move(source), std::move(compiled));
}

// An input or base URL that does not parse counts as no match; the caller gets no error.
bool UrlPattern::test(std::string_view input, std::optional<std::string_view> base_url) const {
    std::optional<url::Url> base;
    if (base_url) {
        auto parsed = url::parse(*base_url);
        if (!parsed) return false;
        base = std::move(parsed.value());
    }
    auto parsed = url::parse(input, base ? &*base : nullptr);
    return parsed && test(parsed.value());
}

// Gives the same answer as Compiled::test() on from_url(), but reads most components in place
// instead of copying them. A change to how either one treats absent parts has to be made in both.
bool UrlPattern::test(const url::Url& url) const {
    const Compiled& c = *compiled_;
    // Serialising the path costs an allocation, so it comes last and only when needed.
    if (!c.protocol.test(url.scheme) || !c.username.test(url.username) ||
        !c.password.test(url.password) || !c.hostname.test(url.host ? *url.host : std::string_view()))
        return false;
    // port_text() is skipped for a wildcard port, since its text could not change the outcome.
    if (!c.port.matches_anything && !c.port.test(url.port_text())) return false;
    if (!c.search.test(url.query ? *url.query : std::string_view())) return false;
    if (!c.hash.test(url.fragment ? *url.fragment : std::string_view())) return false;
    if (c.pathname.matches_anything) return true;
    // A hierarchical path with segments serialises with a leading "/".
    if (c.pathname.matches_any_rooted && !url.opaque_path && !url.path.empty()) return true;
    return c.pathname.test(url.pathname());
}

// start_empty is true, so the dereferences below are valid: components that were not given are
// matched as empty strings. An init that cannot be canonicalised does not match.
bool UrlPattern::test(const UrlPatternInit& input) const {
    auto processed = process_init(input, InitType::Url, true);
    if (!processed) return false;
    const UrlPatternInit& p = processed.value();
    return compiled_->test({*p.protocol, *p.username, *p.password, *p.hostname, *p.port,
                            *p.pathname, *p.search, *p.hash});
}

// On success the result's inputs list holds the input and then, if one was given, the base URL,
// both as the caller passed them.
std::optional<UrlPatternResult> UrlPattern::exec(std::string_view input,
                                                 std::optional<std::string_view> base_url) const {
    std::vector<std::string> inputs{std::string(input)};
    std::optional<url::Url> base;
    if (base_url) {
        auto parsed = url::parse(*base_url);
        if (!parsed) return std::nullopt;
        base = std::move(parsed.value());
        inputs.emplace_back(*base_url);
    }
    auto parsed = url::parse(input, base ? &*base : nullptr);
    if (!parsed) return std::nullopt;
    return compiled_->exec(from_url(parsed.value()), std::move(inputs));
}

// Same preparation as the matching test() overload. The inputs list stays empty because there is
// no input string to report.
std::optional<UrlPatternResult> UrlPattern::exec(const UrlPatternInit& input) const {
    auto processed = process_init(input, InitType::Url, true);
    if (!processed) return std::nullopt;
    const UrlPatternInit& p = processed.value();
    return compiled_->exec({*p.protocol, *p.username, *p.password, *p.hostname, *p.port,
                            *p.pathname, *p.search, *p.hash},
                           {});
}

// These getters return the text generated from the parsed parts, not what the caller wrote. The
// references point into compiled_ and are valid only as long as it lives.
const std::string& UrlPattern::protocol() const { return compiled_->protocol.pattern; }
const std::string& UrlPattern::username() const { return compiled_->username.pattern; }
const std::string& UrlPattern::password() const { return compiled_->password.pattern; }
const std::string& UrlPattern::hostname() const { return compiled_->hostname.pattern; }
const std::string& UrlPattern::port() const { return compiled_->port.pattern; }
const std::string& UrlPattern::pathname() const { return compiled_->pathname.pattern; }
const std::string& UrlPattern::search() const { return compiled_->search.pattern; }
const std::string& UrlPattern::hash() const { return compiled_->hash.pattern; }
bool UrlPattern::has_regexp_groups() const { return compiled_->has_regexp_groups; }

UrlPattern::UrlPattern(std::string source, std::unique_ptr<Compiled> compiled)
    : source_(std::move(source)), compiled_(std::move(compiled)) {}
// Defaulted here, where Compiled is a complete type, because unique_ptr needs that to delete it. A
// moved-from pattern has a null compiled_ and may only be assigned to or destroyed.
UrlPattern::UrlPattern(UrlPattern&&) noexcept = default;
UrlPattern& UrlPattern::operator=(UrlPattern&&) noexcept = default;
UrlPattern::~UrlPattern() = default;

}  // namespace platform
