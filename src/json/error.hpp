#pragma once
// The typed JSON reader's error (a vz::Error): what went wrong, of which
// kind, and where.
// what() is the message followed by " at line L column C" when the error has
// a position (line 1 column 0 is the position before the first character).
// Errors from reading an in-memory value (from_json) have no position; the
// same holds for errors raised while re-reading buffered content (the variant
// of a tagged union, the attempts of an untagged union), as in the reader we
// are compatible with.

#include "error/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vz::json {

enum class Category {
    syntax,  // the text is not JSON
    data,    // the JSON does not have the shape that was asked for
    eof,     // the text ended in the middle of a value
};

// The description of a value that was found where something else was asked
// for: "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`",
// "null", "sequence", "map", ...
class Unexpected {
public:
    static Unexpected boolean(bool value);
    static Unexpected unsigned_integer(std::uint64_t value);
    static Unexpected signed_integer(std::int64_t value);
    static Unexpected floating(double value);
    static Unexpected string(std::string_view value);
    static Unexpected null();
    static Unexpected sequence();
    static Unexpected map();
    // Any other description, used as it is.
    static Unexpected other(std::string text);

    const std::string& text() const noexcept { return text_; }

private:
    explicit Unexpected(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

class JsonError : public TypedError<JsonError> {
public:
    JsonError(Category category, std::string message);

    // Data errors with the reader's fixed texts.
    static JsonError custom(std::string message);
    static JsonError missing_field(std::string_view name);      // missing field `x`
    static JsonError duplicate_field(std::string_view name);    // duplicate field `x`
    static JsonError invalid_type(const Unexpected& found, std::string_view expected);
    static JsonError invalid_value(const Unexpected& found, std::string_view expected);
    static JsonError invalid_length(std::size_t length, std::string_view expected);
    // unknown variant `x`, expected `a` | `a` or `b` | one of `a`, `b`, `c`
    static JsonError unknown_variant(std::string_view found, std::span<const std::string_view> expected);

    Category category() const noexcept { return category_; }
    // The message without the position.
    const std::string& message() const noexcept { return message_; }
    bool has_position() const noexcept { return line_ != 0; }
    std::size_t line() const noexcept { return line_; }
    std::size_t column() const noexcept { return column_; }
    // what() is the message, then " at line L column C" when the error has a position.

    // Gives the error a position (used by the reader).
    void set_position(std::size_t line, std::size_t column);

private:
    Category category_;
    std::string message_;
    std::size_t line_ = 0;
    std::size_t column_ = 0;
};

}  // namespace vz::json
