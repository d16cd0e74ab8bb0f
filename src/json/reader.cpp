/*
 * Turns JSON text into values in one forward pass over text_, with pos_ as the single cursor that
 * the lexical, nesting and value methods share. A value method skips whitespace, looks at the
 * first byte and hands over to a parser for identifiers, numbers or strings. Containers go through
 * Depth, which limits nesting and steps over the opening bracket, then through Object or Array,
 * which stop in front of the closing bracket for end_object or end_array to consume. Decoded
 * strings share scratch_, so a returned view has to be copied before the next string is decoded. A
 * reader in content mode works on text captured earlier and reports errors without a position.
 */
#include "json/reader.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <charconv>
#include <system_error>

namespace vz::json {
namespace {

constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_string = "EOF while parsing a string";

// Takes an int so that the negative value peek() gives at the end of the text is simply not a
// digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Keeps the kind that parse_number chose, so an error message names the number as unsigned, signed
// or floating.
Unexpected unexpected_number(const Number& number) {
    if (const auto* u = std::get_if<std::uint64_t>(&number)) return Unexpected::unsigned_integer(*u);
    if (const auto* i = std::get_if<std::int64_t>(&number)) return Unexpected::signed_integer(*i);
    return Unexpected::floating(std::get<double>(number));
}

// Returns -1 for a byte that is not a hex digit; hex4 in parse_string tests for that.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Expects a code point up to 0x10ffff that is not a surrogate, which parse_string ensures. For
// example 0xe9 takes the two-byte branch: 0xc0 | 3 gives 0xc3, and 0x80 | 0x29 gives 0xa9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// Decodes each sequence instead of only matching byte patterns, because overlong forms, surrogates
// and values above 0x10ffff have well-formed lead and continuation bytes.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        std::uint32_t cp;
        if ((c & 0xe0) == 0xc0) {
            length = 2;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            length = 3;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            length = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Must come before the loop below, which reads length - 1 bytes past the lead byte.
        if (i + length > n) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3f);
        }
        // The bytes c0 80 decode to 0, which fits in one byte, so they are refused as overlong.
        const bool overlong = (length == 2 && cp < 0x80) || (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
        if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += length;
    }
    return true;
}

// The length of the leading bytes of `text` that a string holds as they are
// (neither a quote, a backslash nor a control character), found eight bytes
// at a time: the bytes after the last whole eight are left to the caller.
// Clears `ascii` when one of the bytes counted is not ASCII.
std::size_t plain_prefix(std::string_view text, bool& ascii) {
    // The first byte in memory has to be the lowest byte of the word for the bit count below to
    // find it. Elsewhere 0 is returned and parse_string goes on byte by byte.
    if constexpr (std::endian::native != std::endian::little) return 0;
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    // High bit set in each byte of `word` equal to `byte` (exact for the first
    // such byte, which is all that is used).
    const auto equal = [](std::uint64_t word, char byte) {
        // A matching byte becomes zero in x, and subtracting one from it borrows into its high
        // bit. `& ~x` drops bytes whose high bit was set already. A borrow can mark a wrong byte
        // only above a real match, so the lowest mark is exact.
        const std::uint64_t x = word ^ (ones * static_cast<unsigned char>(byte));
        return (x - ones) & ~x & highs;
    };
    std::size_t n = 0;
    std::uint64_t seen = 0;
    for (; n + 8 <= text.size(); n += 8) {
        std::uint64_t word;
        // memcpy because the text may start at any alignment.
        std::memcpy(&word, text.data() + n, 8);
        // Bytes below 0x20 borrow and get their high bit set; `& ~word` keeps bytes from 0x80 up,
        // the parts of UTF-8 sequences, from being taken for control characters.
        const std::uint64_t control = (word - ones * 0x20) & ~word & highs;
        const std::uint64_t stop = equal(word, '"') | equal(word, '\\') | control;
        if (stop != 0) {
            // The marks sit in the top bit of a byte, so a quote in byte 3 gives bit 31, and 31 /
            // 8 = 3 plain bytes before it.
            const auto bytes = static_cast<std::size_t>(std::countr_zero(stop)) / 8;
            // Only the bytes in front of the stop count towards `ascii`: for 3 bytes the shift is
            // 40, which leaves the low 24 bits. The test for zero avoids a shift by 64, which is
            // undefined.
            if (bytes > 0) seen |= word & (~std::uint64_t{0} >> (64 - 8 * bytes));
            n += bytes;
            break;
        }
        seen |= word;
    }
    // `ascii` is cleared but not set here, so parse_string can pass the same flag for all runs of
    // one string.
    if (seen & highs) ascii = false;
    return n;
}

// The decimal magnitude of a number text (roughly its power of ten), to tell
// an overflow from an underflow.
long magnitude(std::string_view number) {
    // Only the sign of the result matters to parse_number. "1e400" gives 400 + 1 = 401, an
    // overflow; "1e-400" gives -400 + 1 = -399, an underflow.
    if (!number.empty() && number.front() == '-') number.remove_prefix(1);
    const auto e = number.find_first_of("eE");
    long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = number.substr(e + 1);
        const bool negative = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
        // The cap is applied at each digit, so an exponent of any length cannot overflow
        // `exponent`.
        for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 100000L);
        if (negative) exponent = -exponent;
        number = number.substr(0, e);
    }
    const auto dot = number.find('.');
    const std::string_view integer = number.substr(0, dot);
    const auto first = integer.find_first_not_of('0');
    // Leading zeros do not count, and digits after the point do not matter once the integer part
    // has a nonzero digit: "123.4" gives 3.
    if (first != std::string_view::npos) return exponent + static_cast<long>(integer.size() - first);
    if (dot == std::string_view::npos) return exponent - 1;
    const std::string_view fraction = number.substr(dot + 1);
    const auto nonzero = fraction.find_first_not_of('0');
    // Zeros right after the point lower the result: "0.001" has two of them and gives -2.
    return exponent - static_cast<long>(nonzero == std::string_view::npos ? fraction.size() : nonzero);
}

}  // namespace

Reader::Reader(std::string_view text, Mode mode) : text_(text), mode_(mode) {}

// ---- positions and errors ---------------------------------------------------

JsonError Reader::error_at(std::size_t index, Category category, std::string message) const {
    JsonError error(category, std::move(message));
    if (mode_ == Mode::text) {
        const std::string_view before = text_.substr(0, index);
        const auto last_newline = before.rfind('\n');
        const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
        const auto line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
        error.set_position(line, index - line_start);
    }
    return error;
}

// For errors found after the offending byte was consumed: pos_ is already past it, so the column
// points at it.
JsonError Reader::error(Category category, std::string message) const { return error_at(pos_, category, std::move(message)); }

// For errors found while the offending byte is only peeked at: one is added so that the column
// matches what error() gives after consuming it. At the end of the text there is no such byte,
// hence the limit.
JsonError Reader::peek_error(Category category, std::string message) const {
    return error_at(std::min(pos_ + 1, text_.size()), category, std::move(message));
}

// Gives an error raised without a position the current one. An error that already has a position
// keeps it, so the innermost place wins; in content mode there is nothing to add.
void Reader::place(JsonError& error) const {
    if (mode_ != Mode::text || error.has_position()) return;
    const JsonError positioned = error_at(pos_, error.category(), {});
    error.set_position(positioned.line(), positioned.column());
}

void Reader::fail(JsonError error) {
    place(error);
    throw error;
}

// Steps over the closing brace, if it is next, before placing the error, so that the position lies
// behind the object.
void Reader::place_after_object(JsonError& error) {
    if (mode_ != Mode::text || error.has_position()) return;
    if (peek_whitespace() == '}') ++pos_;
    place(error);
}

// As for objects, but the cursor may also stand before a comma; then the position is that of the
// next element's start.
void Reader::place_after_array(JsonError& error) {
    if (mode_ != Mode::text || error.has_position()) return;
    const int c = peek_whitespace();
    if (c == ']') {
        ++pos_;
    } else if (c == ',') {
        ++pos_;
        peek_whitespace();
    }
    place(error);
}

// Every path ends in a throw, which is why read_bool needs no return after calling it. Expects
// whitespace to be skipped already. A scalar is consumed first, so the error lies behind it, and a
// malformed scalar raises its own syntax error instead; for an array or object the cursor stays on
// the bracket.
void Reader::throw_invalid_type(std::string_view expected) {
    JsonError found = [&] {
        switch (peek()) {
            case 'n': ++pos_; parse_ident("ull"); return JsonError::invalid_type(Unexpected::null(), expected);
            case 't': ++pos_; parse_ident("rue"); return JsonError::invalid_type(Unexpected::boolean(true), expected);
            case 'f': ++pos_; parse_ident("alse"); return JsonError::invalid_type(Unexpected::boolean(false), expected);
            case '"': {
                ++pos_;
                const std::string_view value = parse_string(&scratch_, true);
                return JsonError::invalid_type(Unexpected::string(value), expected);
            }
            case '[': return JsonError::invalid_type(Unexpected::sequence(), expected);
            case '{': return JsonError::invalid_type(Unexpected::map(), expected);
            default:
                if (peek() == '-' || is_digit(peek())) return JsonError::invalid_type(unexpected_number(parse_number()), expected);
                throw peek_error(Category::syntax, "expected value");
        }
    }();
    fail(std::move(found));
}

// ---- lexical level ---------------------------------------------------------

int Reader::peek_whitespace() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        // The cast keeps bytes from 0x80 up positive; as a negative char, 0xff would look like the
        // -1 that marks the end.
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
        ++pos_;
    }
    return -1;
}

// Skips whitespace and leaves the cursor on the first byte of the value, so callers can choose by
// it and need not handle the end of the text.
int Reader::peek_value_start() {
    const int c = peek_whitespace();
    if (c < 0) throw peek_error(Category::eof, std::string(eof_value));
    return c;
}

// Expects the first letter to be consumed. What follows the word is not looked at: in "nullx" the
// x is left for whichever call reads next.
void Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (pos_ >= text_.size()) throw error(Category::eof, std::string(eof_value));
        if (text_[pos_++] != expected) throw error(Category::syntax, "expected ident");
    }
}

// Gives an unsigned integer where the value fits, a signed one for negatives down to -2^63, and a
// double for the rest. The cursor must be on the minus sign or first digit, and ends behind the
// number.
Number Reader::parse_number() {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (pos_ >= text_.size()) throw error(Category::eof, std::string(eof_value));
    const char first = text_[pos_++];
    std::uint64_t significand = 0;
    bool is_float = false;
    if (first == '0') {
        // JSON allows no leading zeros, so "01" is refused here and not read as 0 followed by 1.
        if (is_digit(peek())) throw peek_error(Category::syntax, "invalid number");
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        while (is_digit(peek())) {
            const auto digit = static_cast<std::uint64_t>(peek() - '0');
            // Tests before multiplying, so the sum cannot wrap. 18446744073709551615 still fits;
            // with a last digit of 6 the limit becomes 1844674407370955160, one less than the
            // significand, and the number turns into a double. From then on significand is not
            // used, as the value comes from the lexeme.
            if (significand > (UINT64_MAX - digit) / 10) is_float = true;
            else significand = significand * 10 + digit;
            ++pos_;
        }
    } else {
        throw error(Category::syntax, "invalid number");
    }
    if (peek() == '.') {
        ++pos_;
        if (!is_digit(peek())) {
            if (peek() < 0) throw peek_error(Category::eof, std::string(eof_value));
            throw peek_error(Category::syntax, "invalid number");
        }
        while (is_digit(peek())) ++pos_;
        is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
        ++pos_;
        if (peek() == '+' || peek() == '-') ++pos_;
        if (pos_ >= text_.size()) throw error(Category::eof, std::string(eof_value));
        if (!is_digit(text_[pos_++])) throw error(Category::syntax, "invalid number");
        while (is_digit(peek())) ++pos_;
        is_float = true;
    }
    if (!is_float) {
        if (!negative) return significand;
        // An integer has no negative zero, so "-0" becomes a double to keep its sign.
        if (significand == 0) return -0.0;
        // Negating in unsigned arithmetic also covers 2^63, whose positive value does not fit in
        // int64_t.
        if (significand <= (std::uint64_t{1} << 63)) return static_cast<std::int64_t>(0 - significand);
        // Below -2^63 but with a magnitude that fits in 64 bits: the nearest double is taken, so
        // digits may be lost.
        return -static_cast<double>(significand);
    }
    const std::string_view lexeme = text_.substr(start, pos_ - start);
    double value = 0;
    // from_chars ignores the locale, so the decimal point is a point on every system.
    const auto result = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
    // The error code is the same for too large and too small, and value is left unchanged. Hence
    // magnitude() decides: "1e400" is refused, while "1e-400" becomes a zero with its sign kept.
    if (result.ec == std::errc::result_out_of_range) {
        if (magnitude(lexeme) > 0) throw error(Category::syntax, "number out of range");
        return negative ? -0.0 : 0.0;
    }
    return value;
}

// Numbers that are skipped are checked for their form only.
void Reader::skip_number() {
    // As no value is computed, "1e400" passes here although parse_number refuses it. A number cut
    // off by the end of the text is a syntax error here, not an eof error.
    if (peek() == '-') ++pos_;
    const int first = pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : 0;
    if (first == '0') {
        ++pos_;
        if (is_digit(peek())) throw peek_error(Category::syntax, "invalid number");
    } else if (first >= '1' && first <= '9') {
        ++pos_;
        while (is_digit(peek())) ++pos_;
    } else {
        // Consumes the bad byte so that error() points at it; at the end of the text there is none
        // to consume.
        if (first != 0) ++pos_;
        throw error(Category::syntax, "invalid number");
    }
    if (peek() == '.') {
        ++pos_;
        if (!is_digit(peek())) throw peek_error(Category::syntax, "invalid number");
        while (is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
        ++pos_;
        if (peek() == '+' || peek() == '-') ++pos_;
        if (!is_digit(peek())) {
            if (peek() >= 0) ++pos_;
            throw error(Category::syntax, "invalid number");
        }
        while (is_digit(peek())) ++pos_;
    }
}

// Expects the opening quote to be consumed and ends behind the closing one. Without escapes the
// result is a view into text_ and nothing is copied; with escapes it is a view of *out, valid
// until that buffer is used again. With a null `out` an escaped string yields an empty view, so
// callers that pass null ignore the result.
std::string_view Reader::parse_string(std::string* out, bool check_utf8) {
    const std::size_t start = pos_;
    // Start of the raw run not yet copied to `out`. Runs are appended whole when an escape or the
    // closing quote ends them.
    std::size_t segment = pos_;
    bool escaped = false;
    if (out) out->clear();
    const auto hex4 = [this]() -> std::uint32_t {
        if (text_.size() - pos_ < 4) {
            // Moves to the end so that the error is placed where the text breaks off.
            pos_ = text_.size();
            throw error(Category::eof, std::string(eof_string));
        }
        std::uint32_t value = 0;
        bool valid = true;
        for (int k = 0; k < 4; ++k) {
            const int digit = hex_value(text_[pos_ + static_cast<std::size_t>(k)]);
            valid = valid && digit >= 0;
            value = value * 16 + static_cast<std::uint32_t>(std::max(digit, 0));
        }
        // All four digits are consumed before a bad one is reported, so the position is the same
        // whichever digit is wrong.
        pos_ += 4;
        if (!valid) throw error(Category::syntax, "invalid escape");
        return value;
    };
    bool ascii = true;
    while (true) {
        pos_ += plain_prefix(text_.substr(pos_), ascii);
        if (pos_ >= text_.size()) throw error(Category::eof, std::string(eof_string));
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            std::string_view value;
            if (escaped) {
                if (out) {
                    out->append(text_.substr(segment, pos_ - segment));
                    value = *out;
                }
            } else {
                value = text_.substr(segment, pos_ - segment);
            }
            ++pos_;
            // Escapes are ASCII and decode to valid UTF-8: checking the raw text suffices.
            if (check_utf8 && !ascii && !valid_utf8(text_.substr(start, pos_ - 1 - start)))
                throw error(Category::syntax, "invalid unicode code point");
            return value;
        }
        if (c < 0x20) {
            ++pos_;
            throw error(Category::syntax, "control character (\\u0000-\\u001F) found while parsing a string");
        }
        // Reached for the bytes that plain_prefix leaves over, such as the last few of the text.
        if (c != '\\') {
            ascii = ascii && c < 0x80;
            ++pos_;
            continue;
        }
        if (out) out->append(text_.substr(segment, pos_ - segment));
        escaped = true;
        ++pos_;
        if (pos_ >= text_.size()) throw error(Category::eof, std::string(eof_string));
        const char e = text_[pos_++];
        char plain = 0;
        switch (e) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': {
                std::uint32_t cp = hex4();
                // A low surrogate may only come second, after a high one.
                if (cp >= 0xdc00 && cp <= 0xdfff) throw error(Category::syntax, "lone leading surrogate in hex escape");
                if (cp >= 0xd800 && cp <= 0xdbff) {
                    for (char expected : {'\\', 'u'}) {
                        if (pos_ >= text_.size()) throw error(Category::eof, std::string(eof_string));
                        if (text_[pos_++] != expected) throw error(Category::syntax, "unexpected end of hex escape");
                    }
                    const std::uint32_t low = hex4();
                    if (low < 0xdc00 || low > 0xdfff) throw error(Category::syntax, "lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                }
                if (out) append_utf8(*out, cp);
                break;
            }
            default: throw error(Category::syntax, "invalid escape");
        }
        if (plain && out) *out += plain;
        segment = pos_;
    }
}

void Reader::parse_object_colon() {
    const int c = peek_whitespace();
    if (c == ':') {
        ++pos_;
        return;
    }
    if (c < 0) throw peek_error(Category::eof, std::string(eof_object));
    throw peek_error(Category::syntax, "expected `:`");
}

// ---- nesting ---------------------------------------------------------------

Reader::Depth::Depth(Reader& reader) : reader_(reader) {
    if (--reader.remaining_depth_ == 0) {
        // A constructor that throws gets no destructor call, so the count has to be restored here.
        ++reader.remaining_depth_;
        throw reader.peek_error(Category::syntax, "recursion limit exceeded");
    }
    ++reader.pos_;
}

Reader::Object::Object(Reader& reader)
    : reader_(reader), hide_key_(!reader.hidden_key_.empty() && reader.remaining_depth_ == 127) {}

// Returns true with the cursor in front of the colon, so value() has to be called and the value
// read before the next call; otherwise the colon is met where a comma is expected. On false the
// closing brace is still unread.
bool Reader::Object::next_key() {
    Reader& r = reader_;
    while (true) {
        int c = r.peek_whitespace();
        if (c < 0) throw r.peek_error(Category::eof, std::string(eof_object));
        if (c == '}') return false;
        if (first_) {
            first_ = false;
            if (c != '"') throw r.peek_error(Category::syntax, "key must be a string");
        } else if (c == ',') {
            ++r.pos_;
            c = r.peek_whitespace();
            if (c == '}') throw r.peek_error(Category::syntax, "trailing comma");
            if (c < 0) throw r.peek_error(Category::eof, std::string(eof_value));
            if (c != '"') throw r.peek_error(Category::syntax, "key must be a string");
        } else {
            throw r.peek_error(Category::syntax, "expected `,` or `}`");
        }
        ++r.pos_;
        // The key may be a view of scratch_, so it has to be copied if it is needed after another
        // string is decoded.
        key_ = r.parse_string(&r.scratch_, true);
        // The hidden member is passed over with its value as if it were absent. The loop then
        // starts again and requires a comma or the closing brace, as after any other member.
        if (hide_key_ && key_ == r.hidden_key_) {
            skip_value();
            continue;
        }
        return true;
    }
}

Reader& Reader::Object::value() {
    reader_.parse_object_colon();
    return reader_;
}

Reader::Array::Array(Reader& reader)
    : reader_(reader), hide_first_(reader.hide_first_element_ && reader.remaining_depth_ == 127) {}

// Returns true with the cursor before an element, which the caller must consume before calling
// again. On false the closing bracket is still unread.
bool Reader::Array::next() {
    Reader& r = reader_;
    while (true) {
        int c = r.peek_whitespace();
        if (c < 0) throw r.peek_error(Category::eof, std::string(eof_list));
        if (c == ']') return false;
        if (first_) {
            first_ = false;
        } else if (c == ',') {
            ++r.pos_;
            c = r.peek_whitespace();
            if (c == ']') throw r.peek_error(Category::syntax, "trailing comma");
            if (c < 0) throw r.peek_error(Category::eof, std::string(eof_value));
        } else {
            throw r.peek_error(Category::syntax, "expected `,` or `]`");
        }
        // The hidden element is skipped before count_ is raised, so lengths in error messages
        // leave it out.
        if (hide_first_) {
            hide_first_ = false;
            r.skip_value();
            continue;
        }
        ++count_;
        return true;
    }
}

void Reader::end_object() {
    const int c = peek_whitespace();
    if (c == '}') {
        ++pos_;
        return;
    }
    if (c == ',') throw peek_error(Category::syntax, "trailing comma");
    if (c < 0) throw peek_error(Category::eof, std::string(eof_object));
    throw peek_error(Category::syntax, "trailing characters");
}

// Anything but the closing bracket means that the caller stopped before next() returned false.
void Reader::end_array(const Array& array) {
    int c = peek_whitespace();
    if (c == ']') {
        ++pos_;
        return;
    }
    if (mode_ == Mode::content) {
        // Elements left over in buffered content: count them all.
        Array rest = array;
        // The copy keeps the count and comma state but moves the same reader. If one element of
        // [1,2,3] was read, used is 1 and the final count 3, so the error reports length 3 against
        // "1 element in sequence".
        const std::size_t used = rest.count();
        while (rest.next()) skip_value();
        ++pos_;
        throw JsonError::invalid_length(rest.count(), used == 1 ? std::string("1 element in sequence")
                                                            : std::to_string(used) + " elements in sequence");
    }
    if (c == ',') {
        ++pos_;
        c = peek_whitespace();
        if (c == ']') throw peek_error(Category::syntax, "trailing comma");
        throw peek_error(Category::syntax, "trailing characters");
    }
    if (c < 0) throw peek_error(Category::eof, std::string(eof_list));
    throw peek_error(Category::syntax, "trailing characters");
}

// ---- values ----------------------------------------------------------------

bool Reader::read_bool() {
    switch (peek_value_start()) {
        case 't': ++pos_; parse_ident("rue"); return true;
        case 'f': ++pos_; parse_ident("alse"); return false;
        default: throw_invalid_type("a boolean");
    }
}

// `expected` is the wording used if the value is no number at all; a malformed number gets its
// syntax error from parse_number.
Number Reader::read_number(std::string_view expected) {
    const int c = peek_value_start();
    if (c != '-' && !is_digit(c)) throw_invalid_type(expected);
    return parse_number();
}

// Integers are accepted too and converted; beyond 2^53 they may be rounded.
double Reader::read_f64() {
    const Number number = read_number("f64");
    if (const auto* u = std::get_if<std::uint64_t>(&number)) return static_cast<double>(*u);
    if (const auto* i = std::get_if<std::int64_t>(&number)) return static_cast<double>(*i);
    return std::get<double>(number);
}

std::string Reader::read_string() {
    if (peek_value_start() != '"') throw_invalid_type("a string");
    ++pos_;
    // Copies, because the view lies in scratch_ or in the input text.
    return std::string(parse_string(&scratch_, true));
}

// Checks a string as strictly as read_string does, without building it.
void Reader::check_string() {
    if (peek_value_start() != '"') throw_invalid_type("a string");
    ++pos_;
    parse_string(nullptr, true);
}

// On false nothing but whitespace has been consumed, so the caller can go on to read another type.
// A value that starts with n but is not null throws.
bool Reader::read_null() {
    if (peek_value_start() != 'n') return false;
    ++pos_;
    parse_ident("ull");
    return true;
}

void Reader::read_unit() {
    if (peek_value_start() != 'n') throw_invalid_type("unit");
    ++pos_;
    parse_ident("ull");
}

template <class J>
J Reader::parse_json() {
    switch (peek_value_start()) {
        case 'n': ++pos_; parse_ident("ull"); return J(nullptr);
        case 't': ++pos_; parse_ident("rue"); return J(true);
        case 'f': ++pos_; parse_ident("alse"); return J(false);
        case '"': ++pos_; return J(std::string(parse_string(&scratch_, true)));
        case '[': {
            // Depth has to come before Array or Object: it steps over the bracket and lowers the
            // count that their constructors compare with 127. It also bounds the recursion.
            Depth depth(*this);
            J out = J::array();
            Array array(*this);
            while (array.next()) out.push_back(parse_json<J>());
            end_array(array);
            return out;
        }
        case '{': {
            Depth depth(*this);
            J out = J::object();
            Object object(*this);
            while (object.next_key()) {
                // Copied first, since reading the value can overwrite scratch_, where the key may
                // lie.
                std::string key(object.key());
                // Assigning through the key replaces an earlier value, so the last of repeated
                // keys wins.
                out[std::move(key)] = object.value().parse_json<J>();
            }
            end_object();
            return out;
        }
        default: {
            if (peek() != '-' && !is_digit(peek())) throw peek_error(Category::syntax, "expected value");
            const Number number = parse_number();
            if (const auto* u = std::get_if<std::uint64_t>(&number)) return J(*u);
            if (const auto* i = std::get_if<std::int64_t>(&number)) return J(*i);
            return J(std::get<double>(number));
        }
    }
}

nlohmann::json Reader::read_json() { return parse_json<nlohmann::json>(); }
nlohmann::ordered_json Reader::read_ordered_json() { return parse_json<nlohmann::ordered_json>(); }

// strict: numbers and strings are checked as when they are read (content
// that will be read again); otherwise as when they are skipped.
void Reader::walk_value(bool strict) {
    switch (peek_value_start()) {
        case 'n': ++pos_; parse_ident("ull"); return;
        case 't': ++pos_; parse_ident("rue"); return;
        case 'f': ++pos_; parse_ident("alse"); return;
        // When not strict, the bytes are not checked as UTF-8; escapes and control characters are
        // checked either way.
        case '"': ++pos_; parse_string(nullptr, strict); return;
        case '[': {
            Depth depth(*this);
            Array array(*this);
            while (array.next()) walk_value(strict);
            end_array(array);
            return;
        }
        case '{': {
            Depth depth(*this);
            Object object(*this);
            while (object.next_key()) object.value().walk_value(strict);
            end_object();
            return;
        }
        default:
            if (peek() != '-' && !is_digit(peek())) throw peek_error(Category::syntax, "expected value");
            if (strict)
                parse_number();
            else
                skip_number();
    }
}

void Reader::skip_value() { walk_value(false); }

void Reader::check_value() { walk_value(true); }

// Returns the value's exact text, without the whitespace before it. It is a view into text_ and
// lives no longer than that. The strict walk means that bad numbers and strings are reported here,
// where positions are known, and not on the second read.
std::string_view Reader::capture_value() {
    peek_value_start();
    const std::size_t start = pos_;
    walk_value(true);
    return text_.substr(start, pos_ - start);
}

// Starts a separate reader at the beginning of the captured text; this reader does not move. The
// hidden key or first element applies at one nesting level, so the same key deeper down remains
// visible.
Reader Reader::content(std::string_view captured, std::string_view hidden_key, bool hide_first_element) const {
    Reader reader(captured, Mode::content);
    reader.hidden_key_ = hidden_key;
    reader.hide_first_element_ = hide_first_element;
    return reader;
}

// ---- enumerations and tags ---------------------------------------------------

std::size_t Reader::read_variant_identifier(std::span<const std::string_view> names) {
    if (peek_value_start() != '"') throw_invalid_type("variant identifier");
    ++pos_;
    const std::string_view name = parse_string(&scratch_, true);
    const auto found = std::find(names.begin(), names.end(), name);
    if (found == names.end()) fail(JsonError::unknown_variant(name, names));
    return static_cast<std::size_t>(found - names.begin());
}

// Accepts "name" or {"name": null}, and returns the index of the name.
std::size_t Reader::read_unit_variant(std::span<const std::string_view> names) {
    const int c = peek_whitespace();
    if (c < 0) throw peek_error(Category::eof, std::string(eof_value));
    if (c == '"') return read_variant_identifier(names);
    if (mode_ == Mode::content) {
        // Buffered content: a map with exactly one key, or a string.
        if (c != '{') throw_invalid_type("string or map");
        std::string name;
        std::string_view value;
        const bool single = read_object("string or map", [&](Object& object) {
            if (!object.next_key()) return false;
            // The name is copied because the next_key() call below may overwrite scratch_; the
            // captured value is a view into the text and needs no copy.
            name = object.key();
            value = object.value().capture_value();
            return !object.next_key();
        });
        if (!single) throw JsonError::invalid_value(Unexpected::map(), "map with a single key");
        // The name is looked up before the value is read, so an unknown name is reported even if
        // the value is not null.
        const auto found = std::find(names.begin(), names.end(), name);
        if (found == names.end()) throw JsonError::unknown_variant(name, names);
        content(value).read_unit();
        return static_cast<std::size_t>(found - names.begin());
    }
    if (c != '{') throw peek_error(Category::syntax, "expected value");
    std::size_t index;
    {
        // The scope ends the nesting level before the closing brace is looked for.
        Depth depth(*this);
        index = read_variant_identifier(names);
        parse_object_colon();
        read_unit();
    }
    const int end = peek_whitespace();
    if (end == '}') {
        ++pos_;
        return index;
    }
    if (end < 0) throw error(Category::eof, std::string(eof_object));
    throw error(Category::syntax, "expected value");
}

// The tag may come after other members, so the whole container is walked once to find it, and its
// text is returned for a second read. For {"a":1,"t":"x"} with tag "t", the index is that of "x"
// and the text is the whole object, tag included. The flag tells whether it was an array.
Reader::Tagged Reader::read_internally_tagged(std::string_view expected, std::string_view tag,
                                              std::span<const std::string_view> names) {
    const int c = peek_value_start();
    const std::size_t start = pos_;
    std::size_t index = 0;
    if (c == '{') {
        read_object(expected, [&](Object& object) {
            bool seen = false;
            while (object.next_key()) {
                if (object.key() == tag) {
                    // A repeated tag is refused, unlike repeated keys in read_json, because two
                    // tags could name different variants.
                    if (seen) throw JsonError::duplicate_field(tag);
                    seen = true;
                    index = object.value().read_variant_identifier(names);
                } else {
                    object.value().walk_value(true);
                }
            }
            if (!seen) throw JsonError::missing_field(tag);
            return 0;
        });
        return {index, text_.substr(start, pos_ - start), false};
    }
    if (c == '[') {
        read_array(expected, [&](Array& array) {
            // In the array form the tag is the first element, so an empty array counts as a
            // missing tag.
            if (!array.next()) throw JsonError::missing_field(tag);
            index = array.element().read_variant_identifier(names);
            while (array.next()) walk_value(true);
            return 0;
        });
        return {index, text_.substr(start, pos_ - start), true};
    }
    throw_invalid_type(expected);
}

// Call it after the value has been read; without it, text behind the value goes unnoticed.
void Reader::finish() {
    if (peek_whitespace() >= 0) throw peek_error(Category::syntax, "trailing characters");
}

}  // namespace vz::json
