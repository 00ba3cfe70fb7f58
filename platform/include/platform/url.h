// WHATWG URL parsing: the URL record, the basic URL parser and serialisation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform::url {

// Why a parse failed. Each failure has a fixed English name (see failure_name).
enum class Failure {
    EmptyHost,                  // "empty host"
    IdnaError,                  // "invalid international domain name"
    InvalidPort,                // "invalid port number"
    InvalidIpv4Address,         // "invalid IPv4 address"
    InvalidIpv6Address,         // "invalid IPv6 address"
    InvalidDomainCharacter,     // "invalid domain character"
    RelativeUrlWithoutBase,     // "relative URL without a base"
    RelativeUrlWithOpaqueBase,  // "relative URL with a cannot-be-a-base base"
    Overflow,                   // "URLs more than 4 GB are not supported"
};
std::string_view failure_name(Failure failure);

enum class HostKind { Domain, Ipv4, Ipv6, Opaque, Empty };

// The URL record of the WHATWG URL standard.
struct Url {
    std::string scheme;     // lower case, without ":"
    std::string username;   // percent-encoded
    std::string password;   // percent-encoded
    std::optional<std::string> host;  // serialised host (IPv6 in brackets); absent = null host
    HostKind host_kind = HostKind::Empty;
    std::optional<std::uint16_t> port;  // absent when null or the scheme's default
    bool opaque_path = false;         // "cannot-be-a-base": path is one opaque string
    std::vector<std::string> path;    // segments; exactly one element when opaque_path
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    bool is_special() const;
    bool has_credentials() const { return !username.empty() || !password.empty(); }

    // Serialisation and the getters of the URL API.
    std::string href(bool exclude_fragment = false) const;
    std::string origin() const;    // "null" for opaque origins
    std::string protocol() const;  // scheme + ":"
    std::string host_text() const; // host[:port], "" when null
    std::string hostname() const;  // host or ""
    std::string port_text() const; // "" or decimal
    std::string pathname() const;
    std::string search() const;    // "" or "?" + query (empty query gives "")
    std::string hash() const;      // "" or "#" + fragment (empty fragment gives "")
};

// States of the basic URL parser, used as state overrides (URL setters, URL Pattern
// canonicalisation).
enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
    RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host,
    Hostname, Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

using ParseResult = Result<Url>;

// Parses input as an absolute URL, or relative to base when one is given. The error's
// message is the failure name. Ill-formed UTF-8 in input is read as U+FFFD. Safe to call
// from any thread.
ParseResult parse(std::string_view input, const Url* base = nullptr);

// Like parse, with the failure as an enum value.
struct Parsed {
    std::optional<Url> url;
    Failure failure = Failure::RelativeUrlWithoutBase;
};
Parsed parse_detailed(std::string_view input, const Url* base = nullptr);

// Runs the basic URL parser on an existing URL with a state override, as the URL
// setters do: tabs and newlines are removed from input, nothing is trimmed. Returns false
// on failure (url may then be partly changed); true when the parse ran to its end or
// stopped early without a failure, as the standard has it for a change it declines (such as
// a special scheme given to a non-special URL).
bool parse_with_override(std::string_view input, Url& url, State state_override);

// Host parsing (domain to ASCII with IDNA, IPv4, IPv6, opaque hosts); nothing on failure.
struct Host {
    std::string serialised;
    HostKind kind = HostKind::Domain;
};
std::optional<Host> parse_host(std::string_view input, bool is_opaque);

std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

}  // namespace platform::url
