/*
 * Parses a property list with libplist and copies out one string, turning each unusable shape of
 * input into an UnlockError.
 */
#include "unlock/disk_info.hpp"

#include "unlock/error.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

namespace vz::unlock {
namespace {

struct PlistFree {
    void operator()(plist_t node) const noexcept { plist_free(node); }
};

}  // namespace

std::string parse_device_node(std::string_view plist) {
    plist_t raw = nullptr;
    plist_from_memory(plist.data(), static_cast<std::uint32_t>(plist.size()), &raw);
    // Takes ownership before the first check, so every throw below frees the tree.
    std::unique_ptr<void, PlistFree> root(raw);
    if (!root) throw UnlockError::plist_parse("the document is not a property list");
    if (plist_get_node_type(root.get()) != PLIST_DICT) throw UnlockError::plist_parse("expected a dictionary");
    // The item still belongs to root and must not be freed separately.
    plist_t node = plist_dict_get_item(root.get(), "DeviceNode");
    if (!node) throw UnlockError::plist_parse("missing field `DeviceNode`");
    if (plist_get_node_type(node) != PLIST_STRING) throw UnlockError::plist_parse("`DeviceNode` is not a string");
    char* value = nullptr;
    plist_get_string_val(node, &value);
    // libplist hands out an allocated copy of the string, which the caller has to free.
    std::unique_ptr<char, decltype(&std::free)> owned(value, &std::free);
    return value ? std::string(value) : std::string();
}

}  // namespace vz::unlock
