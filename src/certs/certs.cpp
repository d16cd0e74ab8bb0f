/*
 * Collects certificates from PEM files as raw DER bytes and writes them out again as one uniform
 * PEM bundle. Certs::create reads the store's files in order and keeps the decoded blocks, which
 * as_crt encodes afresh, so comments and line widths of the sources do not carry over. write_to
 * takes the lock, clears old temporary files, writes a new one in the target's directory and
 * renames it into place. A failure before the rename leaves the existing bundle as it was.
 */
#include "certs/certs.hpp"

#include "error/error.hpp"
#include "locks/lock_directory.hpp"
#include "logging/target.hpp"
#include "util/encoding.hpp"
#include "error/os_error.hpp"
#include "util/regular_file.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>

namespace vz::certs {
namespace {

constexpr log::Target kLog{"veltrane_zivi::certs"};
constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
constexpr int kItemNotFound = -25300;  // errSecItemNotFound
// Bounds the search for a free name, so a directory full of clashing names ends in an error
// instead of an endless loop.
constexpr int kTemporaryAttempts = 128;
constexpr std::size_t kColumns = 64;

// Every user's Nix reads the bundle; only root writes it.
constexpr mode_t kBundleMode = 0644;
// A distribution's bundle is a few hundred kilobytes.
constexpr std::size_t kTrustBundleLimit = 32 * 1024 * 1024;
constexpr std::string_view kTemporaryPrefix = ".keychain-certificates.";
constexpr std::string_view kTemporarySuffix = ".crt";
// Shared by random_suffix and is_temporary_name: with a different length in either, leftovers
// would no longer be recognised.
constexpr std::size_t kSuffixLength = 6;
constexpr std::string_view kLockName = "certificates.lock";

// A trust store file; system bundles are often links into a managed tree.
std::string read_file(const std::filesystem::path& path) {
    try {
        return read_regular_file(path, kTrustBundleLimit, Links::follow);
    } catch (const vz::Error& e) {
        const auto* failure = e.find<std::system_error>();
        // An error with no system code in its chain, such as a refusal by the reader itself,
        // counts as EINVAL and keeps its own text. A missing file has code 2 and gives status -2;
        // the status would be shown only if the message were empty.
        const int code = failure ? failure->code().value() : EINVAL;
        throw CertsError::security_framework(-code, fmt::format("cannot read {}: {}", path.string(),
                                                           failure ? os_error(code).display() : e.display()));
    }
}

// The DER bytes of every CERTIFICATE block of a PEM text; blocks that do not
// decode are logged and skipped.
void collect_pem(std::string_view text, std::vector<std::string>& out) {
    std::size_t pos = 0;
    while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
        const std::size_t body = pos + kBegin.size();
        const std::size_t end = text.find(kEnd, body);
        // A BEGIN without a later END stops the scan; the certificates found before it are kept.
        if (end == std::string_view::npos) break;
        std::string base64;
        // Dropping all whitespace makes LF or CRLF endings and any line width decode alike. The
        // cast matters because isspace is undefined for negative char values.
        for (char c : text.substr(body, end - body))
            if (!std::isspace(static_cast<unsigned char>(c))) base64.push_back(c);
        try {
            auto der = base64_decode(base64);
            out.emplace_back(der.begin(), der.end());
        } catch (const std::exception&) {
            kLog.warn({log::field("otherwise", std::string_view("undecodable PEM block"))},
                      "Unknown result from searching Keychain for certificates");
        }
        // Reached after a failed decode too, so one bad block does not hide those behind it.
        pos = end + kEnd.size();
    }
}

bool is_temporary_name(std::string_view name) {
    // 23 + 6 + 4 = 33 characters, as in ".keychain-certificates.aB3xY9.crt". Fixing the length
    // first means that prefix and ending cannot overlap and that the substr below is exactly the
    // random part.
    if (name.size() != kTemporaryPrefix.size() + kSuffixLength + kTemporarySuffix.size()) return false;
    if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) return false;
    const auto suffix = name.substr(kTemporaryPrefix.size(), kSuffixLength);
    return std::all_of(suffix.begin(), suffix.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Temporary files an export that stopped half way left behind. Only names
// of our own pattern go, and unlink never follows a link; the caller holds
// the exports' lock, so no export in progress owns one.
void remove_leftover_temporaries(const std::filesystem::path& directory) {
    std::error_code ec;
    // A directory that cannot be opened gives an empty loop here; creating the temporary file then
    // reports the problem. A failed unlink is passed over, since the new file gets a name of its
    // own.
    for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
        if (!is_temporary_name(entry.path().filename().native())) continue;
        if (::unlink(entry.path().c_str()) == 0)
            kLog.debug({log::field("path", entry.path().string())}, "Removed a leftover temporary certificate file");
    }
}

// A clash is possible and harmless: O_EXCL in create_temporary detects it and another suffix is
// drawn.
std::string random_suffix() {
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device device;
    std::string suffix;
    for (std::size_t i = 0; i < kSuffixLength; ++i) suffix.push_back(alphabet[device() % alphabet.size()]);
    return suffix;
}

// Removes the temporary file unless released.
struct TemporaryFile {
    std::filesystem::path path;
    UniqueFd fd;
    // An empty path means released. Declaring this destructor leaves the struct without an
    // implicit move, so create_temporary returns it as a fresh value built directly in the
    // caller's variable, and the unlink runs once.
    ~TemporaryFile() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

TemporaryFile create_temporary(const std::filesystem::path& directory) {
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
        auto candidate = directory / (std::string(kTemporaryPrefix) + random_suffix() + std::string(kTemporarySuffix));
        // O_EXCL makes the open fail with EEXIST when the name is taken, even by a dangling link,
        // so an existing file is not written to.
        UniqueFd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kBundleMode));
        // The mode given to open is cut by the umask: under 077 the file would be 0600 and other
        // users could not read the bundle. fchmod sets the full 0644.
        if (fd && ::fchmod(fd.get(), kBundleMode) != 0) {
            // Saved first because the unlink may overwrite errno.
            const int error = errno;
            ::unlink(candidate.c_str());
            throw CertsError::io("setting the mode of a temporary file", os_error(error).display(), std::filesystem::absolute(candidate));
        }
        // The absolute path keeps the later unlink and rename on this file even if the working
        // directory changes.
        if (fd) return TemporaryFile{std::filesystem::absolute(candidate), std::move(fd)};
        // Only a taken name is worth another try; a missing directory or lack of permission would
        // fail the same way each time.
        if (errno != EEXIST) throw CertsError::io("creating a temporary file", os_error(errno).display(), std::filesystem::absolute(candidate));
    }
    throw CertsError::io("creating a temporary file", "too many temporary files exist", std::filesystem::absolute(directory));
}

}  // namespace

CertsError CertsError::security_framework(int status, std::string message) {
    // With an empty message the status is shown instead, for example "error code -25300".
    return CertsError(Kind::SecurityFramework, message.empty() ? fmt::format("error code {}", status) : std::move(message));
}
CertsError CertsError::persist(std::string io_error) { return CertsError(Kind::Persist, "failed to persist temporary file: " + io_error); }
CertsError CertsError::no_parent() { return CertsError(Kind::NoParent, "Certificate file path has no parent"); }
CertsError CertsError::io(std::string context, std::string io_error, const std::filesystem::path& path) {
    return CertsError(Kind::Io, fmt::format("{}: {} at path {:?}", context, io_error, path.string()));
}

TrustStore TrustStore::system() {
    TrustStore store{{"/etc/ssl/certs/ca-certificates.crt"}};
    // A missing directory of local additions just adds no files, whereas a missing main bundle
    // makes Certs::create throw.
    std::error_code ec;
    std::vector<std::filesystem::path> local;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/local/share/ca-certificates", ec))
        if (entry.path().extension() == ".crt") local.push_back(entry.path());
    // Directory order is unspecified; sorting gives the same bundle for the same files. The main
    // bundle stays first, as only the additions are sorted.
    std::sort(local.begin(), local.end());
    store.bundles.insert(store.bundles.end(), local.begin(), local.end());
    return store;
}

Certs Certs::create(const TrustStore& store) {
    auto span = kLog.info_span("new");
    auto entered = span.enter();
    kLog.debug("Searching the system root certificates for trusted certificates");
    std::vector<std::string> collection;
    {
        auto collect = kLog.info_span("collect");
        auto collect_entered = collect.enter();
        for (const auto& bundle : store.bundles) collect_pem(read_file(bundle), collection);
    }
    // An empty result is an error, so a store without certificates cannot lead to an empty bundle
    // replacing a full one.
    if (collection.empty())
        throw CertsError::security_framework(kItemNotFound, "The specified item could not be found in the keychain.");
    kLog.debug("Loaded {} certificates", collection.size());
    return Certs(std::move(collection));
}

std::string Certs::as_crt() const {
    auto span = kLog.info_span("as_crt", {log::field("self", fmt::format("Certs {{ collection: [{} certificates] }}", collection_.size()))});
    auto entered = span.enter();
    kLog.trace("Encoding collected certificates as PEM-encoded DERs");
    std::string out;
    for (std::size_t i = 0; i < collection_.size(); ++i) {
        // The previous block already ended its line, so this newline shows as an empty line
        // between blocks.
        if (i) out += "\n";
        const std::string base64 = base64_encode(std::string_view(collection_[i]));
        out += kBegin;
        out += "\r\n";
        // 100 DER bytes make 136 base64 characters, written as lines of 64, 64 and 8.
        for (std::size_t line = 0; line < base64.size(); line += kColumns) {
            out += base64.substr(line, kColumns);
            out += "\r\n";
        }
        out += kEnd;
        out += "\r\n";
    }
    return out;
}

void Certs::write_to(const std::filesystem::path& path, const std::filesystem::path& lock_dir) const {
    auto span = kLog.info_span("write_to", {log::field("path", path.string())});
    auto entered = span.enter();
    kLog.trace("Opening a temporary file");
    // Only a path naming something below a root has a parent: not "", not "/".
    if (!path.has_relative_path()) throw CertsError::no_parent();
    // A bare file name has an empty parent and means the current directory. The temporary file
    // goes beside the target because rename cannot cross file systems.
    const auto parent = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    // Declared before `temporary` and so destroyed after it: on an error the temporary file is
    // removed while the lock is still held.
    UniqueFd lock;
    try {
        lock = locks::take_lock(lock_dir, kLockName);
    } catch (const Error& e) {
        const auto* failure = e.find<std::system_error>();
        throw CertsError::io("locking the certificate exports", failure ? os_error(failure->code().value()).display() : e.display(),
                             std::filesystem::absolute(lock_dir / kLockName));
    }
    // Must come after the lock and before the new file is made; otherwise it could delete a file
    // that an export is still writing.
    remove_leftover_temporaries(parent);
    auto temporary = create_temporary(parent);
    kLog.trace("Writing certificates to disk");
    const std::string text = as_crt();
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(temporary.fd.get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // write may take just part of the text, so the loop goes on from `written`. A result of 0
        // is turned into EIO, as retrying it could loop forever.
        if (n <= 0) throw CertsError::io("writing certificates out", os_error(n < 0 ? errno : EIO).display(), temporary.path);
        written += static_cast<std::size_t>(n);
    }
    kLog.trace("Persisting the certificates into the final location");
    // rename swaps the file in one step, so a reader opening the bundle gets the old one or the
    // complete new one.
    if (::rename(temporary.path.c_str(), path.c_str()) != 0) throw CertsError::persist(os_error(errno).display());
    // The file now lives under its final name; clearing the path keeps the destructor from
    // unlinking the temporary name.
    temporary.path.clear();
}

}  // namespace vz::certs
