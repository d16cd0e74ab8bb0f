#include "command/fix/hashes/regex.hpp"

#include "error/error.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdint>
#include <memory>

namespace vz::command::fix_hashes {

struct Regex::Impl {
    pcre2_code* code = nullptr;
    bool jit = false;
    ~Impl() { pcre2_code_free(code); }
};

Regex::Regex(const std::string& pattern, std::string_view failure) : impl_(std::make_unique<Impl>()) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                                &error, &offset, nullptr);
    if (impl_->code == nullptr) throw Error(std::string(failure));
    // Without JIT support the interpreter runs the same pattern.
    impl_->jit = pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE) == 0;
}

Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

namespace {

// The compiled code's stack: a run of thousands of dotted names before a
// placeholder needs more than the 32 KiB PCRE2 gives it by default; 8 MiB
// holds about a million. Past that the interpreter tries, within a bounded
// heap, so that a pathological text fails its search instead of the process.
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 8 * 1024 * 1024;
constexpr std::uint32_t kHeapLimitKib = 64 * 1024;

// What one search needs besides the pattern: match data, limits and, for
// compiled code, a stack of its own.
class Matcher {
public:
    Matcher(const pcre2_code* code, bool jit)
        : code_(code),
          data_(pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free),
          context_(pcre2_match_context_create(nullptr), &pcre2_match_context_free),
          stack_(jit ? pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr) : nullptr, &pcre2_jit_stack_free) {
        if (!data_ || !context_ || (jit && !stack_)) throw Error("Could not allocate regular expression match data");
        pcre2_set_heap_limit(context_.get(), kHeapLimitKib);
        if (jit) pcre2_jit_stack_assign(context_.get(), nullptr, stack_.get());
    }

    // The next match at or after `at`: (start, end), or false. When the
    // compiled code runs out of stack, the interpreter tries the same search.
    bool next(std::string_view text, std::size_t at, std::size_t& start, std::size_t& end) {
        int rc = search(text, at, 0);
        if (rc == PCRE2_ERROR_JIT_STACKLIMIT) rc = search(text, at, PCRE2_NO_JIT);
        if (rc == PCRE2_ERROR_NOMATCH) return false;
        if (rc < 0) {
            std::array<PCRE2_UCHAR, 256> message{};
            pcre2_get_error_message(rc, message.data(), message.size());
            throw Error(reinterpret_cast<const char*>(message.data()))
                .context("Regular expression matching failed");
        }
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_.get());
        start = ovector[0];
        end = ovector[1];
        return true;
    }

private:
    int search(std::string_view text, std::size_t at, std::uint32_t options) {
        return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at,
                           options | PCRE2_NO_UTF_CHECK, data_.get(), context_.get());
    }

    const pcre2_code* code_;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data_;
    std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> context_;
    std::unique_ptr<pcre2_jit_stack, decltype(&pcre2_jit_stack_free)> stack_;
};

}  // namespace

void Regex::for_each_match(std::string_view text,
                           const std::function<void(std::size_t, std::size_t)>& on_match) const {
    Matcher matcher(impl_->code, impl_->jit);
    std::size_t at = 0;
    std::size_t start = 0;
    std::size_t end = 0;
    while (at <= text.size() && matcher.next(text, at, start, end)) {
        on_match(start, end);
        if (end > start) {
            at = end;
            continue;
        }
        // An empty match: step over one whole character.
        at = end + 1;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) ++at;
    }
}

bool Regex::find(std::string_view text, std::size_t& start, std::size_t& end) const {
    Matcher matcher(impl_->code, impl_->jit);
    return matcher.next(text, 0, start, end);
}

std::string Regex::escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        const bool plain = u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                           c == '_';
        if (!plain) {
            if (u < 0x20 || u == 0x7f) {
                // Control characters as hexadecimal escapes (a backslash before
                // some letters would be a meta-sequence).
                static constexpr char hex[] = "0123456789abcdef";
                out += "\\x{";
                out += hex[u >> 4];
                out += hex[u & 0xf];
                out += '}';
                continue;
            }
            out += '\\';
        }
        out += c;
    }
    return out;
}

}  // namespace vz::command::fix_hashes
