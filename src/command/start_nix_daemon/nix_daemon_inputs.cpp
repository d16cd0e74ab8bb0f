/*
 * Builds one digest of nix-daemon's settings and netrc by walking the files depth first from
 * nix.conf. A Reader starts from the default netrc path, read_settings records each file and
 * follows its includes where they stand, and finish records the netrc and hashes the whole record.
 * finish has to come last, since any settings file may still change which netrc is meant.
 */
#include "command/start_nix_daemon/nix_daemon_inputs.hpp"

#include "util/regular_file.hpp"
#include "util/secret.hpp"

#include <fmt/format.h>

#include <set>
#include <string_view>
#include <system_error>

namespace vz::command {
namespace {

// Larger than any settings file or netrc; one beyond it is digested as refused.
constexpr std::size_t kFileLimit = 1024 * 1024;
// How deep includes are followed; a loop stops at the files already read.
constexpr int kIncludeDepth = 8;

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

class Reader {
public:
    explicit Reader(std::filesystem::path default_netrc) : netrc_(std::move(default_netrc)) {}

    void read_settings(const std::filesystem::path& path, int depth) {
        // The path is marked before its lines are parsed, so a file that includes itself stops
        // here. Paths compare as spelled; depths 0 to 8 are read, 9 is not.
        if (depth > kIncludeDepth || !read_.insert(path).second) return;
        std::string text;
        add(path, text);
        for (std::size_t start = 0; start < text.size();) {
            // A last line without a newline ends at the text's size; start then lies one past it
            // and the loop ends.
            const auto end = std::min(text.find('\n', start), text.size());
            std::string_view line(text.data() + start, end - start);
            start = end + 1;
            // The comment is cut before trimming, so "# !include x" becomes an empty line.
            line = trimmed(line.substr(0, line.find('#')));
            for (std::string_view keyword : {"include ", "!include "})
                if (line.starts_with(keyword)) read_settings(path.parent_path() / trimmed(line.substr(keyword.size())), depth + 1);
            const auto equals = line.find('=');
            // A later setting overwrites an earlier one, also across files, because includes are
            // read in place.
            if (equals != std::string_view::npos && trimmed(line.substr(0, equals)) == "netrc-file")
                netrc_ = trimmed(line.substr(equals + 1));
        }
        // Only now, as the line views above point into this buffer.
        wipe_buffer(text);
    }

    Digest finish() {
        std::string netrc;
        add(netrc_, netrc);
        wipe_buffer(netrc);
        return sha256(as_bytes(record_));
    }

private:
    // Appends the path and the digest of what it holds (or why it holds
    // nothing) to the record; leaves the bytes in `text`.
    void add(const std::filesystem::path& path, std::string& text) {
        std::string state;
        try {
            read_regular_file(path, kFileLimit, Links::follow, text);
            state = fmt::format("{} bytes", text.size());
        } catch (const Error& e) {
            // The error number goes into the record, so a missing file ("errno 2") differs from an
            // empty one ("0 bytes").
            const auto* cause = e.find<std::system_error>();
            state = cause != nullptr ? fmt::format("errno {}", cause->code().value()) : std::string("refused");
        }
        record_ += path.string();
        record_ += '\0';
        record_ += state;
        record_ += '\0';
        const Digest held = sha256(as_bytes(text));
        record_.append(reinterpret_cast<const char*>(held.data()), held.size());
    }

    std::filesystem::path netrc_;
    std::set<std::filesystem::path> read_;
    std::string record_;
};

}  // namespace

Digest NixDaemonInputs::digest() const {
    Reader reader(nix_conf.parent_path() / "netrc");
    reader.read_settings(nix_conf, 0);
    return reader.finish();
}

}  // namespace vz::command
