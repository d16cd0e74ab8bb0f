#pragma once
// Read<T>: how a C++ type is read from JSON, and the entry points that read
// a whole text or an in-memory value. See json/json.hpp for the overview.

#include "json/reader.hpp"
#include "json/tristate.hpp"

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vz::json {

// Specialise for each type that is read from JSON. A specialisation has either
//   static constexpr auto shape = ...;   a declared shape: json::record (json/record.hpp),
//                                        json::unit_enum, json::internally_tagged,
//                                        json::adjacently_tagged, json::untagged
//                                        (json/unions.hpp)
// or
//   static T read(Reader& in);           anything else, written with Reader's primitives
template <class T>
struct Read;

template <class T>
T read(Reader& in) {
    if constexpr (requires { Read<T>::shape; })
        return Read<T>::shape.read(in);
    else
        return Read<T>::read(in);
}

// Reads a whole text holding one T; only whitespace may follow it.
template <class T>
T from_text(std::string_view text) {
    Reader in(text);
    T value = read<T>(in);
    in.finish();
    return value;
}

// The text form of a value (compact), as from_json re-reads it.
std::string content_text(const nlohmann::json& value);
std::string content_text(const nlohmann::ordered_json& value);

// Reads a T from an in-memory value; errors carry no position.
template <class T>
T from_json(const nlohmann::json& value) {
    const std::string text = content_text(value);
    Reader in(text, Reader::Mode::content);
    return read<T>(in);
}
template <class T>
T from_json(const nlohmann::ordered_json& value) {
    const std::string text = content_text(value);
    Reader in(text, Reader::Mode::content);
    return read<T>(in);
}

// Strict parse of a whole text into a generic value (repeated keys: last wins).
inline nlohmann::json parse(std::string_view text) { return from_text<nlohmann::json>(text); }

// A map key read from the member name. Specialise with
//   static K from_key(std::string key);   (throw JsonError::custom to refuse it)
template <class K>
struct ReadKey;
template <>
struct ReadKey<std::string> {
    static std::string from_key(std::string key) { return key; }
};

// ---- built-in types ------------------------------------------------------

template <>
struct Read<bool> {
    static bool read(Reader& in) { return in.read_bool(); }
};

template <std::integral I>
    requires(!std::same_as<I, bool>)
struct Read<I> {
    static I read(Reader& in) { return in.read_integer<I>(); }
};

template <>
struct Read<double> {
    static double read(Reader& in) { return in.read_f64(); }
};

template <>
struct Read<std::string> {
    static std::string read(Reader& in) { return in.read_string(); }
};

template <>
struct Read<nlohmann::json> {
    static nlohmann::json read(Reader& in) { return in.read_json(); }
};

template <>
struct Read<nlohmann::ordered_json> {
    static nlohmann::ordered_json read(Reader& in) { return in.read_ordered_json(); }
};

// null → nothing; anything else → a T.
template <class T>
struct Read<std::optional<T>> {
    static std::optional<T> read(Reader& in) {
        if (in.read_null()) return std::nullopt;
        return json::read<T>(in);
    }
};

// null → null; anything else → given. (Absent is the business of the record.)
template <class T>
struct Read<Tristate<T>> {
    static Tristate<T> read(Reader& in) {
        if (in.read_null()) return Tristate<T>::null();
        return Tristate<T>::given(json::read<T>(in));
    }
};

// An array, expected as "a sequence".
template <class T>
struct Read<std::vector<T>> {
    static std::vector<T> read(Reader& in) {
        return in.read_array("a sequence", [](Reader::Array& array) {
            std::vector<T> out;
            while (array.next()) out.push_back(json::read<T>(array.element()));
            return out;
        });
    }
};

// An object, expected as "a map"; of repeated keys the last wins.
template <class K, class V>
struct Read<std::map<K, V>> {
    static std::map<K, V> read(Reader& in) {
        return in.read_object("a map", [](Reader::Object& object) {
            std::map<K, V> out;
            while (object.next_key()) {
                K key = ReadKey<K>::from_key(std::string(object.key()));
                out.insert_or_assign(std::move(key), json::read<V>(object.value()));
            }
            return out;
        });
    }
};

}  // namespace vz::json
