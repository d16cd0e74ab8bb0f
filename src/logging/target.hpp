#pragma once
// Logging calls. Each module declares its target once,
//
//     inline constexpr vz::log::Target kLog{"veltrane_zivi::auth"};
//
// and logs through it:
//
//     kLog.info("Logged in as {}", user);
//     kLog.warn({field("e", error.display())}, "Version check failed");
//     auto guard = kLog.info_span("execute", {debug_field("args", args)}).enter();
//
// Format strings are checked at compile time and the call's source location is
// captured. A disabled call costs one relaxed atomic load and a compare while
// no directive enables its level anywhere, and otherwise a check of the
// target's cached decision; arguments are formatted only for enabled events.
// (Argument expressions themselves are evaluated, as for any function call.)

#include "logging/dispatch.hpp"
#include "logging/field.hpp"
#include "logging/level.hpp"
#include "logging/span.hpp"

#include <fmt/format.h>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vz::log {

// A compile-time checked format string together with the caller's location.
template <class... Args>
struct Format {
    template <class S>
        requires std::convertible_to<const S&, std::string_view>
    consteval Format(const S& text, std::source_location location = std::source_location::current())
        : text(text), location(location) {}

    fmt::format_string<Args...> text;
    std::source_location location;
};

template <class... Args>
using FormatFor = Format<std::type_identity_t<Args>...>;

using Fields = std::initializer_list<FieldRef>;

class Target {
public:
    constexpr explicit Target(std::string_view name) noexcept : name_(name) {}
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    constexpr std::string_view name() const noexcept { return name_; }

    bool enabled(Level level) const noexcept {
        auto wanted = static_cast<std::uint8_t>(level);
        if (wanted > detail::g_max_level.load(std::memory_order_relaxed)) return false;
        std::uint64_t generation = detail::g_generation.load(std::memory_order_acquire);
        std::uint64_t cached = cache_.load(std::memory_order_relaxed);
        if ((cached >> 8) != generation) cached = refresh(generation);
        return wanted <= (cached & 0xff);
    }

    template <class... Args>
    void log(Level level, Fields fields, FormatFor<Args...> format, Args&&... args) const {
        if (enabled(level))
            detail::emit_event(name_, level, fields, format.location, fmt::string_view(format.text),
                               fmt::make_format_args(args...));
    }

    template <class... Args>
    void error(FormatFor<Args...> f, Args&&... a) const { log<Args...>(Level::error, {}, f, std::forward<Args>(a)...); }
    template <class... Args>
    void error(Fields fs, FormatFor<Args...> f, Args&&... a) const { log<Args...>(Level::error, fs, f, std::forward<Args>(a)...); }
    template <class... Args>
    void warn(FormatFor<Args...> f, Args&&... a) const { log<Args...>(Level::warn, {}, f, std::forward<Args>(a)...); }
    template <class... Args>
    void warn(Fields fs, FormatFor<Args...> f, Args&&... a) const { log<Args...>(Level::warn, fs, f, std::forward<Args>(a)...); }
    template <class... Args>
    void info(FormatFor<Args...> f, Args&&... a) const { log<Args...>(Level::info, {}, f, std::forward<Args>(a)...); }
    template <class... Args>
    void info(Fields fs, FormatFor<Args...> f, Args&&... a) const { log<Args...>(Level::info, fs, f, std::forward<Args>(a)...); }
    template <class... Args>
    void debug(FormatFor<Args...> f, Args&&... a) const { log<Args...>(Level::debug, {}, f, std::forward<Args>(a)...); }
    template <class... Args>
    void debug(Fields fs, FormatFor<Args...> f, Args&&... a) const { log<Args...>(Level::debug, fs, f, std::forward<Args>(a)...); }
    template <class... Args>
    void trace(FormatFor<Args...> f, Args&&... a) const { log<Args...>(Level::trace, {}, f, std::forward<Args>(a)...); }
    template <class... Args>
    void trace(Fields fs, FormatFor<Args...> f, Args&&... a) const { log<Args...>(Level::trace, fs, f, std::forward<Args>(a)...); }

    // A span of this target; disabled (inert) when the filter leaves its level out.
    Span span(Level level, std::string_view name, Fields fields = {}) const {
        return enabled(level) ? Span(detail::make_span(name_, name, level, fields)) : Span();
    }
    Span error_span(std::string_view name, Fields fields = {}) const { return span(Level::error, name, fields); }
    Span warn_span(std::string_view name, Fields fields = {}) const { return span(Level::warn, name, fields); }
    Span info_span(std::string_view name, Fields fields = {}) const { return span(Level::info, name, fields); }
    Span debug_span(std::string_view name, Fields fields = {}) const { return span(Level::debug, name, fields); }
    Span trace_span(std::string_view name, Fields fields = {}) const { return span(Level::trace, name, fields); }

private:
    // Recomputes the cached decision: generation << 8 | level filter.
    std::uint64_t refresh(std::uint64_t generation) const noexcept;

    std::string_view name_;
    mutable std::atomic<std::uint64_t> cache_{0};
};

}  // namespace vz::log
