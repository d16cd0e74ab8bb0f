/*
 * Rewrites text before it enters a record. `each_text` walks a JSON value and applies a given
 * change to strings and keys; `valid_texts` uses it to repair UTF-8 and `cut_texts` to shorten.
 * The remaining overloads carry the same repair into groups, snapshots and identify properties.
 */
#include "valid_text.hpp"

#include <optional>
#include <utility>

#include "logging/cut_text.hpp"
#include "util/utf8.hpp"

namespace orlimar_ivs {

namespace {

void make_valid(std::string& text) {
    // Text that is already valid is left alone and not rebuilt.
    if (!vz::is_valid_utf8(text)) text = vz::lossy_utf8(text);
}

void make_valid(std::optional<std::string>& text) {
    if (text) make_valid(*text);
}

// `value` with `change` applied to every string and object key in it.
template <class F>
Json each_text(Json value, const F& change) {
    // Numbers, booleans and null match none of the branches and come back unchanged.
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        text = change(std::move(text));
    } else if (value.is_array()) {
        for (auto& element : value) element = each_text(std::move(element), change);
    } else if (value.is_object()) {
        // Keys cannot be changed in place, so the object is rebuilt. Two keys that become equal,
        // such as the single bytes FF and FE, merge into one, and the member visited last stays.
        Json object = Json::object();
        for (auto& [key, member] : value.items()) object[change(key)] = each_text(std::move(member), change);
        return object;
    }
    return value;
}

}  // namespace

std::string valid_text(std::string_view text) { return vz::lossy_utf8(text); }

Json valid_texts(Json value) {
    return each_text(std::move(value), [](std::string text) {
        make_valid(text);
        return text;
    });
}

Json cut_texts(Json value) {
    return each_text(std::move(value), [](std::string text) {
        vz::log::cut_text(text);
        return text;
    });
}

Groups valid_texts(const Groups& groups) {
    Groups out;
    // Group keys that become equal through the repair also merge, with the later id standing.
    for (const auto& [key, id] : groups) out[valid_text(key)] = valid_text(id);
    return out;
}

SystemSnapshot valid_texts(SystemSnapshot snapshot) {
    make_valid(snapshot.host_name);
    make_valid(snapshot.operating_system);
    make_valid(snapshot.operating_system_version);
    make_valid(snapshot.locale);
    make_valid(snapshot.timezone);
    make_valid(snapshot.target_triple);
    make_valid(snapshot.process_name);
    if (snapshot.extra_fields) snapshot.extra_fields = valid_texts(std::move(*snapshot.extra_fields));
    return snapshot;
}

IdentifyProperties valid_texts(IdentifyProperties properties) {
    return IdentifyProperties{valid_texts(std::move(properties.set)), valid_texts(std::move(properties.set_once))};
}

}  // namespace orlimar_ivs
