/*
 * Builds the Disk Arbitration dissenter behind the Dissenter interface. Construction sets up a
 * queue and a session on it; unmounts are refused only after engage() registers the callback.
 */
#include "volumes/dissenter/dissenter.hpp"

#include "logging/target.hpp"

namespace vz::volumes::dissenter {
namespace {

constexpr log::Target kLog{"veltrane_zivi::volumes::dissenter"};
constexpr log::Target kMacLog{"veltrane_zivi::macos::disk_arbitration"};

std::shared_ptr<macos::disk_arbitration::DispatchQueue> make_queue() {
    return std::make_shared<macos::disk_arbitration::DispatchQueue>("veltrane-zivi");
}

}  // namespace

// The session is made from queue_, so queue_ has to be declared, and thereby initialised, before
// session_.
DiskArbitrationDissenter::DiskArbitrationDissenter() : queue_(make_queue()), session_(queue_) {}

void DiskArbitrationDissenter::engage() {
    kMacLog.trace("Registering the unmount rejection callback");
    session_.register_unmount_dissenter();
}

std::unique_ptr<Dissenter> default_dissenter() {
    auto span = kLog.info_span("default");
    auto entered = span.enter();
    return std::make_unique<DiskArbitrationDissenter>();
}

}  // namespace vz::volumes::dissenter
