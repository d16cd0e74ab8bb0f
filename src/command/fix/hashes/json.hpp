#pragma once
// The `--json` report of `fix hashes`: every place in the project's files that
// holds a wrong hash, with the good hashes that could replace it.

#include "command/fix/hashes/project.hpp"
#include "command/fix/hashes/types.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace vz::command::fix_hashes {

struct Mismatch {
    std::filesystem::path derivation;
    std::string replacement;
};

struct Fix {
    std::size_t line;
    std::string found;
    std::vector<Mismatch> mismatches;
};

struct FileFix {
    std::filesystem::path file;
    std::vector<Fix> fixes;
};

struct JsonReport {
    std::vector<FileFix> files;
    // The `display` paths of the files that could not be searched: reached
    // through a symbolic link, or whose text the patterns could not search.
    std::vector<std::string> unsearched;
};

// The matches of the search map in the files, file by file in listing order;
// files without a match are left out, and a file that cannot be searched is
// reported and named in `unsearched`. Throws vz::Error when a
// file cannot be read.
boost::asio::awaitable<JsonReport> fix_hashes_json(std::vector<ListingEntry> entries,
                                                   std::shared_ptr<const SearchMap> map);

// The report document in compact form with its line break:
// {"version":"v1","files":[...]}. Throws vz::Error for a path that is not UTF-8.
std::string report_json(const std::vector<FileFix>& files);

}  // namespace vz::command::fix_hashes
