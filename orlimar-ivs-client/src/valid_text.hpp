#pragma once
// Every text that enters a record (from the machine's snapshot or from a
// caller) passes through here: bytes that are not UTF-8 become U+FFFD, so
// that one bad string cannot keep a record from being written.

#include <string>
#include <string_view>

#include "orlimar_ivs/event.hpp"
#include "orlimar_ivs/json.hpp"
#include "orlimar_ivs/storage.hpp"
#include "orlimar_ivs/system_snapshot.hpp"

namespace orlimar_ivs {

std::string valid_text(std::string_view text);
// Every text held: strings and object keys, map keys and values, fields.
Json valid_texts(Json value);
// Every string and object key held, cut like a log record's field values.
Json cut_texts(Json value);
Groups valid_texts(const Groups& groups);
SystemSnapshot valid_texts(SystemSnapshot snapshot);
IdentifyProperties valid_texts(IdentifyProperties properties);

}  // namespace orlimar_ivs
