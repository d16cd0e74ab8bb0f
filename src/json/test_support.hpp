#pragma once
// Test support: texts paired with the refusal reading them should give.

#include <string>
#include <string_view>

#include "json/json.hpp"

namespace vz::json::test {

struct TextCase {
    std::string input;
    std::string error;
};

// What reading `input` as a T is refused with, or "(read without error)".
template <class T>
std::string error_of(std::string_view input) {
    try {
        (void)from_text<T>(input);
    } catch (const JsonError& e) {
        return e.what();
    }
    return "(read without error)";
}

}  // namespace vz::json::test
