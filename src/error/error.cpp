#include "error/error.hpp"

#include <fmt/format.h>

namespace vz {

Error::Error(std::string message, std::source_location where)
    : chain_{std::move(message)}, location_(where), has_location_(true) {}

Error Error::from_exception(std::exception_ptr cause, std::source_location where) {
    Error report;
    try {
        std::rethrow_exception(cause);
    } catch (const Error& inner) {
        return inner;
    } catch (const std::exception& e) {
        report.chain_ = {e.what()};
    } catch (...) {
        report.chain_ = {"unknown error"};
    }
    report.cause_ = std::move(cause);
    report.location_ = where;
    report.has_location_ = true;
    return report;
}

Error Error::context(std::string message) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(message));
}

Error Error::context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
}

Error Error::without_location() && {
    has_location_ = false;
    return std::move(*this);
}

std::string Error::alternate() const {
    std::string out;
    for (const auto& message : chain_) {
        if (!out.empty()) out += ": ";
        out += message;
    }
    return out;
}

std::string Error::debug() const {
    std::string out = chain_.front();
    const auto causes = chain_.size() - 1;
    if (causes > 0) {
        out += "\n\nCaused by:";
        for (std::size_t i = 1; i < chain_.size(); ++i) {
            if (causes == 1)
                out += fmt::format("\n    {}", chain_[i]);
            else
                out += fmt::format("\n    {}: {}", i - 1, chain_[i]);
        }
    }
    if (has_location_) {
        out += fmt::format("\n\nLocation:\n    {}:{}:{}", location_.file_name(), location_.line(),
                           location_.column());
    }
    return out;
}

Error current_error(std::source_location where) {
    return Error::from_exception(std::current_exception(), where);
}

}  // namespace vz
