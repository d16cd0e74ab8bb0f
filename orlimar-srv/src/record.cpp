#include "orlimar_srv/record.hpp"

#include <fmt/format.h>

#include <cctype>
#include <string>

#include "error/error.hpp"

namespace orlimar_srv {

namespace {

// Characters that end or redirect a URL's host part: a target holding one
// would steer the URL elsewhere instead of naming a host.
constexpr std::string_view host_breaking = "\\@/?#:[]";

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

vz::Url SrvRecord::parse(const SrvRecord& record, std::string_view scheme) {
    if (record.target.find_first_of(host_breaking) != std::string::npos) {
        throw vz::Error(fmt::format("invalid domain character in {:?}", record.target)).without_location();
    }
    auto url = vz::Url::parse(fmt::format("{}://{}:{}/", scheme, record.target, record.port));
    // The parser normalises the host; anything beyond case folding means the
    // target did not stand as one host.
    if (url.host_str() != lower(record.target)) {
        throw vz::Error(fmt::format("invalid domain character in {:?}", record.target)).without_location();
    }
    return url;
}

}  // namespace orlimar_srv
