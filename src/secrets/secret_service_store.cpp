#include "secrets/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <fmt/format.h>

#include "secrets/key_store.hpp"

namespace tavik::secrets {
namespace {

// Items are found again by these two attributes (and the schema name), across restarts.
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
struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
struct ValueDeleter {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;
using Error = std::unique_ptr<GError, ErrorDeleter>;
using Value = std::unique_ptr<SecretValue, ValueDeleter>;

// The attribute table of one entry. It owns copies of the texts, which must be NUL-terminated for GLib.
Attributes attributes_of(std::string_view service, std::string_view account) {
  Attributes attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(attributes.get(), g_strdup("service"), g_strndup(service.data(), service.size()));
  g_hash_table_insert(attributes.get(), g_strdup("account"), g_strndup(account.data(), account.size()));
  return attributes;
}

struct ObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct ItemListDeleter {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};

// Whether an entry with these attributes sits in a locked collection. The lookup skips such entries, as if
// there were none; a search that does not unlock still lists them.
bool has_locked_entry(GHashTable* attributes) {
  GError* raw_error = nullptr;
  const std::unique_ptr<SecretService, ObjectDeleter> service(
      secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw_error));
  Error error(raw_error);
  if (service == nullptr || error != nullptr) return false;
  raw_error = nullptr;
  const std::unique_ptr<GList, ItemListDeleter> items(
      secret_service_search_sync(service.get(), &kSchema, attributes, SECRET_SEARCH_ALL, nullptr, &raw_error));
  error.reset(raw_error);
  for (const GList* item = items.get(); item != nullptr; item = item->next)
    if (secret_item_get_locked(SECRET_ITEM(item->data))) return true;
  return false;
}

TavikError store_failure(const Error& error) {
  return TavikError::secret(error != nullptr && error->message != nullptr ? error->message
                                                                          : "the Secret Service failed");
}

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
    const Attributes attributes = attributes_of(service, account);
    GError* raw_error = nullptr;
    const Value value(secret_password_lookupv_binary_sync(&kSchema, attributes.get(), nullptr, &raw_error));
    const Error error(raw_error);
    if (error != nullptr) return fail(store_failure(error));
    if (value == nullptr) {
      if (has_locked_entry(attributes.get())) return fail(TavikError::secret(std::string(kKeyringLocked)));
      return std::optional<std::string>();
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
  }

  Result<void> store(std::string_view service, std::string_view account, std::string_view secret) override {
    // Keys are text, and the text call takes a NUL-terminated string.
    const std::string text(secret);
    if (text.find('\0') != std::string::npos) return fail(TavikError::secret("a secret cannot hold a NUL character"));
    const Attributes attributes = attributes_of(service, account);
    const std::string label = fmt::format("{} ({})", service, account);
    GError* raw_error = nullptr;
    const gboolean stored = secret_password_storev_sync(&kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                        label.c_str(), text.c_str(), nullptr, &raw_error);
    const Error error(raw_error);
    if (!stored || error != nullptr) return fail(store_failure(error));
    return {};
  }

  Result<void> remove(std::string_view service, std::string_view account) override {
    const Attributes attributes = attributes_of(service, account);
    GError* raw_error = nullptr;
    // FALSE without an error means there was nothing to delete, which is what the caller wanted.
    (void)secret_password_clearv_sync(&kSchema, attributes.get(), nullptr, &raw_error);
    const Error error(raw_error);
    if (error != nullptr) return fail(store_failure(error));
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace tavik::secrets
