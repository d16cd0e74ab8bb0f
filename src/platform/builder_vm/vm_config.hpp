#pragma once
// The virtual machine of one Linux build: what the builder's arguments and
// Nix's build description make of it, and the QEMU command line that stands
// in for the Virtualization framework's configuration on this platform.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace vz::platform::builder_vm {

// Where the Rosetta translator is shared from; it counts as installed when
// this directory exists.
inline constexpr std::string_view kRosettaDirectory = "/Library/Apple/usr/libexec/oah/RosettaLinux";
inline constexpr std::string_view kNixStore = "/nix/store";

// What the builder command hands the runner.
struct VmRequest {
    std::uint64_t memory_size = 0;
    std::int64_t cpu_count = 1;
    std::string builder_json_text;
    std::string kernel;
    std::string initrd;
    std::uint8_t kernel_loglevel = 0;
};

// The host's fixed places (tests point them elsewhere).
struct VmHost {
    std::filesystem::path nix_store{kNixStore};
    std::filesystem::path rosetta_directory{kRosettaDirectory};
};

// A directory given to the guest, found there by its tag.
struct Share {
    std::string tag;
    std::filesystem::path path;
    bool read_only = false;
    friend bool operator==(const Share&, const Share&) = default;
};

struct VmConfig {
    std::uint64_t memory_size = 0;
    std::int64_t cpu_count = 1;
    std::string kernel;
    std::string initrd;
    std::string command_line;
    std::vector<Share> shares;
    bool network = false;
};

struct VmInfo {
    VmConfig conf;
    std::filesystem::path build_root;
};

// A failure that ends the builder with status 255 after printing its lines.
// Its message is the first line.
class VmFailure : public TypedError<VmFailure> {
public:
    explicit VmFailure(std::vector<std::string> lines) : TypedError(lines.front()), lines_(std::move(lines)) {}
    explicit VmFailure(std::string line) : TypedError(line), lines_{std::move(line)} {}
    const std::vector<std::string>& lines() const noexcept { return lines_; }

private:
    std::vector<std::string> lines_;
};

// Prints one line of the builder's own output (standard output, shared with
// the guest console).
using PrintLine = std::function<void(std::string_view)>;

// "console=hvc0 init=/init rw panic=1 no_timer_check loglevel=N". A
// panicking guest reboots after a second, which ends the machine (it never
// restarts). The kernel's boot-time check that the timer interrupt arrives
// counts ticks within a busy wait; a machine emulated without KVM on a busy
// host misses them, and the kernel would panic for a timer that works: the
// check is left out.
std::string kernel_command_line(std::uint8_t loglevel);

// Decodes the build description, creates the build directory with
// "builder.json" in it (and without a stale ".exitcode"), and settles the
// shares and the network. Throws VmFailure; notes that do not end the run go
// to `print`.
VmInfo create_config(const VmRequest& request, const VmHost& host, const PrintLine& print);

// Reads the structured-attributes file and returns whether it names
// "outputHash". `relative` is the value of NIX_ATTRS_JSON_FILE; the file must
// resolve to a place inside `top_tmp_dir`. Failures are printed and count as no.
bool structured_attrs_want_network(const std::filesystem::path& top_tmp_dir, std::string_view relative,
                                   const PrintLine& print);

// How QEMU runs the machine.
enum class Accelerator { kvm, tcg };

// QEMU's arguments (without the program): paused at start, its monitor on
// descriptor 3, the console on standard input and output, never rebooting.
std::vector<std::string> qemu_arguments(const VmConfig& conf, Accelerator accelerator);

// A QEMU option value with its commas doubled.
std::string qemu_escape(std::string_view value);

}  // namespace vz::platform::builder_vm
