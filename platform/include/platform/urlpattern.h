// URL patterns after the WHATWG URL Pattern standard, compiled to PCRE2 regular expressions.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/url.h"

namespace platform {

// The components of a URLPatternInit dictionary; an absent member is not given.
struct UrlPatternInit {
    std::optional<std::string> protocol, username, password, hostname, port, pathname, search,
        hash, base_url;
};

struct UrlPatternOptions {
    bool ignore_case = false;
};

struct UrlPatternComponentResult {
    std::string input;
    std::map<std::string, std::optional<std::string>> groups;
};

struct UrlPatternResult {
    std::vector<std::string> inputs;
    UrlPatternComponentResult protocol, username, password, hostname, port, pathname, search,
        hash;
};

class UrlPattern {
public:
    // new URLPattern(constructorString, baseURL?, options)
    static Result<UrlPattern> compile(std::string_view constructor_string,
                                      std::optional<std::string_view> base_url = std::nullopt,
                                      UrlPatternOptions options = {});
    // new URLPattern(init, options)
    static Result<UrlPattern> compile(const UrlPatternInit& init, UrlPatternOptions options = {});

    // A pattern for page origins: as compile(), then a missing or empty search and hash
    // match anything, and a missing or empty pathname or "/" alone matches any path.
    static Result<UrlPattern> compile_origin(std::string_view constructor_string);

    // test() and exec() against a URL text (with an optional base) or an init dictionary.
    bool test(std::string_view input, std::optional<std::string_view> base_url = std::nullopt) const;
    bool test(const url::Url& url) const;
    bool test(const UrlPatternInit& input) const;
    std::optional<UrlPatternResult> exec(std::string_view input,
                                         std::optional<std::string_view> base_url = std::nullopt) const;
    std::optional<UrlPatternResult> exec(const UrlPatternInit& input) const;

    // The component pattern strings (the getters of URLPattern).
    const std::string& protocol() const;
    const std::string& username() const;
    const std::string& password() const;
    const std::string& hostname() const;
    const std::string& port() const;
    const std::string& pathname() const;
    const std::string& search() const;
    const std::string& hash() const;
    bool has_regexp_groups() const;

    const std::string& source() const { return source_; }

    UrlPattern(UrlPattern&&) noexcept;
    UrlPattern& operator=(UrlPattern&&) noexcept;
    ~UrlPattern();

private:
    struct Compiled;
    UrlPattern(std::string source, std::unique_ptr<Compiled> compiled);
    // Compiles the components of an init dictionary already processed as a pattern.
    static Result<UrlPattern> build(std::string source, UrlPatternInit processed,
                                    UrlPatternOptions options);
    std::string source_;
    std::unique_ptr<Compiled> compiled_;
};

}  // namespace platform
