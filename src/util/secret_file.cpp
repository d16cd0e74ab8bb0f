/*
 * Reads a file or pipe into a plain string, moves that into the wiping holder, and only then
 * checks that it is UTF-8.
 */
#include "util/secret_file.hpp"

#include <string>

#include "error/error.hpp"
#include "util/utf8.hpp"

namespace vz {
namespace {

// Takes `text` over, wiping what is left of it.
SecretString utf8_secret(std::string& text) {
    SecretString secret(std::move(text));
    // The holder already owns the text, so its destructor wipes it when this throws.
    if (!is_valid_utf8(secret.expose())) throw Error("stream did not contain valid UTF-8");
    return secret;
}

}  // namespace

SecretString read_secret_file(const std::filesystem::path& path, std::size_t max_bytes, Links links) {
    std::string text;
    read_regular_file(path, max_bytes, links, text);
    return utf8_secret(text);
}

SecretString read_secret_file_or_pipe(const std::filesystem::path& path, std::size_t max_bytes) {
    std::string text;
    read_regular_file_or_pipe(path, max_bytes, text);
    return utf8_secret(text);
}

}  // namespace vz
