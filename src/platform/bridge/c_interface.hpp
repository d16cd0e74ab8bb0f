#pragma once
// The platform module's C functions. Object arguments are retained for the
// call; results come back autoreleased (see objects.hpp).

#include <cstdint>

#include "platform/bridge/objects.hpp"

extern "C" {

// The facts that do not change while the process runs.
Snapshotter* snapshotter();
// The snapshotter's facts with the host name, active processors and thermal state read now.
Snapshot* make_snapshot(Snapshotter* snapshotter);
// The item's password, or the failure in `errorMsg`.
CredentialResult* query_password(BridgeString* reason, BridgeString* service, BridgeString* account);
// Replaces (or adds) the item; `errorMsg` is set on failure.
CredentialResult* add_password(BridgeString* service, BridgeString* account, BridgeString* password);
// A list of Volume, in the order the system lists the mounts.
BridgeObjectArray* get_mounts();
// A copy of exactly `size` bytes (not validated).
BridgeString* bridge_text_from_bytes(const std::uint8_t* bytes, std::int64_t size);
void bridge_retain(BridgeObject* object);
void bridge_release(BridgeObject* object);

}  // extern "C"
