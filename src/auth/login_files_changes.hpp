#pragma once
// The token file and the netrc cannot change in one step: while a change of
// the login is under way they may disagree. Changes are marked here, so that
// a reader who needs the two to agree (the status) reads them between
// changes. The writer never waits for a reader.

#include <cstdint>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "runtime/cancellation_token.hpp"

namespace vz::auth {

class LoginFilesChanges {
public:
    // A change under way until it is released.
    class Change {
    public:
        explicit Change(LoginFilesChanges& changes) : changes_(&changes) {}
        Change(Change&& other) noexcept : changes_(other.changes_) { other.changes_ = nullptr; }
        Change(const Change&) = delete;
        Change& operator=(const Change&) = delete;
        Change& operator=(Change&&) = delete;
        ~Change() {
            if (changes_) changes_->end();
        }

    private:
        LoginFilesChanges* changes_;
    };

    // Marks a change under way; changes may nest (a put-back inside a change).
    Change begin();
    // Waits until no change is under way; the mark to hand to changed_since.
    boost::asio::awaitable<std::uint64_t> settled();
    // Whether a change began, or is under way, since settled() gave `mark`.
    bool changed_since(std::uint64_t mark);

private:
    void end();

    std::mutex mutex_;
    std::uint64_t begun_ = 0;      // guarded by mutex_
    unsigned under_way_ = 0;       // guarded by mutex_
    rt::CancellationToken ended_;  // guarded by mutex_: fired when under_way_ drops to 0
};

}  // namespace vz::auth
