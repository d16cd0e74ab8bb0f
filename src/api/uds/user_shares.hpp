#pragma once
// What users other than root hold of something bounded (connections, bytes),
// shared fairly: each user holds at most `per_user`, all of them together at
// most `total`, and a user may take more only while afterwards they hold no
// more than is left free for the others. However much some users take, a user
// who holds little still finds room, and nobody fills it alone. Root is never
// counted nor refused.

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>

namespace vz::api {

struct ShareLimits {
    std::size_t per_user;
    std::size_t total;
};

// Why a share was refused.
enum class Refusal { user_limit, total_limit };

// Thread-safe.
class UserShares {
public:
    explicit UserShares(ShareLimits limits) : limits_(limits) {}

    // Takes `amount` for `user`; none when taken, else why not.
    std::optional<Refusal> take(uid_t user, std::size_t amount);
    // Gives back `amount` that `user` took; what all users hold afterwards.
    std::size_t give_back(uid_t user, std::size_t amount) noexcept;
    // What all users hold.
    std::size_t held() const;

private:
    const ShareLimits limits_;
    mutable std::mutex mutex_;
    std::map<uid_t, std::size_t> held_;  // users holding something
    std::size_t total_ = 0;
};

}  // namespace vz::api
