#include "command/fix/hashes/nix_syntax.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace vz::command::fix_hashes {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }
bool is_identifier_char(char c) { return is_alnum(c) || c == '_' || c == '\'' || c == '-'; }
bool is_path_char(char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-' || c == '+'; }
bool is_scheme_char(char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.'; }
bool is_uri_char(char c) {
    return is_alnum(c) || std::string_view("%/?:@&=+$,-_.!~*'").find(c) != std::string_view::npos;
}

// Nix's lexer, reduced to what tells code, strings and comments apart: the
// tokens that may hold quotes, '#' or "/*" (identifiers, paths, URIs), the
// strings with their escapes, and the braces that end an interpolation.
class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    bool done() const { return at_ >= text_.size(); }
    std::size_t at() const { return at_; }
    NixPlace here() const { return stack_.back().kind == Kind::code ? NixPlace::code : NixPlace::string; }

    // Reads one piece of text; returns the place of its positions after the first.
    NixPlace step() {
        switch (stack_.back().kind) {
            case Kind::code:
                return code();
            case Kind::string:
                return string();
            case Kind::indented:
                return indented();
        }
        return NixPlace::code;
    }

    // Whether the dotted reference `reference`, which starts here, is a use
    // of the value it names (see nix_uses).
    bool uses(std::string_view reference) const {
        const auto& context = stack_.back();
        if (context.kind != Kind::code || context.inherit == Inherit::keyword || context.inherit == Inherit::names)
            return false;
        // A path or a URI that merely begins with the name.
        if (token().length > std::min(reference.size(), reference.find('.'))) return false;
        const auto& [p1, p2, p3] = context.last;
        const bool opens_formal = p1.text == "{" || p1.text == ",";
        // After "?": a formal's default value, or the attribute path of a test.
        const bool default_value = p2.identifier && (p3.text == "{" || p3.text == ",");
        if (p1.text == "." || p1.text == "@" || (p1.text == "?" && !default_value)) return false;
        const std::size_t after = next_significant(at_ + reference.size());
        const char next = at(after);
        if (next == '=') return at(after + 1) == '=';
        if (next == '.' || next == ':' || next == '@') return false;
        if (next == ',' || next == '?' || next == '}') return !opens_formal;
        // The default of a selection: `a.b or c`.
        return !(next == 'o' && at(after + 1) == 'r' && !is_identifier_char(at(after + 2)));
    }

private:
    enum class Kind { code, string, indented };
    // Where the code is in an `inherit`: the keyword was read last, the
    // parenthesised expression is open, or the names are being read.
    enum class Inherit { none, keyword, from, names };
    // A piece of code other than white space and comments.
    struct Piece {
        std::string_view text;
        bool identifier = false;
    };
    struct Context {
        Kind kind;
        // Braces opened in this code and not yet closed.
        std::size_t braces = 0;
        // The last three pieces of this code, the latest first.
        std::array<Piece, 3> last{};
        Inherit inherit = Inherit::none;
        // Parentheses open in the expression of an `inherit`.
        std::size_t parens = 0;
    };
    struct Token {
        std::size_t length = 0;
        bool identifier = false;
    };

    // Records a piece of code read in the current context.
    void note(Piece piece) {
        auto& context = stack_.back();
        const auto& text = piece.text;
        switch (context.inherit) {
            case Inherit::none:
                break;
            case Inherit::keyword:
                context.inherit = text == "(" ? Inherit::from : Inherit::names;
                context.parens = 1;
                break;
            case Inherit::from:
                if (text == "(") ++context.parens;
                if (text == ")" && --context.parens == 0) context.inherit = Inherit::names;
                break;
            case Inherit::names:
                if (text == ";") context.inherit = Inherit::none;
                break;
        }
        if (piece.identifier && text == "inherit") context.inherit = Inherit::keyword;
        context.last = {piece, context.last[0], context.last[1]};
    }

    // The offset of the first character from `from` on that is neither white
    // space nor in a comment.
    std::size_t next_significant(std::size_t from) const {
        for (;;) {
            const char c = at(from);
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++from;
            } else if (c == '#') {
                from = text_.find_first_of("\r\n", from);
                if (from == std::string_view::npos) return text_.size();
            } else if (c == '/' && at(from + 1) == '*') {
                from = text_.find("*/", from + 2);
                if (from == std::string_view::npos) return text_.size();
                from += 2;
            } else {
                return from;
            }
        }
    }

    char peek(std::size_t ahead) const { return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0'; }
    char at(std::size_t position) const { return position < text_.size() ? text_[position] : '\0'; }

    NixPlace skip(std::size_t length, NixPlace place) {
        at_ = std::min(at_ + length, text_.size());
        return place;
    }

    // The identifier, path or URI starting here (the longest of them, as the
    // lexer takes it); of length 0 for none.
    Token token() const {
        std::size_t identifier = 0;
        const char c = text_[at_];
        if (is_alpha(c) || c == '_') {
            std::size_t end = at_ + 1;
            while (is_identifier_char(at(end))) ++end;
            identifier = end - at_;
        }
        const std::size_t length = std::max(identifier, other_token_length());
        return Token{length, length > 0 && length == identifier};
    }

    // A run of characters of one kind, [from, end).
    struct Run {
        std::size_t from = 0;
        std::size_t end = 0;
    };

    // The end of the run of characters `is_run` from `from` on. A position
    // within the run read last ends where it ends: a long dotted name is
    // read once, not once for each of its names.
    std::size_t run_end(std::size_t from, bool (*is_run)(char), Run& last) const {
        if (last.from <= from && from < last.end) return last.end;
        std::size_t end = from;
        while (is_run(at(end))) ++end;
        last = Run{from, end};
        return end;
    }

    // The length of the path or URI starting here (the longest of them), 0 for none.
    std::size_t other_token_length() const {
        std::size_t longest = 0;
        const char c = text_[at_];
        if (is_alpha(c)) {
            const std::size_t colon = run_end(at_ + 1, is_scheme_char, scheme_run_);
            std::size_t end = colon + 1;
            while (at(colon) == ':' && is_uri_char(at(end))) ++end;
            if (end > colon + 1) longest = std::max(longest, end - at_);
        }
        // a/b, ./a, /a, ~/a (with an optional trailing slash) and <a/b>.
        std::size_t end = at_;
        if (c == '~' || c == '<') ++end;
        const std::size_t first = end;
        end = run_end(first, is_path_char, path_run_);
        if (c == '<') {
            if (end > first && at(end) == '>') longest = std::max(longest, end + 1 - at_);
            while (at(end) == '/' && is_path_char(at(end + 1))) {
                end += 2;
                while (is_path_char(at(end))) ++end;
                if (at(end) == '>') longest = std::max(longest, end + 1 - at_);
            }
            return longest;
        }
        if (c == '~' && end > first) return longest;
        bool segments = false;
        while (at(end) == '/' && is_path_char(at(end + 1))) {
            end += 2;
            while (is_path_char(at(end))) ++end;
            segments = true;
        }
        if (segments) {
            if (at(end) == '/') ++end;
            longest = std::max(longest, end - at_);
        }
        return longest;
    }

    NixPlace code() {
        auto& context = stack_.back();
        const char c = text_[at_];
        if (const Token token = this->token(); token.length > 0) {
            note(Piece{text_.substr(at_, token.length), token.identifier});
            return skip(token.length, NixPlace::inside_token);
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return skip(1, NixPlace::code);
        if (c == '#') {
            const std::size_t end = text_.find_first_of("\r\n", at_);
            return skip(end == std::string_view::npos ? text_.size() : end - at_, NixPlace::comment);
        }
        if (c == '/' && peek(1) == '*') {
            const std::size_t close = text_.find("*/", at_ + 2);
            return skip(close == std::string_view::npos ? text_.size() : close + 2 - at_, NixPlace::comment);
        }
        // The update operator, which the lexer takes before a path.
        if (c == '/' && peek(1) == '/') {
            note(Piece{text_.substr(at_, 2)});
            return skip(2, NixPlace::code);
        }
        if (c == '"') {
            note(Piece{text_.substr(at_, 1)});
            stack_.push_back(Context{Kind::string});
            return skip(1, NixPlace::code);
        }
        if (c == '\'' && peek(1) == '\'') {
            note(Piece{text_.substr(at_, 2)});
            stack_.push_back(Context{Kind::indented});
            return skip(2, NixPlace::string);
        }
        if (c == '{' || (c == '$' && peek(1) == '{')) {
            const std::size_t length = c == '$' ? 2 : 1;
            note(Piece{text_.substr(at_, length)});
            ++context.braces;
            return skip(length, NixPlace::code);
        }
        if (c == '}') {
            // The end of an interpolation goes back to its string.
            if (context.braces > 0) {
                --context.braces;
                note(Piece{text_.substr(at_, 1)});
            } else if (stack_.size() > 1) {
                stack_.pop_back();
            }
            return skip(1, NixPlace::code);
        }
        note(Piece{text_.substr(at_, 1)});
        return skip(1, NixPlace::code);
    }

    // "$" before anything but "{" is text, and so is the character after it
    // unless that one ends or escapes something itself (`ends`).
    NixPlace dollar(std::string_view ends) {
        if (peek(1) == '{') {
            stack_.push_back(Context{Kind::code});
            return skip(2, NixPlace::string);
        }
        const char next = peek(1);
        return skip(next != '\0' && ends.find(next) == std::string_view::npos ? 2 : 1, NixPlace::string);
    }

    NixPlace string() {
        const char c = text_[at_];
        if (c == '"') {
            stack_.pop_back();
            return skip(1, NixPlace::string);
        }
        if (c == '\\') return skip(2, NixPlace::string);
        if (c == '$') return dollar("\"\\");
        return skip(1, NixPlace::string);
    }

    NixPlace indented() {
        const char c = text_[at_];
        if (c == '\'' && peek(1) == '\'') {
            // ''$ and ''' stand for "$" and "''", ''\x for an escaped x.
            if (peek(2) == '$' || peek(2) == '\'') return skip(3, NixPlace::string);
            if (peek(2) == '\\') return skip(4, NixPlace::string);
            stack_.pop_back();
            return skip(2, NixPlace::string);
        }
        if (c == '$') return dollar("'");
        if (c == '\'') return skip(peek(1) != '\0' && peek(1) != '$' ? 2 : 1, NixPlace::string);
        return skip(1, NixPlace::string);
    }

    std::string_view text_;
    std::size_t at_ = 0;
    // The runs of scheme and path characters read last.
    mutable Run scheme_run_;
    mutable Run path_run_;
    std::vector<Context> stack_{Context{Kind::code}};
};

}  // namespace

std::vector<NixPlace> nix_places(std::string_view text, const std::vector<std::size_t>& offsets) {
    std::vector<NixPlace> places;
    places.reserve(offsets.size());
    Lexer lexer(text);
    auto next = offsets.begin();
    while (!lexer.done() && next != offsets.end()) {
        const std::size_t start = lexer.at();
        const NixPlace first = lexer.here();
        const NixPlace rest = lexer.step();
        for (; next != offsets.end() && *next < lexer.at(); ++next) places.push_back(*next == start ? first : rest);
    }
    for (; next != offsets.end(); ++next) places.push_back(lexer.here());
    return places;
}

std::vector<bool> nix_uses(std::string_view text, const std::vector<NixSpan>& references) {
    std::vector<bool> uses;
    uses.reserve(references.size());
    Lexer lexer(text);
    for (const auto& reference : references) {
        while (!lexer.done() && lexer.at() < reference.start) lexer.step();
        uses.push_back(!lexer.done() && lexer.at() == reference.start &&
                       lexer.uses(text.substr(reference.start, reference.end - reference.start)));
    }
    return uses;
}

}  // namespace vz::command::fix_hashes
