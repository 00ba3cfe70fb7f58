// The URL scope of the page's open_url command.
#include <vector>

#include "platform/plugins/opener.h"

namespace platform::opener {

namespace {

// An entry counts only when it is a map whose "url" member is text; other shapes are skipped
// without an error. Order and duplicates are kept.
std::vector<std::string> url_entries(const std::vector<ScopeValue>& values) {
    std::vector<std::string> entries;
    for (const ScopeValue& value : values) {
        const ScopeValue::Map* map = value.as_map();
        if (map == nullptr) continue;
        auto found = map->find("url");
        if (found == map->end()) continue;
        if (const std::string* text = found->second.as_text()) entries.push_back(*text);
    }
    return entries;
}

// An empty list matches nothing, so an empty allow list permits no address.
bool any_matches(const std::vector<std::string>& patterns, std::string_view href) {
    for (const std::string& pattern : patterns)
        if (url_glob_matches(pattern, href)) return true;
    return false;
}

}  // namespace

// The pattern must cover the whole text, byte by byte: "?" takes one character and "*" a run of
// them, neither crossing "/", while "**" crosses it too.
bool url_glob_matches(std::string_view pattern, std::string_view text) {
    // reached[j]: the pattern read so far matches the first j characters of the text.
    // One pass per pattern element keeps the cost at pattern length times text length.
    const std::size_t n = text.size();
    std::vector<char> reached(n + 1, 0), next(n + 1, 0);
    // Before any element is read only the empty prefix matches, so an empty pattern fits only an
    // empty text.
    reached[0] = 1;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        std::fill(next.begin(), next.end(), 0);
        if (pattern[i] == '*') {
            const bool deep = i + 1 < pattern.size() && pattern[i + 1] == '*';
            if (deep) ++i;
            for (std::size_t j = 0; j <= n; ++j) {
                next[j] = reached[j];
                // A star extends its own match by one character at a time. With text "a/b", "a*"
                // reaches 1 and stops at the slash, so it fails; "a**" goes on through 2 and 3 and
                // matches.
                if (!next[j] && j > 0 && next[j - 1] && (deep || text[j - 1] != '/')) next[j] = 1;
            }
        } else {
            for (std::size_t j = 0; j < n; ++j) {
                if (!reached[j]) continue;
                const bool fits = pattern[i] == '?' ? text[j] != '/' : text[j] == pattern[i];
                if (fits) next[j + 1] = 1;
            }
        }
        reached.swap(next);
    }
    return reached[n] != 0;
}

UrlScope derive_url_scope(const ScopeLists& lists) {
    return UrlScope{url_entries(lists.allow), url_entries(lists.deny)};
}

// Null lists are skipped, and without a matching allow entry the answer is no.
bool url_allowed(std::string_view href, const std::vector<std::pair<const ScopeLists*, TypeStore*>>& scopes) {
    bool allowed = false;
    for (const auto& [lists, store] : scopes) {
        if (lists == nullptr) continue;
        std::shared_ptr<const UrlScope> scope;
        if (store != nullptr)
            scope = store->get_or_make<UrlScope>([lists = lists] { return derive_url_scope(*lists); });
        else
            scope = std::make_shared<const UrlScope>(derive_url_scope(*lists));
        // Deny wins across all scopes, so an allow match must not end the loop: a later scope may
        // still deny the address.
        if (any_matches(scope->deny, href)) return false;
        allowed = allowed || any_matches(scope->allow, href);
    }
    return allowed;
}

}  // namespace platform::opener
