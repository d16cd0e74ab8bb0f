/*
 * Turns the JSON text of a credentials endpoint into Credentials. The text is parsed into a record
 * of plain strings, and the secret ones are then moved into SecretString holders. The caller's
 * buffer is wiped after a successful parse and on a JSON error alike, and the record wipes its own
 * strings when it is destroyed.
 */
#include "aws/credentials_document.hpp"

#include <optional>

#include <fmt/format.h>

#include "error/error.hpp"
#include "json/json.hpp"
#include "util/debug.hpp"
#include "util/secret.hpp"

namespace vz::aws {
namespace {

struct CredentialsDocument {
    std::optional<std::string> code;
    std::string access_key_id;
    std::string secret_access_key;
    std::optional<std::string> token;

    // Covers the throw for a bad code, when the secrets have not been moved out yet. Declaring a
    // destructor also removes the implicit move operations, so moving a record copies its strings
    // and the source wipes its own here.
    ~CredentialsDocument() {
        wipe_buffer(secret_access_key);
        if (token) wipe_buffer(*token);
    }
};

}  // namespace
}  // namespace vz::aws

// A specialization has to stand in a namespace enclosing its template, so vz::aws is closed before
// it and reopened after.
template <>
struct vz::json::Read<vz::aws::CredentialsDocument> {
    using Doc = vz::aws::CredentialsDocument;
    static constexpr auto shape = json::record<Doc>("CredentialsDocument",
        json::field("Code", &Doc::code),
        json::field("AccessKeyId", &Doc::access_key_id),
        json::field("SecretAccessKey", &Doc::secret_access_key),
        json::field("Token", &Doc::token));
};

namespace vz::aws {

Credentials read_credentials_document(std::string& body) {
    std::optional<CredentialsDocument> document;
    try {
        document = json::from_text<CredentialsDocument>(body);
    } catch (const json::JsonError& e) {
        wipe_buffer(body);
        throw e.context("invalid credentials document");
    }
    wipe_buffer(body);
    // A document without a code is accepted; one with "Failed" throws, and the message quotes the
    // code alone.
    if (document->code && *document->code != "Success")
        throw Error(fmt::format("credentials document with code {}", debug_quoted(*document->code)));
    Credentials credentials{document->access_key_id,
                            SecretString(std::move(document->secret_access_key)), std::nullopt};
    if (document->token) credentials.session_token = SecretString(std::move(*document->token));
    return credentials;
}

}  // namespace vz::aws
