#include "secrets/keyring_dialogs.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "logging/log.hpp"
#include "secrets/glib_handles.hpp"

namespace tavik::secrets::detail {
namespace {

constexpr std::string_view kTarget = "tavik_lib::secrets";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
// The path a Secret Service answers when an operation needs no dialog.
constexpr std::string_view kNoPrompt = "/";
// The name a new default keyring gets; the keyring's dialog shows it.
constexpr const char* kNewKeyringLabel = "Login";

struct ContextDeleter {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
struct SourceDeleter {
  void operator()(GSource* source) const {
    g_source_destroy(source);
    g_source_unref(source);
  }
};
struct TextDeleter {
  void operator()(gchar* text) const { g_free(text); }
};

gint milliseconds(std::chrono::milliseconds limit) { return static_cast<gint>(limit.count()); }

void tell(const DialogWait& wait, std::optional<KeyringDialog> dialog) {
  if (wait.on_dialog) wait.on_dialog(dialog);
}

// One call of the Secret Service object itself; its reply, or the failure.
Result<Variant> call_service(SecretService* service, const char* method, GVariant* parameters,
                             const GVariantType* reply_type, const Cancellation& cancellation) {
  GError* raw_error = nullptr;
  Variant reply(g_dbus_proxy_call_sync(G_DBUS_PROXY(service), method, parameters, G_DBUS_CALL_FLAGS_NONE,
                                       milliseconds(kCallDeadline), cancellation.get(), &raw_error));
  const Error error(raw_error);
  if (reply == nullptr) return fail(failure_of(error.get(), cancellation));
  if (!g_variant_is_of_type(reply.get(), reply_type))
    return fail(TavikError::secret(std::string("the Secret Service answered ") + method + " with an unexpected value"));
  return reply;
}

// Where the prompt lives: the daemon that made it, by its unique name, so that no call about the prompt
// reaches (or starts) another keyring that owns the service's name later.
struct PromptPlace {
  GDBusConnection* connection;
  const char* daemon;
  const char* path;
};

TavikError closed_during_dialog() { return TavikError::cancelled(std::string(kKeyringClosedDuringDialog)); }

// Whether a failed call found the daemon gone: its name has no owner, or it left without answering.
bool daemon_gone(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
}

// The keyring answers Prompt at once and shows the dialog; the user's answer comes later, as a signal.
Result<void> show_prompt(const PromptPlace& prompt, const Cancellation& cancellation) {
  GError* raw_error = nullptr;
  // The window the dialog belongs to: none, so the keyring shows it on its own.
  const Variant reply(g_dbus_connection_call_sync(prompt.connection, prompt.daemon, prompt.path, kPromptInterface,
                                                  "Prompt", g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  milliseconds(kCallDeadline), cancellation.get(), &raw_error));
  const Error error(raw_error);
  if (reply != nullptr) return {};
  if (daemon_gone(error.get())) return fail(closed_during_dialog());
  TavikError failure = failure_of(error.get(), cancellation);
  if (failure.kind() == ErrorKind::Cancelled || failure == TavikError::secret(std::string(kKeyringNotAnswering)))
    return fail(std::move(failure));
  // A dialog that could not be shown keeps the keyring as it was, as a dismissed one does.
  return fail(TavikError::cancelled());
}

// Closes a dialog nobody waits on any more. Only a tidy-up: it starts no daemon and waits briefly.
void dismiss_prompt(const PromptPlace& prompt) {
  const Variant reply(g_dbus_connection_call_sync(prompt.connection, prompt.daemon, prompt.path, kPromptInterface,
                                                  "Dismiss", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  milliseconds(kTidyUpDeadline), nullptr, nullptr));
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

// Whether the daemon that shows the dialog is still there: the service's name kept its owner (a crash, a
// replacement or a quit takes it away), and the connection to the bus stayed open.
struct DaemonWatch {
  std::string owner;  // the daemon that made the prompt; empty when the proxy did not know it
  bool gone = false;
  bool released = false;  // the watch is over and will call nothing more
};

void on_name_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
  auto* watch = static_cast<DaemonWatch*>(data);
  if (!watch->owner.empty() && watch->owner != owner) watch->gone = true;
}
void on_name_vanished(GDBusConnection*, const gchar*, gpointer data) { static_cast<DaemonWatch*>(data)->gone = true; }
void on_watch_released(gpointer data) { static_cast<DaemonWatch*>(data)->released = true; }

void wake(GCancellable*, gpointer context) { g_main_context_wakeup(static_cast<GMainContext*>(context)); }

// Runs `context` until `done` holds, or `limit` has passed.
void iterate_until(GMainContext* context, const bool& done, std::chrono::milliseconds limit) {
  bool out_of_time = false;
  const std::unique_ptr<GSource, SourceDeleter> timer(g_timeout_source_new(static_cast<guint>(limit.count())));
  g_source_set_callback(
      timer.get(),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &out_of_time, nullptr);
  g_source_attach(timer.get(), context);
  while (!done && !out_of_time) g_main_context_iteration(context, TRUE);
}

// Shows the dialog of the prompt at `path` and waits until the user answers it; the prompt's result. Kind
// cancelled when it was dismissed or could not be shown, or when `cancellation` was stopped meanwhile (the
// dialog is then dismissed); with kKeyringClosedDuringDialog for its message when the keyring went away while it
// showed. The user's time does not count against the deadline.
Result<Variant> run_prompt(SecretService* service, const char* path, Cancellation& cancellation) {
  GDBusProxy* proxy = G_DBUS_PROXY(service);
  GDBusConnection* connection = g_dbus_proxy_get_connection(proxy);
  const char* name = g_dbus_proxy_get_name(proxy);
  const std::unique_ptr<gchar, TextDeleter> owner(g_dbus_proxy_get_name_owner(proxy));
  const PromptPlace prompt{connection, owner != nullptr ? owner.get() : name, path};

  // The signals and the watch are delivered to this thread's own loop, which runs only here.
  const std::unique_ptr<GMainContext, ContextDeleter> context(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  Completion completion;
  const guint subscription =
      g_dbus_connection_signal_subscribe(connection, prompt.daemon, kPromptInterface, "Completed", path, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, &on_completed, &completion, nullptr);
  DaemonWatch watch{.owner = owner != nullptr ? owner.get() : ""};
  const guint watching =
      g_bus_watch_name_on_connection(connection, name, G_BUS_NAME_WATCHER_FLAGS_NONE, &on_name_appeared,
                                     &on_name_vanished, &watch, &on_watch_released);
  const gulong woken = g_cancellable_connect(cancellation.get(), G_CALLBACK(&wake), context.get(), nullptr);

  const Result<void> shown = show_prompt(prompt, cancellation);
  if (shown) {
    cancellation.hold_deadline();
    while (!completion.done && !watch.gone && !cancellation.cancelled()) g_main_context_iteration(context.get(), TRUE);
    cancellation.restart_deadline();
  }
  const bool closed = shown ? !completion.done && watch.gone : shown.error() == closed_during_dialog();
  // A dialog left open would outlive the wait; the dialog of a keyring that went away went with it.
  if (!completion.done && !closed) dismiss_prompt(prompt);

  g_cancellable_disconnect(cancellation.get(), woken);
  g_dbus_connection_signal_unsubscribe(connection, subscription);
  g_bus_unwatch_name(watching);
  // The watch may still hold this loop (its first look at the name's owner); a Completed signal that came after
  // the wait (the answer to Dismiss) is queued here too. With the subscriptions gone, they do nothing.
  iterate_until(context.get(), watch.released, kTidyUpDeadline);
  while (g_main_context_iteration(context.get(), FALSE)) {
  }
  g_main_context_pop_thread_default(context.get());

  if (closed) return fail(closed_during_dialog());
  if (!shown) return fail(shown.error());
  if (completion.done && !completion.dismissed && completion.result != nullptr) return std::move(completion.result);
  return fail(TavikError::cancelled());
}

std::string_view log_name(KeyringDialog dialog) { return dialog == KeyringDialog::Unlock ? "Unlock" : "Create"; }

// Runs the prompt at `path`, telling `wait` which dialog it waits on while it shows. A keyring that went away
// meanwhile is logged here, where which dialog it was is still known.
Result<Variant> wait_on_dialog(SecretService* service, const char* path, KeyringDialog dialog, const DialogWait& wait,
                               Cancellation& cancellation) {
  tell(wait, dialog);
  auto answered = run_prompt(service, path, cancellation);
  tell(wait, std::nullopt);
  if (!answered && answered.error() == closed_during_dialog())
    log::warn(kTarget, "secrets.keyring.closed_during_dialog", {{"dialog", log_name(dialog)}});
  return answered;
}

}  // namespace

Result<void> unlock_objects(SecretService* service, const std::vector<std::string>& paths, const DialogWait& wait,
                            Cancellation& cancellation) {
  GVariantBuilder objects;
  g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
  for (const auto& path : paths) g_variant_builder_add(&objects, "o", path.c_str());
  const Variant reply = TAVIK_TRY(
      call_service(service, "Unlock", g_variant_new("(ao)", &objects), G_VARIANT_TYPE("(aoo)"), cancellation));
  Variant unlocked_at_once(g_variant_get_child_value(reply.get(), 0));
  const gchar* prompt = nullptr;
  g_variant_get_child(reply.get(), 1, "&o", &prompt);
  gsize unlocked = g_variant_n_children(unlocked_at_once.get());
  if (prompt != nullptr && std::string_view(prompt) != kNoPrompt) {
    const auto answered = wait_on_dialog(service, prompt, KeyringDialog::Unlock, wait, cancellation);
    if (!answered) return fail(answered.error());
    if (g_variant_is_of_type(answered->get(), G_VARIANT_TYPE("ao"))) unlocked += g_variant_n_children(answered->get());
  }
  if (cancellation.cancelled() || unlocked < paths.size()) return fail(TavikError::cancelled());
  return {};
}

Result<std::string> create_default_keyring(SecretService* service, const DialogWait& wait, Cancellation& cancellation) {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                        g_variant_new_string(kNewKeyringLabel));
  const Variant reply = TAVIK_TRY(call_service(service, "CreateCollection",
                                               g_variant_new("(a{sv}s)", &properties, SECRET_COLLECTION_DEFAULT),
                                               G_VARIANT_TYPE("(oo)"), cancellation));
  const gchar* collection = nullptr;
  const gchar* prompt = nullptr;
  g_variant_get(reply.get(), "(&o&o)", &collection, &prompt);
  if (prompt == nullptr || std::string_view(prompt) == kNoPrompt) return std::string(collection);
  const auto answered = wait_on_dialog(service, prompt, KeyringDialog::Create, wait, cancellation);
  if (!answered) return fail(answered.error());
  // Made through the dialog, the keyring is named by the prompt's result.
  if (!g_variant_is_of_type(answered->get(), G_VARIANT_TYPE_OBJECT_PATH))
    return fail(TavikError::secret("the Secret Service made the keyring but did not say where"));
  return std::string(g_variant_get_string(answered->get(), nullptr));
}

}  // namespace tavik::secrets::detail
