// Unix shell glob patterns ("?", "*", bracket classes), compiled once and matched often.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

class GlobPattern {
public:
    // Fails with a message naming the position and the problem.
    static Result<GlobPattern> compile(std::string_view pattern);

    bool matches(std::string_view text) const;
    const std::string& source() const { return source_; }

    GlobPattern(GlobPattern&&) noexcept;
    GlobPattern& operator=(GlobPattern&&) noexcept;
    ~GlobPattern();

private:
    struct Compiled;
    GlobPattern(std::string source, std::unique_ptr<Compiled> compiled);
    std::string source_;
    std::unique_ptr<Compiled> compiled_;
};

}  // namespace platform
