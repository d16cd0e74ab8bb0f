/*
 * Counts references and keeps a stack of autorelease pools for each thread. Pools must end on the
 * thread that made them, innermost first, because a destructor drains whichever is on top.
 */
#include <vector>

#include "platform/bridge/objects.hpp"

namespace vz::platform::bridge {

namespace {

thread_local std::vector<std::vector<BridgeObject*>> pools;

}  // namespace

void object_retain(BridgeObject* object) {
    if (object) object->references.fetch_add(1, std::memory_order_relaxed);
}

void object_release(BridgeObject* object) {
    // fetch_sub returns the count before the decrement, so 1 means the last reference is gone.
    if (object && object->references.fetch_sub(1, std::memory_order_acq_rel) == 1) object->deallocate(object);
}

void autorelease_object(BridgeObject* object) {
    if (object && !pools.empty()) pools.back().push_back(object);
}

AutoreleasePool::AutoreleasePool() { pools.emplace_back(); }

AutoreleasePool::~AutoreleasePool() {
    // Taken off the stack first, so anything autoreleased during the releases goes to the outer
    // pool and not into the list being walked.
    auto drained = std::move(pools.back());
    pools.pop_back();
    for (auto* object : drained) object_release(object);
}

}  // namespace vz::platform::bridge
