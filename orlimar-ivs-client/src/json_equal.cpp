/*
 * Compares JSON values by content, walking containers itself so that 1 and 1.0 differ at any
 * depth; the library's own == would call [1] and [1.0] equal.
 */
#include "orlimar_ivs/json.hpp"

namespace orlimar_ivs {

bool json_equal(const Json& a, const Json& b) {
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a.is_number_integer() && b.is_number_integer()) return a == b;
    if (a.is_object() && b.is_object()) {
        // With equal sizes and unique keys, looking up a's keys in b is enough; member order plays
        // no part.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !json_equal(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!json_equal(a[i], b[i])) return false;
        }
        return true;
    }
    return a == b;
}

}  // namespace orlimar_ivs
