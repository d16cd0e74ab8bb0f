#pragma once
// Messages and field values a record shows are cut at a fixed length, so that
// no text from outside (a request's value, a URL, a reply) can make a record
// of any size.

#include <cstddef>
#include <string>

namespace vz::log {

// The most bytes of a message or field value a record shows.
inline constexpr std::size_t kTextLimit = 4096;

// Leaves `text` as it is when it holds at most `limit` bytes; else keeps the
// longest start of at most `limit` bytes that does not end inside a UTF-8
// sequence, marked "… (cut, {n} bytes in all)".
void cut_text(std::string& text, std::size_t limit = kTextLimit);

}  // namespace vz::log
