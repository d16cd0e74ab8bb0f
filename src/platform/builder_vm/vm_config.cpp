/*
 * Turns a build request into a checked VmConfig and then into QEMU's argument list. create_config
 * decodes the build description first, prepares the build directory, collects the shares, decides
 * on the network and validates the result last. qemu_arguments is a separate, pure step that
 * trusts the VmConfig it gets and checks nothing again. Problems that must stop the build travel
 * as VmFailure, while trouble with the structured attributes is only printed and leaves the
 * decision to the environment.
 */
#include "platform/builder_vm/vm_config.hpp"

#include "error/error.hpp"
#include "json/error.hpp"
#include "json/read.hpp"
#include "platform/builder_vm/builder_info.hpp"
#include "util/atomic_file.hpp"
#include "util/regular_file.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <unistd.h>

namespace vz::platform::builder_vm {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;
// The limits the Virtualization framework puts on a configuration.
constexpr std::uint64_t kMinimumMemory = 128 * kMiB;
constexpr std::int64_t kMaximumCpuCount = 64;
// virtio-9p and virtio-fs both take tags of at most 36 bytes.
constexpr std::size_t kMaximumTagLength = 36;
// Structured attributes of one derivation.
constexpr std::size_t kAttrsFileLimit = 64 * kMiB;

std::string describe(const std::error_code& error) { return error.message(); }

void check_tag(std::string_view tag, std::string_view failure_prefix) {
    if (tag.empty() || tag.size() > kMaximumTagLength)
        throw VmFailure(fmt::format("{}The tag \"{}\" is not a valid share tag.", failure_prefix, tag));
}

void add_share(VmConfig& conf, std::string tag, fs::path path, bool read_only, std::string_view failure_prefix) {
    check_tag(tag, failure_prefix);
    conf.shares.push_back(Share{std::move(tag), std::move(path), read_only});
}

// The share is added after the two that create_config adds itself, so Rosetta comes third in the
// list and is read-only.
void setup_rosetta(VmConfig& conf, const VmHost& host) {
    std::error_code error;
    // The overload with an error code returns false instead of throwing, so a directory that
    // cannot be examined counts as not installed, just like a missing one.
    if (!fs::is_directory(host.rosetta_directory, error))
        throw VmFailure(std::vector<std::string>{"Rosetta2 is not installed", "Cannot build x86_64-linux derivation"});
    add_share(conf, "rosetta", host.rosetta_directory, true, "Failed to setup Rosetta: ");
}

void validate(const VmConfig& conf) {
    // The count is signed, so zero and negative requests reach this test as they are and are named
    // in the message.
    if (conf.cpu_count < 1 || conf.cpu_count > kMaximumCpuCount)
        throw VmFailure(fmt::format("Config is invalid: The number of CPUs must be between 1 and {}, not {}.",
                                    kMaximumCpuCount, conf.cpu_count));
    // Both conditions must hold: 134217728 bytes (128 MiB) is the smallest size accepted, and
    // 134217729 is refused because it is not a whole number of MiB.
    if (conf.memory_size < kMinimumMemory || conf.memory_size % kMiB != 0)
        throw VmFailure(fmt::format(
            "Config is invalid: The memory size must be a multiple of 1 MiB and at least {} bytes, not {}.",
            kMinimumMemory, conf.memory_size));
}

// The same path with every symbolic link and "..", resolved as far as it exists.
fs::path resolved(const fs::path& path) {
    std::error_code error;
    fs::path out = fs::weakly_canonical(path, error);
    // On an error the path is only tidied textually, so links in it stay unresolved.
    return error ? path.lexically_normal() : out;
}

// Compares whole path components, not characters: "/t/top2/x" is not inside "/t/top", because
// "top2" and "top" differ. The directory itself does not count as inside, since nothing of the
// path is left after the match. Both paths should come from resolved(), or a link or ".." could
// hide where they lead.
bool is_inside(const fs::path& path, const fs::path& directory) {
    auto [d, p] = std::mismatch(directory.begin(), directory.end(), path.begin(), path.end());
    return d == directory.end() && p != path.end();
}

}  // namespace

std::string kernel_command_line(std::uint8_t loglevel) {
    // fmt prints a std::uint8_t as a number, not as a character, so 7 gives "loglevel=7".
    return fmt::format("console=hvc0 init=/init rw panic=1 no_timer_check loglevel={}", loglevel);
}

bool structured_attrs_want_network(const fs::path& top_tmp_dir, std::string_view relative, const PrintLine& print) {
    while (relative.starts_with('/')) relative.remove_prefix(1);
    while (relative.ends_with('/')) relative.remove_suffix(1);
    // The leading slashes had to go first: appending an absolute path with / would discard
    // top_tmp_dir. "/attrs/.attrs.json/" thus becomes "attrs/.attrs.json" below it.
    const fs::path file = resolved(top_tmp_dir / fs::path(relative));
    // The file Nix names lies in the build's own temporary directory; a name
    // that leads out of it (through ".." or a link) is not read.
    const bool inside = is_inside(file, resolved(top_tmp_dir));
    std::optional<std::string> text;
    if (inside) {
        try {
            text = read_regular_file(file, kAttrsFileLimit, Links::follow);
        } catch (const vz::Error&) {
        }
    }
    // A name that leads outside and a file that cannot be read end here alike, with the same
    // message.
    if (!text) {
        print("Failed to read structured attrs JSON file");
        return false;
    }
    try {
        const nlohmann::json attrs = json::parse(*text);
        // Thrown to the handler just below, so a valid document such as "[1]" is reported in the
        // same way as malformed JSON.
        if (!attrs.is_object()) throw json::JsonError::custom("not an object");
        return attrs.contains("outputHash");
    } catch (const json::JsonError&) {
        print("Failed to deserialize structured attrs JSON");
        return false;
    }
}

VmInfo create_config(const VmRequest& request, const VmHost& host, const PrintLine& print) {
    VmInfo info;
    VmConfig& conf = info.conf;
    conf.cpu_count = request.cpu_count;
    conf.memory_size = request.memory_size;
    conf.kernel = request.kernel;
    conf.initrd = request.initrd;
    conf.command_line = kernel_command_line(request.kernel_loglevel);

    BuilderInfo builder_info;
    try {
        // Decoding comes before the first change on disk, so an invalid document leaves no build
        // directory behind.
        builder_info = decode_builder_info(request.builder_json_text);
    } catch (const json::JsonError& e) {
        throw VmFailure(fmt::format("Nix provided an invalid builder info JSON document: {}", e.what()));
    }

    info.build_root = builder_info.tmp_dir;
    std::error_code error;
    // An existing directory is not an error here, so a build can reuse one.
    fs::create_directories(info.build_root, error);
    if (error) throw VmFailure(fmt::format("mkdir err: {}", describe(error)));
    try {
        write_file_atomically(info.build_root / "builder.json", request.builder_json_text, 0644);
    } catch (const std::exception& e) {
        throw VmFailure(fmt::format("write err: {}", e.what()));
    }
    // The exit code must come from this build's guest, never an earlier one.
    const fs::path exit_code = info.build_root / ".exitcode";
    // A missing file is the normal case; any other failure stops the build, since the old code
    // would still be there to be read.
    if (::unlink(exit_code.c_str()) != 0 && errno != ENOENT)
        throw VmFailure(fmt::format("write err: removing {}: {}", exit_code.string(),
                                    describe(std::error_code(errno, std::generic_category()))));

    add_share(conf, "buildroot", info.build_root, false, "buildroot mount error: ");
    add_share(conf, "nix-store", host.nix_store, false, "nix store mount error: ");
    if (builder_info.system == "x86_64-linux") setup_rosetta(conf, host);

    bool fixed_output = builder_info.env.contains("outputHash");
    // The call stands left of || so that it runs, and prints its notes, even when the environment
    // already has "outputHash". Either source is enough: an unreadable attributes file together
    // with "outputHash" in the environment still gives a network.
    if (auto attrs = builder_info.env.find("NIX_ATTRS_JSON_FILE"); attrs != builder_info.env.end())
        fixed_output = structured_attrs_want_network(builder_info.top_tmp_dir, attrs->second, print) || fixed_output;
    conf.network = fixed_output;

    // The limits are tested only now, so a refused CPU count or memory size still leaves the build
    // directory and builder.json in place.
    validate(conf);
    return info;
}

// QEMU splits option values at commas and reads a doubled one as a literal comma: "/tmp/a,b"
// becomes "/tmp/a,,b".
std::string qemu_escape(std::string_view value) {
    std::string out;
    for (char c : value) {
        out += c;
        if (c == ',') out += ',';
    }
    return out;
}

std::vector<std::string> qemu_arguments(const VmConfig& conf, Accelerator accelerator) {
    const bool kvm = accelerator == Accelerator::kvm;
    // The B suffix on the memory size matters, because QEMU reads a bare number as MiB. With
    // signal=off the terminal's interrupt key does not end QEMU but reaches the guest as input.
    std::vector<std::string> args = {
        "-nodefaults", "-no-user-config", "-display", "none", "-machine", "q35",
        "-accel", kvm ? "kvm" : "tcg", "-cpu", kvm ? "host" : "max",
        "-m", fmt::format("{}B", conf.memory_size), "-smp", std::to_string(conf.cpu_count),
        "-kernel", conf.kernel, "-initrd", conf.initrd, "-append", conf.command_line,
        "-no-reboot", "-S",
        "-chardev", "socket,id=qmp,fd=3", "-mon", "chardev=qmp,mode=control",
        "-chardev", "stdio,id=console,signal=off", "-device", "virtio-serial-pci",
        "-device", "virtconsole,chardev=console",
    };
    // The index ties each pair together: "-fsdev" defines share0 and the following "-device"
    // refers to it, so the ids stay unique whatever the tags are.
    for (std::size_t i = 0; i < conf.shares.size(); ++i) {
        const Share& share = conf.shares[i];
        args.push_back("-fsdev");
        args.push_back(fmt::format("local,id=share{},path={},security_model=none{}", i,
                                   qemu_escape(share.path.string()), share.read_only ? ",readonly=on" : ""));
        args.push_back("-device");
        args.push_back(fmt::format("virtio-9p-pci,fsdev=share{},mount_tag={}", i, qemu_escape(share.tag)));
    }
    if (conf.network) {
        args.insert(args.end(), {"-netdev", "user,id=net0", "-device", "virtio-net-pci,netdev=net0"});
    }
    return args;
}

}  // namespace vz::platform::builder_vm
