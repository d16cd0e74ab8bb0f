#pragma once
// The objects that cross the platform module's C interface. Every object
// starts with the runtime's header (reference count and its release
// function); its stored fields follow in declaration order and are read in
// place, so the field order of each record is part of the interface.

#include <atomic>
#include <cstdint>

extern "C" {

struct BridgeObject {
    std::atomic<std::int64_t> references;
    void (*deallocate)(BridgeObject*);
};

// A contiguous array: `pointer` addresses the first element (never null,
// also when empty), `length` counts the elements, `storage` owns them.
struct BridgeArray {
    BridgeObject header;
    const void* pointer;
    std::int64_t length;
    void* storage;
};

// UTF-8 text without a terminator: `length` bytes at `pointer`.
using BridgeString = BridgeArray;
// `length` object references at `pointer`, each retained by the array.
using BridgeObjectArray = BridgeArray;

struct CredentialResult {
    BridgeObject header;
    bool error;
    BridgeString* errorMsg;
    BridgeString* password;
};

struct Snapshotter {
    BridgeObject header;
    BridgeString* operatingSystem;
    BridgeString* operatingSystemVersion;
    BridgeString* deviceManufacturer;
    BridgeString* deviceModel;
    BridgeString* deviceType;
    std::uint64_t processorCount;
    std::uint64_t physicalMemoryBytes;
    std::uint64_t bootTime;
    BridgeString* processName;
    BridgeString* processGuid;
};

struct Snapshot {
    BridgeObject header;
    BridgeString* hostName;
    BridgeString* operatingSystem;
    BridgeString* operatingSystemVersion;
    BridgeString* deviceManufacturer;
    BridgeString* deviceModel;
    BridgeString* deviceType;
    std::uint64_t processorCount;
    std::uint64_t activeProcessorCount;
    std::uint64_t physicalMemoryBytes;
    std::uint64_t bootTime;
    std::int64_t thermalState;
    BridgeString* processName;
    BridgeString* processGuid;
};

struct Volume {
    BridgeObject header;
    BridgeString* name;
    BridgeString* path;
    std::uint64_t totalCapacity;
    std::uint64_t availableCapacity;
    bool isRemovable;
    bool isEjectable;
    bool isRootFilesystem;
};

}  // extern "C"

namespace vz::platform::bridge {

// The object runtime: new objects start with one reference; releasing the
// last one runs the object's release function.
void object_retain(BridgeObject* object);
void object_release(BridgeObject* object);
// Hands the caller's reference to the innermost autorelease pool of this
// thread (released when the pool drains); without a pool it is kept.
template <class T>
T* autorelease(T* object);
void autorelease_object(BridgeObject* object);

// A scope whose autoreleased objects are released when it ends.
class AutoreleasePool {
public:
    AutoreleasePool();
    ~AutoreleasePool();
    AutoreleasePool(const AutoreleasePool&) = delete;
    AutoreleasePool& operator=(const AutoreleasePool&) = delete;
};

template <class T>
T* autorelease(T* object) {
    autorelease_object(reinterpret_cast<BridgeObject*>(object));
    return object;
}

}  // namespace vz::platform::bridge
