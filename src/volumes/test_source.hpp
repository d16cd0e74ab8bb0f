/*
 * Answers get_mounts by running a stored callback, so a test can change the listing between calls.
 */
#pragma once
// A volume source for tests: a fixed or scripted list of mounts.

#include "volumes/volumes.hpp"

#include <functional>
#include <mutex>

namespace vz::volumes::test {

class ScriptedSource final : public VolumeSource {
public:
    explicit ScriptedSource(std::function<std::vector<Volume>()> listing) : listing_(std::move(listing)) {}
    static std::unique_ptr<ScriptedSource> fixed(std::vector<Volume> volumes) {
        // Captures its own copy of the list and returns a fresh one on each call.
        return std::make_unique<ScriptedSource>([volumes] { return volumes; });
    }
    std::string debug() const override { return "ScriptedSource"; }
    std::vector<Volume> get_mounts() const override {
        // Keeps concurrent calls from running the callback at once; a callback that called
        // get_mounts on the same source would deadlock.
        std::lock_guard lock(mutex_);
        return listing_();
    }

private:
    mutable std::mutex mutex_;
    std::function<std::vector<Volume>()> listing_;
};

}  // namespace vz::volumes::test
