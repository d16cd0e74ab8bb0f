#pragma once
// A compiled PCRE2 pattern (UTF, Unicode properties, JIT when available) that
// reports its non-overlapping matches in a text.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vz::command::fix_hashes {

class Regex {
public:
    // Throws vz::Error with `failure` as its message when `pattern` does not compile.
    Regex(const std::string& pattern, std::string_view failure);
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    ~Regex();

    // Calls `on_match(start, end)` for each non-overlapping match in `text`,
    // from left to right, with byte offsets. `text` must be valid UTF-8.
    // Throws vz::Error when a search exceeds the matcher's limits.
    void for_each_match(std::string_view text, const std::function<void(std::size_t, std::size_t)>& on_match) const;

    // The first match, if any: (start, end).
    bool find(std::string_view text, std::size_t& start, std::size_t& end) const;

    // `text` with every character that has a meaning in a pattern escaped.
    static std::string escape(std::string_view text);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vz::command::fix_hashes
