#include "logging/record_format.hpp"

#include "util/control_characters.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <iterator>

namespace vz::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::error: return "\x1b[31m";
        case Level::warn: return "\x1b[33m";
        case Level::info: return "\x1b[32m";
        case Level::debug: return "\x1b[34m";
        case Level::trace: return "\x1b[35m";
    }
    return "";
}

class Writer {
public:
    explicit Writer(bool colour) : colour_(colour) {}

    void text(std::string_view s) { out_.append(s); }
    // Text that came from elsewhere: a line feed or an escape sequence in it
    // must not start a line of its own or drive the reader's terminal.
    void outside_text(std::string_view s) { out_.append(escape_controls(s)); }
    void styled(std::string_view style, std::string_view s) {
        if (colour_) out_.append(style);
        out_.append(s);
        if (colour_) out_.append(kReset);
    }
    void fields(std::span<const RenderedField> fields) {
        bool first = true;
        for (const RenderedField& f : fields) {
            if (!first) text(", ");
            first = false;
            styled(kItalic, f.name);
            text(": ");
            outside_text(f.value);
        }
    }
    std::string take() && { return std::move(out_); }

private:
    bool colour_;
    std::string out_;
};

std::string time_stamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    auto seconds = floor<std::chrono::seconds>(time);
    auto micros = duration_cast<microseconds>(time - seconds).count();
    std::tm utc = fmt::gmtime(system_clock::to_time_t(seconds));
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", utc, micros);
}

}  // namespace

std::string format_record(const EventRecord& event, bool colour) {
    Writer w(colour);
    w.text("  ");
    w.styled(kDim, time_stamp(event.time));
    w.text(" ");
    w.styled(level_colour(event.level), fmt::format("{:>5}", level_name(event.level)));
    w.text(" ");
    w.styled(kBold, event.target);
    w.text(": ");
    w.outside_text(event.message);
    if (!event.message.empty() && !event.fields.empty()) w.text(", ");
    w.fields(event.fields);
    w.text("\n    ");
    w.styled(kDim, "at");
    w.text(fmt::format(" {}:{}\n", event.location.file_name(), event.location.line()));
    for (const SpanRecord* span = event.span; span; span = span->parent.get()) {
        w.text("    ");
        w.styled(kDim, "in");
        w.text(" ");
        w.styled(kBold, fmt::format("{}::{}", span->target, span->name));
        if (!span->fields.empty()) {
            w.text(" ");
            w.styled(kDim, "with");
            w.text(" ");
            w.fields(span->fields);
        }
        w.text("\n");
    }
    w.text("\n");
    return std::move(w).take();
}

}  // namespace vz::log
