#include "valid_text.hpp"

#include <optional>
#include <utility>

#include "util/utf8.hpp"

namespace orlimar_ivs {

namespace {

void make_valid(std::string& text) {
    if (!vz::is_valid_utf8(text)) text = vz::lossy_utf8(text);
}

void make_valid(std::optional<std::string>& text) {
    if (text) make_valid(*text);
}

}  // namespace

std::string valid_text(std::string_view text) { return vz::lossy_utf8(text); }

Json valid_texts(Json value) {
    if (value.is_string()) {
        make_valid(value.get_ref<std::string&>());
    } else if (value.is_array()) {
        for (auto& element : value) element = valid_texts(std::move(element));
    } else if (value.is_object()) {
        Json object = Json::object();
        for (auto& [key, member] : value.items()) object[valid_text(key)] = valid_texts(std::move(member));
        return object;
    }
    return value;
}

Groups valid_texts(const Groups& groups) {
    Groups out;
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
