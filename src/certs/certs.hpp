#pragma once
// Exporting the system's trusted certificates to the PEM bundle Nix trusts.
// The system trust store (the distribution's bundle and local additions)
// stands in for the system's two keychains.

#include <filesystem>
#include <string>
#include <vector>

#include "error/kind_error.hpp"

namespace vz::certs {

enum class CertsFailure { SecurityFramework, Persist, NoParent, Io };

class CertsError : public KindError<CertsError, CertsFailure> {
public:
    static CertsError security_framework(int status, std::string message);
    static CertsError persist(std::string io_error);
    static CertsError no_parent();
    // "{context}: {io error} at path \"{path}\""
    static CertsError io(std::string context, std::string io_error, const std::filesystem::path& path);

private:
    using KindError::KindError;
};

// The trust store's files, searched in this order.
struct TrustStore {
    std::vector<std::filesystem::path> bundles;
    static TrustStore system();  // /etc/ssl/certs/ca-certificates.crt, then /usr/local/share/ca-certificates/*.crt
};

class Certs {
public:
    // Every certificate of the store, in order, duplicates kept. Throws CertsError
    // (SecurityFramework) when the store cannot be read or holds none.
    static Certs create(const TrustStore& store = TrustStore::system());

    // One PEM block per certificate (CRLF lines of 64 columns), joined by "\n".
    std::string as_crt() const;
    // Writes as_crt() to a new temporary file beside `path` (mode 0644) and
    // renames it over `path`, holding the exports' lock in `lock_dir`
    // (locks::take_lock). Throws CertsError.
    void write_to(const std::filesystem::path& path, const std::filesystem::path& lock_dir) const;

    const std::vector<std::string>& collection() const noexcept { return collection_; }  // DER bytes
    explicit Certs(std::vector<std::string> collection) : collection_(std::move(collection)) {}

private:
    std::vector<std::string> collection_;
};

}  // namespace vz::certs
