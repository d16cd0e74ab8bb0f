/*
 * Builds, copies, extends and prints reports. A typed error would be sliced on its way into a
 * plain Error, so copying, moving or assigning it there stores a clone of the whole object as the
 * cause. context() first goes through as_report(), which gives a typed error the caller's
 * location, then puts the new message in front.
 */
#include "error/error.hpp"

#include <fmt/format.h>

#include <utility>

namespace vz {

Error::Error(std::string message, std::source_location where)
    : chain_{std::move(message)}, location_(where), has_location_(true) {}

Error Error::from_exception(std::exception_ptr cause, std::source_location where) {
    Error report;
    try {
        std::rethrow_exception(cause);
    } catch (const Error& inner) {
        // A plain report keeps its own location and cause; `where` serves typed errors and foreign
        // exceptions.
        if (!inner.is_typed()) return inner;
        report.chain_ = inner.chain_;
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

Error::Error(const Error& other)
    : std::exception(other),
      chain_(other.chain_),
      cause_(other.is_typed() ? other.typed_copy() : other.cause_),
      location_(other.location_),
      has_location_(other.has_location_) {}

Error::Error(Error&& other)
    : std::exception(other), location_(other.location_), has_location_(other.has_location_) {
    if (other.is_typed()) {
        // Copied, not moved: typed_copy() clones other next and needs its messages intact.
        chain_ = other.chain_;
        cause_ = other.typed_copy();
    } else {
        chain_ = std::move(other.chain_);
        cause_ = std::move(other.cause_);
    }
}

// Takes cause_ as it is. Calling typed_copy() here would recurse without end, since it copies the
// object through this constructor.
Error::Error(Typed, const Error& other)
    : std::exception(other),
      chain_(other.chain_),
      cause_(other.cause_),
      location_(other.location_),
      has_location_(other.has_location_) {}

Error& Error::operator=(const Error& other) {
    if (this != &other) *this = Error(other);
    return *this;
}

Error& Error::operator=(Error&& other) {
    // The temporary is a plain Error, so the nested assignment skips this branch and moves the
    // members.
    if (other.is_typed()) return *this = Error(other);
    chain_ = std::move(other.chain_);
    cause_ = std::move(other.cause_);
    location_ = other.location_;
    has_location_ = other.has_location_;
    return *this;
}

void Error::assign(Typed, const Error& other) {
    chain_ = other.chain_;
    cause_ = other.cause_;
    location_ = other.location_;
    has_location_ = other.has_location_;
}

Error Error::as_report(std::source_location where) const& {
    Error report = *this;
    // Asks this object, not report, which is already plain after the copy.
    if (is_typed()) {
        report.location_ = where;
        report.has_location_ = true;
    }
    return report;
}

Error Error::as_report(std::source_location where) && {
    if (is_typed()) return std::as_const(*this).as_report(where);
    return std::move(*this);
}

Error Error::context(std::string message, std::source_location where) const& {
    Error report = as_report(where);
    report.chain_.insert(report.chain_.begin(), std::move(message));
    return report;
}

Error Error::context(std::string message, std::source_location where) && {
    Error report = std::move(*this).as_report(where);
    report.chain_.insert(report.chain_.begin(), std::move(message));
    return report;
}

Error Error::without_location() && {
    Error report = std::move(*this);
    report.has_location_ = false;
    return report;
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
    // Needs at least one message: on an empty chain front() is undefined and size() - 1 wraps
    // around.
    std::string out = chain_.front();
    const auto causes = chain_.size() - 1;
    if (causes > 0) {
        out += "\n\nCaused by:";
        for (std::size_t i = 1; i < chain_.size(); ++i) {
            // A chain of a, b prints b unnumbered; a, b, c prints "0: b" and "1: c".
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

// Call only while an exception is being handled; otherwise the pointer is null, which
// rethrow_exception does not accept.
Error current_error(std::source_location where) {
    return Error::from_exception(std::current_exception(), where);
}

}  // namespace vz
