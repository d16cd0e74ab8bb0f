#pragma once
// Enumerations and unions.
//
//   enum class Strategy { disabled, automatic };
//   template <> struct vz::json::Read<Strategy> {
//       static constexpr auto shape = json::unit_enum<Strategy>(
//           {{"disabled", Strategy::disabled}, {"automatic", Strategy::automatic}});
//   };
//   // "unknown variant `x`, expected `disabled` or `automatic`"
//
//   using LogMessage = std::variant<ResultMsg, Start, Stop, Msg>;
//   template <> struct vz::json::Read<LogMessage> {
//       static constexpr auto shape = json::internally_tagged<LogMessage>("LogMessage", "action",
//           json::alternative<LogMessage, ResultMsg>("result"),
//           json::alternative<LogMessage, Start>("start"), ...);
//   };
//
// Alternatives build the union from Read<T> of the variant type; for anything
// else give a function: json::alternative<V>("name", +[](json::Reader& in) -> V {...}).
// Variant contents of internally tagged unions, content given before the tag
// of adjacently tagged ones, and every attempt of an untagged union are read
// from buffered content, so their errors carry no position of their own.

#include "json/read.hpp"

#include <array>
#include <optional>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

namespace vz::json {

// ---- enumerations without data ----------------------------------------------

template <class E, std::size_t N>
class UnitEnum {
public:
    constexpr explicit UnitEnum(const std::pair<std::string_view, E> (&values)[N]) {
        for (std::size_t i = 0; i < N; ++i) {
            names_[i] = values[i].first;
            values_[i] = values[i].second;
        }
    }
    // A string naming a value, or an object {"name": null}.
    E read(Reader& in) const { return values_[in.read_unit_variant(names_)]; }
    std::span<const std::string_view> names() const { return names_; }
    // The JSON text of a value (for writers).
    constexpr std::string_view name_of(E value) const {
        for (std::size_t i = 0; i < N; ++i)
            if (values_[i] == value) return names_[i];
        return {};
    }

private:
    std::array<std::string_view, N> names_{};
    std::array<E, N> values_{};
};

// The names in declaration order: unknown-variant errors list them this way.
template <class E, std::size_t N>
constexpr UnitEnum<E, N> unit_enum(const std::pair<std::string_view, E> (&values)[N]) {
    return UnitEnum<E, N>(values);
}

// ---- alternatives ---------------------------------------------------------

template <class V>
struct Alternative {
    std::string_view name;  // tag text (unused by untagged unions)
    V (*read)(Reader&);
};

template <class V, class T>
constexpr Alternative<V> alternative(std::string_view name = {}) {
    return {name, [](Reader& in) -> V { return V(json::read<T>(in)); }};
}
template <class V>
constexpr Alternative<V> alternative(std::string_view name, V (*read)(Reader&)) {
    return {name, read};
}
template <class V>
constexpr Alternative<V> alternative(V (*read)(Reader&)) {
    return {{}, read};
}

namespace detail {
template <class V, std::size_t N>
struct Alternatives {
    std::array<std::string_view, N> names{};
    std::array<V (*)(Reader&), N> reads{};
    constexpr explicit Alternatives(const std::array<Alternative<V>, N>& list) {
        for (std::size_t i = 0; i < N; ++i) {
            names[i] = list[i].name;
            reads[i] = list[i].read;
        }
    }
};

struct UnionName {
    std::array<char, 120> chars{};
    std::size_t size = 0;
    constexpr UnionName(std::string_view kind, std::string_view name) {
        for (std::string_view part : {kind, name})
            for (char c : part)
                if (size < chars.size()) chars[size++] = c;
    }
    constexpr std::string_view view() const { return {chars.data(), size}; }
};
}  // namespace detail

// ---- internally tagged: {"action": "start", "id": 1, ...} ----------------------

template <class V, std::size_t N>
class InternallyTagged {
public:
    constexpr InternallyTagged(std::string_view name, std::string_view tag,
                               const std::array<Alternative<V>, N>& list)
        : expecting_("internally tagged enum ", name), tag_(tag), alternatives_(list) {}

    // Also an array whose first element is the tag.
    V read(Reader& in) const {
        const auto tagged = in.read_internally_tagged(expecting_.view(), tag_, alternatives_.names);
        Reader content = tagged.array_form ? in.content(tagged.captured, {}, true) : in.content(tagged.captured, tag_);
        return alternatives_.reads[tagged.index](content);
    }

private:
    detail::UnionName expecting_;
    std::string_view tag_;
    detail::Alternatives<V, N> alternatives_;
};

template <class V, class... A>
constexpr InternallyTagged<V, sizeof...(A)> internally_tagged(std::string_view name, std::string_view tag,
                                                              A... alternatives) {
    return {name, tag, std::array<Alternative<V>, sizeof...(A)>{alternatives...}};
}

// ---- adjacently tagged: {"mechanism": "gcp", "parameters": {...}} ------------

template <class V, std::size_t N>
class AdjacentlyTagged {
public:
    constexpr AdjacentlyTagged(std::string_view name, std::string_view tag, std::string_view content,
                               const std::array<Alternative<V>, N>& list)
        : expecting_("adjacently tagged enum ", name), tag_(tag), content_(content), alternatives_(list) {}

    // Tag and content in either order, other keys skipped; the tag is a
    // string or {"name": null}. Also the array [tag, content].
    V read(Reader& in) const;

private:
    detail::UnionName expecting_;
    std::string_view tag_;
    std::string_view content_;
    detail::Alternatives<V, N> alternatives_;
};

template <class V, class... A>
constexpr AdjacentlyTagged<V, sizeof...(A)> adjacently_tagged(std::string_view name, std::string_view tag,
                                                              std::string_view content, A... alternatives) {
    return {name, tag, content, std::array<Alternative<V>, sizeof...(A)>{alternatives...}};
}

// ---- untagged: the first alternative that reads the value wins ------------------

template <class V, std::size_t N>
class Untagged {
public:
    constexpr Untagged(std::string_view name, const std::array<Alternative<V>, N>& list)
        : message_("data did not match any variant of untagged enum ", name), alternatives_(list) {}

    V read(Reader& in) const {
        const std::string_view captured = in.capture_value();
        for (auto* read_alternative : alternatives_.reads) {
            try {
                Reader content = in.content(captured);
                return read_alternative(content);
            } catch (const JsonError&) {
            }
        }
        throw JsonError::custom(std::string(message_.view()));
    }

private:
    detail::UnionName message_;
    detail::Alternatives<V, N> alternatives_;
};

template <class V, class... A>
constexpr Untagged<V, sizeof...(A)> untagged(std::string_view name, A... alternatives) {
    return {name, std::array<Alternative<V>, sizeof...(A)>{alternatives...}};
}

// ---- implementation --------------------------------------------------------------

template <class V, std::size_t N>
V AdjacentlyTagged<V, N>::read(Reader& in) const {
    const std::string_view expecting = expecting_.view();
    return in.read_object_or_array(
        expecting,
        [&](Reader::Object& object) {
            std::optional<std::size_t> tag;
            std::optional<V> value;
            std::string_view captured;
            bool content_seen = false;
            while (object.next_key()) {
                if (object.key() == tag_) {
                    if (tag) throw JsonError::duplicate_field(tag_);
                    tag = object.value().read_unit_variant(alternatives_.names);
                } else if (object.key() == content_) {
                    if (content_seen) throw JsonError::duplicate_field(content_);
                    content_seen = true;
                    if (tag)
                        value.emplace(alternatives_.reads[*tag](object.value()));
                    else
                        captured = object.value().capture_value();
                } else {
                    object.skip_value();
                }
            }
            if (!tag) throw JsonError::missing_field(tag_);
            if (!content_seen) throw JsonError::missing_field(content_);
            if (!value) {
                Reader content = in.content(captured);
                value.emplace(alternatives_.reads[*tag](content));
            }
            return std::move(*value);
        },
        [&](Reader::Array& array) {
            if (!array.next()) throw JsonError::invalid_length(0, expecting);
            const std::size_t tag = array.element().read_unit_variant(alternatives_.names);
            if (!array.next()) throw JsonError::invalid_length(1, expecting);
            return alternatives_.reads[tag](array.element());
        });
}

}  // namespace vz::json
