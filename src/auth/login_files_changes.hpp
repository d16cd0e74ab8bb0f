#pragma once
// The token file and the netrc cannot change in one step: while a change of
// the login is under way they may disagree. Changes are marked here, so that
// a reader who needs the two to agree (the status) reads them between
// changes. The writer never waits for a reader.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/cancellation_token.hpp"

namespace vz::auth {

// Held shared: a change under way keeps the record it is marked in, so it
// can end there whatever else of its task is gone first.
class LoginFilesChanges : public std::enable_shared_from_this<LoginFilesChanges> {
public:
    // A change under way until it is released.
    class Change {
    public:
        explicit Change(std::shared_ptr<LoginFilesChanges> changes) : changes_(std::move(changes)) {}
        Change(Change&&) noexcept = default;
        Change(const Change&) = delete;
        Change& operator=(const Change&) = delete;
        Change& operator=(Change&&) = delete;
        ~Change() {
            if (changes_) changes_->end();
        }

    private:
        std::shared_ptr<LoginFilesChanges> changes_;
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
