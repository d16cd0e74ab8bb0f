#pragma once
// The `--json` report of `fix hashes`: every place in the project's files that
// holds a wrong hash, with the good hashes that could replace it.

#include "command/fix/hashes/project.hpp"
#include "command/fix/hashes/types.hpp"
#include "error/error.hpp"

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
    // The `display` paths of the files that a run did not finish rewriting,
    // as the running user's records tell: a run without `--json` makes them
    // good or names them.
    std::vector<std::string> unfinished;
};

// The matches of the search map in the files, file by file in listing order;
// files without a match are left out, and a file that cannot be searched,
// or that a run did not finish rewriting, is reported and named in
// `unsearched` or `unfinished`. A file whose path goes through a symbolic
// link is searched only for whether it needs anything (link_needs_work).
// Throws vz::Error when a file cannot be read.
boost::asio::awaitable<JsonReport> fix_hashes_json(std::vector<ListingEntry> entries,
                                                   std::shared_ptr<const SearchMap> map);

// The error a report that passed over files ends with.
Error passed_over(const JsonReport& report);

// The report document in compact form with its line break:
// {"version":"v1","files":[...]}. Throws vz::Error for a path that is not UTF-8.
std::string report_json(const std::vector<FileFix>& files);

}  // namespace vz::command::fix_hashes
