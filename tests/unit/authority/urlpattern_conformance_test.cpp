// Runs the shared URL Pattern test data (constructor forms, component pattern strings,
// matches with their groups, errors) and holds the list of known failures, so that a case
// that starts to fail, or starts to pass, is noticed.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/url.h"
#include "platform/urlpattern.h"
#include "authority/urlpattern_internal.h"

namespace {

using nlohmann::json;
using platform::UrlPattern;
using platform::UrlPatternInit;

// Known failures, by index in the data file; docs/urlpattern-conformance.md says why.
const std::set<std::size_t> KNOWN_FAILURES = {};

// The data holds lone UTF-16 surrogates, which a web page's strings would turn into
// U+FFFD on their way to the API; do the same before parsing.
std::string replace_lone_surrogates(const std::string& text) {
    std::string out;
    auto hex4 = [&](std::size_t at, unsigned& value) {
        if (at + 4 > text.size()) return false;
        value = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const char c = text[at + i];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
            else return false;
        }
        return true;
    };
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i++];
            continue;
        }
        unsigned value = 0;
        if (text[i + 1] != 'u' || !hex4(i + 2, value) || value < 0xd800 || value >= 0xe000) {
            out.append(text, i, 2);
            i += 2;
            continue;
        }
        unsigned trail = 0;
        if (value < 0xdc00 && text.compare(i + 6, 2, "\\u") == 0 && hex4(i + 8, trail) &&
            trail >= 0xdc00 && trail < 0xe000) {
            out.append(text, i, 12);
            i += 12;
            continue;
        }
        out += "\\ufffd";
        i += 6;
    }
    return out;
}

json load_cases() {
    std::ifstream in(TEST_DATA_DIR "/urlpattern/urlpatterntestdata.json");
    std::stringstream buffer;
    buffer << in.rdbuf();
    return json::parse(replace_lone_surrogates(buffer.str()));
}

constexpr const char* COMPONENTS[] = {"protocol", "username", "password", "hostname",
                                      "port",     "pathname", "search",   "hash"};

std::optional<std::string>* init_field(UrlPatternInit& init, std::string_view name) {
    if (name == "protocol") return &init.protocol;
    if (name == "username") return &init.username;
    if (name == "password") return &init.password;
    if (name == "hostname") return &init.hostname;
    if (name == "port") return &init.port;
    if (name == "pathname") return &init.pathname;
    if (name == "search") return &init.search;
    if (name == "hash") return &init.hash;
    if (name == "baseURL") return &init.base_url;
    return nullptr;
}

UrlPatternInit to_init(const json& object) {
    UrlPatternInit init;
    for (const auto& [key, value] : object.items())
        if (auto* field = init_field(init, key)) *field = value.get<std::string>();
    return init;
}

std::string getter(const UrlPattern& p, std::string_view name) {
    if (name == "protocol") return p.protocol();
    if (name == "username") return p.username();
    if (name == "password") return p.password();
    if (name == "hostname") return p.hostname();
    if (name == "port") return p.port();
    if (name == "pathname") return p.pathname();
    if (name == "search") return p.search();
    return p.hash();
}

const platform::UrlPatternComponentResult& component_of(const platform::UrlPatternResult& r,
                                                         std::string_view name) {
    if (name == "protocol") return r.protocol;
    if (name == "username") return r.username;
    if (name == "password") return r.password;
    if (name == "hostname") return r.hostname;
    if (name == "port") return r.port;
    if (name == "pathname") return r.pathname;
    if (name == "search") return r.search;
    return r.hash;
}

// The components that, given in a pattern, stop a later one from coming from the base URL.
const std::map<std::string, std::vector<std::string>> EARLIER = {
    {"protocol", {}},
    {"hostname", {"protocol"}},
    {"port", {"protocol", "hostname"}},
    {"pathname", {"protocol", "hostname", "port"}},
    {"search", {"protocol", "hostname", "port", "pathname"}},
    {"hash", {"protocol", "hostname", "port", "pathname", "search"}},
};

std::string base_component(const platform::url::Url& base, std::string_view name) {
    if (name == "protocol") return base.scheme;
    if (name == "hostname") return base.host.value_or("");
    if (name == "port") return base.port_text();
    if (name == "pathname") return base.pathname();
    if (name == "search") return base.query.value_or("");
    return base.fragment.value_or("");
}

struct Outcome {
    std::vector<std::string> problems;
    void fail(std::string text) { problems.push_back(std::move(text)); }
};

Outcome run_case(const json& entry) {
    Outcome outcome;
    const json& args = entry.at("pattern");
    const bool expect_error = entry.contains("expected_obj") && entry["expected_obj"] == "error";

    // The constructor's overloads: (string, baseURL?, options?) and (init?, options?).
    std::optional<platform::Result<UrlPattern>> made;
    bool api_error = false;
    platform::UrlPatternOptions options;
    std::optional<UrlPatternInit> init_arg;
    std::optional<std::string> string_arg, base_arg;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i].is_object()) {
            if (i + 1 < args.size()) api_error = true;  // options come last
            options.ignore_case = args[i].value("ignoreCase", false);
        } else if (args[i].is_string()) {
            base_arg = args[i].get<std::string>();
        }
    }
    if (args.empty() || args[0].is_object()) {
        init_arg = args.empty() ? UrlPatternInit{} : to_init(args[0]);
        if (base_arg) api_error = true;  // an init dictionary takes no separate base URL
        if (!api_error) made = UrlPattern::compile(*init_arg, options);
    } else {
        string_arg = args[0].get<std::string>();
        if (!api_error) made = UrlPattern::compile(*string_arg, base_arg, options);
    }
    const bool failed = api_error || !made->ok();
    if (expect_error) {
        if (!failed) outcome.fail("compiled, but an error was expected");
        return outcome;
    }
    if (failed) {
        outcome.fail("did not compile: " + (api_error ? std::string("bad arguments") : made->error().message));
        return outcome;
    }
    const UrlPattern& pattern = made->value();

    // Component pattern strings.
    const json expected_obj = entry.value("expected_obj", json::object());
    const json empty_components = entry.value("exactly_empty_components", json::array());
    std::optional<platform::url::Url> base_url;
    if (init_arg && init_arg->base_url) {
        if (auto parsed = platform::url::parse(*init_arg->base_url)) base_url = std::move(parsed.value());
    } else if (base_arg) {
        if (auto parsed = platform::url::parse(*base_arg)) base_url = std::move(parsed.value());
    }
    std::optional<UrlPatternInit> given = init_arg;
    if (string_arg) {
        if (auto parsed = platform::urlpattern::parse_constructor_string(*string_arg)) given = parsed.value();
    }
    auto specified = [&](const std::string& name) {
        return given && init_field(*given, name) && init_field(*given, name)->has_value();
    };
    for (const char* name : COMPONENTS) {
        std::string expected;
        if (expected_obj.contains(name)) {
            expected = expected_obj[name].get<std::string>();
        } else if (std::find(empty_components.begin(), empty_components.end(), name) != empty_components.end()) {
            expected = "";
        } else if (init_arg && init_field(*init_arg, name)->has_value()) {
            expected = **init_field(*init_arg, name);
        } else if (base_url && EARLIER.count(name) && !specified(name) &&
                   std::none_of(EARLIER.at(name).begin(), EARLIER.at(name).end(), specified)) {
            expected = platform::urlpattern::escape_pattern_string(base_component(*base_url, name));
        } else {
            expected = "*";
        }
        const std::string actual = getter(pattern, name);
        if (actual != expected)
            outcome.fail(std::string(name) + " is \"" + actual + "\", expected \"" + expected + "\"");
    }

    if (!entry.contains("expected_match")) return outcome;
    const json& expected_match = entry["expected_match"];
    const json inputs = entry.value("inputs", json::array());

    // The matching overloads: (input?, baseURL?) where input is a string or an init.
    std::optional<platform::UrlPatternResult> result;
    bool tested = false;
    bool match_error = false;
    if (inputs.empty() || inputs[0].is_object()) {
        const UrlPatternInit input = inputs.empty() ? UrlPatternInit{} : to_init(inputs[0]);
        if (inputs.size() > 1) {
            match_error = true;
        } else {
            result = pattern.exec(input);
            tested = pattern.test(input);
        }
    } else {
        std::optional<std::string> base;
        if (inputs.size() > 1) base = inputs[1].get<std::string>();
        const std::string input = inputs[0].get<std::string>();
        result = pattern.exec(input, base);
        tested = pattern.test(input, base);
        if (!base && result) {
            if (auto parsed = platform::url::parse(input); parsed && pattern.test(parsed.value()) != tested)
                outcome.fail("test(Url) disagrees with test(string)");
        }
    }
    if (expected_match.is_string()) {
        if (!match_error) outcome.fail("matched, but an error was expected");
        return outcome;
    }
    if (match_error) {
        outcome.fail("bad match arguments");
        return outcome;
    }
    if (tested != result.has_value()) outcome.fail("test() and exec() disagree");
    if (expected_match.is_null()) {
        if (result) outcome.fail("matched, but no match was expected");
        return outcome;
    }
    if (!result) {
        outcome.fail("no match, but a match was expected");
        return outcome;
    }
    const bool string_inputs = !inputs.empty() && std::all_of(inputs.begin(), inputs.end(), [](const json& j) { return j.is_string(); });
    if (string_inputs) {
        const json expected_inputs = expected_match.value("inputs", inputs);
        if (json(result->inputs) != expected_inputs) outcome.fail("inputs differ");
    }
    for (const char* name : COMPONENTS) {
        json expected_component;
        if (expected_match.contains(name)) {
            expected_component = expected_match[name];
        } else {
            expected_component = {{"input", ""}, {"groups", json::object()}};
            if (std::find(empty_components.begin(), empty_components.end(), name) == empty_components.end())
                expected_component["groups"]["0"] = "";
        }
        const auto& actual = component_of(result.value(), name);
        json actual_groups = json::object();
        for (const auto& [group, value] : actual.groups)
            actual_groups[group] = value ? json(*value) : json(nullptr);
        if (actual.input != expected_component["input"].get<std::string>())
            outcome.fail(std::string(name) + " input is \"" + actual.input + "\", expected " +
                         expected_component["input"].dump());
        if (actual_groups != expected_component["groups"])
            outcome.fail(std::string(name) + " groups are " + actual_groups.dump() + ", expected " +
                         expected_component["groups"].dump());
    }
    return outcome;
}

TEST(UrlPatternConformance, RunsEveryCaseOfTheSharedData) {
    const json cases = load_cases();
    ASSERT_TRUE(cases.is_array());
    ASSERT_GT(cases.size(), 300u);
    std::set<std::size_t> failures;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Outcome outcome = run_case(cases[i]);
        if (outcome.problems.empty()) continue;
        failures.insert(i);
        if (KNOWN_FAILURES.count(i)) continue;
        std::string text;
        for (const auto& p : outcome.problems) text += "\n  " + p;
        ADD_FAILURE() << "case " << i << ": " << cases[i]["pattern"].dump() << text;
    }
    for (std::size_t known : KNOWN_FAILURES)
        EXPECT_TRUE(failures.count(known)) << "case " << known << " passes now: take it off the list";
    std::cout << (cases.size() - failures.size()) << " of " << cases.size() << " cases pass\n";
}

}  // namespace
