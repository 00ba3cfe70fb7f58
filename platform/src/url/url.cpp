// The basic URL parser, the URL serialiser and the getters of the URL API.
//
// The parser works on UTF-8 bytes rather than code points: every delimiter it looks for is
// ASCII, and every byte of a multi-byte sequence belongs to every percent-encode set, so the
// byte walk gives the same result as the code point walk of the standard.
#include <limits>

#include "url/encoding.h"
#include "url/host.h"

namespace platform::url {

using namespace detail;

// Parses URL text into a Url, edits single parts of an existing one, and writes a Url back out as
// text. parse calls parse_detailed, which cleans the input and runs the state machine in Parser
// over a fresh Url; parse_with_override runs the same machine on the caller's Url from a chosen
// state. The states share the read position, a text buffer and the flag for special schemes, and
// hand hosts to parse_host_into. The Url's text getters build their strings from the stored parts,
// which the parser has already encoded, so they do no encoding of their own.
std::string_view failure_name(Failure failure) {
    switch (failure) {
        case Failure::EmptyHost: return "empty host";
        case Failure::IdnaError: return "invalid international domain name";
        case Failure::InvalidPort: return "invalid port number";
        case Failure::InvalidIpv4Address: return "invalid IPv4 address";
        case Failure::InvalidIpv6Address: return "invalid IPv6 address";
        case Failure::InvalidDomainCharacter: return "invalid domain character";
        case Failure::RelativeUrlWithoutBase: return "relative URL without a base";
        case Failure::RelativeUrlWithOpaqueBase: return "relative URL with a cannot-be-a-base base";
        case Failure::Overflow: return "URLs more than 4 GB are not supported";
    }
    return "invalid URL";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Compares exactly, so the scheme must be in lower case already, as the Scheme state leaves it.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

bool Url::is_special() const { return is_special_scheme(scheme); }

namespace {

constexpr int END = -1;

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// The letter must stand alone or be followed by a delimiter: "C|/x" and "C:" match, "C:x" does
// not.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only a is lowered, so b has to be passed in lower case.
        if (ascii_lower(a[i]) != b[i]) return false;
    }
    return true;
}

bool is_single_dot(std::string_view s) { return s == "." || equals_ignore_case(s, "%2e"); }

// Path text is not percent-decoded, so the encoded spellings must be recognised here; otherwise
// "%2E%2e" would stay in the path as an ordinary segment.
bool is_double_dot(std::string_view s) {
    return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
           equals_ignore_case(s, "%2e%2e");
}

void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 &&
        is_normalized_windows_drive_letter(url.path[0])) {
        return;
    }
    if (!url.path.empty()) url.path.pop_back();
}

// Removes leading and trailing C0 controls and spaces (when trim is set) and every tab and
// newline, and repairs ill-formed UTF-8. Copies only when something has to change.
class CleanInput {
public:
    CleanInput(std::string_view input, bool trim) {
        if (trim) {
            // The cast matters where char is signed: bytes from 0x80 up would be negative, pass
            // the comparison and be trimmed as if they were controls.
            while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
                input.remove_prefix(1);
            while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
                input.remove_suffix(1);
        }
        bool has_tab_or_newline = false;
        for (char c : input) has_tab_or_newline |= c == '\t' || c == '\n' || c == '\r';
        if (has_tab_or_newline) {
            owned_.reserve(input.size());
            for (char c : input) {
                if (c != '\t' && c != '\n' && c != '\r') owned_.push_back(c);
            }
            input = owned_;
        }
        // The input may be a view of owned_ at this point. The repaired text is a separate string,
        // so owned_ is replaced only after it has been read.
        if (auto repaired = repair_utf8(input)) {
            owned_ = std::move(*repaired);
            input = owned_;
        }
        // When nothing had to change, the view points at the caller's text, which must then
        // outlive this object and the Parser that reads from it.
        view_ = input;
    }
    // The view may point into owned_, so the object stays where it was made.
    CleanInput(const CleanInput&) = delete;
    CleanInput& operator=(const CleanInput&) = delete;

    std::string_view view() const { return view_; }

private:
    std::string owned_;
    std::string_view view_;
};

class Parser {
public:
    // With a state override the url already has a scheme, so special_ is taken from it at the
    // start. The parser holds references and views, so the input, url and base must outlive it.
    Parser(std::string_view input, Url& url, const Url* base, std::optional<State> state_override)
        : input_(input), url_(url), base_(base), override_(state_override),
          special_(url.is_special()) {}

    // Runs the state machine. Returns the failure, or nothing when the parse succeeded or
    // stopped early as a state override asks.
    std::optional<Failure> run();

private:
    // The byte is widened as unsigned, giving 0 to 255, so END cannot be confused with a real
    // byte, not even a zero byte. Looking ahead past the end is allowed.
    int at(std::size_t k) const {
        return k < input_.size() ? static_cast<unsigned char>(input_[k]) : END;
    }
    bool remaining_starts_with(char c) const { return at(pointer_ + 1) == c; }

    // The scheme and special_ must change together. Setting url_.scheme alone would leave the flag
    // stale and alter how backslashes, hosts and queries are read.
    void set_scheme(std::string_view scheme) {
        url_.scheme = scheme;
        special_ = is_special_scheme(scheme);
    }

    std::string_view input_;
    Url& url_;
    const Url* base_;
    std::optional<State> override_;
    bool special_;  // whether url_'s scheme is special, checked at almost every character
    std::size_t pointer_ = 0;
    std::string buffer_;
};

// Handles one byte per turn and then END, where the states finish what they have collected. A
// state that wants its successor to see the same byte lowers pointer_ by one, which the loop's
// increment cancels. buffer_ is cleared before the next state uses it, except where FileHost
// passes on a drive letter.
std::optional<Failure> Parser::run() {
    State state = override_.value_or(State::SchemeStart);
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const bool has_override = override_.has_value();
    if (input_.size() > std::numeric_limits<std::uint32_t>::max()) return Failure::Overflow;
    buffer_.reserve(input_.size() < 64 ? input_.size() : 64);

    for (pointer_ = 0;; ++pointer_) {
        const int c = at(pointer_);
        switch (state) {
            case State::SchemeStart:
                if (c != END && is_ascii_alpha(static_cast<char>(c))) {
                    buffer_.push_back(ascii_lower(static_cast<char>(c)));
                    state = State::Scheme;
                } else if (!has_override) {
                    state = State::NoScheme;
                    --pointer_;
                } else {
                    return Failure::RelativeUrlWithoutBase;
                }
                break;

            case State::Scheme:
                if (c != END && (is_ascii_alpha(static_cast<char>(c)) ||
                                 is_ascii_digit(static_cast<char>(c)) || c == '+' || c == '-' ||
                                 c == '.')) {
                    buffer_.push_back(ascii_lower(static_cast<char>(c)));
                } else if (c == ':') {
                    if (has_override) {
                        // A scheme change is ignored when it would cross between special and
                        // non-special, give file to a URL with credentials or a port, or take file
                        // away from a URL with an empty host. The url stays as it was and the run
                        // counts as a success.
                        if (special_ != is_special_scheme(buffer_)) return std::nullopt;
                        if ((url_.has_credentials() || url_.port) && buffer_ == "file")
                            return std::nullopt;
                        if (url_.scheme == "file" && url_.host && url_.host->empty())
                            return std::nullopt;
                    }
                    set_scheme(buffer_);
                    if (has_override) {
                        // The port that was kept may be the default of the new scheme: port 443 on
                        // an http URL is dropped when the scheme becomes https.
                        if (url_.port && url_.port == default_port(url_.scheme)) url_.port.reset();
                        return std::nullopt;
                    }
                    buffer_.clear();
                    if (url_.scheme == "file") {
                        state = State::File;
                    } else if (special_ && base_ && base_->scheme == url_.scheme) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (special_) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining_starts_with('/')) {
                        state = State::PathOrAuthority;
                        ++pointer_;
                    } else {
                        // With no slash after the colon, as in "mailto:x", the path is one opaque
                        // string held in path[0] and is not split into segments.
                        url_.opaque_path = true;
                        url_.path.assign(1, std::string());
                        state = State::OpaquePath;
                    }
                } else if (!has_override) {
                    // What looked like a scheme was not one, as in "a/b", where the slash comes
                    // before any colon. The text is dropped and read again from the beginning, now
                    // relative to the base; the increment turns -1 into 0.
                    buffer_.clear();
                    state = State::NoScheme;
                    pointer_ = static_cast<std::size_t>(-1);
                } else {
                    return Failure::RelativeUrlWithoutBase;
                }
                break;

            case State::NoScheme:
                if (!base_) return Failure::RelativeUrlWithoutBase;
                // An opaque path has no segments to resolve against, so such a base accepts
                // nothing but a new fragment.
                if (base_->opaque_path && c != '#') return Failure::RelativeUrlWithOpaqueBase;
                if (base_->opaque_path) {
                    set_scheme(base_->scheme);
                    url_.path = base_->path;
                    url_.opaque_path = true;
                    url_.query = base_->query;
                    url_.fragment.emplace();
                    state = State::Fragment;
                } else {
                    state = base_->scheme != "file" ? State::Relative : State::File;
                    --pointer_;
                }
                break;

            case State::SpecialRelativeOrAuthority:
                if (c == '/' && remaining_starts_with('/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++pointer_;
                } else {
                    state = State::Relative;
                    --pointer_;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --pointer_;
                }
                break;

            case State::Relative:
                // Only a state override can reach the relative states without a base.
                if (!base_) return Failure::RelativeUrlWithoutBase;
                set_scheme(base_->scheme);
                if (c == '/' || (special_ && c == '\\')) {
                    state = State::RelativeSlash;
                } else {
                    // Everything but the fragment is taken over from the base, and then the parts
                    // the input replaces are dropped. "x" against "/a/b?q" loses the query and "b"
                    // and ends as "/a/x"; "?r" keeps the whole path; empty input keeps path and
                    // query.
                    url_.username = base_->username;
                    url_.password = base_->password;
                    url_.host = base_->host;
                    url_.host_kind = base_->host_kind;
                    url_.port = base_->port;
                    url_.path = base_->path;
                    url_.query = base_->query;
                    if (c == '?') {
                        url_.query.emplace();
                        state = State::Query;
                    } else if (c == '#') {
                        url_.fragment.emplace();
                        state = State::Fragment;
                    } else if (c != END) {
                        url_.query.reset();
                        shorten_path(url_);
                        state = State::Path;
                        --pointer_;
                    }
                }
                break;

            case State::RelativeSlash:
                if (!base_) return Failure::RelativeUrlWithoutBase;
                // A second slash starts a new authority, so nothing more is taken from the base.
                // After a single slash the credentials, host and port are inherited and the path
                // begins empty.
                if (special_ && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    url_.username = base_->username;
                    url_.password = base_->password;
                    url_.host = base_->host;
                    url_.host_kind = base_->host_kind;
                    url_.port = base_->port;
                    state = State::Path;
                    --pointer_;
                }
                break;

            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && remaining_starts_with('/')) {
                    ++pointer_;
                } else {
                    --pointer_;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --pointer_;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    // The last '@' ends the credentials, so an earlier one was part of them and is
                    // put back in encoded form. "u@v@h" stores "u" at the first and appends "%40v"
                    // at the second, giving the username "u%40v".
                    if (at_sign_seen) buffer_.insert(0, "%40");
                    at_sign_seen = true;
                    for (char b : buffer_) {
                        // The first colon separates username and password, and later ones belong
                        // to the password. The flag is declared outside the loop over states, so
                        // the split still holds after a further '@'.
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url_.password : url_.username,
                                       static_cast<unsigned char>(b), Userinfo);
                    }
                    buffer_.clear();
                } else if (c == END || c == '/' || c == '?' || c == '#' ||
                           (special_ && c == '\\')) {
                    if (at_sign_seen && buffer_.empty()) return Failure::EmptyHost;
                    pointer_ -= buffer_.size() + 1;
                    buffer_.clear();
                    state = State::Host;
                } else {
                    buffer_.push_back(static_cast<char>(c));
                }
                break;

            case State::Host:
            case State::Hostname:
                // File URLs have neither port nor credentials and treat drive letters and
                // "localhost" specially, so their host is left to FileHost, starting with this
                // same byte.
                if (has_override && url_.scheme == "file") {
                    --pointer_;
                    state = State::FileHost;
                } else if (c == ':' && !inside_brackets) {
                    // Colons inside brackets belong to an IPv6 address, so the one that gets here
                    // ends the host. A port needs a host before it, even in non-special schemes.
                    if (buffer_.empty()) return Failure::EmptyHost;
                    // The Hostname override covers the name alone, so "a:80" is refused as a whole
                    // and the host is not changed.
                    if (override_ == State::Hostname) return Failure::InvalidDomainCharacter;
                    Host host;
                    if (auto failure = parse_host_into(buffer_, !special_, host))
                        return failure;
                    url_.host = std::move(host.serialised);
                    url_.host_kind = host.kind;
                    buffer_.clear();
                    state = State::Port;
                } else if (c == END || c == '/' || c == '?' || c == '#' ||
                           (special_ && c == '\\')) {
                    --pointer_;
                    if (special_ && buffer_.empty()) return Failure::EmptyHost;
                    // Only a non-special URL gets here with an empty buffer. Clearing its host
                    // would leave the credentials or port without one, so the host is kept and the
                    // run ends without a failure.
                    if (has_override && buffer_.empty() && (url_.has_credentials() || url_.port))
                        return std::nullopt;
                    Host host;
                    if (auto failure = parse_host_into(buffer_, !special_, host))
                        return failure;
                    url_.host = std::move(host.serialised);
                    url_.host_kind = host.kind;
                    buffer_.clear();
                    state = State::PathStart;
                    if (has_override) return std::nullopt;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer_.push_back(static_cast<char>(c));
                }
                break;

            case State::Port:
                if (c != END && is_ascii_digit(static_cast<char>(c))) {
                    buffer_.push_back(static_cast<char>(c));
                } else if (c == END || c == '/' || c == '?' || c == '#' ||
                           (special_ && c == '\\') || has_override) {
                    if (!buffer_.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer_) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            // Checking after each digit keeps the sum within 65535 * 10 + 9, so a
                            // long number cannot overflow. Leading zeros do no harm: "00080" is
                            // 80.
                            if (port > 65535) return Failure::InvalidPort;
                        }
                        // The default port is stored as no port, which lets href, origin and
                        // host_text print whatever is stored without comparing again.
                        if (default_port(url_.scheme) == port) {
                            url_.port.reset();
                        } else {
                            url_.port = static_cast<std::uint16_t>(port);
                        }
                        buffer_.clear();
                        if (has_override) return std::nullopt;
                    }
                    if (has_override) return Failure::InvalidPort;
                    state = State::PathStart;
                    --pointer_;
                } else {
                    return Failure::InvalidPort;
                }
                break;

            case State::File:
                set_scheme("file");
                url_.host.emplace();
                url_.host_kind = HostKind::Empty;
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base_ && base_->scheme == "file") {
                    url_.host = base_->host;
                    url_.host_kind = base_->host_kind;
                    url_.path = base_->path;
                    url_.query = base_->query;
                    if (c == '?') {
                        url_.query.emplace();
                        state = State::Query;
                    } else if (c == '#') {
                        url_.fragment.emplace();
                        state = State::Fragment;
                    } else if (c != END) {
                        url_.query.reset();
                        if (!starts_with_windows_drive_letter(input_.substr(pointer_))) {
                            shorten_path(url_);
                        } else {
                            url_.path.clear();
                        }
                        state = State::Path;
                        --pointer_;
                    }
                } else {
                    state = State::Path;
                    --pointer_;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (base_ && base_->scheme == "file") {
                        url_.host = base_->host;
                        url_.host_kind = base_->host_kind;
                        if (!starts_with_windows_drive_letter(input_.substr(pointer_)) &&
                            !base_->path.empty() &&
                            is_normalized_windows_drive_letter(base_->path[0])) {
                            url_.path.push_back(base_->path[0]);
                        }
                    }
                    state = State::Path;
                    --pointer_;
                }
                break;

            case State::FileHost:
                if (c == END || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --pointer_;
                    if (!has_override && is_windows_drive_letter(buffer_)) {
                        // The buffer is kept: the path state takes it as the first segment.
                        state = State::Path;
                    } else if (buffer_.empty()) {
                        url_.host.emplace();
                        url_.host_kind = HostKind::Empty;
                        if (has_override) return std::nullopt;
                        state = State::PathStart;
                    } else {
                        Host host;
                        if (auto failure = parse_host_into(buffer_, !special_, host))
                            return failure;
                        if (host.serialised == "localhost") {
                            host.serialised.clear();
                            host.kind = HostKind::Empty;
                        }
                        url_.host = std::move(host.serialised);
                        url_.host_kind = host.kind;
                        if (has_override) return std::nullopt;
                        buffer_.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer_.push_back(static_cast<char>(c));
                }
                break;

            case State::PathStart:
                if (special_) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --pointer_;
                } else if (!has_override && c == '?') {
                    url_.query.emplace();
                    state = State::Query;
                } else if (!has_override && c == '#') {
                    url_.fragment.emplace();
                    state = State::Fragment;
                } else if (c != END) {
                    state = State::Path;
                    if (c != '/') --pointer_;
                } else if (has_override && !url_.host) {
                    url_.path.emplace_back();
                }
                break;

            case State::Path: {
                // The backslash separates segments only under a special scheme; elsewhere it is
                // ordinary path text.
                const bool slash = c == '/' || (special_ && c == '\\');
                if (c == END || slash || (!has_override && (c == '?' || c == '#'))) {
                    if (is_double_dot(buffer_)) {
                        shorten_path(url_);
                        // When a dot segment comes last, an empty segment keeps the trailing
                        // slash: "/a/b/.." shortens to "/a" and ends as "/a/". If a slash follows,
                        // the next segment fills that place.
                        if (!slash) url_.path.emplace_back();
                    } else if (is_single_dot(buffer_)) {
                        if (!slash) url_.path.emplace_back();
                    } else {
                        if (url_.scheme == "file" && url_.path.empty() &&
                            is_windows_drive_letter(buffer_)) {
                            // The colon form is the one shorten_path and the FileSlash state
                            // recognise, so a letter left as "C|" would lose its protection as the
                            // root.
                            buffer_[1] = ':';
                        }
                        url_.path.push_back(buffer_);
                    }
                    buffer_.clear();
                    if (c == '?') {
                        url_.query.emplace();
                        state = State::Query;
                    } else if (c == '#') {
                        url_.fragment.emplace();
                        state = State::Fragment;
                    }
                } else {
                    // With an override '?' and '#' come here too and are encoded, so a new path
                    // cannot run over into the query or fragment.
                    append_encoded(buffer_, static_cast<unsigned char>(c), EncodeSet::Path);
                }
                break;
            }

            case State::OpaquePath:
                if (url_.path.empty()) url_.path.emplace_back();
                if (c == '?') {
                    url_.query.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment.emplace();
                    state = State::Fragment;
                } else if (c == ' ') {
                    // A space just before the query or the fragment is encoded so that the
                    // serialised URL keeps it.
                    int next = at(pointer_ + 1);
                    url_.path[0] += (next == '?' || next == '#') ? "%20" : " ";
                } else if (c != END) {
                    append_encoded(url_.path[0], static_cast<unsigned char>(c), C0Control);
                }
                break;

            case State::Query:
                if ((!has_override && c == '#') || c == END) {
                    // A normal parse creates the query when it meets the '?', but an override can
                    // start here without one. The text was collected unencoded, and a special
                    // scheme uses the set that also encodes the apostrophe.
                    if (!url_.query) url_.query.emplace();
                    append_encoded(*url_.query, buffer_,
                                   special_ ? SpecialQuery : EncodeSet::Query);
                    buffer_.clear();
                    if (c == '#') {
                        url_.fragment.emplace();
                        state = State::Fragment;
                    }
                } else {
                    buffer_.push_back(static_cast<char>(c));
                }
                break;

            case State::Fragment:
                if (c != END) {
                    if (!url_.fragment) url_.fragment.emplace();
                    append_encoded(*url_.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
                }
                break;
        }
        // A decrease from the first position wraps around; the next increase brings it back.
        if (pointer_ != static_cast<std::size_t>(-1) && pointer_ >= input_.size()) break;
    }
    return std::nullopt;
}

void append_port(std::string& out, std::uint16_t port) { out += std::to_string(port); }

}  // namespace

// The url is built locally and moved out only on success, so a failed parse yields the reason and
// no half-filled URL. clean has to stay alive until run returns, because the parser reads through
// its view.
Parsed parse_detailed(std::string_view input, const Url* base) {
    CleanInput clean(input, true);
    Parsed parsed;
    Url url;
    Parser parser(clean.view(), url, base, std::nullopt);
    if (auto failure = parser.run()) {
        parsed.failure = *failure;
        return parsed;
    }
    parsed.url = std::move(url);
    return parsed;
}

ParseResult parse(std::string_view input, const Url* base) {
    Parsed parsed = parse_detailed(input, base);
    if (!parsed.url) return Error{std::string(failure_name(parsed.failure))};
    return std::move(*parsed.url);
}

// Runs without a base and without trimming the ends. The query and fragment are appended to and
// path segments are added, so the caller must clear the part it means to replace. True also covers
// changes that were ignored, and on false the url may have changed already: "a:" with the Host
// override stores the host and then fails on the missing port.
bool parse_with_override(std::string_view input, Url& url, State state_override) {
    CleanInput clean(input, false);
    Parser parser(clean.view(), url, nullptr, state_override);
    return !parser.run().has_value();
}

std::string Url::href(bool exclude_fragment) const {
    std::string out;
    out.reserve(scheme.size() + (host ? host->size() : 0) + 16 +
                (path.size() == 1 ? path[0].size() : path.size() * 8) +
                (query ? query->size() : 0) + (fragment ? fragment->size() : 0));
    out += scheme;
    out.push_back(':');
    if (host) {
        out += "//";
        if (has_credentials()) {
            out += username;
            if (!password.empty()) {
                out.push_back(':');
                out += password;
            }
            out.push_back('@');
        }
        out += *host;
        if (port) {
            out.push_back(':');
            append_port(out, *port);
        }
    }
    if (!host && !opaque_path && path.size() > 1 && path[0].empty()) out += "/.";
    out += pathname();
    if (query) {
        out.push_back('?');
        out += *query;
    }
    if (!exclude_fragment && fragment) {
        out.push_back('#');
        out += *fragment;
    }
    return out;
}

std::string Url::origin() const {
    if (scheme == "blob") {
        ParseResult inner = parse(pathname());
        if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
        return "null";
    }
    if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
        scheme == "ftp") {
        std::string out = scheme + "://" + host.value_or(std::string());
        // A stored port differs from the scheme's default, because the parser drops default ones,
        // so it is part of the origin.
        if (port) {
            out.push_back(':');
            append_port(out, *port);
        }
        return out;
    }
    return "null";
}

std::string Url::protocol() const { return scheme + ":"; }

std::string Url::host_text() const {
    if (!host) return {};
    if (!port) return *host;
    std::string out = *host;
    out.push_back(':');
    append_port(out, *port);
    return out;
}

std::string Url::hostname() const { return host.value_or(std::string()); }

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

std::string Url::pathname() const {
    if (opaque_path) return path.empty() ? std::string() : path[0];
    std::string out;
    // Each segment brings its own leading slash: one empty segment gives "/", the segments "a" and
    // "" give "/a/", and a path without segments gives an empty string.
    for (const std::string& segment : path) {
        out.push_back('/');
        out += segment;
    }
    return out;
}

std::string Url::search() const {
    // A missing query and an empty one look the same here, unlike in href, which still writes the
    // '?' of an empty one.
    if (!query || query->empty()) return {};
    return "?" + *query;
}

std::string Url::hash() const {
    // As with search, an empty fragment gives no lone '#'.
    if (!fragment || fragment->empty()) return {};
    return "#" + *fragment;
}

}  // namespace platform::url
