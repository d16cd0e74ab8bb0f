#pragma once
// `veltrane-zivi fix hashes`: asks the daemon for the recent hash mismatches,
// finds the wrong hashes in the project's files and either rewrites them with
// a fixer or describes them in JSON.

#include "command/fix/hashes/fixers/fixer.hpp"
#include "command/fix/hashes/hashes_args.hpp"
#include "command/fix/hashes/project.hpp"
#include "command/fix/hashes/types.hpp"
#include "error/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <vector>

namespace vz::command::fix_hashes {

// The whole command; `socket` is the daemon's API socket.
boost::asio::awaitable<ExitStatus> fix_hashes(FixHashes options, std::filesystem::path socket);

// The rewrite loop: every match of every file is put to `fixer`, and a file
// with accepted changes is written back in place (save_file), each file the
// user may write during this run's turn on it, after what an earlier run left
// unfinished in it was made good (recover). A file the user cannot write,
// that another program kept locked, that changed on disk since it was read or
// since an earlier run left it unfinished, that is reached through a symbolic
// link or whose text cannot be searched is left alone with a message and
// named in the error the loop ends with after the other files.
boost::asio::awaitable<ExitStatus> fix_hashes_user(const std::vector<ListingEntry>& entries, const SearchMap& map,
                                                   std::size_t before_context, std::size_t after_context,
                                                   Fixer& fixer);

}  // namespace vz::command::fix_hashes
