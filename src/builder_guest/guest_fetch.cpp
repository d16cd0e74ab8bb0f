/*
 * Turns an owner, repo and version into the full file paths of a kernel and an initrd. The listing
 * is fetched over HTTP with the user's token and decoded, and both of its paths for one platform
 * are checked before anything on disk is touched. Then, under a lock in the state directory, each
 * package is looked up, and those lacking the store path or the out-link are copied by child
 * processes running side by side. The lock is shared with the copies, so it outlasts the fetch if
 * they do.
 */
#include "builder_guest/guest_fetch.hpp"

#include "auth/tarnwick_token.hpp"
#include "config/combined_netrc.hpp"
#include "error/error.hpp"
#include "error/os_error.hpp"
#include "http_client/client.hpp"
#include "http_client/errors.hpp"
#include "json/error.hpp"
#include "json/record.hpp"
#include "logging/target.hpp"
#include "nix_proto/path.hpp"
#include "process/command.hpp"
#include "runtime/select.hpp"
#include "state/paths.hpp"
#include "tarnwick_client/token.hpp"
#include "util/debug.hpp"
#include "util/utf8.hpp"
#include "util/version.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>

namespace vz::command::builder {
namespace {

namespace fs = std::filesystem;

constexpr log::Target kLog{"veltrane_zivi::command::builder"};
constexpr std::string_view kGuestSystem = "aarch64-darwin";
// The trailing slash counts: cutting these 11 characters off a path leaves the bare base name that
// is_store_path hands to the parser.
constexpr std::string_view kStoreDir = "/nix/store/";

struct Outputs {
    std::map<std::string, BuilderPackages> packages;
};

// The lock file stays: removing it while another fetch has it open would let
// a third one lock a new file beside the second.
UniqueFd take_fetch_lock(const fs::path& path) {
    // A flock belongs to the open file description, so a descriptor inherited by the `nix` child
    // would keep the lock after this process closed its own; O_CLOEXEC prevents that. O_NOFOLLOW
    // makes the open fail when fetch.lock is a symbolic link. Truncating loses nothing, since
    // nothing is written to the file.
    UniqueFd lock(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) throw os_error_report(errno, "creating fetch.lock file");
    // LOCK_NB gives a second fetch its refusal at once instead of blocking the thread that runs
    // the coroutines.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) throw Error("Another process is currently fetching the Duziri Dudaz Evorava store paths.");
        throw_os_error(errno);
    }
    return lock;
}

// The out-link counts only when it leads to the listed path and that exists.
bool out_link_exists(const fs::path& link, const std::string& store_path) {
    std::error_code error;
    // read_symlink answers an empty path for a missing link or a plain file, which equals no
    // listed path. exists follows the link, so a link whose target is gone also counts as missing.
    // The error_code overloads turn failures into false instead of exceptions.
    return fs::read_symlink(link, error) == fs::path(store_path) && fs::exists(link, error);
}

// Whether the package `name` ("initrd", "kernel") or its out-link is missing.
bool needs_copy(const std::string& name, const std::string& store_path, const fs::path& link) {
    std::error_code error;
    const bool exists = fs::exists(store_path, error);
    const bool link_exists = out_link_exists(link, store_path);
    const std::string link_key = name + "_link", exists_key = name + "_exists", link_exists_key = name + "_link_exists";
    kLog.debug({log::field(name, store_path), log::field(link_key, link.string()), log::field(exists_key, exists),
                log::field(link_exists_key, link_exists)},
               "Maybe fetching {}", name);
    // A store path that is present without its link still needs the copy, because the copy is also
    // what makes the link.
    return !exists || !link_exists;
}

// One half of the join in fetch_guest_ref. A failure is stored instead of thrown, so an error in
// one copy does not reach the join and the other copy can go on to its end. The remaining
// parameters are taken by value because the coroutine body runs later than the call that creates
// it.
boost::asio::awaitable<void> copy_if(bool needed, ServiceEndpoints endpoints, GuestFetchPlaces places,
                                     fs::path out_link, std::string thing, std::shared_ptr<const UniqueFd> lock,
                                     std::vector<Error>& failures) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the caller's list, in the frame that joins both copies
    if (!needed) co_return;
    try {
        co_await fetch_from_tarnwick_cache(endpoints, places.nix_bin, places.netrc_file, std::move(out_link),
                                           std::move(thing), std::move(lock));
    } catch (...) {
        failures.push_back(current_error());
    }
}

boost::asio::awaitable<Outputs> list_outputs(GuestRef ref, ServiceEndpoints endpoints,
                                             fs::path token_file) {
    http::Client client;
    const std::string path = fmt::format("f/{}/{}/{}/outputs", ref.owner, ref.repo, ref.version);
    Url url = endpoints.tarnwick_api_addr;
    try {
        // The path has no leading slash, so it is added below the base: a base ending in /api/
        // gives /api/f/owner/repo/version/outputs.
        url = endpoints.tarnwick_api_addr.join(path);
    } catch (const std::exception& e) {
        kLog.error({log::field("e", e.what()), log::field("tarnwick_api_addr", endpoints.tarnwick_api_addr.as_str())},
                   "Failed to join {} onto the tarnwick_api_addr", path);
        throw;
    }

    std::optional<SecretString> token;
    try {
        token = co_await auth::current_tarnwick_token(token_file);
    } catch (...) {
        throw current_error().context("failed to retrieve current tarnwick token");
    }
    // Stops before a request is built, so a user without a token causes no traffic.
    if (!token) throw Error("User didn't have a Tarnwick token");

    http::Request request;
    request.url = url.as_str();
    request.headers.add("Authorization", "Bearer " + token->expose());
    request.headers.add("User-Agent", std::string(kUserAgent));
    request.timeout = std::chrono::seconds(10);
    http::Response response;
    try {
        response = co_await client.send(std::move(request));
    } catch (const Error& e) {
        // The two branches differ in the log text alone; the same error is rethrown from both.
        if (e.find<http::InvalidRequestError>() != nullptr) {
            kLog.error({log::field("e", e.display())}, "Failed to list outputs for {}/{}/{}", ref.owner, ref.repo,
                       ref.version);
        } else {
            kLog.error({log::field("e", e.display())}, "Failed to execute a request to validate the token");
        }
        throw;
    }
    // Success means exactly 200: a 204 ends in the same InvalidToken error as a 401, and its body
    // is not parsed.
    if (response.status != 200) {
        kLog.error("failed to validate user provided tarnwick token, refusing to add it");
        throw Error::from(tarnwick_client::token::StatusError(tarnwick_client::token::StatusError::Kind::InvalidToken,
                                                              "Authentication token is invalid"));
    }
    try {
        co_return json::from_text<Outputs>(response.body);
    } catch (const json::JsonError& e) {
        // Rewraps the parser's exception as an Error, the type that the header promises to
        // callers.
        throw Error(fmt::format("error decoding response body: {}", e.what()));
    }
}

}  // namespace
}  // namespace vz::command::builder

namespace vz::json {
// Lets json::from_text fill an Outputs. Other keys beside `packages` are passed over, while a
// listing without `packages` fails to decode.
template <>
struct Read<command::builder::Outputs> {
    static constexpr auto shape =
        record<command::builder::Outputs>("Outputs", field("packages", &command::builder::Outputs::packages));
};
}  // namespace vz::json

namespace vz::command::builder {

GuestFetchPlaces GuestFetchPlaces::daemon_defaults(fs::path nix_bin) {
    return GuestFetchPlaces{fs::path(state::kStateDir), fs::path(auth::kTokenFile), fs::path(config::kNetrcFile),
                            std::move(nix_bin)};
}

bool is_store_path(std::string_view text) {
    if (!text.starts_with(kStoreDir)) return false;
    try {
        // Called for its exception alone; the parsed value is dropped. For "/nix/store/<hash>-a/b"
        // the parser receives "<hash>-a/b" and refuses it, so paths deeper than one level do not
        // pass.
        nix_proto::StorePath::new_from_base_name(text.substr(kStoreDir.size()));
        return true;
    } catch (const nix_proto::StorePathError&) {
        return false;
    }
}

boost::asio::awaitable<BuilderPackages> fetch_guest_ref(GuestRef ref, ServiceEndpoints endpoints,
                                                        GuestFetchPlaces places) {
    auto span = kLog.info_span("fetch_guest_ref", {log::field("owner", ref.owner), log::field("repo", ref.repo),
                                                   log::field("version", ref.version)});
    auto entered = span.enter();

    Outputs outputs = co_await list_outputs(ref, endpoints, places.token_file);
    auto entry = outputs.packages.find(std::string(kGuestSystem));
    if (entry == outputs.packages.end())
        throw Error(fmt::format("Guest Tarnwick ref didn't have {} in its `packages` outputs", kGuestSystem));
    // A reference into `outputs`, which lives in this coroutine's frame and so stays valid across
    // the waits below.
    const BuilderPackages& guest = entry->second;
    // The paths reach Nix's command line and the kernel's boot: store paths only.
    for (const std::string* path : {&guest.initrd, &guest.kernel}) {
        if (!is_store_path(*path))
            throw Error(fmt::format("Guest Tarnwick ref listed {} which is not a store path", vz::debug(*path)));
    }

    // The directory has to exist before the lock, because the lock file is created inside it.
    const fs::path directory = builder_state_dir(places.state_dir);
    std::error_code error;
    if (!fs::exists(directory, error)) {
        fs::create_directories(directory, error);
        if (error) throw Error(error.message()).context("creating Duziri Dudaz Evorava state directory");
    }
    // Each copy keeps the lock until it has ended, also when this fetch is
    // dropped meanwhile (its requester left): then the copies are killed,
    // and the next fetch starts only once they are gone.
    const auto lock = std::make_shared<const UniqueFd>(take_fetch_lock(directory / "fetch.lock"));

    // The out-link stands for the whole package directory, so the file name is dropped from the
    // default path. The links come out as `initrd` and `kernel` inside the builder's directory.
    const fs::path initrd_link = default_initrd_path(places.state_dir).parent_path();
    // Asked under the lock, so no other fetch can be changing the links between this answer and
    // the copy.
    const bool copy_initrd = needs_copy("initrd", guest.initrd, initrd_link);
    const fs::path kernel_link = default_kernel_path(places.state_dir).parent_path();
    const bool copy_kernel = needs_copy("kernel", guest.kernel, kernel_link);

    // Both coroutines hold a reference to this list, so it has to outlive them. It has no lock of
    // its own and depends on the two not appending from different threads at once.
    std::vector<Error> failures;  // in the order the copies finish
    auto initrd_copy = copy_if(copy_initrd, endpoints, places, initrd_link, guest.initrd, lock, failures);
    auto kernel_copy = copy_if(copy_kernel, endpoints, places, kernel_link, guest.kernel, lock, failures);
    co_await rt::join(std::move(initrd_copy), std::move(kernel_copy));
    // If both copies failed, the one that ended first is reported and the other error is dropped.
    if (!failures.empty()) throw failures.front();

    // The answer names files in the store paths themselves, not through the out-links: a kernel
    // package /nix/store/<hash>-guest-kernel gives /nix/store/<hash>-guest-kernel/Image.
    co_return BuilderPackages{(fs::path(guest.initrd) / "initrd").string(), (fs::path(guest.kernel) / "Image").string()};
}

boost::asio::awaitable<void> fetch_from_tarnwick_cache(ServiceEndpoints endpoints, fs::path nix_bin,
                                                       fs::path netrc_file, fs::path out_link, std::string thing,
                                                       std::shared_ptr<const void> held) {
    auto span = kLog.info_span("fetch_from_tarnwick_cache",
                               {log::field("out_link", out_link.string()), log::field("thing", thing)});
    auto entered = span.enter();
    process::Command nix(nix_bin / "nix");
    // Nix remembers for a while that a cache lacked a path; a lifetime of 0 makes it ask again, so
    // a path uploaded after an earlier miss is found. Arguments go over as a list, each one whole,
    // with the store path last.
    nix.args({"copy", "--option", "narinfo-cache-negative-ttl", "0", "--from"})
        .arg(endpoints.tarnwick_cache_addr.as_str())
        .arg("--out-link")
        .arg(out_link.string())
        .arg("--netrc-file")
        .arg(netrc_file.string())
        .arg(thing)
        .set_stdin(process::Stdio::null)
        .own_process_group(true)
        .kill_on_drop(true)
        .held_until_ended(std::move(held));
    const process::Output output = co_await nix.output();
    // A non-zero exit becomes an error carrying both output streams. They are arbitrary bytes,
    // hence the lossy conversion to UTF-8.
    if (!output.status.success()) {
        throw Error(fmt::format("failed to copy {} from Tarnwick Cache:\nstdout: {}\nstderr: {}", vz::debug(thing),
                                vz::lossy_utf8(output.standard_output), vz::lossy_utf8(output.standard_error)));
    }
}

}  // namespace vz::command::builder
