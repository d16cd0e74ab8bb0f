#pragma once
// The strict JSON text reader underneath every Read<T>: a recursive-descent
// cursor over UTF-8 text that reports errors with line and column. Read<T>
// implementations use the primitives below; most records never touch them and
// are declared with json/record.hpp instead.
//
// Error positions follow one rule: an error about the data (missing field,
// invalid type, a custom error, ...) is thrown without a position and gets
// the reader's position when it leaves the innermost value that was being
// read as a whole (a scalar, an object, an array). A reader in content mode
// (re-reading buffered text, or reading an in-memory value) never gives
// positions.

#include "json/error.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace vz::json {

// A number as the text spells it: a non-negative integer is unsigned, a
// negative integer signed; fractions, exponents, integers beyond 64 bits and
// "-0" are floating point.
using Number = std::variant<std::uint64_t, std::int64_t, double>;

// The name an integer type is expected as ("u8", "i64", ...).
template <std::integral I>
constexpr std::string_view integer_name() {
    constexpr bool is_signed = std::numeric_limits<I>::is_signed;
    switch (sizeof(I)) {
        case 1: return is_signed ? "i8" : "u8";
        case 2: return is_signed ? "i16" : "u16";
        case 4: return is_signed ? "i32" : "u32";
        default: return is_signed ? "i64" : "u64";
    }
}

class Reader {
public:
    enum class Mode {
        text,     // errors carry positions
        content,  // errors carry none (buffered content, in-memory values)
    };
    // The text must outlive the reader.
    explicit Reader(std::string_view text, Mode mode = Mode::text);

    // ---- scalars -----------------------------------------------------------
    bool read_bool();                                 // expected "a boolean"
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    I read_integer();                                 // range-checked, "u8", "i64", ...
    double read_f64();                                // integers accepted, "f64"
    std::string read_string();                        // "a string"
    void check_string();                              // checked as read_string() does, not kept
    // A number of any kind; anything else is an invalid type expecting `expected`.
    Number read_number(std::string_view expected);
    // Null followed: consumes it and returns true. Anything else is left for
    // the caller to read and false is returned.
    bool read_null();
    void read_unit();                                 // null, expected "unit"
    // Any JSON value as a generic value; of repeated object keys the last wins.
    nlohmann::json read_json();
    nlohmann::ordered_json read_ordered_json();
    // Checks and skips any JSON value.
    void skip_value();
    // Checks any JSON value as strictly as reading it would (numbers in
    // range, strings valid UTF-8) and skips it.
    void check_value();

    // ---- objects and arrays ---------------------------------------------
    // Members of an object being read: next_key() until it returns false;
    // after each key, read its value exactly once through value() (or
    // skip_value()).
    class Object {
    public:
        bool next_key();
        std::string_view key() const noexcept { return key_; }
        Reader& value();
        void skip_value() { value().skip_value(); }

    private:
        friend class Reader;
        explicit Object(Reader& reader);
        Reader& reader_;
        std::string_view key_;
        bool first_ = true;
        bool hide_key_;
    };
    // Elements of an array being read: next() until it returns false; after
    // each true, read the element exactly once through element().
    class Array {
    public:
        bool next();
        Reader& element() { return reader_; }
        // Elements started so far.
        std::size_t count() const noexcept { return count_; }

    private:
        friend class Reader;
        explicit Array(Reader& reader);
        Reader& reader_;
        std::size_t count_ = 0;
        bool first_ = true;
        bool hide_first_;
    };

    // An object (a map); anything else is an invalid type expecting `expected`.
    // on_object(Object&) returns the value read.
    template <class OnObject>
    auto read_object(std::string_view expected, OnObject&& on_object);
    // An array (a sequence); on_array(Array&) returns the value read.
    template <class OnArray>
    auto read_array(std::string_view expected, OnArray&& on_array);
    // A record: an object or, in positional form, an array.
    template <class OnObject, class OnArray>
    auto read_object_or_array(std::string_view expected, OnObject&& on_object, OnArray&& on_array);
    // A value of an enumeration without data: a string naming it, or an object
    // with its name as the only key and null as value. Returns the index into
    // `names`; another name is an unknown variant listing `names`.
    std::size_t read_unit_variant(std::span<const std::string_view> names);
    // A string naming one of `names` (a tag), expected as "variant identifier".
    std::size_t read_variant_identifier(std::span<const std::string_view> names);

    // ---- buffering for unions --------------------------------------------
    // Checks the next value and returns its text (to be re-read by content()).
    std::string_view capture_value();
    // A content-mode reader over captured text. With `hidden_key`, that member
    // of the outermost object is passed over; with `hide_first_element`, the
    // first element of the outermost array is.
    Reader content(std::string_view captured, std::string_view hidden_key = {},
                   bool hide_first_element = false) const;

    // The variant of an internally tagged union: `expected` names the union
    // ("internally tagged enum X"), `tag` is the tag's key. Returns the index of
    // the tag's value in `names`, and the content to read the variant from.
    struct Tagged {
        std::size_t index;
        std::string_view captured;
        bool array_form;
    };
    Tagged read_internally_tagged(std::string_view expected, std::string_view tag,
                                  std::span<const std::string_view> names);

    // ---- trying a reading -----------------------------------------------
    // Where the reader stands, to come back to when a reading tried from
    // there fails and another is made instead.
    struct Mark {
        std::size_t pos;
        int remaining_depth;
    };
    Mark mark() const noexcept { return {pos_, remaining_depth_}; }
    void rewind(const Mark& mark) noexcept {
        pos_ = mark.pos;
        remaining_depth_ = mark.remaining_depth;
    }

    // ---- errors and end ----------------------------------------------------
    bool has_positions() const noexcept { return mode_ == Mode::text; }
    // Throws `error`, given the current position unless it has one already.
    [[noreturn]] void fail(JsonError error);
    // Gives `error` the current position when it has none (text mode only).
    void place(JsonError& error) const;
    // After the value: only whitespace may follow ("trailing characters").
    void finish();

private:
    friend class Object;
    friend class Array;
    class Depth;

    int peek() const noexcept { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
    int peek_whitespace();
    int peek_value_start();
    JsonError error_at(std::size_t index, Category category, std::string message) const;
    JsonError error(Category category, std::string message) const;
    JsonError peek_error(Category category, std::string message) const;
    [[noreturn]] void throw_invalid_type(std::string_view expected);
    void place_after_object(JsonError& error);
    void place_after_array(JsonError& error);
    void end_object();
    void end_array(const Array& array);
    void parse_ident(std::string_view rest);
    Number parse_number();
    void skip_number();
    // After the opening quote. With `out`, returns the string's value (a view
    // into the text or into *out); without, only checks it.
    std::string_view parse_string(std::string* out, bool check_utf8);
    void walk_value(bool strict);
    void parse_object_colon();
    template <class J>
    J parse_json();

    std::string_view text_;
    std::size_t pos_ = 0;
    Mode mode_;
    int remaining_depth_ = 128;
    std::string_view hidden_key_;
    bool hide_first_element_ = false;
    std::string scratch_;
};

// ---- templates ---------------------------------------------------------

class Reader::Depth {
public:
    // Enters the object or array whose opening bracket is next.
    explicit Depth(Reader& reader);
    ~Depth() { ++reader_.remaining_depth_; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;

private:
    Reader& reader_;
};

template <std::integral I>
    requires(!std::same_as<I, bool>)
I Reader::read_integer() {
    constexpr auto name = integer_name<I>();
    const Number number = read_number(name);
    if (const auto* u = std::get_if<std::uint64_t>(&number)) {
        if (*u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
            fail(JsonError::invalid_value(Unexpected::unsigned_integer(*u), name));
        return static_cast<I>(*u);
    }
    if (const auto* i = std::get_if<std::int64_t>(&number)) {
        if (!std::numeric_limits<I>::is_signed || *i < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
            fail(JsonError::invalid_value(Unexpected::signed_integer(*i), name));
        return static_cast<I>(*i);
    }
    fail(JsonError::invalid_type(Unexpected::floating(std::get<double>(number)), name));
}

template <class OnObject>
auto Reader::read_object(std::string_view expected, OnObject&& on_object) {
    if (peek_value_start() != '{') throw_invalid_type(expected);
    Depth depth(*this);
    try {
        Object object(*this);
        auto result = on_object(object);
        end_object();
        return result;
    } catch (JsonError& e) {
        place_after_object(e);
        throw;
    }
}

template <class OnArray>
auto Reader::read_array(std::string_view expected, OnArray&& on_array) {
    if (peek_value_start() != '[') throw_invalid_type(expected);
    Depth depth(*this);
    Array array(*this);
    try {
        auto result = on_array(array);
        end_array(array);
        return result;
    } catch (JsonError& e) {
        place_after_array(e);
        throw;
    }
}

template <class OnObject, class OnArray>
auto Reader::read_object_or_array(std::string_view expected, OnObject&& on_object, OnArray&& on_array) {
    const int c = peek_value_start();
    if (c == '[') return read_array(expected, on_array);
    return read_object(expected, on_object);
}

}  // namespace vz::json
