#pragma once
// Whether a change of the login that the worker has taken happens is decided
// between the change and the daemon's stop. The change is recorded (the step
// at which it has happened, see change_login) only while its gate is open;
// the stop shuts an open gate, so that the change never happens, and holds a
// recorded change in force, so that it is carried to its end (by the worker
// or, if the daemon ends first, by the next start) and never undone. Either
// way the requester can be told the truth at once.

#include <mutex>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace vz::auth {

// A log-in, log-out or reset (what `request` names) that the daemon's stop
// came before: it was not carried out, and never will be.
class DaemonStopping : public TypedError<DaemonStopping> {
public:
    explicit DaemonStopping(std::string_view request)
        : TypedError("the daemon is stopping; the " + std::string(request) + " was not carried out") {}
};

class ChangeGate {
public:
    // What the stop finds.
    enum class AtStop {
        stopped,   // the change did not happen and never will
        in_force,  // the change has happened; it is carried to its end
        undoing,   // a step failed and the change is being undone: its answer says how that ended
    };

    // The stop's side.
    AtStop stop();

    // The change's side. Whether it may be recorded now (false: the stop came first).
    bool begin_recording();
    // The record written (or not). Whether the change stands: false when it
    // was not written, or the stop came meanwhile (the record is then taken
    // back).
    bool end_recording(bool written);
    // After a later step failed: whether the change may be undone (false:
    // the stop holds it in force; it is carried forward instead).
    bool begin_undo();
    // The undo ended: for good, or the change stays in force.
    void end_undo(bool for_good);

private:
    enum class State { open, recording, recorded, undoing, never, held };
    std::mutex mutex_;
    State state_ = State::open;  // guarded by mutex_
};

}  // namespace vz::auth
