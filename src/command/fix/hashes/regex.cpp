/*
 * Compiles a pattern once with PCRE2 and runs searches over it. Each search builds its own
 * Matcher, so const searches share only the compiled code, which matching doesn't change.
 * Iteration feeds the end of one match back as the next start offset, while a single lookup makes
 * one call from offset 0. Escaping is independent of both and prepares literal text for use inside
 * a pattern.
 */
#include "command/fix/hashes/regex.hpp"

#include "error/error.hpp"

// Must come before the include: it maps the unsuffixed pcre2 names to the 8-bit library, which
// takes UTF-8 bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdint>
#include <memory>

namespace vz::command::fix_hashes {

struct Regex::Impl {
    pcre2_code* code = nullptr;
    // Freeing null does nothing, so this also holds when compilation failed and the constructor
    // throws.
    ~Impl() { pcre2_code_free(code); }
};

Regex::Regex(const std::string& pattern, std::string_view failure) : impl_(std::make_unique<Impl>()) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                                &error, &offset, nullptr);
    if (impl_->code == nullptr) throw Error(std::string(failure));
    // Without JIT support the interpreter runs the same pattern.
    pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
}

// Defaulted here because unique_ptr needs the complete Impl to delete it. A moved-from Regex holds
// no Impl and must not be searched.
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

namespace {

// Past this much memory a search fails instead of growing further.
constexpr std::uint32_t kHeapLimitKib = 64 * 1024;

// What one search needs besides the pattern: match data and limits.
class Matcher {
public:
    explicit Matcher(const pcre2_code* code)
        : code_(code),
          data_(pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free),
          context_(pcre2_match_context_create(nullptr), &pcre2_match_context_free) {
        if (!data_ || !context_) throw Error("Could not allocate regular expression match data");
        pcre2_set_heap_limit(context_.get(), kHeapLimitKib);
    }

    // The next match at or after `at`: (start, end), or false.
    bool next(std::string_view text, std::size_t at, std::size_t& start, std::size_t& end) {
        // The whole text is passed with an offset, not a suffix, so lookbehinds and anchors still
        // see what precedes `at`. With the UTF check off, `at` must fall on a character boundary.
        const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at,
                                   PCRE2_NO_UTF_CHECK, data_.get(), context_.get());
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
    const pcre2_code* code_;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data_;
    std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> context_;
};

}  // namespace

void Regex::for_each_match(std::string_view text,
                           const std::function<void(std::size_t, std::size_t)>& on_match) const {
    Matcher matcher(impl_->code);
    std::size_t at = 0;
    std::size_t start = 0;
    std::size_t end = 0;
    // `at` may equal the size, so an empty match at the end is reported: `a*` on "ba" gives (0,0),
    // (1,2), (2,2), then `at` is 3 and the loop ends.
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
    Matcher matcher(impl_->code);
    return matcher.next(text, 0, start, end);
}

std::string Regex::escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass unchanged, which keeps multi-byte UTF-8 characters intact.
        const bool plain = u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                           c == '_';
        if (!plain) {
            if (u < 0x20 || u == 0x7f) {
                // Control characters as hexadecimal escapes (a backslash before
                // some letters would be a meta-sequence).
                static constexpr char hex[] = "0123456789abcdef";
                // A newline, 0x0a, becomes \x{0a}: high nibble first, then low.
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
