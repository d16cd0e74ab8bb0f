/*
 * Implements the C functions by calling the platform code and copying its results into
 * reference-counted records. Each record starts with one reference, which either passes to the
 * record or list that stores it or is handed to the autorelease pool when the function returns it.
 * Each kind of record has its own deallocate function, which drops the references its fields hold
 * and then frees the record. Callers need an open pool around a call, and must retain the result
 * before that pool ends if they want to keep it.
 */
#include "platform/bridge/c_interface.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bridge/system_keychain.hpp"
#include "platform/device_facts.hpp"
#include "platform/volumes/mounts.hpp"
#include "util/secret.hpp"

namespace {

namespace bridge = vz::platform::bridge;

// `T` must begin with a BridgeObject named `header`. Value initialisation leaves the other fields
// null, zero or false until they are filled in. A relaxed store is enough because no other thread
// can know the object yet.
template <class T>
T* new_object(void (*deallocate)(BridgeObject*)) {
    auto* object = new T{};
    object->header.references.store(1, std::memory_order_relaxed);
    object->header.deallocate = deallocate;
    return object;
}

// Relies on the header being the first member, so that the record and its header share one
// address.
BridgeObject* as_object(void* object) { return static_cast<BridgeObject*>(object); }

// Null fields are allowed, since object_release ignores them; a credential result usually has one.
void release_all(std::initializer_list<BridgeString*> fields) {
    for (auto* field : fields) bridge::object_release(as_object(field));
}

// The bytes are wiped first: some texts are passwords.
void deallocate_bytes(BridgeObject* object) {
    auto* array = reinterpret_cast<BridgeArray*>(object);
    // For a text the length counts bytes, so this covers everything that was copied in. `storage`
    // must still be the array from new_string, because it is deleted as bytes next.
    vz::secure_wipe(array->storage, static_cast<std::size_t>(array->length));
    delete[] static_cast<std::uint8_t*>(array->storage);
    delete array;
}

// A new string owning a copy of `text` (one reference, not autoreleased).
BridgeString* new_string(std::string_view text) {
    auto* string = new_object<BridgeString>(&deallocate_bytes);
    // Empty text still gets one byte, so `pointer` addresses real storage while `length` stays 0.
    auto* bytes = new std::uint8_t[std::max<std::size_t>(text.size(), 1)];
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!text.empty()) std::memcpy(bytes, text.data(), text.size());
    string->storage = bytes;
    string->pointer = bytes;
    string->length = static_cast<std::int64_t>(text.size());
    return string;
}

// Counterpart of new_object_array: the list owns one reference of each element and drops it here,
// which frees those that nobody else retained.
void deallocate_references(BridgeObject* object) {
    auto* array = reinterpret_cast<BridgeArray*>(object);
    auto** elements = static_cast<BridgeObject**>(array->storage);
    for (std::int64_t i = 0; i < array->length; ++i) bridge::object_release(elements[i]);
    delete[] elements;
    delete array;
}

// A new list taking over one reference of each element.
BridgeObjectArray* new_object_array(const std::vector<BridgeObject*>& elements) {
    auto* array = new_object<BridgeObjectArray>(&deallocate_references);
    // As with texts, an empty list gets room for one element to keep `pointer` non-null; `length`
    // keeps that unset slot from being read.
    auto** storage = new BridgeObject*[std::max<std::size_t>(elements.size(), 1)];
    std::copy(elements.begin(), elements.end(), storage);
    array->storage = storage;
    array->pointer = storage;
    array->length = static_cast<std::int64_t>(elements.size());
    return array;
}

// Only this record's share of each text is dropped; a snapshot made from it holds its own
// references and stays readable. A text field added to Snapshotter has to be added here too, or it
// leaks.
void deallocate_snapshotter(BridgeObject* object) {
    auto* s = reinterpret_cast<Snapshotter*>(object);
    release_all({s->operatingSystem, s->operatingSystemVersion, s->deviceManufacturer, s->deviceModel, s->deviceType,
                 s->processName, s->processGuid});
    delete s;
}

// The host name belongs to this snapshot alone and normally goes with it, while the other texts
// may live on in the snapshotter or in other snapshots.
void deallocate_snapshot(BridgeObject* object) {
    auto* s = reinterpret_cast<Snapshot*>(object);
    release_all({s->hostName, s->operatingSystem, s->operatingSystemVersion, s->deviceManufacturer, s->deviceModel,
                 s->deviceType, s->processName, s->processGuid});
    delete s;
}

void deallocate_volume(BridgeObject* object) {
    auto* v = reinterpret_cast<Volume*>(object);
    release_all({v->name, v->path});
    delete v;
}

void deallocate_credential(BridgeObject* object) {
    auto* c = reinterpret_cast<CredentialResult*>(object);
    release_all({c->errorMsg, c->password});
    delete c;
}

// One reference of each argument for the duration of `work`.
template <class F>
auto with_arguments(std::initializer_list<BridgeString*> arguments, F&& work) {
    for (auto* argument : arguments) bridge::object_retain(as_object(argument));
    // The result is finished before the arguments are released, because `work` reads their bytes
    // in place through text_of.
    auto result = std::forward<F>(work)();
    release_all(arguments);
    return result;
}

// Absent values become null fields, which is how a reader tells "no password" from an empty one.
// The new strings are not autoreleased: their single reference belongs to the record.
CredentialResult* credential_result(const vz::platform::CredentialResult& outcome) {
    auto* c = new_object<CredentialResult>(&deallocate_credential);
    c->error = outcome.error;
    c->errorMsg = outcome.error_msg ? new_string(*outcome.error_msg) : nullptr;
    c->password = outcome.password ? new_string(outcome.password->expose()) : nullptr;
    return bridge::autorelease(c);
}

// A view into the string's own storage, without a copy; it is valid only while the string is held,
// and `string` must not be null.
std::string_view text_of(const BridgeString* string) {
    return {static_cast<const char*>(string->pointer), static_cast<std::size_t>(string->length)};
}

// Adds the reference that the storing record will later drop in its deallocate function. Storing
// the bare pointer instead would release the text once too often.
BridgeString* shared(BridgeString* string) {
    bridge::object_retain(as_object(string));
    return string;
}

}  // namespace

extern "C" {

Snapshotter* snapshotter() {
    const auto facts = vz::platform::read_static_device_facts();
    // Each new_string below comes with one reference, which the record takes over without a
    // further retain.
    auto* s = new_object<Snapshotter>(&deallocate_snapshotter);
    s->operatingSystem = new_string(facts.operating_system);
    s->operatingSystemVersion = new_string(facts.operating_system_version);
    s->deviceManufacturer = new_string(facts.device_manufacturer);
    s->deviceModel = new_string(facts.device_model);
    s->deviceType = new_string(facts.device_type);
    s->processorCount = facts.processor_count;
    s->physicalMemoryBytes = facts.physical_memory_bytes;
    s->bootTime = facts.boot_time;
    s->processName = new_string(facts.process_name);
    s->processGuid = new_string(facts.process_guid);
    return bridge::autorelease(s);
}

Snapshot* make_snapshot(Snapshotter* from) {
    // Keeps the snapshotter and its texts alive until the last field has been taken from it.
    bridge::object_retain(as_object(from));
    auto* s = new_object<Snapshot>(&deallocate_snapshot);
    s->hostName = new_string(vz::platform::current_host_name());
    // Sharing instead of copying makes a snapshot cheap: with one snapshotter and two snapshots a
    // text has three references.
    s->operatingSystem = shared(from->operatingSystem);
    s->operatingSystemVersion = shared(from->operatingSystemVersion);
    s->deviceManufacturer = shared(from->deviceManufacturer);
    s->deviceModel = shared(from->deviceModel);
    s->deviceType = shared(from->deviceType);
    s->processorCount = from->processorCount;
    s->activeProcessorCount = vz::platform::active_processor_count();
    s->physicalMemoryBytes = from->physicalMemoryBytes;
    s->bootTime = from->bootTime;
    s->thermalState = vz::platform::thermal_state();
    s->processName = shared(from->processName);
    s->processGuid = shared(from->processGuid);
    bridge::object_release(as_object(from));
    return bridge::autorelease(s);
}

CredentialResult* query_password(BridgeString* reason, BridgeString* service, BridgeString* account) {
    return with_arguments({reason, service, account}, [&] {
        return credential_result(
            bridge::system_keychain().read_password(text_of(reason), text_of(service), text_of(account)));
    });
}

CredentialResult* add_password(BridgeString* service, BridgeString* account, BridgeString* password) {
    return with_arguments({service, account, password}, [&] {
        const vz::SecretString secret{std::string(text_of(password))};
        return credential_result(bridge::system_keychain().add_password(text_of(service), text_of(account), secret));
    });
}

BridgeObjectArray* get_mounts() {
    std::vector<BridgeObject*> volumes;
    for (const auto& mount : vz::platform::get_mounts()) {
        auto* v = new_object<Volume>(&deallocate_volume);
        v->name = new_string(mount.name);
        v->path = new_string(mount.path);
        v->totalCapacity = mount.total_capacity;
        v->availableCapacity = mount.available_capacity;
        v->isRemovable = mount.is_removable;
        v->isEjectable = mount.is_ejectable;
        v->isRootFilesystem = mount.is_root_filesystem;
        // The volume's first reference moves into the list, so it is neither autoreleased nor
        // released here.
        volumes.push_back(as_object(v));
    }
    return bridge::autorelease(new_object_array(volumes));
}

BridgeString* bridge_text_from_bytes(const std::uint8_t* bytes, std::int64_t size) {
    // A negative size counts as 0 and gives an empty string; without the clamp, -1 would turn into
    // a huge unsigned length.
    const auto length = static_cast<std::size_t>(std::max<std::int64_t>(size, 0));
    return bridge::autorelease(new_string(std::string_view(reinterpret_cast<const char*>(bytes), length)));
}

// Lets a holder of plain C pointers keep a result beyond its pool; each call needs one matching
// bridge_release. Null is ignored by both.
void bridge_retain(BridgeObject* object) { bridge::object_retain(object); }

void bridge_release(BridgeObject* object) { bridge::object_release(object); }

}  // extern "C"
