/*
 * Turns the daemon's mismatch events into a map with one compiled search per set of wrong hashes,
 * and supplies the string helpers applied to a match. The first event with a new key creates its
 * entry through make_entry; later events with that key can only add replacements.
 */
#include "command/fix/hashes/types.hpp"

#include <algorithm>
#include <variant>

namespace vz::command::fix_hashes {
namespace {

// For a key holding just ab the pattern is "ab"|''ab''. Placeholders join the needles but not the
// pattern, so a regex search alone does not find them.
SearchReplace make_entry(const SearchKey& key, bool with_placeholders) {
    std::string pattern;
    std::vector<std::string> needles;
    for (const auto& hash : key) {
        const std::string escaped = Regex::escape(hash);
        if (!pattern.empty()) pattern += '|';
        pattern += '"' + escaped + "\"|''" + escaped + "''";
        needles.push_back(hash);
    }
    std::vector<std::string> placeholders;
    if (with_placeholders) {
        // SHA-256 is tested first, so a key with both zero hashes gets no fakeSha512.
        if (key.contains(std::string(kZeroSha256)))
            placeholders = {"fakeHash", "fakeSha256"};
        else if (key.contains(std::string(kZeroSha512)))
            placeholders = {"fakeSha512"};
    }
    needles.insert(needles.end(), placeholders.begin(), placeholders.end());
    return SearchReplace{Regex(pattern, "Failed to construct regex from escaped inputs"), {}, std::move(needles),
                         std::move(placeholders)};
}

const Regex& nix_store_prefix() {
    static const Regex prefix("/nix/store/[a-z0-9]+-", "Failed to construct the store path pattern");
    return prefix;
}

}  // namespace

std::string Replacement::derivation_name() const {
    std::string name = derivation.string();
    constexpr std::string_view suffix = ".drv";
    if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
    std::size_t start = 0;
    std::size_t end = 0;
    // The pattern stops at the first hyphen after the store directory, so hello-2.12.1 keeps its
    // own hyphens.
    if (nix_store_prefix().find(name, start, end)) name.erase(start, end - start);
    return name;
}

SearchMap build_search_replace(std::vector<shared::ResponseEvents> events, bool with_placeholders) {
    SearchMap map;
    for (auto& event : events) {
        auto* mismatch = std::get_if<shared::HashMismatchResponseEventV1>(&event.v1);
        if (mismatch == nullptr) continue;
        // A set ignores the order and repetition of the reported forms, so such events share one
        // entry.
        SearchKey key(mismatch->bad.begin(), mismatch->bad.end());
        auto it = map.find(key);
        if (it == map.end()) {
            auto entry = make_entry(key, with_placeholders);
            it = map.emplace(std::move(key), std::move(entry)).first;
        }
        Replacement replacement{std::move(mismatch->drv), '"' + mismatch->good + '"'};
        auto& replacements = it->second.replacements;
        if (std::find(replacements.begin(), replacements.end(), replacement) == replacements.end())
            replacements.push_back(std::move(replacement));
    }
    return map;
}

std::string rewrite_hash(std::string_view line, std::size_t start, std::size_t end, std::string_view new_text) {
    std::string out;
    // Needs start <= end <= line.size(); otherwise the unsigned subtraction wraps.
    out.reserve(line.size() - (end - start) + new_text.size());
    out.append(line.substr(0, start));
    out.append(new_text);
    out.append(line.substr(end));
    return out;
}

std::string_view unquote(std::string_view text) {
    if (text.starts_with('"')) {
        // Decided before the prefix goes: in a lone quote the same character would otherwise count
        // as opener and closer.
        const bool closed = text.size() > 1 && text.ends_with('"');
        text.remove_prefix(1);
        if (closed) text.remove_suffix(1);
        return text;
    }
    if (text.size() >= 2 && text.starts_with("''")) {
        text.remove_prefix(2);
        // The size is tested again after the opener is cut, so ''' leaves a single quote.
        if (text.size() >= 2 && text.ends_with("''")) text.remove_suffix(2);
    }
    return text;
}

}  // namespace vz::command::fix_hashes
