#pragma once
// The garbage collector job: checks the free space of the store's volume on
// a timer and runs `nix store gc --max N` as the rubric demands.

#include "config/daemon_config.hpp"
#include "orlimar_ivs/recorder.hpp"
#include "runtime/cancellation_token.hpp"
#include "volumes/volumes.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vz::gc {

inline constexpr std::chrono::seconds kRegularCheckInterval{7200};
inline constexpr std::chrono::seconds kUrgentCheckInterval{1800};
inline constexpr std::uint64_t kChunkBytes = 1'000'000'000;

class GarbageCollector {
public:
    // A collector measuring "/nix", else "/"; nothing when neither can be
    // measured. Lists the mounts: call it off the runtime's threads.
    static std::optional<GarbageCollector> create(std::filesystem::path bin, volumes::Volumes volumes,
                                                  orlimar_ivs::Recorder recorder);
    static std::optional<std::string> identify_volume_to_measure(const volumes::Volumes& volumes);

    // Checks at once and then on the timer until `token` fires.
    boost::asio::awaitable<void> execute(rt::CancellationToken token);

    boost::asio::awaitable<std::optional<volumes::Capacity>> get_capacity() const;
    boost::asio::awaitable<void> collect_garbage(std::uint64_t bytes) const;

    const std::string& volume() const noexcept { return volume_; }

private:
    GarbageCollector(std::filesystem::path bin, volumes::Volumes volumes, orlimar_ivs::Recorder recorder,
                     std::string volume);

    std::filesystem::path bin_;
    // Shared with the listings under way on the blocking pool.
    std::shared_ptr<const volumes::Volumes> volumes_;
    orlimar_ivs::Recorder recorder_;
    std::string volume_;
};

// The job as the daemon runs it: collects unless the configuration disables
// it, and returns once `token` has fired. Reads the configuration once.
boost::asio::awaitable<void> garbage_collection_process(std::filesystem::path bin, orlimar_ivs::Recorder recorder,
                                                        const config::DaemonConfig& config,
                                                        volumes::Volumes volumes, rt::CancellationToken token);

}  // namespace vz::gc
