// The host parser's entry points inside the URL module.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/url.h"

namespace platform::url::detail {

// Host-parses input into host; the failure when it does not parse.
std::optional<Failure> parse_host_into(std::string_view input, bool is_opaque, Host& host);

// The standard's "domain to ASCII" with beStrict false.
std::optional<Failure> domain_to_ascii(std::string_view domain, std::string& out);

// A copy of text with every ill-formed UTF-8 sequence replaced by U+FFFD, or nothing when
// text is well-formed already.
std::optional<std::string> repair_utf8(std::string_view text);

}  // namespace platform::url::detail
