#pragma once
// The daemon side of the builder's set-up: asks the service which store paths
// make up the Linux guest, copies whatever is missing from the service's
// binary cache with Nix, keeps out-links to them in the builder's state
// directory, and answers where the kernel and initrd are.

#include "builder_guest/builder_packages.hpp"
#include "config/service_endpoints.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace vz::command::builder {

// The files the fetch uses (tests point them elsewhere).
struct GuestFetchPlaces {
    std::filesystem::path state_dir;
    std::filesystem::path token_file;
    std::filesystem::path netrc_file;
    // The directory of the `nix` program that copies.
    std::filesystem::path nix_bin;

    // The daemon's own: /nix/var/veltrane, its token and netrc, and the
    // daemon's Nix program directory `nix_bin`.
    static GuestFetchPlaces daemon_defaults(std::filesystem::path nix_bin);
};

struct GuestRef {
    std::string owner;
    std::string repo;
    std::string version;
};

// Throws vz::Error whose outermost message names the failed step.
boost::asio::awaitable<BuilderPackages> fetch_guest_ref(GuestRef ref, ServiceEndpoints endpoints,
                                                        GuestFetchPlaces places);

// Runs `<nix_bin>/nix copy` of `thing` from the binary cache, leaving
// `out_link`. Throws vz::Error. Dropped while the copy runs, it kills the
// copy's process group; `held` (the fetch's lock) is let go once the copy
// has ended.
boost::asio::awaitable<void> fetch_from_tarnwick_cache(ServiceEndpoints endpoints, std::filesystem::path nix_bin,
                                                       std::filesystem::path netrc_file,
                                                       std::filesystem::path out_link, std::string thing,
                                                       std::shared_ptr<const void> held);

// Whether `text` is a path right inside the Nix store: "/nix/store/" and one
// valid store path base name.
bool is_store_path(std::string_view text);

}  // namespace vz::command::builder
