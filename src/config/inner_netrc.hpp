#pragma once
// The combined netrc: the administrator's accepted machine entries, held in a
// container that overwrites every text with zeros when released.

#include <string>

#include "config/netrc_document.hpp"

namespace vz::config {

class InnerNetrc {
public:
    InnerNetrc() = default;
    explicit InnerNetrc(NetrcDocument document) : document_(std::move(document)) {}
    InnerNetrc(InnerNetrc&& other) noexcept : document_(std::move(other.document_)) { wipe(other.document_); }
    InnerNetrc& operator=(InnerNetrc&& other) noexcept {
        if (this != &other) {
            wipe(document_);
            document_ = std::move(other.document_);
            wipe(other.document_);
        }
        return *this;
    }
    InnerNetrc(const InnerNetrc&) = delete;
    InnerNetrc& operator=(const InnerNetrc&) = delete;
    ~InnerNetrc() { wipe(document_); }

    InnerNetrc clone() const { return InnerNetrc(NetrcDocument(document_)); }
    const NetrcDocument& expose() const noexcept { return document_; }
    std::string debug() const { return "[REDACTED]"; }

private:
    NetrcDocument document_;
};

}  // namespace vz::config
