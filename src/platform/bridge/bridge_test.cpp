/*
 * Exercises the C interface the way a caller uses it, through handles and text arguments, and
 * checks the reference counts that its ownership rules promise. The password tests point the
 * process-wide keychain at a scratch directory before they call anything. The device fact tests
 * leave the C interface aside and feed the readers a small imitation of the proc and sys trees.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/bridge/handle.hpp"
#include "platform/bridge/system_keychain.hpp"
#include "platform/device_facts.hpp"
#include "util/scratch_dir.hpp"

namespace vz::platform::bridge {
namespace {

// The header is the first member of every record, so an object's address is also the address of
// its count.
std::int64_t references(const void* object) {
    return static_cast<const BridgeObject*>(object)->references.load();
}

TEST(BridgeTest, EmptyTextHasALengthOfZeroAndAPointer) {
    // A default string_view has a null data pointer while "" has a real one; both must give the
    // same empty string.
    for (std::string_view text : {std::string_view(), std::string_view("")}) {
        auto string = text_argument(text);
        EXPECT_EQ(string->length, 0);
        EXPECT_NE(string->pointer, nullptr);
        EXPECT_EQ(read_text(string.get()), "");
    }
    auto string = text_argument("grüße");
    EXPECT_EQ(read_text(string.get()), "grüße");
    // The pool inside text_argument has drained by now, which leaves only the handle's reference.
    EXPECT_EQ(references(string.get()), 1);
}

TEST(BridgeTest, SnapshotsShareTheSnapshottersFacts) {
    auto facts = call(&snapshotter);
    EXPECT_EQ(references(facts.get()), 1);
    auto first = call([&] { return make_snapshot(facts.get()); });
    auto second = call([&] { return make_snapshot(facts.get()); });
    // make_snapshot retains its argument only while it runs, so two calls leave the count where it
    // was.
    EXPECT_EQ(references(facts.get()), 1);
    EXPECT_EQ(read_text(first->processGuid), read_text(second->processGuid));
    // The text form of a GUID is 32 hexadecimal digits and 4 hyphens, 36 characters.
    EXPECT_EQ(read_text(first->processGuid).size(), 36u);
    EXPECT_EQ(first->bootTime, second->bootTime);
    EXPECT_GT(first->bootTime, 0u);
    EXPECT_EQ(read_text(first->deviceManufacturer), "Apple");
    EXPECT_EQ(read_text(first->deviceType), "Desktop");
    EXPECT_TRUE(read_text(first->operatingSystem).starts_with("Linux "));
    // The texts are shared: the snapshotter, two snapshots.
    EXPECT_EQ(references(facts->processGuid), 3);
    EXPECT_GE(first->activeProcessorCount, 1u);
    EXPECT_FALSE(read_text(first->hostName).empty());
}

TEST(BridgeTest, MountsListTheRootFilesystem) {
    auto mounts = call(&get_mounts);
    bool root = false;
    // The elements are borrowed from the list, so `mounts` has to outlive the loop.
    for (auto* volume : read_objects<Volume>(mounts.get())) {
        if (read_text(volume->path) == "/") root = volume->isRootFilesystem;
    }
    EXPECT_TRUE(root);
}

class PasswordTest : public ::testing::Test {
protected:
    // The functions look up the keychain on each call, so setting the path here is early enough.
    // The fixture is built anew for each test, and no test sees another's items.
    void SetUp() override { use_system_keychain(keychain_.path() / "keychain"); }

    test::ScratchDir keychain_{"bridge-keychain"};
};

Handle<::CredentialResult> query(std::string_view service, std::string_view account) {
    return call_with_texts(&query_password, "Test the keychain.", service, account);
}

Handle<::CredentialResult> add(std::string_view service, std::string_view account, std::string_view password) {
    return call_with_texts(&add_password, service, account, password);
}

TEST_F(PasswordTest, AddedPasswordIsReadBack) {
    // The second pass adds the same service and account again, so it also shows that an existing
    // item is replaced. The non-ASCII letter makes the byte length differ from the number of
    // characters.
    for (std::string_view password : {"first", "sëcond"}) {
        auto added = add("Nix Store", "volume", password);
        EXPECT_EQ(references(added.get()), 1);
        EXPECT_FALSE(added->error);
        EXPECT_EQ(added->errorMsg, nullptr);
        ASSERT_NE(added->password, nullptr);
        // A successful add reports an empty password text, not a null one; null is what a failure
        // has.
        EXPECT_EQ(added->password->length, 0);

        auto read = query("Nix Store", "volume");
        EXPECT_EQ(references(read.get()), 1);
        EXPECT_FALSE(read->error);
        EXPECT_EQ(read->errorMsg, nullptr);
        EXPECT_EQ(read_text(read->password), password);
        EXPECT_EQ(references(read->password), 1);
    }
}

TEST_F(PasswordTest, MissingItemIsAnErrorRecord) {
    add("Nix Store", "volume", "secret");
    // The service matches and only the account differs, so both must take part in the lookup.
    auto read = query("Nix Store", "other");
    EXPECT_TRUE(read->error);
    EXPECT_EQ(read_text(read->errorMsg), "Not found");
    EXPECT_EQ(read->password, nullptr);
}

TEST_F(PasswordTest, UnwritableKeychainIsAnErrorRecord) {
    // A regular file stands where a parent directory is needed, so the keychain directory cannot
    // be created below it.
    std::ofstream(keychain_.path() / "file") << "not a directory\n";
    use_system_keychain(keychain_.path() / "file" / "keychain");
    auto added = add("Nix Store", "volume", "secret");
    EXPECT_TRUE(added->error);
    EXPECT_TRUE(read_text(added->errorMsg).starts_with("Unexpected status: -")) << read_text(added->errorMsg);
    EXPECT_EQ(added->password, nullptr);
}

TEST_F(PasswordTest, ResultIsAutoreleasedAndArgumentsKeepTheirReferences) {
    auto reason = text_argument("Test the keychain.");
    auto service = text_argument("Nix Store");
    auto account = text_argument("absent");
    ::CredentialResult* result = nullptr;
    {
        AutoreleasePool pool;
        result = query_password(reason.get(), service.get(), account.get());
        EXPECT_EQ(references(result), 1);  // the pool's
        // Takes a second reference before the pool ends. The drain then lowers the count from 2 to
        // 1 instead of freeing the result that is read below.
        bridge_retain(reinterpret_cast<BridgeObject*>(result));
        // The call's own references to its arguments are gone once it returns, leaving the one
        // held by the handle.
        EXPECT_EQ(references(service.get()), 1);
    }
    EXPECT_EQ(references(result), 1);
    EXPECT_EQ(read_text(result->errorMsg), "Not found");
    EXPECT_EQ(references(result->errorMsg), 1);
    // This was the last reference: the record and its message are freed here, so nothing may read
    // `result` afterwards.
    bridge_release(reinterpret_cast<BridgeObject*>(result));
}

TEST(DeviceFactsTest, ModelThermalStateAndBootTimeFromTheirFiles) {
    test::ScratchDir root("device-facts");
    const auto& r = root.path();
    std::filesystem::create_directories(r / "proc");
    // The boot time is taken from the btime line, which stands between other lines here to show
    // that it is searched for.
    std::ofstream(r / "proc/stat") << "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n";
    auto facts = read_static_device_facts(r);
    EXPECT_EQ(facts.boot_time, 1700000000u);
    EXPECT_FALSE(facts.device_model.empty());  // the machine type without DMI
    std::filesystem::create_directories(r / "sys/class/dmi/id");
    std::ofstream(r / "sys/class/dmi/id/product_name") << "Standard PC (Q35 + ICH9, 2009)\n";
    EXPECT_EQ(read_static_device_facts(r).device_model, "Standard PC (Q35 + ICH9, 2009)");

    // No thermal zone exists under this root yet, which counts as state 0.
    EXPECT_EQ(thermal_state(r), 0);
    struct Zone {
        const char* temp;
        std::int64_t state;
    };
    // Trip points: passive 70 °C, hot 90 °C, critical 100 °C.
    const Zone zones[] = {{"40000", 0}, {"75000", 1}, {"95000", 2}, {"100000", 3}};
    // Temperatures are in thousandths of a degree: 75000 is 75 °C, past passive but below hot, so
    // state 1. 100000 equals the critical trip point and gives 3, so reaching a point is enough.
    // Each pass overwrites the files of the same zone.
    for (const auto& zone : zones) {
        auto dir = r / "sys/class/thermal/thermal_zone0";
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "temp") << zone.temp << "\n";
        const char* types[] = {"passive", "hot", "critical"};
        const char* temps[] = {"70000", "90000", "100000"};
        for (int i = 0; i < 3; ++i) {
            std::ofstream(dir / ("trip_point_" + std::to_string(i) + "_type")) << types[i] << "\n";
            std::ofstream(dir / ("trip_point_" + std::to_string(i) + "_temp")) << temps[i] << "\n";
        }
        EXPECT_EQ(thermal_state(r), zone.state) << zone.temp;
    }
}

// A release is cut to its leading numbers and filled up to three: "5.15" gains a ".0", and a text
// without numbers becomes "0.0.0".
TEST(DeviceFactsTest, ReleaseVersion) {
    EXPECT_EQ(release_version("6.1.0-18-amd64"), "6.1.0");
    EXPECT_EQ(release_version("5.15"), "5.15.0");
    EXPECT_EQ(release_version("weird"), "0.0.0");
}

}  // namespace
}  // namespace vz::platform::bridge
