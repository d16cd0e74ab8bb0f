#pragma once
// Declarative records: a record type is read by listing its members once.
//
//   template <>
//   struct vz::json::Read<BuilderConfig> {
//       static constexpr auto shape = json::record<BuilderConfig>("BuilderConfig",
//           json::field("state", &BuilderConfig::state, json::defaulted),
//           json::field("memoryBytes", &BuilderConfig::memory_bytes),
//           json::field("cpuCount", &BuilderConfig::cpu_count));
//   };
//
// The record type must be default-constructible; members are read in place.
// What a missing key means follows from the member's type:
//   T                 required: "missing field `key`"
//   std::optional<T>  absent or null: nullopt
//   Tristate<T>       absent, null or given, kept apart
// and json::defaulted keeps the member's initial value when the key is absent
// (null then still goes to Read<T>). Keys the record does not list are
// skipped, whatever their value. A listed key given twice is refused
// ("duplicate field `key`"), or with .keep_last() the later value wins.
// Besides the object, a record is read from an array of its members in
// declaration order ("invalid length 1, expected struct X with 2 elements"),
// unless it has a flatten() or rest() entry.
//
// Other entries:
//   json::field("key", &S::member, read_fn)   reads the value with
//                                             M read_fn(Reader&) instead of Read<M>
//   json::flatten(&S::inner, record)          the inner record's keys are keys of
//                                             this object
//   json::rest(&S::members)                   every key nobody else takes, with its
//                                             value, in order (repeats kept)

#include "json/read.hpp"
#include "json/tristate.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vz::json {

enum class Presence {
    required,   // missing key: "missing field `key`"
    optional,   // missing key: leave the member as it is (nothing / absent)
    defaulted,  // missing key: leave the member's initial value
};
inline constexpr Presence defaulted = Presence::defaulted;

enum class Duplicates { refuse, keep_last };

// Members of an object kept as they came (see rest()).
using Members = std::vector<std::pair<std::string, nlohmann::json>>;

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsTristate : std::false_type {};
template <class T>
struct IsTristate<Tristate<T>> : std::true_type {};

template <class M>
constexpr Presence inferred_presence() {
    return IsOptional<M>::value || IsTristate<M>::value ? Presence::optional : Presence::required;
}

// A short text built at compile time ("struct BuilderConfig").
struct FixedText {
    std::array<char, 120> chars{};
    std::size_t size = 0;
    constexpr void append(std::string_view s) {
        for (char c : s)
            if (size < chars.size()) chars[size++] = c;
    }
    constexpr std::string_view view() const { return {chars.data(), size}; }
};

std::string elements_expected(std::string_view expecting, std::size_t count);
}  // namespace detail

template <class S, class M, class ReadFn>
struct FieldEntry {
    using Struct = S;
    struct State {
        bool seen = false;
    };
    static constexpr bool positional = true;

    std::string_view key;
    M S::*member;
    Presence presence;
    ReadFn read_fn;

    M read_value(Reader& in) const {
        if constexpr (std::is_same_v<ReadFn, std::nullptr_t>)
            return json::read<M>(in);
        else
            return read_fn(in);
    }
    bool take(S& out, Reader::Object& object, State& state, Duplicates duplicates) const {
        if (object.key() != key) return false;
        if (state.seen && duplicates == Duplicates::refuse) throw JsonError::duplicate_field(key);
        state.seen = true;
        out.*member = read_value(object.value());
        return true;
    }
    bool take_rest(S&, Reader::Object&) const { return false; }
    void finish(S&, const State& state) const {
        if (!state.seen && presence == Presence::required) throw JsonError::missing_field(key);
    }
    // The element at `index` of the positional form; false when the array ended.
    bool read_element(S& out, Reader::Array& array) const {
        if (!array.next()) return presence == Presence::defaulted || detail::IsTristate<M>::value;
        out.*member = read_value(array.element());
        return true;
    }
    static constexpr std::size_t element_count() { return 1; }
};

template <class S, class M>
constexpr auto field(std::string_view key, M S::*member) {
    return FieldEntry<S, M, std::nullptr_t>{key, member, detail::inferred_presence<M>(), nullptr};
}
template <class S, class M>
constexpr auto field(std::string_view key, M S::*member, Presence presence) {
    return FieldEntry<S, M, std::nullptr_t>{key, member, presence, nullptr};
}
template <class S, class M>
constexpr auto field(std::string_view key, M S::*member, M (*read_fn)(Reader&),
                     Presence presence = detail::inferred_presence<M>()) {
    return FieldEntry<S, M, M (*)(Reader&)>{key, member, presence, read_fn};
}

template <class S>
struct RestEntry {
    using Struct = S;
    struct State {};
    static constexpr bool positional = false;
    Members S::*member;

    bool take(S&, Reader::Object&, State&, Duplicates) const { return false; }
    bool take_rest(S& out, Reader::Object& object) const {
        std::string key(object.key());
        (out.*member).emplace_back(std::move(key), object.value().read_json());
        return true;
    }
    void finish(S&, const State&) const {}
    bool read_element(S&, Reader::Array&) const { return true; }
    static constexpr std::size_t element_count() { return 0; }
};

template <class S>
constexpr auto rest(Members S::*member) {
    return RestEntry<S>{member};
}

template <class T, class... F>
class Record {
public:
    using State = std::tuple<typename F::State...>;
    static constexpr bool positional = (F::positional && ...);

    constexpr Record(std::string_view kind, std::string_view name, F... entries)
        : entries_(entries...) {
        expecting_.append(kind);
        expecting_.append(" ");
        expecting_.append(name);
    }

    // Repeated keys: the later value wins instead of an error.
    constexpr Record keep_last() const {
        Record copy = *this;
        copy.duplicates_ = Duplicates::keep_last;
        return copy;
    }
    // What a wrong value is reported as expecting ("struct X").
    constexpr std::string_view expecting() const { return expecting_.view(); }

    T read(Reader& in) const {
        auto on_object = [this](Reader::Object& object) {
            T out{};
            State state{};
            while (object.next_key()) {
                if (!take(out, object, state) && !take_rest(out, object)) object.skip_value();
            }
            finish(out, state);
            return out;
        };
        if constexpr (positional) {
            return in.read_object_or_array(expecting(), on_object, [this](Reader::Array& array) {
                T out{};
                read_elements(out, array, std::index_sequence_for<F...>{});
                return out;
            });
        } else {
            return in.read_object(expecting(), on_object);
        }
    }

    // Used by flatten(): offers one key to the entries; true when one took it.
    bool take(T& out, Reader::Object& object, State& state) const {
        return take_each(out, object, state, std::index_sequence_for<F...>{});
    }
    bool take_rest(T& out, Reader::Object& object) const {
        return std::apply([&](const auto&... e) { return (e.take_rest(out, object) || ...); }, entries_);
    }
    // Reports the first missing required key, own fields first.
    void finish(T& out, const State& state) const {
        finish_each<true>(out, state, std::index_sequence_for<F...>{});
        finish_each<false>(out, state, std::index_sequence_for<F...>{});
    }

private:
    template <std::size_t... I>
    bool take_each(T& out, Reader::Object& object, State& state, std::index_sequence<I...>) const {
        return (std::get<I>(entries_).take(out, object, std::get<I>(state), duplicates_) || ...);
    }
    // Own fields (positional entries) first, then flattened records.
    template <bool own, std::size_t... I>
    void finish_each(T& out, const State& state, std::index_sequence<I...>) const {
        [[maybe_unused]] const auto one = [&](const auto& entry, const auto& entry_state) {
            if constexpr (std::remove_cvref_t<decltype(entry)>::positional == own) entry.finish(out, entry_state);
        };
        (one(std::get<I>(entries_), std::get<I>(state)), ...);
    }
    template <std::size_t... I>
    void read_elements(T& out, Reader::Array& array, std::index_sequence<I...>) const {
        std::size_t index = 0;
        [[maybe_unused]] const auto one = [&](const auto& entry) {
            if (!entry.read_element(out, array))
                throw JsonError::invalid_length(index, detail::elements_expected(expecting(), element_count()));
            ++index;
        };
        (one(std::get<I>(entries_)), ...);
    }
    static constexpr std::size_t element_count() { return (F::element_count() + ... + 0); }

    std::tuple<F...> entries_;
    detail::FixedText expecting_;
    Duplicates duplicates_ = Duplicates::refuse;
};

// A record named "struct <name>" in errors.
template <class T, class... F>
constexpr Record<T, F...> record(std::string_view name, F... entries) {
    return Record<T, F...>("struct", name, entries...);
}
// The fields of a union variant, named "struct variant <name>" in errors
// (name as "Union::Variant").
template <class T, class... F>
constexpr Record<T, F...> struct_variant(std::string_view name, F... entries) {
    return Record<T, F...>("struct variant", name, entries...);
}

template <class S, class Inner, class Rec>
struct FlattenEntry {
    using Struct = S;
    using State = typename Rec::State;
    static constexpr bool positional = false;
    Inner S::*member;
    Rec inner;

    bool take(S& out, Reader::Object& object, State& state, Duplicates) const {
        return inner.take(out.*member, object, state);
    }
    bool take_rest(S& out, Reader::Object& object) const { return inner.take_rest(out.*member, object); }
    void finish(S& out, const State& state) const { inner.finish(out.*member, state); }
    bool read_element(S&, Reader::Array&) const { return true; }
    static constexpr std::size_t element_count() { return 0; }
};

template <class S, class Inner, class... G>
constexpr auto flatten(Inner S::*member, const Record<Inner, G...>& inner) {
    return FlattenEntry<S, Inner, Record<Inner, G...>>{member, inner};
}

}  // namespace vz::json
