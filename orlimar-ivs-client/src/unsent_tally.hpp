#pragma once
// The events lost when the client's tasks end, counted by the collator and
// the submitter for the worker that awaits them.

#include <atomic>
#include <cstddef>
#include <memory>

namespace orlimar_ivs {

using UnsentTally = std::shared_ptr<std::atomic<std::size_t>>;

}  // namespace orlimar_ivs
