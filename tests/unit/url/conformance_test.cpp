// Runs every case of the web platform tests' urltestdata.json through the parser.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "platform/url.h"

namespace {

using nlohmann::json;
using platform::url::Url;

// Cases the parser is known to get wrong, as (input, base); base is "" for none. Each is
// explained in docs/url-conformance.md. The test fails when this list and the actual
// failures differ in either direction.
const std::set<std::pair<std::string, std::string>> KNOWN_FAILURES = {
};

// The test files hold lone surrogates, which JSON allows in escapes and the tests' own
// harness turns into U+FFFD when it makes strings of them; so does this.
std::string replace_lone_surrogates(const std::string& text) {
    auto escape_at = [&](std::size_t at) -> long {
        if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
        return std::strtol(text.substr(at + 2, 4).c_str(), nullptr, 16);
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out.push_back(text[i]);
            continue;
        }
        if (text[i + 1] != 'u') {
            out.append(text, i, 2);
            ++i;
            continue;
        }
        long unit = escape_at(i);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            long low = escape_at(i + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out.append(text, i, 12);
                i += 11;
                continue;
            }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            out += "\\uFFFD";
        } else {
            out.append(text, i, 6);
        }
        i += 5;
    }
    return out;
}

json load(const std::string& name) {
    std::ifstream file(std::string(TEST_DATA_DIR) + "/url/" + name, std::ios::binary);
    EXPECT_TRUE(file.good()) << name;
    std::stringstream text;
    text << file.rdbuf();
    return json::parse(replace_lone_surrogates(text.str()));
}

// Compares one case; returns an empty text when it passes, else what differed.
std::string check(const json& test) {
    const std::string input = test.at("input").get<std::string>();
    std::optional<Url> base;
    if (test.contains("base") && !test.at("base").is_null()) {
        auto parsed_base = platform::url::parse(test.at("base").get<std::string>());
        if (!parsed_base) return "base does not parse: " + parsed_base.error().message;
        base = std::move(*parsed_base);
    }
    auto result = platform::url::parse(input, base ? &*base : nullptr);
    if (test.value("failure", false)) {
        return result ? "parsed as " + result->href() + " but should fail" : "";
    }
    if (!result) return "failed with \"" + result.error().message + "\"";
    const Url& url = *result;
    std::string diff;
    auto compare = [&](const char* key, const std::string& actual) {
        if (!test.contains(key)) return;
        std::string expected = test.at(key).get<std::string>();
        if (expected != actual) diff += std::string(key) + ": \"" + actual + "\" != \"" + expected + "\"; ";
    };
    compare("href", url.href());
    compare("origin", url.origin());
    compare("protocol", url.protocol());
    compare("username", url.username);
    compare("password", url.password);
    compare("host", url.host_text());
    compare("hostname", url.hostname());
    compare("port", url.port_text());
    compare("pathname", url.pathname());
    compare("search", url.search());
    compare("hash", url.hash());
    return diff;
}

TEST(UrlConformance, UrlTestData) {
    json data = load("urltestdata.json");
    std::set<std::pair<std::string, std::string>> failing;
    int total = 0, passed = 0;
    for (const json& test : data) {
        if (!test.is_object()) continue;
        ++total;
        std::string reason = check(test);
        std::string base = test.contains("base") && !test.at("base").is_null()
                               ? test.at("base").get<std::string>()
                               : std::string();
        std::pair<std::string, std::string> key{test.at("input").get<std::string>(), base};
        if (reason.empty()) {
            ++passed;
            continue;
        }
        failing.insert(key);
        if (!KNOWN_FAILURES.contains(key)) {
            ADD_FAILURE() << "input " << json(key.first).dump() << " base " << json(base).dump()
                          << ": " << reason;
        }
    }
    for (const auto& known : KNOWN_FAILURES) {
        EXPECT_TRUE(failing.contains(known))
            << "now passes, remove from the known failures: " << json(known.first).dump();
    }
    std::cout << passed << " of " << total << " cases pass\n";
}

// Every host case of IdnaTestV2.json, run the way the web platform tests run it: as the host
// of an https URL, percent-encoded. The cases that fail are those where the installed ICU's
// Unicode data is older than the test file's; they are listed in idna-known-failures.json.
TEST(UrlConformance, IdnaTestV2) {
    json data = load("IdnaTestV2.json");
    json known_list = load("idna-known-failures.json");
    std::set<std::string> known(known_list.begin(), known_list.end());
    std::set<std::string> failing;
    int total = 0, passed = 0;
    for (const json& test : data) {
        if (!test.is_object()) continue;
        const std::string input = test.at("input").get<std::string>();
        if (input.empty()) continue;
        ++total;
        std::string encoded;
        for (unsigned char c : input) {
            constexpr char HEX[] = "0123456789ABCDEF";
            encoded += '%';
            encoded += HEX[c >> 4];
            encoded += HEX[c & 0xF];
        }
        auto result = platform::url::parse("https://" + encoded + "/x");
        bool pass;
        std::string got = result ? result->host_text() : "failure " + result.error().message;
        if (test.at("output").is_null()) {
            pass = !result;
        } else {
            pass = result && got == test.at("output").get<std::string>();
        }
        if (pass) {
            ++passed;
            continue;
        }
        failing.insert(input);
        if (!known.contains(input)) {
            ADD_FAILURE() << "input " << json(input).dump() << " expected "
                          << test.at("output").dump() << " got " << json(got).dump();
        }
    }
    for (const auto& input : known) {
        EXPECT_TRUE(failing.contains(input))
            << "now passes, remove from the known failures: " << json(input).dump();
    }
    std::cout << passed << " of " << total << " cases pass\n";
}

}  // namespace
