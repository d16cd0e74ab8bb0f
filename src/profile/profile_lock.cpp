#include "profile/profile_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "error/error.hpp"
#include "error/os_error.hpp"
#include "locks/lock_directory.hpp"

namespace vz::profile {
namespace {

// A Nix command may hold its profile for a whole build.
constexpr std::chrono::minutes kNixHoldsAtMost{30};

[[noreturn]] void fail(int error, const std::filesystem::path& path) {
    throw os_error_report(error, path.string()).without_location();
}

}  // namespace

ProfileLock::ProfileLock(const std::filesystem::path& profile) : path_(profile.native() + ".lock") {
    for (;;) {
        UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) fail(errno, path_);
        locks::lock_within(fd, path_, kNixHoldsAtMost);
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0) fail(errno, path_);
        // Its holder removed it: whoever comes now makes a new one.
        if (status.st_size != 0) continue;
        fd_ = std::move(fd);
        return;
    }
}

ProfileLock::~ProfileLock() {
    (void)::unlink(path_.c_str());
    (void)!::write(fd_.get(), "d", 1);
}

}  // namespace vz::profile
