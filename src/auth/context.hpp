#pragma once
// The handle to the authentication worker (read side): the mechanism in force
// lives in a cell shared by every clone of the handle and by the worker, its
// only writer.

#include <memory>
#include <shared_mutex>

#include "auth/mechanism.hpp"

namespace vz::auth {

class MechanismCell {
public:
    explicit MechanismCell(AuthMechanism initial) : mechanism_(std::move(initial)) {}
    // A copy of the mechanism, taken under the shared lock.
    AuthMechanism read() const {
        std::shared_lock lock(mutex_);
        return mechanism_;
    }
    void replace(AuthMechanism mechanism) {
        std::unique_lock lock(mutex_);
        mechanism_ = std::move(mechanism);
    }

private:
    mutable std::shared_mutex mutex_;
    AuthMechanism mechanism_;
};

class AuthContext {
public:
    explicit AuthContext(std::shared_ptr<MechanismCell> cell) : cell_(std::move(cell)) {}
    // A copy of the mechanism in force; reading the shared cell does not fail.
    AuthMechanism get_method() const { return cell_->read(); }

private:
    std::shared_ptr<MechanismCell> cell_;
};

}  // namespace vz::auth
