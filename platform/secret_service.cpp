#include "platform/secret_service.hpp"

#include <memory>

#include <libsecret/secret.h>

#include "platform/crypto.hpp"

namespace selka {
namespace {

struct SchemaDeleter {
    void operator()(SecretSchema* schema) const { secret_schema_unref(schema); }
};
struct HashTableDeleter {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};

using Schema = std::unique_ptr<SecretSchema, SchemaDeleter>;
using HashTable = std::unique_ptr<GHashTable, HashTableDeleter>;

// The table borrows the key's strings, which outlive every call below.
HashTable attribute_table(const SecretKey& key) {
    HashTable table(g_hash_table_new(g_str_hash, g_str_equal));
    for (const auto& [name, value] : key.attributes)
        g_hash_table_insert(table.get(), const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
    return table;
}

Schema schema_for(const SecretKey& key) {
    HashTable types(g_hash_table_new(g_str_hash, g_str_equal));
    for (const auto& attribute : key.attributes)
        g_hash_table_insert(types.get(), const_cast<char*>(attribute.first.c_str()),
                            GINT_TO_POINTER(SECRET_SCHEMA_ATTRIBUTE_STRING));
    return Schema(secret_schema_newv(key.schema.c_str(), SECRET_SCHEMA_NONE, types.get()));
}

// Errors raised on the way to the service (no bus, nobody owning the secrets name)
// mean there is no Secret Service here; anything the service itself says is a failure.
SecretServiceError error_from(GError* raw) {
    std::unique_ptr<GError, ErrorDeleter> error(raw);
    std::string message = error->message != nullptr ? error->message : "unknown Secret Service error";
    bool unavailable =
        error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR || (error->domain == G_SPAWN_ERROR);
    return SecretServiceError{unavailable ? SecretServiceError::Kind::Unavailable
                                          : SecretServiceError::Kind::Failed,
                              std::move(message)};
}

} // namespace

tl::expected<std::optional<std::string>, SecretServiceError> secret_lookup(const SecretKey& key) {
    Schema schema = schema_for(key);
    HashTable attributes = attribute_table(key);
    GError* error = nullptr;
    gchar* password = secret_password_lookupv_sync(schema.get(), attributes.get(), nullptr, &error);
    if (error != nullptr) return tl::make_unexpected(error_from(error));
    if (password == nullptr) return std::nullopt;
    std::string secret(password);
    secret_password_free(password); // libsecret wipes its own copy
    return secret;
}

tl::expected<void, SecretServiceError> secret_store(const SecretKey& key, std::string_view label,
                                                    std::string_view secret) {
    Schema schema = schema_for(key);
    HashTable attributes = attribute_table(key);
    std::string owned_label(label);
    std::string owned_secret(secret);
    GError* error = nullptr;
    gboolean stored = secret_password_storev_sync(schema.get(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                  owned_label.c_str(), owned_secret.c_str(), nullptr, &error);
    secure_zero(owned_secret);
    if (error != nullptr) return tl::make_unexpected(error_from(error));
    if (!stored)
        return tl::make_unexpected(SecretServiceError{SecretServiceError::Kind::Failed, "not stored"});
    return {};
}

tl::expected<bool, SecretServiceError> secret_clear(const SecretKey& key) {
    Schema schema = schema_for(key);
    HashTable attributes = attribute_table(key);
    GError* error = nullptr;
    gboolean removed = secret_password_clearv_sync(schema.get(), attributes.get(), nullptr, &error);
    if (error != nullptr) return tl::make_unexpected(error_from(error));
    return removed != FALSE;
}

} // namespace selka
