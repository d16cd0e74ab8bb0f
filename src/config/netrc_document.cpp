/*
 * Parses netrc text into a `NetrcDocument`, renders single machine entries and erases documents
 * that hold credentials. `parse_netrc_strict` owns the document and lets `parse_into` fill it from
 * the words a `Tokenizer` cuts out of the text, so that entries read before an error can still be
 * wiped. The tokenizer hands out views into the caller's text, which must outlive them; the
 * document holds copies.
 */
#include "config/netrc_document.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace vz::config {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

class Tokenizer {
public:
    explicit Tokenizer(std::string_view text) : text_(text) {}

    // The next word, skipping white space and comment lines; empty at the end.
    std::optional<std::string_view> next() {
        for (;;) {
            while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
            if (pos_ >= text_.size()) return std::nullopt;
            // A # starts a comment only as the first thing on a line; in `password #x` it belongs
            // to the value.
            if (text_[pos_] == '#' && at_line_start(pos_)) {
                skip_rest_of_line();
                continue;
            }
            word_start_ = pos_;
            while (pos_ < text_.size() && !is_space(text_[pos_])) ++pos_;
            return text_.substr(word_start_, pos_ - word_start_);
        }
    }

    // The value following the keyword `keyword` (one of the grammar's own words).
    std::string_view value_of(std::string_view keyword) {
        const std::size_t keyword_line = line();
        // The next word is taken as it is, even on another line or when it is itself a keyword:
        // `login password x` gives the login "password", and x is then refused.
        auto word = next();
        if (!word) throw NetrcParseError(fmt::format("line {}: expected a value after `{}`", keyword_line, keyword));
        return *word;
    }

    // The line (from 1) of the last word returned.
    std::size_t line() const {
        return 1 + static_cast<std::size_t>(std::count(text_.begin(), text_.begin() + word_start_, '\n'));
    }

    // The lines of a macro body: from the next line up to an empty line or the end.
    std::vector<std::string> macro_lines() {
        skip_rest_of_line();
        std::vector<std::string> lines;
        while (pos_ < text_.size()) {
            std::size_t end = text_.find('\n', pos_);
            if (end == std::string_view::npos) end = text_.size();
            std::string_view line = text_.substr(pos_, end - pos_);
            // Moves past the line before testing it, so the empty line that ends the macro is
            // consumed too. "cd /pub\nbinary\n\n" gives two lines.
            pos_ = end < text_.size() ? end + 1 : end;
            if (line.empty() || line == "\r") break;
            lines.emplace_back(line);
        }
        return lines;
    }

private:
    bool at_line_start(std::size_t pos) const {
        while (pos > 0 && (text_[pos - 1] == ' ' || text_[pos - 1] == '\t')) --pos;
        return pos == 0 || text_[pos - 1] == '\n';
    }
    void skip_rest_of_line() {
        std::size_t end = text_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? text_.size() : end + 1;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t word_start_ = 0;
};

void zero(std::string& text) noexcept {
    if (!text.empty()) {
        // volatile stores so the compiler keeps them although the text dies next.
        volatile char* p = text.data();
        for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
    }
    // Clearing comes last, because the loop needs the old size.
    text.clear();
}

void zero(std::optional<std::string>& text) noexcept {
    if (text) zero(*text);
}

}  // namespace

namespace {

// The errors name the line and what was expected, never a word of the text:
// the word that does not fit may be a piece of a password.
void parse_into(NetrcDocument& document, std::string_view text) {
    Tokenizer tokens(text);
    // Points into `document.machines`, whose elements may move on each push_back; it is therefore
    // set anew after every one.
    NetrcMachine* current = nullptr;
    while (auto word = tokens.next()) {
        if (*word == "machine") {
            document.machines.push_back(NetrcMachine{std::string(tokens.value_of("machine"))});
            current = &document.machines.back();
        } else if (*word == "default") {
            document.machines.push_back(NetrcMachine{});
            current = &document.machines.back();
        } else if (*word == "login" || *word == "password" || *word == "account") {
            if (current == nullptr) {
                throw NetrcParseError(fmt::format("line {}: expected `machine` or `default` before `{}`",
                                                  tokens.line(), *word));
            }
            std::string value(tokens.value_of(*word));
            auto& field = *word == "login" ? current->login
                          : *word == "password" ? current->password
                                                : current->account;
            // A keyword repeated within an entry replaces the earlier value.
            field = std::move(value);
        } else if (*word == "macdef") {
            std::string name(tokens.value_of("macdef"));
            document.macros.push_back(NetrcMacro{std::move(name), tokens.macro_lines()});
            // A macro closes the entry before it: a `login` after the macro's empty line is
            // refused until a new `machine` or `default` appears.
            current = nullptr;
        } else {
            throw NetrcParseError(fmt::format(
                "line {}: expected `machine`, `default`, `macdef` or a keyword of an entry", tokens.line()));
        }
    }
}

}  // namespace

NetrcDocument parse_netrc_strict(std::string_view text) {
    NetrcDocument document;
    try {
        parse_into(document, text);
    } catch (const NetrcParseError&) {
        // The entries read so far may hold passwords, so they are overwritten before the error
        // goes on to the caller.
        wipe(document);
        throw;
    }
    return document;
}

std::string render_machine_line(const NetrcMachine& machine) {
    std::string line = "machine " + machine.name.value_or("");
    if (machine.login) line += " login " + *machine.login;
    if (machine.password) line += " password " + *machine.password;
    if (machine.account) line += " account " + *machine.account;
    return line;
}

void wipe(NetrcDocument& document) noexcept {
    for (auto& machine : document.machines) {
        zero(machine.name);
        zero(machine.login);
        zero(machine.password);
        zero(machine.account);
    }
    for (auto& macro : document.macros) {
        zero(macro.name);
        for (auto& line : macro.lines) zero(line);
    }
    for (auto& other : document.others) zero(other);
    // This assignment releases the texts' storage, so it has to follow the zeroing.
    document = NetrcDocument{};
}

}  // namespace vz::config
