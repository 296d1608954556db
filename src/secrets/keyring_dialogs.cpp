#include "secrets/keyring_dialogs.hpp"

#include <memory>
#include <optional>

#include "secrets/glib_handles.hpp"

namespace tavik::secrets::detail {
namespace {

constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
// The path a Secret Service answers when an operation needs no dialog.
constexpr std::string_view kNoPrompt = "/";
// The name a new default keyring gets; the keyring's dialog shows it.
constexpr const char* kNewKeyringLabel = "Login";

struct ContextDeleter {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};

void tell(const DialogWait& wait, std::optional<KeyringDialog> dialog) {
  if (wait.on_dialog) wait.on_dialog(dialog);
}

// One call of the Secret Service object itself; its reply, or the failure.
Result<Variant> call_service(SecretService* service, const char* method, GVariant* parameters,
                             const GVariantType* reply_type, GCancellable* cancellable) {
  GError* raw_error = nullptr;
  Variant reply(g_dbus_proxy_call_sync(G_DBUS_PROXY(service), method, parameters, G_DBUS_CALL_FLAGS_NONE, -1,
                                       cancellable, &raw_error));
  const Error error(raw_error);
  if (reply == nullptr) return fail(failure_of(error.get()));
  if (!g_variant_is_of_type(reply.get(), reply_type))
    return fail(TavikError::secret(std::string("the Secret Service answered ") + method + " with an unexpected value"));
  return reply;
}

// A call of a prompt object; its failure is of no consequence to the caller, who waits for the Completed
// signal or gives up.
bool call_prompt(GDBusConnection* connection, const char* name, const char* path, const char* method,
                 GVariant* parameters) {
  const Variant reply(g_dbus_connection_call_sync(connection, name, path, kPromptInterface, method, parameters, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  return reply != nullptr;
}

// What the keyring's Completed signal said, once it came: whether the dialog was dismissed, and the value
// inside the signal's variant.
struct Completion {
  bool done = false;
  bool dismissed = true;
  Variant result;
};

void on_completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                  gpointer data) {
  auto* completion = static_cast<Completion*>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) return;
  gboolean dismissed = TRUE;
  GVariant* result = nullptr;
  g_variant_get(parameters, "(bv)", &dismissed, &result);
  completion->result.reset(result);
  completion->dismissed = dismissed != FALSE;
  completion->done = true;
}

void wake(GCancellable*, gpointer context) { g_main_context_wakeup(static_cast<GMainContext*>(context)); }

// Shows the dialog of the prompt at `path` and waits until the user answers it. None when it was dismissed,
// could not be shown, or `cancellable` was cancelled meanwhile (the dialog is then dismissed); else the
// prompt's result.
std::optional<Variant> run_prompt(SecretService* service, const char* path, GCancellable* cancellable) {
  GDBusProxy* proxy = G_DBUS_PROXY(service);
  GDBusConnection* connection = g_dbus_proxy_get_connection(proxy);
  const char* name = g_dbus_proxy_get_name(proxy);

  // The signal is delivered to this thread's own loop, which runs only here.
  const std::unique_ptr<GMainContext, ContextDeleter> context(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  Completion completion;
  const guint subscription =
      g_dbus_connection_signal_subscribe(connection, name, kPromptInterface, "Completed", path, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, &on_completed, &completion, nullptr);
  const gulong woken = g_cancellable_connect(cancellable, G_CALLBACK(&wake), context.get(), nullptr);

  // The window the dialog belongs to: none, so the keyring shows it on its own.
  if (call_prompt(connection, name, path, "Prompt", g_variant_new("(s)", ""))) {
    while (!completion.done && !g_cancellable_is_cancelled(cancellable)) g_main_context_iteration(context.get(), TRUE);
  }
  if (!completion.done) (void)call_prompt(connection, name, path, "Dismiss", nullptr);

  g_cancellable_disconnect(cancellable, woken);
  g_dbus_connection_signal_unsubscribe(connection, subscription);
  // A Completed signal that came after the wait (the answer to Dismiss) is still queued here, and holds the
  // context until it is dispatched; with the subscription gone, dispatching it does nothing.
  while (g_main_context_iteration(context.get(), FALSE)) {
  }
  g_main_context_pop_thread_default(context.get());
  if (!completion.done || completion.dismissed || completion.result == nullptr) return std::nullopt;
  return std::move(completion.result);
}

}  // namespace

TavikError failure_of(const GError* error) {
  if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return TavikError::cancelled();
  if (error != nullptr && g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED))
    return TavikError::secret(std::string(kKeyringLocked));
  return TavikError::secret(error != nullptr && error->message != nullptr ? error->message
                                                                          : "the Secret Service failed");
}

Result<void> unlock_objects(SecretService* service, const std::vector<std::string>& paths, const DialogWait& wait,
                            GCancellable* cancellable) {
  GVariantBuilder objects;
  g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
  for (const auto& path : paths) g_variant_builder_add(&objects, "o", path.c_str());
  const Variant reply =
      TAVIK_TRY(call_service(service, "Unlock", g_variant_new("(ao)", &objects), G_VARIANT_TYPE("(aoo)"), cancellable));
  Variant unlocked_at_once(g_variant_get_child_value(reply.get(), 0));
  const gchar* prompt = nullptr;
  g_variant_get_child(reply.get(), 1, "&o", &prompt);
  gsize unlocked = g_variant_n_children(unlocked_at_once.get());
  if (prompt != nullptr && std::string_view(prompt) != kNoPrompt) {
    tell(wait, KeyringDialog::Unlock);
    const auto answered = run_prompt(service, prompt, cancellable);
    tell(wait, std::nullopt);
    if (!answered) return fail(TavikError::cancelled());
    if (g_variant_is_of_type(answered->get(), G_VARIANT_TYPE("ao"))) unlocked += g_variant_n_children(answered->get());
  }
  if (g_cancellable_is_cancelled(cancellable) || unlocked < paths.size()) return fail(TavikError::cancelled());
  return {};
}

Result<std::string> create_default_keyring(SecretService* service, const DialogWait& wait, GCancellable* cancellable) {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                        g_variant_new_string(kNewKeyringLabel));
  const Variant reply = TAVIK_TRY(call_service(service, "CreateCollection",
                                               g_variant_new("(a{sv}s)", &properties, SECRET_COLLECTION_DEFAULT),
                                               G_VARIANT_TYPE("(oo)"), cancellable));
  const gchar* collection = nullptr;
  const gchar* prompt = nullptr;
  g_variant_get(reply.get(), "(&o&o)", &collection, &prompt);
  if (prompt == nullptr || std::string_view(prompt) == kNoPrompt) return std::string(collection);
  tell(wait, KeyringDialog::Create);
  const auto answered = run_prompt(service, prompt, cancellable);
  tell(wait, std::nullopt);
  if (!answered) return fail(TavikError::cancelled());
  // Made through the dialog, the keyring is named by the prompt's result.
  if (!g_variant_is_of_type(answered->get(), G_VARIANT_TYPE_OBJECT_PATH))
    return fail(TavikError::secret("the Secret Service made the keyring but did not say where"));
  return std::string(g_variant_get_string(answered->get(), nullptr));
}

}  // namespace tavik::secrets::detail
