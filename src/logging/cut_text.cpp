#include "logging/cut_text.hpp"

#include <fmt/format.h>

namespace vz::log {
namespace {

bool continues_sequence(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

void cut_text(std::string& text, std::size_t limit) {
    if (text.size() <= limit) return;
    const std::size_t whole = text.size();
    // A UTF-8 sequence is at most four bytes: at most three continue it.
    std::size_t end = limit;
    while (end > 0 && limit - end < 3 && continues_sequence(text[end])) --end;
    if (continues_sequence(text[end])) end = limit;
    text.resize(end);
    fmt::format_to(std::back_inserter(text), "… (cut, {} bytes in all)", whole);
}

}  // namespace vz::log
