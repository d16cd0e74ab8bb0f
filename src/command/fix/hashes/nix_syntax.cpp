#include "command/fix/hashes/nix_syntax.hpp"

#include <algorithm>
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

private:
    enum class Kind { code, string, indented };
    struct Context {
        Kind kind;
        // Braces opened in this code and not yet closed.
        std::size_t braces = 0;
    };

    char peek(std::size_t ahead) const { return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0'; }
    char at(std::size_t position) const { return position < text_.size() ? text_[position] : '\0'; }

    NixPlace skip(std::size_t length, NixPlace place) {
        at_ = std::min(at_ + length, text_.size());
        return place;
    }

    // The length of the identifier, path or URI starting here (the longest
    // of them, as the lexer takes it), 0 for none.
    std::size_t token_length() const {
        std::size_t longest = 0;
        const char c = text_[at_];
        if (is_alpha(c) || c == '_') {
            std::size_t end = at_ + 1;
            while (is_identifier_char(at(end))) ++end;
            longest = end - at_;
        }
        if (is_alpha(c)) {
            std::size_t colon = at_ + 1;
            while (is_scheme_char(at(colon))) ++colon;
            std::size_t end = colon + 1;
            while (at(colon) == ':' && is_uri_char(at(end))) ++end;
            if (end > colon + 1) longest = std::max(longest, end - at_);
        }
        // a/b, ./a, /a, ~/a (with an optional trailing slash) and <a/b>.
        std::size_t end = at_;
        if (c == '~' || c == '<') ++end;
        const std::size_t first = end;
        while (is_path_char(at(end))) ++end;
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
        if (const std::size_t length = token_length(); length > 0) return skip(length, NixPlace::inside_token);
        if (c == '#') {
            const std::size_t end = text_.find_first_of("\r\n", at_);
            return skip(end == std::string_view::npos ? text_.size() : end - at_, NixPlace::comment);
        }
        if (c == '/' && peek(1) == '*') {
            const std::size_t close = text_.find("*/", at_ + 2);
            return skip(close == std::string_view::npos ? text_.size() : close + 2 - at_, NixPlace::comment);
        }
        if (c == '"') {
            stack_.push_back(Context{Kind::string});
            return skip(1, NixPlace::code);
        }
        if (c == '\'' && peek(1) == '\'') {
            stack_.push_back(Context{Kind::indented});
            return skip(2, NixPlace::string);
        }
        if (c == '{' || (c == '$' && peek(1) == '{')) {
            ++context.braces;
            return skip(c == '$' ? 2 : 1, NixPlace::code);
        }
        if (c == '}') {
            // The end of an interpolation goes back to its string.
            if (context.braces > 0)
                --context.braces;
            else if (stack_.size() > 1)
                stack_.pop_back();
        }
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

}  // namespace vz::command::fix_hashes
