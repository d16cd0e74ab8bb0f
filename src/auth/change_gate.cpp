/*
 * Moves one login change through its states under a mutex, so that the daemon's stop and the
 * worker's steps, in whichever order they come, agree on its fate.
 */
#include "auth/change_gate.hpp"

namespace vz::auth {

ChangeGate::AtStop ChangeGate::stop() {
    std::lock_guard lock(mutex_);
    switch (state_) {
        case State::open:
        case State::recording:
        case State::never:
            state_ = State::never;
            return AtStop::stopped;
        case State::recorded:
        case State::held:
            state_ = State::held;
            return AtStop::in_force;
        case State::undoing:
            return AtStop::undoing;
    }
    return AtStop::undoing;
}

bool ChangeGate::begin_recording() {
    std::lock_guard lock(mutex_);
    if (state_ != State::open) return false;
    state_ = State::recording;
    return true;
}

bool ChangeGate::end_recording(bool written) {
    std::lock_guard lock(mutex_);
    // A stop during the write has already set never, so even a written record returns false here
    // and has to be taken back.
    if (!written || state_ != State::recording) {
        state_ = State::never;
        return false;
    }
    state_ = State::recorded;
    return true;
}

bool ChangeGate::begin_undo() {
    std::lock_guard lock(mutex_);
    if (state_ != State::recorded) return false;
    state_ = State::undoing;
    return true;
}

void ChangeGate::end_undo(bool for_good) {
    std::lock_guard lock(mutex_);
    // After held, begin_undo returns false, so no second undo can start.
    state_ = for_good ? State::never : State::held;
}

}  // namespace vz::auth
