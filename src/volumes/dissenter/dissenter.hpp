#pragma once
// Unmount dissenters: once engaged, unmounts of the volume at /nix are
// refused until the dissenter is released.

#include "macos/disk_arbitration/dispatch_queue.hpp"
#include "macos/disk_arbitration/session.hpp"

#include <memory>
#include <string>

namespace vz::volumes::dissenter {

class Dissenter {
public:
    virtual ~Dissenter() = default;
    virtual std::string debug() const = 0;
    virtual void engage() = 0;
};

class DiskArbitrationDissenter final : public Dissenter {
public:
    DiskArbitrationDissenter();
    std::string debug() const override { return "DiskArbitrationDissenter"; }
    void engage() override;

    macos::disk_arbitration::Session& session() noexcept { return session_; }

private:
    // Declared in release order: the queue reference goes first, then the session.
    std::shared_ptr<macos::disk_arbitration::DispatchQueue> queue_;
    macos::disk_arbitration::Session session_;
};

// The platform's dissenter; always present here.
std::unique_ptr<Dissenter> default_dissenter();

}  // namespace vz::volumes::dissenter
