/*
 * Recursive-descent parser that walks the text once with a single cursor, pos_. document() handles
 * what surrounds the root, and element() calls itself for each child and returns the finished
 * subtree by value. The methods share only the cursor, so each relies on the one before it to
 * leave pos_ at the right character. The first fault throws, and no partial tree is returned.
 */
#include "aws/xml.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "error/error.hpp"
#include "util/debug.hpp"

namespace vz::aws {
namespace {

// Bounds the recursion of element(). The root has depth 0, so 32 nested levels pass and the 33rd
// is refused.
constexpr int max_depth = 32;

// Bytes from 0x80 up are accepted undecoded, which lets UTF-8 names through. The cast matters
// where char is signed, since such bytes would compare as negative.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Expects a valid code point; reference() has already refused surrogates and values above
// 0x10FFFF. Example: 233 (0xE9) takes the two-byte branch and gives 0xC0 | 3 = 0xC3, then 0x80 |
// 0x29 = 0xA9.
void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    XmlElement document() {
        // The byte order mark has to be passed first, or the declaration test below would not
        // match.
        if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
        if (text_.substr(pos_).starts_with("<?xml")) skip_past("?>");
        skip_misc();
        if (!peek_is("<")) fail("expected the root element");
        XmlElement root = element(0);
        skip_misc();
        if (pos_ != text_.size()) fail("text after the root element");
        return root;
    }

private:
    [[noreturn]] void fail(std::string_view what) const {
        // The offset is where the cursor stands, which can be the start of the faulty construct
        // and not the exact bad byte.
        throw Error(fmt::format("invalid XML at offset {}: {}", pos_, what));
    }
    bool peek_is(std::string_view s) const { return text_.substr(pos_).starts_with(s); }
    void skip_past(std::string_view end) {
        const auto found = text_.find(end, pos_);
        if (found == std::string_view::npos) fail(fmt::format("missing {}", debug_quoted(end)));
        pos_ = found + end.size();
    }
    void skip_spaces() {
        while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    }
    // White space and comments outside the root element.
    void skip_misc() {
        for (;;) {
            skip_spaces();
            if (!peek_is("<!--")) return;
            skip_past("-->");
        }
    }
    std::string name() {
        const auto start = pos_;
        while (pos_ < text_.size() && is_name_char(text_[pos_])) ++pos_;
        if (pos_ == start) fail("expected a name");
        return std::string(text_.substr(start, pos_ - start));
    }
    // Returns with the cursor still on ">" or "/>", because element() needs to see which of the
    // two ended the tag.
    void attributes() {
        for (;;) {
            const auto before = pos_;
            skip_spaces();
            if (peek_is(">") || peek_is("/>")) return;
            // No space was consumed in this round, so input such as a='1'b='2' is refused at the
            // b.
            if (pos_ == before) fail("expected white space before an attribute");
            name();
            skip_spaces();
            if (!peek_is("=")) fail("expected \"=\" after an attribute name");
            ++pos_;
            skip_spaces();
            if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\'')) fail("expected a quoted attribute value");
            const char quote = text_[pos_++];
            const auto end = text_.find(quote, pos_);
            if (end == std::string_view::npos) fail("unterminated attribute value");
            if (text_.substr(pos_, end - pos_).find('<') != std::string_view::npos) fail("\"<\" in an attribute value");
            pos_ = end + 1;
        }
    }
    void reference(std::string& out) {
        const auto end = text_.find(';', pos_);
        // At most 11 characters may stand between "&" and ";", so a stray "&" is not paired with a
        // distant semicolon. pos_ is still on the "&" here.
        if (end == std::string_view::npos || end - pos_ > 12) fail("unterminated character reference");
        const std::string_view ref = text_.substr(pos_ + 1, end - pos_ - 1);
        if (ref == "lt") out += '<';
        else if (ref == "gt") out += '>';
        else if (ref == "amp") out += '&';
        else if (ref == "quot") out += '"';
        else if (ref == "apos") out += '\'';
        else if (ref.starts_with('#')) {
            const bool hex = ref.size() > 1 && ref[1] == 'x';
            const std::string_view digits = ref.substr(hex ? 2 : 1);
            std::uint32_t code = 0;
            const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
            // from_chars stops at the first character that is not a digit, so the ptr test refuses
            // "12z". A value too big for 32 bits shows up in ec, and "#" or "#x" alone leaves
            // digits empty.
            if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || code == 0 ||
                code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
                fail("invalid character reference");
            append_utf8(out, code);
        } else {
            fail("unknown entity");
        }
        pos_ = end + 1;
    }
    XmlElement element(int depth) {
        if (depth >= max_depth) fail("elements nested too deeply");
        ++pos_;  // '<'
        XmlElement out;
        out.name = name();
        attributes();
        if (peek_is("/>")) {
            pos_ += 2;
            return out;
        }
        // attributes() stops only at ">" or "/>", and the latter was handled above, so this is a
        // ">".
        ++pos_;  // '>'
        for (;;) {
            if (pos_ >= text_.size()) fail(fmt::format("unclosed element {}", out.name));
            const char c = text_[pos_];
            if (c == '&') {
                reference(out.text);
            } else if (c != '<') {
                out.text.push_back(c);
                ++pos_;
            } else if (peek_is("</")) {
                pos_ += 2;
                // name() takes the longest run of name characters, so a closing "ab" does not pass
                // for an open "a".
                if (name() != out.name) fail(fmt::format("closing tag does not match {}", out.name));
                skip_spaces();
                if (!peek_is(">")) fail("expected \">\"");
                ++pos_;
                return out;
            } else if (peek_is("<!--")) {
                skip_past("-->");
            } else if (peek_is("<!") || peek_is("<?")) {
                // Must come after the comment test, since "<!--" also begins with "<!".
                fail("declarations, processing instructions and CDATA are not accepted");
            } else {
                // The child consumes its own closing tag. Its text stays in the child, while white
                // space between children is added to this element's text.
                out.children.push_back(element(depth + 1));
            }
        }
    }

    // Not owned: the caller's text must outlive the parser. The tree copies what it keeps and does
    // not depend on it.
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

XmlElement& XmlElement::only_child(std::string_view child_name) {
    // Counts direct children only. A duplicate is an error, so a repeated field is never settled
    // by picking the first.
    const auto count = std::ranges::count(children, child_name, &XmlElement::name);
    if (count != 1)
        throw Error(fmt::format("expected one <{}> in <{}>, found {}", child_name, name, count));
    return *std::ranges::find(children, child_name, &XmlElement::name);
}

XmlElement parse_xml(std::string_view text) { return Parser(text).document(); }

}  // namespace vz::aws
