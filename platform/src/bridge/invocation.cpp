// The invocation types of shell.h: byte buffers, headers and the once-only resolver.
#include <mutex>
#include <vector>

#include "platform/shell.h"

namespace platform {
namespace {

// Folds only A to Z, whatever the locale: "Content-Type" equals "content-type", while bytes above
// 127 must match exactly.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

Bytes Bytes::copy_of(std::span<const std::uint8_t> data) {
    auto storage = std::make_shared<std::vector<std::uint8_t>>(data.begin(), data.end());
    // Taken before storage is moved away; moving the shared_ptr leaves the vector's buffer in
    // place, so the pointer stays valid.
    const std::uint8_t* begin = storage->data();
    const std::size_t size = storage->size();
    return Bytes(std::move(storage), begin, size);
}

void Headers::append(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

// Searches in the order of appending, so the first of several equal names wins. The pointer refers
// into the stored headers and must not outlive them; null means no such name.
const std::string* Headers::get(std::string_view name) const {
    for (const auto& [key, value] : items_)
        if (ascii_equal_ignoring_case(key, name)) return &value;
    return nullptr;
}

struct Resolver::State {
    std::mutex mutex;
    bool answered = false;
    std::function<void(Result<nlohmann::json>)> answer;
    std::string unanswered;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // The last copy is gone: nobody can answer any more. No lock is needed here.
    ~State() {
        if (!answered && answer) answer(Result<nlohmann::json>(Error{std::move(unanswered)}));
    }
};

Resolver::Resolver(std::function<void(Result<nlohmann::json>)> answer, std::string unanswered)
    : state_(std::make_shared<State>()) {
    state_->answer = std::move(answer);
    state_->unanswered = std::move(unanswered);
}

void Resolver::resolve(nlohmann::json value) const { respond(Result<nlohmann::json>(std::move(value))); }

void Resolver::reject(std::string message) const { respond(Result<nlohmann::json>(Error{std::move(message)})); }

void Resolver::respond(Result<nlohmann::json> result) const {
    if (!state_) return;
    std::function<void(Result<nlohmann::json>)> answer;
    {
        // Testing and setting the flag under one lock lets a single one of several racing callers
        // through; later results are dropped silently. Moving the function out also means that
        // what it captured is released when this call ends, not with the last Resolver copy.
        std::lock_guard lock(state_->mutex);
        if (state_->answered) return;
        state_->answered = true;
        answer = std::move(state_->answer);
    }
    // The answer runs outside the lock: it may post to the event loop or take locks.
    if (answer) answer(std::move(result));
}

// True once an answer has been claimed, which can be before the answer function has finished; a
// resolver without state reports false.
bool Resolver::answered() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->answered;
}

}  // namespace platform
