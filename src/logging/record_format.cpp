/*
 * Lays out one event as text: a head line with time, level, target, message and fields, then the
 * location, then the enclosing spans from the innermost out, and a blank line. A small writer
 * assembles the parts, adds styles only when colour is on, and escapes messages and field values.
 * The head is cut before the location is added, and span lines are added whole while there is
 * room, so a long message still leaves space for what follows.
 */
#include "logging/record_format.hpp"

#include "logging/cut_text.hpp"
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
    // Each piece ends with its own reset, so no style runs on into the text after it.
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
    // Rounds down rather than towards zero, so the microseconds are not negative before 1970
    // either: -0.25 s gives second -1 and 750000 microseconds.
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
    // Padded before it is styled, or the escape sequences would count towards the width.
    w.styled(level_colour(event.level), fmt::format("{:>5}", level_name(event.level)));
    w.text(" ");
    w.styled(kBold, event.target);
    w.text(": ");
    w.outside_text(event.message);
    if (!event.message.empty() && !event.fields.empty()) w.text(", ");
    w.fields(event.fields);
    std::string out = std::move(w).take();
    // Every part is cut already, but many parts (escaped, at that) may
    // still add up.
    cut_text(out, kRecordLimit / 2);
    // Added after the cut above, so a long head cannot cost the record its location.
    Writer at(colour);
    at.text("\n    ");
    at.styled(kDim, "at");
    at.text(fmt::format(" {}:{}\n", event.location.file_name(), event.location.line()));
    out += std::move(at).take();
    // Room is left for the line that counts the spans left out.
    constexpr std::size_t kSpansEnd = kRecordLimit - 128;
    for (const SpanRecord* span = event.span; span; span = span->parent.get()) {
        Writer line(colour);
        line.text("    ");
        line.styled(kDim, "in");
        line.text(" ");
        line.styled(kBold, fmt::format("{}::{}", span->target, span->name));
        if (!span->fields.empty()) {
            line.text(" ");
            line.styled(kDim, "with");
            line.text(" ");
            line.fields(span->fields);
        }
        line.text("\n");
        std::string text = std::move(line).take();
        if (out.size() + text.size() > kSpansEnd) {
            // Counts this span and its ancestors: with five spans and no room for the third, 3 are
            // left out. `span` is null afterwards, so the outer loop has to end with the break,
            // before its step would read the parent.
            std::size_t left_out = 0;
            for (; span; span = span->parent.get()) ++left_out;
            fmt::format_to(std::back_inserter(out), "    … {} enclosing spans left out\n", left_out);
            break;
        }
        out += text;
    }
    out += "\n";
    return out;
}

}  // namespace vz::log
