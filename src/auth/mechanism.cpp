#include "auth/mechanism.hpp"

#include <array>
#include <string_view>

namespace vz::auth {

std::string AuthMechanism::name() const {
    static constexpr std::array<std::string_view, 6> kNames = {"aws", "gcp", "github", "logged-out",
                                                               "static-token", "unknown"};
    return std::string(kNames[value.index()]);
}

}  // namespace vz::auth
