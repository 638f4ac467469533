/*
 * Keeps secrets in the desktop keyring through libsecret's blocking calls. Each operation copies
 * its target into a null-terminated string and passes it as the "target" attribute under one
 * shared schema, so the same target finds the same item when writing, reading and deleting. A
 * GError is turned into an ErrorReport and freed on the way. A missing item is a normal outcome
 * for reading and deleting, not an error.
 */
#include "galvony/platform/secret_store.h"

#include <libsecret/secret.h>
#include <string.h>

#include <memory>

#include "galvony/platform/one_line.h"

namespace galvony {
namespace {

struct ErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
struct ValueDeleter {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using OwnedError = std::unique_ptr<GError, ErrorDeleter>;
using OwnedValue = std::unique_ptr<SecretValue, ValueDeleter>;

// Items carry the attribute "target"; the schema name keeps them apart from other programs' items.
const SecretSchema* schema() {
    static SecretSchema* const schema =
        secret_schema_new("app.galvony.Secret", SECRET_SCHEMA_NONE, "target", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    return schema;
}

// Takes ownership of `raw` and frees it, so the caller must not touch it afterwards. A null error
// or an empty message gives `fallback`.
ErrorReport report(GError* raw, const char* fallback) {
    OwnedError error(raw);
    // The keyring service's own words, from another process.
    return ErrorReport(error && error->message && *error->message ? one_line(error->message) : fallback);
}

}  // namespace

void wipe_secret(std::string& secret) {
    if (!secret.empty()) {
        // A plain memset could be optimized away, since the contents are not read again. It must
        // run before clear(), which sets the size to zero.
        explicit_bzero(secret.data(), secret.size());
    }
    secret.clear();
}

Result<void> KeyringSecretStore::write(std::string_view target, std::string_view secret) {
    const std::string name(target);
    // The explicit length lets a secret contain null bytes.
    OwnedValue value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GError* error = nullptr;
    // The name serves both as the item's label and as its lookup attribute.
    const gboolean stored =
        secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, name.c_str(), value.get(), nullptr,
                                          &error, "target", name.c_str(), nullptr);
    if (!stored || error) {
        return report(error, "the secret was not stored");
    }
    return {};
}

Result<std::optional<std::string>> KeyringSecretStore::read(std::string_view target) {
    const std::string name(target);
    GError* error = nullptr;
    OwnedValue value(secret_password_lookup_binary_sync(schema(), nullptr, &error, "target", name.c_str(), nullptr));
    if (error) {
        return report(error, "the secret could not be read");
    }
    // Null without an error means that no item matched. A stored empty secret gives an empty
    // string instead, so callers can tell the two apart.
    if (!value) {
        return std::optional<std::string>();
    }
    gsize length = 0;
    // These bytes belong to `value`, so they are copied into the result before it is released.
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes ? bytes : "", bytes ? length : 0));
}

Result<void> KeyringSecretStore::remove(std::string_view target) {
    const std::string name(target);
    GError* error = nullptr;
    // FALSE without an error only means there was nothing to delete.
    secret_password_clear_sync(schema(), nullptr, &error, "target", name.c_str(), nullptr);
    if (error) {
        return report(error, "the secret could not be deleted");
    }
    return {};
}

SecretStore& default_secret_store() {
    static KeyringSecretStore store;
    return store;
}

}  // namespace galvony
