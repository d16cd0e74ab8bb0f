/*
 * Plans how one set of numbered links, named like default-12-link, gets new numbers among another
 * set, and keeps a text record of that plan so an interrupted run can be resumed. The code works
 * only on names, paths and numbers and does no file I/O itself. parse_record and record_text turn
 * the record to and from text, one key and value per line. join_order puts the generation in use
 * last, number_copies then gives that last entry the highest fresh number, and placement_order
 * lists what is still to be placed.
 */
#include "profile/migration_plan.hpp"

#include "util/encoding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <sstream>
#include <system_error>

namespace vz::profile::migration_plan {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProfile = "in-use";
constexpr std::string_view kSwitchingProfileTo = "switching";
constexpr std::string_view kNoProfile = "-";

std::optional<std::uint64_t> generation_number(std::string_view text) {
    // std::from_chars rejects a leading plus sign, so one is dropped here; a lone "+" becomes
    // empty and fails the next check.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A digit string too large for 64 bits ends here as nullopt instead of wrapping.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A profile's link text as one word of the record.
std::string profile_word(const ProfileText& text) { return text.empty() ? std::string(kNoProfile) : hex_encode(text); }

// Inverse of profile_word: "-" gives an empty text, while nullopt means the word is not valid hex,
// so callers can tell the two apart.
std::optional<ProfileText> profile_text(std::string_view word) {
    if (word == kNoProfile) return ProfileText();
    try {
        const Bytes bytes = hex_decode(word);
        return ProfileText(bytes.begin(), bytes.end());
    } catch (const HexDecodeError&) {
        return std::nullopt;
    }
}

}  // namespace

// With prefix "default", the name "default-12-link" leaves "12-link" after the dash, and cutting
// the five characters of "-link" leaves 12. The error tells which part failed first.
std::variant<std::uint64_t, NotAGeneration> generation_of_name(std::string_view name, std::string_view prefix) {
    if (name.size() <= prefix.size() || !name.starts_with(prefix) || name[prefix.size()] != '-')
        return NotAGeneration::Prefix;
    const std::string_view rest = name.substr(prefix.size() + 1);
    if (rest.size() < 5 || !rest.ends_with("-link")) return NotAGeneration::Suffix;
    const auto number = generation_number(rest.substr(0, rest.size() - 5));
    if (!number) return NotAGeneration::Number;
    return *number;
}

std::string generation_name(std::string_view prefix, std::uint64_t number) {
    return fmt::format("{}-{}-link", prefix, number);
}

// Purely lexical: symlinks are not followed and the path need not exist.
fs::path absolute_target(const std::string& target, const fs::path& root) {
    const fs::path path(target);
    return (path.is_absolute() ? path : root / path).lexically_normal();
}

// A relative target matches only when it is exactly the file name, so "./default-5-link" does not
// match; absolute targets are compared after normalising.
bool names_generation(const std::string& target, const fs::path& old) {
    const fs::path target_path(target);
    return target == old.filename().native() ||
           (target_path.is_absolute() && target_path.lexically_normal() == old.lexically_normal());
}

std::uint64_t largest(const Generations& generations) {
    std::uint64_t found = 0;
    for (const auto& [number, path] : generations) found = std::max(found, number);
    return found;
}

Generations join_order(Generations defaults, const std::string& target, const fs::path& root) {
    // The partition is stable, so the other generations keep their relative order and only the one
    // the target names moves to the end.
    std::stable_partition(defaults.begin(), defaults.end(),
                          [&](const auto& generation) { return !names_generation(target, generation.second); });
    return defaults;
}

Record parse_record(std::string_view text) {
    std::istringstream in{std::string(text)};
    Record found;
    std::string key;
    std::string value;
    // Words are read in pairs, so a key cut off before its value ends the loop and is dropped.
    // Pairs that do not parse are skipped, and a later duplicate key wins.
    while (in >> key >> value) {
        if (key == kProfile || key == kSwitchingProfileTo) {
            const auto profile = profile_text(value);
            if (!profile) continue;
            (key == kProfile ? found.profile : found.switching_profile_to) = *profile;
            continue;
        }
        const auto number = generation_number(value);
        if (number && std::holds_alternative<std::uint64_t>(generation_of_name(key, "default")))
            found.relocated.insert_or_assign(key, *number);
    }
    return found;
}

std::string record_text(const Record& record) {
    std::string text;
    if (record.profile) text += fmt::format("{} {}\n", kProfile, profile_word(*record.profile));
    if (record.switching_profile_to)
        text += fmt::format("{} {}\n", kSwitchingProfileTo, profile_word(*record.switching_profile_to));
    for (const auto& [name, number] : record.relocated) text += fmt::format("{} {}\n", name, number);
    return text;
}

// Once a switch was recorded, the recorded old profile still counts while the switch link matches
// the recorded text; if the link differs, the switch target is the answer.
ProfileText profile_left(const Record& record, const ProfileText& switch_link, const ProfileText& now) {
    if (!record.profile) return now;
    if (!record.switching_profile_to || switch_link == *record.switching_profile_to) return *record.profile;
    return *record.switching_profile_to;
}

Numbering number_copies(const Generations& defaults, std::uint64_t largest, const Relocations& recorded,
                        const std::map<std::string, Slot>& slots) {
    Numbering numbering;
    auto slot_of = [&slots](const std::string& name) {
        const auto found = slots.find(name);
        return found == slots.end() ? Slot::Other : found->second;
    };
    bool any_copied = false;
    for (const auto& [number, old] : defaults) {
        Copy copy{old};
        if (auto found = recorded.find(old.filename().native()); found != recorded.end()) {
            copy.number = found->second;
            copy.copied = slot_of(found->first) == Slot::Copy;
        }
        any_copied = any_copied || copy.copied;
        numbering.copies.push_back(std::move(copy));
    }
    // Fresh numbers leave a gap of one: with largest 7 they start at 9. If an earlier copy exists,
    // they also start above every recorded number.
    numbering.above = largest + 2;
    if (any_copied)
        for (const auto& [name, number] : recorded) numbering.above = std::max(numbering.above, number + 1);
    for (auto& copy : numbering.copies) {
        if (copy.copied) continue;
        const std::string name = copy.old.filename().native();
        // A recorded number whose slot is free is reused only when some other copy is already in
        // place; otherwise the entry is numbered afresh and listed in to_record.
        const bool taken_up = any_copied && recorded.contains(name) && slot_of(name) == Slot::Free;
        if (taken_up) continue;
        copy.number = numbering.above++;
        numbering.to_record.emplace_back(name, copy.number);
    }
    return numbering;
}

std::vector<std::size_t> placement_order(const std::vector<Copy>& copies) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < copies.size(); ++i)
        if (!copies[i].copied) order.push_back(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return copies[a].number < copies[b].number; });
    // The highest number goes first and the rest follow ascending: 9, 10, 11 becomes 11, 9, 10.
    // The empty check matters because end() - 1 is invalid on an empty vector.
    if (!order.empty()) std::rotate(order.begin(), order.end() - 1, order.end());
    return order;
}

// One more than the highest number under the limit that is not an already placed copy, or 1 if
// there is none.
std::uint64_t unsafe_up_to(const Generations& per_user, const std::vector<Copy>& copies, std::uint64_t below) {
    std::set<std::uint64_t> placed;
    for (const auto& copy : copies)
        if (copy.copied) placed.insert(copy.number);
    std::uint64_t others = 0;
    for (const auto& [number, path] : per_user)
        if (number < below && !placed.contains(number)) others = std::max(others, number);
    return others + 1;
}

std::uint64_t number_above(std::uint64_t above, const std::function<bool(std::uint64_t)>& is_free) {
    std::uint64_t free = above;
    while (!is_free(free)) ++free;
    // Skips the free number found, leaving it as a gap: with above 9 and 9 and 10 taken, 11 is
    // free and 12 is returned.
    return free + 1;
}

std::optional<std::uint64_t> in_use_after_fold(const std::vector<Copy>& copies, const std::string& target,
                                               const fs::path& root, const Relocations& folded) {
    std::optional<std::uint64_t> current;
    for (const auto& copy : copies)
        if (names_generation(target, copy.old)) current = copy.number;
    for (const auto& [name, number] : folded)
        if (!current && names_generation(target, root / name)) current = number;
    // With no match, the last copy stands in, which relies on the order set by join_order; without
    // copies the result stays empty.
    if (!current && !copies.empty()) current = copies.back().number;
    return current;
}

}  // namespace vz::profile::migration_plan
