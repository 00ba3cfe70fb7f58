// Runs every case of the web platform tests' urltestdata.json through the parser.
#include <gtest/gtest.h>

#include <fstream>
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

json load(const std::string& name) {
    std::ifstream file(std::string(TEST_DATA_DIR) + "/url/" + name, std::ios::binary);
    EXPECT_TRUE(file.good()) << name;
    std::stringstream text;
    text << file.rdbuf();
    return json::parse(text.str());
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

}  // namespace
