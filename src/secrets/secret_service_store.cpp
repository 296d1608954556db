// The object-path calls of libsecret: a read finds items and fetches a secret without making an item object (and
// its property round trip) for each. They are marked unstable, but unchanged since libsecret 0.x began.
#define SECRET_API_SUBJECT_TO_CHANGE
#include "secrets/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "secrets/cancellation.hpp"
#include "secrets/glib_handles.hpp"
#include "secrets/key_store.hpp"
#include "secrets/keyring_dialogs.hpp"

namespace tavik::secrets {
namespace {

// New items carry this schema. Items are found again by their two attributes alone: a keyring daemon that
// holds an item locked may show it under a generic schema, so a search that named ours would miss it.
const SecretSchema kSchema = {
    "app.tavik.desktop.Credential",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

struct HashTableDeleter {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueDeleter {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct ObjectListDeleter {
  void operator()(GList* objects) const { g_list_free_full(objects, g_object_unref); }
};
struct PathsDeleter {
  void operator()(gchar** paths) const { g_strfreev(paths); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;
using Paths = std::unique_ptr<gchar*[], PathsDeleter>;
using detail::Cancellation;
using detail::Error;
using Value = std::unique_ptr<SecretValue, ValueDeleter>;
using Service = std::unique_ptr<SecretService, ObjectDeleter>;
using Collection = std::unique_ptr<SecretCollection, ObjectDeleter>;
using Item = std::unique_ptr<SecretItem, ObjectDeleter>;
using Items = std::unique_ptr<GList, ObjectListDeleter>;

// The attribute table of the service's entries, or of one entry when an account is given. It owns copies of
// the texts, which must be NUL-terminated for GLib.
Attributes attributes_of(std::string_view service, std::optional<std::string_view> account = std::nullopt) {
  Attributes attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(attributes.get(), g_strdup("service"), g_strndup(service.data(), service.size()));
  if (account) g_hash_table_insert(attributes.get(), g_strdup("account"), g_strndup(account->data(), account->size()));
  return attributes;
}

struct TextDeleter {
  void operator()(gchar* text) const { g_free(text); }
};

// The process shares one connection to the Secret Service, bound to the daemon that owned the service's name
// when it was made. A daemon started since (the keyring restarted, a new login) owns the name now, and every
// call through the old connection would fail until the program restarts.
Result<bool> bound_to_a_daemon_that_left(SecretService* service, const Cancellation& cancellation) {
  GDBusProxy* proxy = G_DBUS_PROXY(service);
  const std::unique_ptr<gchar, TextDeleter> bound(g_dbus_proxy_get_name_owner(proxy));
  if (bound == nullptr) return false;
  GError* raw_error = nullptr;
  const detail::Variant reply(g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(proxy), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetNameOwner", g_variant_new("(s)", g_dbus_proxy_get_name(proxy)), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<gint>(detail::kCallDeadline.count()), cancellation.get(), &raw_error));
  const Error error(raw_error);
  // The bus itself did not answer, or the call was stopped: that is no news of the daemon.
  if (reply == nullptr && (cancellation.cancelled() || g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)))
    return fail(detail::failure_of(error.get(), cancellation));
  if (reply == nullptr) return true;
  const gchar* owner = nullptr;
  g_variant_get(reply.get(), "(&s)", &owner);
  return g_strcmp0(owner, bound.get()) != 0;
}

Result<Service> open_service(const Cancellation& cancellation) {
  for (bool first = true;; first = false) {
    GError* raw_error = nullptr;
    Service service(secret_service_get_sync(SECRET_SERVICE_NONE, cancellation.get(), &raw_error));
    const Error error(raw_error);
    if (service == nullptr || error != nullptr) return fail(detail::failure_of(error.get(), cancellation));
    if (!first || !TAVIK_TRY(bound_to_a_daemon_that_left(service.get(), cancellation))) return service;
    secret_service_disconnect();
  }
}

// Every item with these attributes, in every collection, locked or not; no secret is loaded.
Result<Items> search(SecretService* service, GHashTable* attributes, const Cancellation& cancellation) {
  GError* raw_error = nullptr;
  Items items(
      secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, cancellation.get(), &raw_error));
  const Error error(raw_error);
  if (error != nullptr) return fail(detail::failure_of(error.get(), cancellation));
  return items;
}

// The object paths of the locked items among `items`.
std::vector<std::string> locked_among(GList* items) {
  std::vector<std::string> locked;
  for (GList* item = items; item != nullptr; item = item->next) {
    if (secret_item_get_locked(SECRET_ITEM(item->data)))
      locked.emplace_back(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item->data)));
  }
  return locked;
}

// The collection new items go to, or none when the desktop has no keyring yet.
Result<Collection> default_collection(SecretService* service, const Cancellation& cancellation) {
  GError* raw_error = nullptr;
  Collection collection(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                         cancellation.get(), &raw_error));
  const Error error(raw_error);
  if (error != nullptr) return fail(detail::failure_of(error.get(), cancellation));
  return collection;
}

// The keyring at `path`, as made a moment ago.
Result<Collection> collection_at(SecretService* service, const std::string& path, const Cancellation& cancellation) {
  GError* raw_error = nullptr;
  Collection collection(secret_collection_new_for_dbus_path_sync(service, path.c_str(), SECRET_COLLECTION_NONE,
                                                                 cancellation.get(), &raw_error));
  const Error error(raw_error);
  if (collection == nullptr || error != nullptr) return fail(detail::failure_of(error.get(), cancellation));
  return collection;
}

// Writes the entry into `collection`, in place of one with the same attributes there.
Result<void> store_item(SecretCollection* collection, GHashTable* attributes, std::string_view service,
                        std::string_view account, const std::string& secret, const Cancellation& cancellation) {
  const std::string label = fmt::format("{} ({})", service, account);
  const Value value(secret_value_new(secret.c_str(), -1, "text/plain"));
  GError* raw_error = nullptr;
  const Item item(secret_item_create_sync(collection, &kSchema, attributes, label.c_str(), value.get(),
                                          SECRET_ITEM_CREATE_REPLACE, cancellation.get(), &raw_error));
  const Error error(raw_error);
  if (item == nullptr || error != nullptr) return fail(detail::failure_of(error.get(), cancellation));
  return {};
}

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(std::string_view service, std::string_view account,
                                          std::stop_token stop) override {
    const Cancellation cancellation(std::move(stop));
    const Service secrets = TAVIK_TRY(open_service(cancellation));
    const Attributes attributes = attributes_of(service, account);
    // Read at every turn, so two round trips when the key is there: the search, and the secret. A lookup would
    // ask to unlock a locked item, and a read never prompts.
    GError* raw_error = nullptr;
    gchar** raw_unlocked = nullptr;
    gchar** raw_locked = nullptr;
    (void)secret_service_search_for_dbus_paths_sync(secrets.get(), nullptr, attributes.get(), cancellation.get(),
                                                    &raw_unlocked, &raw_locked, &raw_error);
    const Paths unlocked(raw_unlocked);
    const Paths locked(raw_locked);
    const Error error(raw_error);
    if (error != nullptr) return fail(detail::failure_of(error.get(), cancellation));
    for (gchar** path = unlocked.get(); path != nullptr && *path != nullptr; ++path) {
      GError* raw_read_error = nullptr;
      const Value value(
          secret_service_get_secret_for_dbus_path_sync(secrets.get(), *path, cancellation.get(), &raw_read_error));
      const Error read_error(raw_read_error);
      if (read_error != nullptr) return fail(detail::failure_of(read_error.get(), cancellation));
      if (value == nullptr) continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value.get(), &length);
      return std::optional<std::string>(std::string(bytes, length));
    }
    if (locked != nullptr && locked[0] != nullptr) return fail(TavikError::secret(std::string(kKeyringLocked)));
    return std::optional<std::string>();
  }

  Result<void> store(std::string_view service, std::string_view account, std::string_view secret,
                     const DialogWait& wait) override {
    // Keys are text, and the text call takes a NUL-terminated string.
    const std::string text(secret);
    if (text.find('\0') != std::string::npos) return fail(TavikError::secret("a secret cannot hold a NUL character"));
    Cancellation cancellation(wait.stop);
    const Service secrets = TAVIK_TRY(open_service(cancellation));
    const Attributes attributes = attributes_of(service, account);
    Collection collection = TAVIK_TRY(default_collection(secrets.get(), cancellation));

    if (collection == nullptr) {
      // The first item of a desktop that has no keyring yet: the keyring asks for the new one's password.
      const std::string made = TAVIK_TRY(detail::create_default_keyring(secrets.get(), wait, cancellation));
      collection = TAVIK_TRY(collection_at(secrets.get(), made, cancellation));
    } else if (secret_collection_get_locked(collection.get())) {
      const std::vector<std::string> path = {g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get()))};
      TAVIK_TRY_VOID(detail::unlock_objects(secrets.get(), path, wait, cancellation));
    }
    return store_item(collection.get(), attributes.get(), service, account, text, cancellation);
  }

  Result<void> remove(std::string_view service, std::string_view account, const DialogWait& wait) override {
    Cancellation cancellation(wait.stop);
    const Service secrets = TAVIK_TRY(open_service(cancellation));
    const Attributes attributes = attributes_of(service, account);
    const Items items = TAVIK_TRY(search(secrets.get(), attributes.get(), cancellation));
    // A locked item cannot be deleted, and a search that skipped it would report nothing to delete.
    if (const auto locked = locked_among(items.get()); !locked.empty())
      TAVIK_TRY_VOID(detail::unlock_objects(secrets.get(), locked, wait, cancellation));
    for (GList* entry = items.get(); entry != nullptr; entry = entry->next) {
      GError* raw_error = nullptr;
      (void)secret_item_delete_sync(SECRET_ITEM(entry->data), cancellation.get(), &raw_error);
      const Error error(raw_error);
      if (error != nullptr) return fail(detail::failure_of(error.get(), cancellation));
    }
    return {};
  }

  Result<bool> unlock(std::string_view service, const DialogWait& wait) override {
    Cancellation cancellation(wait.stop);
    const Service secrets = TAVIK_TRY(open_service(cancellation));
    const Attributes attributes = attributes_of(service);
    const Items items = TAVIK_TRY(search(secrets.get(), attributes.get(), cancellation));
    const auto locked = locked_among(items.get());
    if (locked.empty()) return false;
    TAVIK_TRY_VOID(detail::unlock_objects(secrets.get(), locked, wait, cancellation));
    return true;
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace tavik::secrets
