#pragma once
// Debug renderings in the notation our logs and diagnostics use: texts and
// paths in double quotes with escapes, Some(..)/None, lists in brackets, maps in
// braces and records as `Name { a: 1, b: "x" }`.
//
// `vz::debug(value)` renders any supported value. A type takes part either with
// a member `std::string debug() const` or with a free function
// `std::string debug_form(const T&)` found by argument-dependent lookup. Records
// write theirs with DebugStruct / DebugTuple:
//
//   std::string debug() const {
//       return vz::DebugStruct("Args").field("nix_bin", nix_bin).finish();
//   }

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vz {

// The text in double quotes; \" \\ \n \r \t \0 escaped, other control
// characters as \u{hex}, bytes that are not UTF-8 as \xHH.
std::string debug_quoted(std::string_view text);
// The character in single quotes with the same escapes ('\'' for a quote).
std::string debug_quoted_char(char c);

// A piece of debug output used as is (for values rendered elsewhere).
struct DebugRaw {
    std::string text;
    std::string debug() const { return text; }
};

template <class T>
std::string debug(const T& value);

namespace debug_detail {

template <class T>
concept HasMemberDebug = requires(const T& v) {
    { v.debug() } -> std::convertible_to<std::string>;
};

template <class T>
concept HasDebugForm = requires(const T& v) {
    { debug_form(v) } -> std::convertible_to<std::string>;
};

template <class T>
concept TextLike = std::convertible_to<const T&, std::string_view>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

}  // namespace debug_detail

// `Name { a: 1, b: "x" }`; just `Name` without fields.
class DebugStruct {
public:
    explicit DebugStruct(std::string_view name) : out_(name) {}
    template <class T>
    DebugStruct& field(std::string_view name, const T& value) {
        return field_raw(name, vz::debug(value));
    }
    DebugStruct& field_raw(std::string_view name, std::string_view rendered);
    std::string finish() const;

private:
    std::string out_;
    bool has_fields_ = false;
};

// `Name(a, b)`; just `Name` without fields.
class DebugTuple {
public:
    explicit DebugTuple(std::string_view name) : out_(name) {}
    template <class T>
    DebugTuple& field(const T& value) {
        return field_raw(vz::debug(value));
    }
    DebugTuple& field_raw(std::string_view rendered);
    std::string finish() const;

private:
    std::string out_;
    bool has_fields_ = false;
};

// `[a, b]`.
class DebugList {
public:
    template <class T>
    DebugList& entry(const T& value) {
        return entry_raw(vz::debug(value));
    }
    DebugList& entry_raw(std::string_view rendered);
    std::string finish() const { return out_ + "]"; }

private:
    std::string out_ = "[";
};

// `{k: v, …}`.
class DebugMap {
public:
    template <class K, class V>
    DebugMap& entry(const K& key, const V& value) {
        return entry_raw(vz::debug(key), vz::debug(value));
    }
    DebugMap& entry_raw(std::string_view key, std::string_view value);
    std::string finish() const { return out_ + "}"; }

private:
    std::string out_ = "{";
};

template <class T>
std::string debug(const T& value) {
    using namespace debug_detail;
    if constexpr (HasMemberDebug<T>) {
        return value.debug();
    } else if constexpr (HasDebugForm<T>) {
        return debug_form(value);
    } else if constexpr (std::same_as<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::same_as<T, char>) {
        return debug_quoted_char(value);
    } else if constexpr (std::integral<T>) {
        return std::to_string(value);
    } else if constexpr (std::same_as<T, std::filesystem::path>) {
        return debug_quoted(value.native());
    } else if constexpr (TextLike<T>) {
        return debug_quoted(std::string_view(value));
    } else if constexpr (IsOptional<T>::value) {
        if (!value) return "None";
        return DebugTuple("Some").field(*value).finish();
    } else if constexpr (IsMap<T>::value) {
        DebugMap map;
        for (const auto& [key, item] : value) map.entry(key, item);
        return map.finish();
    } else if constexpr (std::ranges::input_range<T>) {
        DebugList list;
        for (const auto& item : value) list.entry(item);
        return list.finish();
    } else {
        static_assert(sizeof(T) == 0, "no debug rendering for this type");
    }
}

}  // namespace vz
