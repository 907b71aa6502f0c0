/*
 * Stores, finds and removes secrets in the desktop's Secret Service through libsecret's blocking
 * calls. A SecretKey is turned into a schema and an attribute table for each request, and
 * error_from sorts libsecret's errors into Unavailable and Failed. Both ways of storing check that
 * the target collection is open before they write. The text functions come first; the later ones
 * handle raw bytes, can address a collection by its object path, and give up when any match is
 * locked.
 */
#include "platform/secret_service.hpp"

#include <memory>

#include <libsecret/secret.h>

#include "platform/crypto.hpp"

namespace selka {
namespace {

// unique_ptr calls its deleter only for a non-null pointer, so none of these deleters tests for
// null.
struct SchemaDeleter {
    void operator()(SecretSchema* schema) const { secret_schema_unref(schema); }
};
struct HashTableDeleter {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};

// One deleter serves the service and the collection, since both are GObjects. SecretValue and
// GHashTable are not, and need their own unref functions.
struct ObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};
// Frees the list nodes and also drops one reference on each element. An item pointer taken from
// the list is therefore good only while the list lives, unless it gets a reference of its own.
struct ItemListDeleter {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
struct ValueDeleter {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};

using Schema = std::unique_ptr<SecretSchema, SchemaDeleter>;
using HashTable = std::unique_ptr<GHashTable, HashTableDeleter>;
using Service = std::unique_ptr<SecretService, ObjectDeleter>;
using Collection = std::unique_ptr<SecretCollection, ObjectDeleter>;
using ItemList = std::unique_ptr<GList, ItemListDeleter>;
using Value = std::unique_ptr<SecretValue, ValueDeleter>;

// The table borrows the key's strings, which outlive every call below.
HashTable attribute_table(const SecretKey& key) {
    // The table is made without destroy functions, so releasing it leaves the borrowed strings
    // alone. If the key names an attribute twice, the later value replaces the earlier one.
    HashTable table(g_hash_table_new(g_str_hash, g_str_equal));
    for (const auto& [name, value] : key.attributes)
        g_hash_table_insert(table.get(), const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
    return table;
}

// Declares each attribute of the key as a string. The type is an integer packed into the pointer
// value itself, so nothing is allocated for it.
Schema schema_for(const SecretKey& key) {
    HashTable types(g_hash_table_new(g_str_hash, g_str_equal));
    for (const auto& attribute : key.attributes)
        g_hash_table_insert(types.get(), const_cast<char*>(attribute.first.c_str()),
                            GINT_TO_POINTER(SECRET_SCHEMA_ATTRIBUTE_STRING));
    // SECRET_SCHEMA_NONE keeps the schema name part of the match: an item with equal attributes
    // stored under another schema is not found.
    return Schema(secret_schema_newv(key.schema.c_str(), SECRET_SCHEMA_NONE, types.get()));
}

// Errors raised on the way to the service (no bus, nobody owning the secrets name)
// mean there is no Secret Service here; anything the service itself says is a failure.
SecretServiceError error_from(GError* raw) {
    // Takes ownership of `raw`, which must not be null because it is read at once. The message is
    // copied out before the GError is freed on return.
    std::unique_ptr<GError, ErrorDeleter> error(raw);
    std::string message = error->message != nullptr ? error->message : "unknown Secret Service error";
    bool unavailable =
        error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR || (error->domain == G_SPAWN_ERROR);
    return SecretServiceError{unavailable ? SecretServiceError::Kind::Unavailable
                                          : SecretServiceError::Kind::Failed,
                              std::move(message)};
}

// For the cases where libsecret reports no GError but the keyring still cannot be used, such as a
// locked collection.
SecretServiceError unavailable_error(std::string message) {
    return SecretServiceError{SecretServiceError::Kind::Unavailable, std::move(message)};
}

tl::expected<Service, SecretServiceError> connect_service() {
    GError* error = nullptr;
    // Opening the session here makes a failure to set one up show now, not when the first secret
    // is transferred. The returned reference is ours to drop, even if libsecret shares the service
    // object with other callers.
    Service service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (error != nullptr) return tl::make_unexpected(error_from(error));
    if (!service) return tl::make_unexpected(unavailable_error("no Secret Service"));
    return service;
}

} // namespace

// Nothing here may make the keyring ask the owner anything: with no one to answer (a
// session without a prompter, a virtual display), an unlock or create prompt waits
// forever. A locked item is therefore not unlocked, and a secret is stored only in a
// default collection that exists and is open; otherwise the keyring counts as absent.
tl::expected<std::optional<std::string>, SecretServiceError> secret_lookup(const SecretKey& key) {
    auto service = connect_service();
    if (!service) return tl::make_unexpected(service.error());
    Schema schema = schema_for(key);
    HashTable attributes = attribute_table(key);
    GError* error = nullptr;
    // SECRET_SEARCH_ALL returns every match instead of just the first, so an open item can be
    // found behind a locked one. SECRET_SEARCH_UNLOCK is left out because it could raise a prompt.
    ItemList items(secret_service_search_sync(
        service->get(), schema.get(), attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error));
    if (error != nullptr) return tl::make_unexpected(error_from(error));
    bool locked_match = false;
    for (GList* node = items.get(); node != nullptr; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        // A locked match is only remembered, because a later one may be readable. With one locked
        // and one open match the open one's text is returned; with the locked one alone the result
        // is Unavailable.
        if (secret_item_get_locked(item)) {
            locked_match = true;
            continue;
        }
        Value value(secret_item_get_secret(item));
        // The item carries no loaded secret, so the next match is tried.
        if (!value) continue;
        // Null when the value cannot be read as text; the walk then goes on to the next match.
        const gchar* text = secret_value_get_text(value.get());
        if (text != nullptr) return std::string(text); // libsecret wipes its own copy
    }
    // Checked before reporting nullopt, so that a caller does not take a locked secret for one
    // that was never stored.
    if (locked_match)
        return tl::make_unexpected(unavailable_error("the keyring holding the secret is locked"));
    return std::nullopt;
}

namespace {

// The default collection when it exists and is open; Unavailable otherwise.
tl::expected<void, SecretServiceError> default_collection_open(SecretService* service) {
    GError* error = nullptr;
    Collection collection(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                           SECRET_COLLECTION_NONE, nullptr, &error));
    if (error != nullptr) return tl::make_unexpected(error_from(error));
    // An alias that points to no collection gives null without an error, so this needs its own
    // test, and it must precede the lock query, which needs an object.
    if (!collection) return tl::make_unexpected(unavailable_error("the keyring has no default collection"));
    if (secret_collection_get_locked(collection.get()))
        return tl::make_unexpected(unavailable_error("the keyring's default collection is locked"));
    return {};
}

} // namespace

// Makes the same check as secret_store without writing anything. The keyring can be locked between
// the two calls, so secret_store checks again for itself.
tl::expected<void, SecretServiceError> secret_default_collection_open() {
    auto service = connect_service();
    if (!service) return tl::make_unexpected(service.error());
    return default_collection_open(service->get());
}

tl::expected<void, SecretServiceError> secret_store(const SecretKey& key, std::string_view label,
                                                    std::string_view secret) {
    auto service = connect_service();
    if (!service) return tl::make_unexpected(service.error());
    // Has to come before the store call, which could otherwise prompt to unlock or create the
    // collection.
    if (auto open = default_collection_open(service->get()); !open) return open;

    GError* error = nullptr;
    Schema schema = schema_for(key);
    HashTable attributes = attribute_table(key);
    // The views need not end in a NUL, which the C call requires, hence the owned copies. The
    // secret travels as NUL-terminated text here; secret_store_bytes passes a length instead.
    std::string owned_label(label);
    std::string owned_secret(secret);
    // An item in the collection with the same schema and attributes is updated, not duplicated.
    gboolean stored = secret_password_storev_sync(schema.get(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                  owned_label.c_str(), owned_secret.c_str(), nullptr, &error);
    // Wiped before the result is examined, so the copy is cleared on the failure paths as well.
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
    // False means that nothing was removed, which is not an error.
    return removed != FALSE;
}

namespace {

// The attribute in which libsecret records an item's schema name. It does not come from
// SecretKey::attributes, so secret_find_items leaves it out of its results.
constexpr std::string_view kSchemaAttribute = "xdg:schema";

// Finds a collection by the default alias or by its D-Bus object path. Whether it is locked is
// left for the caller to check.
tl::expected<Collection, SecretServiceError> open_collection(SecretService* service, std::string_view path) {
    GError* error = nullptr;
    Collection collection;
    if (path == kSecretDefaultCollection)
        collection.reset(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                          SECRET_COLLECTION_NONE, nullptr, &error));
    else if (secret_service_load_collections_sync(service, nullptr, &error)) {
        // The list is available only once the collections are loaded, hence the call in the
        // condition. It drops its references at the end of this branch, so the matching collection
        // is given one of its own.
        ItemList collections(secret_service_get_collections(service));
        for (GList* node = collections.get(); node != nullptr; node = node->next)
            if (g_dbus_proxy_get_object_path(G_DBUS_PROXY(node->data)) == path)
                collection.reset(static_cast<SecretCollection*>(g_object_ref(node->data)));
    }
    // Serves both branches. Without an error, a null collection means that the alias is unset or
    // that no collection has this path.
    if (error != nullptr) return tl::make_unexpected(error_from(error));
    if (!collection) return tl::make_unexpected(unavailable_error("the keyring has no such collection"));
    return collection;
}

// The default collection's own object path ("" when there is none).
std::string default_collection_path(SecretService* service) {
    GError* error = nullptr;
    Collection collection(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                           SECRET_COLLECTION_NONE, nullptr, &error));
    // A failure is reduced to the empty path, for which lies_in answers false: items then count as
    // outside the default collection, and secret_remove_default_items deletes none.
    if (error != nullptr) g_error_free(error);
    if (!collection) return {};
    return g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get()));
}

bool lies_in(SecretItem* item, const std::string& collection_path) {
    // Every path starts with the empty string and an object path begins with '/', so without this
    // test an empty collection path would match every item.
    if (collection_path.empty()) return false;
    std::string_view item_path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    // The '/' must follow the prefix directly: an item under ".../login2/7" starts with
    // ".../login" but has '2' at that position. The size test comes first so that the index is
    // valid.
    return item_path.size() > collection_path.size() && item_path.starts_with(collection_path) &&
           item_path[collection_path.size()] == '/';
}

struct Search {
    ItemList items;
    bool locked_match = false;
};

// Stricter than secret_lookup: a single locked match fails the whole search. Two open items and
// one locked give Unavailable, so callers do not mistake a partial list for the full one.
tl::expected<Search, SecretServiceError> search_items(SecretService* service, const SecretKey& key) {
    Schema schema = schema_for(key);
    HashTable attributes = attribute_table(key);
    GError* error = nullptr;
    Search search{
        ItemList(secret_service_search_sync(
            service, schema.get(), attributes.get(),
            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error)),
        false};
    if (error != nullptr) return tl::make_unexpected(error_from(error));
    for (GList* node = search.items.get(); node != nullptr; node = node->next)
        if (secret_item_get_locked(static_cast<SecretItem*>(node->data))) search.locked_match = true;
    if (search.locked_match)
        return tl::make_unexpected(unavailable_error("the keyring holding the secret is locked"));
    return search;
}

} // namespace

tl::expected<std::vector<SecretItemFound>, SecretServiceError> secret_find_items(const SecretKey& key) {
    auto service = connect_service();
    if (!service) return tl::make_unexpected(service.error());
    auto search = search_items(service->get(), key);
    if (!search) return tl::make_unexpected(search.error());
    // Fetched once for the whole walk, since each fetch may ask the service again.
    const std::string default_path = default_collection_path(service->get());
    std::vector<SecretItemFound> found;
    for (GList* node = search->items.get(); node != nullptr; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        Value value(secret_item_get_secret(item));
        if (!value) continue;
        gsize length = 0;
        // The length is taken separately because the secret may contain zero bytes. `data` belongs
        // to `value`, which is released at the end of this pass.
        const gchar* data = secret_value_get(value.get(), &length);
        SecretItemFound entry;
        entry.secret =
            SecureBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), length));
        entry.in_default_collection = lies_in(item, default_path);
        // The item hands over a reference to the table, which the wrapper drops; the names and
        // texts read below belong to that table. A hash table has no set order, so callers cannot
        // rely on the order of the attributes.
        HashTable attributes(secret_item_get_attributes(item));
        GHashTableIter iter;
        gpointer name = nullptr;
        gpointer text = nullptr;
        g_hash_table_iter_init(&iter, attributes.get());
        while (g_hash_table_iter_next(&iter, &name, &text))
            if (static_cast<const char*>(name) != kSchemaAttribute)
                entry.attributes.emplace_back(static_cast<const char*>(name), static_cast<const char*>(text));
        found.push_back(std::move(entry));
    }
    return found;
}

tl::expected<void, SecretServiceError> secret_store_bytes(const SecretKey& key, std::string_view label,
                                                          std::span<const std::uint8_t> secret,
                                                          std::string_view collection_path) {
    auto service = connect_service();
    if (!service) return tl::make_unexpected(service.error());
    auto collection = open_collection(service->get(), collection_path);
    if (!collection) return tl::make_unexpected(collection.error());
    // open_collection accepts a locked collection, so the test is made here, before the store call
    // could cause a prompt.
    if (secret_collection_get_locked(collection->get()))
        return tl::make_unexpected(unavailable_error("the keyring's collection is locked"));
    Schema schema = schema_for(key);
    HashTable attributes = attribute_table(key);
    // An explicit length and a binary content type let the secret hold any bytes, zeros included.
    Value value(secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                 static_cast<gssize>(secret.size()), "application/octet-stream"));
    std::string owned_label(label);
    GError* error = nullptr;
    // Writes to the collection that was just checked, named by its own object path. A matching
    // item already there is updated in place.
    gboolean stored = secret_service_store_sync(service->get(), schema.get(), attributes.get(),
                                                g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection->get())),
                                                owned_label.c_str(), value.get(), nullptr, &error);
    if (error != nullptr) return tl::make_unexpected(error_from(error));
    if (!stored)
        return tl::make_unexpected(SecretServiceError{SecretServiceError::Kind::Failed, "not stored"});
    return {};
}

tl::expected<std::size_t, SecretServiceError> secret_remove_default_items(const SecretKey& key) {
    auto service = connect_service();
    if (!service) return tl::make_unexpected(service.error());
    // Any locked match, even outside the default collection, ends the call here before anything is
    // deleted.
    auto search = search_items(service->get(), key);
    if (!search) return tl::make_unexpected(search.error());
    const std::string default_path = default_collection_path(service->get());
    std::size_t removed = 0;
    for (GList* node = search->items.get(); node != nullptr; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        // The search covers every collection, so matches outside the default one are passed over
        // and stay stored.
        if (!lies_in(item, default_path)) continue;
        GError* error = nullptr;
        // Stops at the first failure without undoing earlier deletions: if the second of three
        // fails, the first is already gone and the caller gets the error, not a count.
        if (!secret_item_delete_sync(item, nullptr, &error) || error != nullptr) {
            // error_from reads through its argument, so a refusal that came without a GError gets
            // its own message.
            if (error == nullptr)
                return tl::make_unexpected(
                    SecretServiceError{SecretServiceError::Kind::Failed, "not deleted"});
            return tl::make_unexpected(error_from(error));
        }
        ++removed;
    }
    return removed;
}

} // namespace selka
