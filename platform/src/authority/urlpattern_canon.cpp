// Canonicalisation of URL components, which runs the URL parser on a dummy URL.
#include <cstdio>

#include "platform/url.h"
#include "urlpattern_internal.h"

namespace platform::urlpattern {

namespace {

// Turns the literal text of each pattern component into the spelling the URL parser would store
// for it. The usual path is to build a throwaway record, start the parser over the value in the
// state for that component, and read the matching field back. The protocol goes through a
// whole-URL parse instead, credentials are percent-encoded here, and IPv6 hostnames are only
// filtered and lowercased. Empty input returns an empty string before any parsing, and a refusal
// by the parser comes back as an error naming the component.
constexpr std::string_view DUMMY_URL = "https://dummy.invalid/";

// Parses afresh on each call, so the caller gets its own record and may overwrite its fields.
// Since the input is a constant, a refusal can't be the pattern's fault and is fatal rather than
// returned.
url::Url dummy_url() {
    auto parsed = url::parse(DUMMY_URL);
    if (!parsed) fatal("the URL parser refuses " + std::string(DUMMY_URL));
    return std::move(parsed.value());
}

Error invalid_component(std::string_view component, std::string_view value) {
    return Error{"invalid URL pattern: \"" + std::string(value) + "\" is not a valid " +
                 std::string(component)};
}

// The userinfo percent-encode set of the URL standard, as the username and password
// setters apply it to UTF-8 bytes.
bool in_userinfo_set(unsigned char c) {
    // The upper bound takes in DEL and every byte of a multi-byte UTF-8 sequence, so "é" (C3 A9)
    // comes out as "%C3%A9".
    if (c < 0x20 || c > 0x7e) return true;
    return std::string_view(" \"#<>?`{}/:;=@[\\]^|").find(static_cast<char>(c)) !=
           std::string_view::npos;
}

// "%" is not in the set, so escapes already present pass through once: "a b%40" becomes
// "a%20b%40", not "a%20b%2540".
std::string percent_encode_userinfo(std::string_view value) {
    std::string result;
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (in_userinfo_set(c)) {
            char buffer[4];
            std::snprintf(buffer, sizeof buffer, "%%%02X", c);
            result += buffer;
        } else {
            result += ch;
        }
    }
    return result;
}

}  // namespace

Result<std::string> canonicalize_protocol(std::string_view value) {
    if (value.empty()) return std::string();
    auto parsed = url::parse(std::string(value) + "://dummy.invalid/");
    if (!parsed) return invalid_component("protocol", value);
    return std::move(parsed->scheme);
}

Result<std::string> canonicalize_username(std::string_view value) {
    if (value.empty()) return std::string();
    return percent_encode_userinfo(value);
}

Result<std::string> canonicalize_password(std::string_view value) {
    if (value.empty()) return std::string();
    return percent_encode_userinfo(value);
}

Result<std::string> canonicalize_hostname(std::string_view value,
                                          std::optional<std::string_view> protocol) {
    if (value.empty()) return std::string();
    url::Url dummy = dummy_url();
    // The scheme decides whether the host is a domain or opaque; without one (or with an
    // empty one) the dummy's https stands.
    if (protocol && !protocol->empty()) dummy.scheme = std::string(*protocol);
    if (!url::parse_with_override(value, dummy, url::State::Hostname))
        return invalid_component("hostname", value);
    return dummy.host.value_or(std::string());
}

// Checks characters, not the shape of an address, so a fragment of one is accepted: "[2001:DB8"
// becomes "[2001:db8".
Result<std::string> canonicalize_ipv6_hostname(std::string_view value) {
    std::string result;
    for (char c : value) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '[' && c != ']' && c != ':') return invalid_component("IPv6 hostname", value);
        result += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return result;
}

Result<std::string> canonicalize_port(std::string_view value, std::optional<std::string_view> protocol) {
    if (value.empty()) return std::string();
    // A blank record, so that no scheme's default port is dropped unless the protocol says so.
    url::Url dummy;
    dummy.host = "dummy.invalid";
    if (protocol) dummy.scheme = std::string(*protocol);
    if (!url::parse_with_override(value, dummy, url::State::Port)) return invalid_component("port", value);
    return dummy.port_text();
}

Result<std::string> canonicalize_pathname(std::string_view value) {
    if (value.empty()) return std::string();
    url::Url dummy = dummy_url();
    // The dummy URL brings a root path of its own, which would otherwise end up in front of the
    // value's segments.
    dummy.path.clear();
    const bool leading_slash = value.front() == '/';
    // The "-" keeps a relative value from being read as a dot segment. ".." is parsed as "/-.."
    // and comes back as ".." once the two added characters are erased, whereas "/.." would
    // collapse to "/".
    std::string modified = leading_slash ? "" : "/-";
    modified += value;
    if (!url::parse_with_override(modified, dummy, url::State::PathStart))
        return invalid_component("pathname", value);
    std::string result = dummy.pathname();
    if (!leading_slash) result.erase(0, 2);
    return result;
}

Result<std::string> canonicalize_opaque_pathname(std::string_view value) {
    if (value.empty()) return std::string();
    url::Url dummy;
    dummy.opaque_path = true;
    // An opaque path is one string, not a list of segments, so the parser is given a single empty
    // element to fill.
    dummy.path = {std::string()};
    if (!url::parse_with_override(value, dummy, url::State::OpaquePath))
        return invalid_component("pathname", value);
    return dummy.pathname();
}

Result<std::string> canonicalize_search(std::string_view value) {
    if (value.empty()) return std::string();
    url::Url dummy = dummy_url();
    dummy.query = std::string();
    if (!url::parse_with_override(value, dummy, url::State::Query)) return invalid_component("search", value);
    return dummy.query.value_or(std::string());
}

Result<std::string> canonicalize_hash(std::string_view value) {
    if (value.empty()) return std::string();
    url::Url dummy = dummy_url();
    dummy.fragment = std::string();
    if (!url::parse_with_override(value, dummy, url::State::Fragment)) return invalid_component("hash", value);
    return dummy.fragment.value_or(std::string());
}

}  // namespace platform::urlpattern
