#include "shell/gtk/page_views.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <future>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/log.hpp"
#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/event_batch.hpp"
#include "shell/gtk/font_families.hpp"
#include "shell/url_scope.hpp"
#include "shell/user_activation.hpp"
#include "shell/windows.hpp"

namespace tavik::shell::gtk {
namespace {

constexpr std::string_view kLogTarget = "tavik_lib::shell";

constexpr const char* kUnreachableProxy = "http://127.0.0.1:0";
constexpr std::string_view kNoUserInput = "an address opens only on a click or key press in the window";

bool is_app_address(std::string_view uri) { return uri.starts_with(kAppOrigin); }

// The pages that user scripts and style sheets go into: the app's own.
std::string app_pages_pattern() { return std::string(kAppOrigin) + "*"; }

std::string random_token() {
  std::random_device device;
  std::string token;
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", device());
  return token;
}

// Speculative connections that WebKit opens on its own, before any navigation policy or content-security
// policy is asked: to a clicked link's host, to hosts that a page's link elements or early hints name, and
// their name lookups. The pages never leave the app, so there is nothing to speed up.
constexpr std::array<std::string_view, 4> kSpeculativeFeatures = {"LinkPreconnect", "LinkPreconnectEarlyHints",
                                                                  "LinkDNSPrefetch", "LinkPrefetch"};

void disable_speculative_loads(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const std::string_view id = webkit_feature_get_identifier(feature);
    if (std::find(kSpeculativeFeatures.begin(), kSpeculativeFeatures.end(), id) != kSpeculativeFeatures.end()) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
}

// Starts the focused field's caret anew, so that it takes up the blink settings it was last sent: the field
// gives up the focus for two frames (a caret stops when its field is blurred and starts when focused; within
// one frame the two would cancel out) and takes it back. A key pressed meanwhile gives it back at once, before
// the key's text is entered. Runs in a world of its own, out of the page's reach.
constexpr std::string_view kCaretRestartScript = R"((() => {
  const field = document.activeElement;
  if (!field || !(field.matches("textarea, input") || field.isContentEditable)) return;
  let back = false;
  const giveBack = () => {
    if (back) return;
    back = true;
    removeEventListener("keydown", giveBack, true);
    const now = document.activeElement;
    if (field.isConnected && (now === null || now === document.body)) field.focus({ preventScroll: true });
  };
  addEventListener("keydown", giveBack, true);
  field.blur();
  requestAnimationFrame(() => requestAnimationFrame(giveBack));
})())";
constexpr const char* kCaretWorld = "tavik-caret";

std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One script message waiting for its reply. The reply may come from any thread; JavaScriptCore objects are
// touched on the main thread only, so a reply released elsewhere (the shell stopped first) is left to the
// process rather than released on the wrong thread.
class PendingReply {
 public:
  PendingReply(std::shared_ptr<MainQueue> queue, WebKitScriptMessageReply* reply, JSCContext* context)
      : queue_(std::move(queue)),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(static_cast<JSCContext*>(g_object_ref(context))) {}
  ~PendingReply() {
    if (!queue_->on_main_thread()) return;
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Main thread.
  void send(CommandAnswer answer) const {
    if (!nlohmann::json::accept(answer.json)) {
      answer = CommandAnswer::failure(TavikError::internal("the command answered something that is not JSON"));
    }
    const std::string text =
        std::string(answer.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)") + answer.json + "}";
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

  // Answers on the main thread, wherever it is called from.
  static CommandResponder::Deliver deliverer(std::shared_ptr<PendingReply> pending) {
    return [pending = std::move(pending)](CommandAnswer answer) {
      if (pending->queue_->on_main_thread()) {
        pending->send(std::move(answer));
        return;
      }
      pending->queue_->post([pending, answer = std::move(answer)]() mutable { pending->send(std::move(answer)); });
    };
  }

 private:
  std::shared_ptr<MainQueue> queue_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

}  // namespace

struct PageViews::View {
  PageViews* owner = nullptr;
  std::string label;
  std::string token;
  UserActivation activation;
  GObjectPtr<WebKitUserContentManager> content;
  WebKitWebView* web_view = nullptr;  // owned by its window; a weak pointer, null once it is gone
  bool load_started = false;
  // Of the current load: finished loading, has called the back end, has been announced as ready.
  bool loaded = false;
  bool called = false;
  bool announced = false;
  bool caret_rests = false;  // the window's definition lets the caret come to rest
  EventBatch events;
};

PageViews::PageViews(const PageAssets& pages, bool hardware_acceleration, std::shared_ptr<MainQueue> queue,
                     PageHooks hooks)
    : pages_(pages), queue_(std::move(queue)), hooks_(std::move(hooks)), cancellable_(adopt(g_cancellable_new())) {
  const GCharPtr data_dir(g_build_filename(g_get_user_data_dir(), "app.tavik.desktop", "webkit", nullptr));
  const GCharPtr cache_dir(g_build_filename(g_get_user_cache_dir(), "app.tavik.desktop", "webkit", nullptr));
  const auto data_manager = adopt(webkit_website_data_manager_new("base-data-directory", data_dir.get(),
                                                                  "base-cache-directory", cache_dir.get(), nullptr));
  // The pages never reach the network: only the back end talks to the outside. Besides the pages' policy
  // and the navigation decision below, every http, https and WebSocket load of the views goes to a proxy
  // on a loopback port that nothing can listen on, so an outside address reaches neither the resolver nor
  // the wire, whatever a page asks for.
  WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(kUnreachableProxy, nullptr);
  webkit_website_data_manager_set_network_proxy_settings(data_manager.get(), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
  webkit_network_proxy_settings_free(proxy);
  // Each web process watches its own memory, twice a minute. Left to WebKit, a thread of this process would
  // read the system's memory figures every second or few, for ever, also while both windows are hidden.
  g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(pressure, 30);
  context_ = adopt(WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager.get(),
                                                   "memory-pressure-settings", pressure, nullptr)));
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context_.get(), std::string(kPageScheme).c_str(), &on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());

  settings_ = adopt(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings_.get(), FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings_.get(), FALSE);
  disable_speculative_loads(settings_.get());
  if (!hardware_acceleration) {
    webkit_settings_set_hardware_acceleration_policy(settings_.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
}

PageViews::~PageViews() {
  g_cancellable_cancel(cancellable_.get());
  for (const auto& view : views_) {
    g_signal_handlers_disconnect_by_data(view->content.get(), view.get());
    if (view->web_view != nullptr) {
      g_signal_handlers_disconnect_by_data(view->web_view, view.get());
      g_object_remove_weak_pointer(G_OBJECT(view->web_view), reinterpret_cast<gpointer*>(&view->web_view));
    }
  }
}

void PageViews::set_command_handler(std::function<void(CommandCall, CommandResponder)> handler) {
  hooks_.command = std::move(handler);
}

void PageViews::set_page_ready_handler(std::function<void(std::string_view label)> handler) {
  hooks_.page_ready = std::move(handler);
}

GtkWidget* PageViews::create_view(std::string_view label) {
  auto view = std::make_unique<View>();
  view->owner = this;
  view->label = std::string(label);
  const WindowDefinition* definition = find_window_definition(label);
  view->caret_rests = definition != nullptr && definition->caret_rests;
  view->token = random_token();
  view->content = adopt(webkit_user_content_manager_new());

  const std::string signal = fmt::format("script-message-with-reply-received::{}", kBridgeHandlerName);
  g_signal_connect(view->content.get(), signal.c_str(), G_CALLBACK(&on_script_message), view.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(view->content.get(), kBridgeHandlerName,
                                                                         nullptr);
  const std::string source = bridge_script(label, view->token);
  const std::string pattern = app_pages_pattern();
  const std::array<const char*, 2> allow_list = {pattern.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list.data(), nullptr);
  webkit_user_content_manager_add_script(view->content.get(), script);
  webkit_user_script_unref(script);
  add_font_overrides(*view);

  // Every view after the first is related to it, so all pages run in one web process.
  GtkWidget* widget =
      views_.empty()
          ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                    view->content.get(), "settings", settings_.get(), nullptr))
          : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", views_.front()->web_view,
                                    "user-content-manager", view->content.get(), "settings", settings_.get(), nullptr));
  view->web_view = WEBKIT_WEB_VIEW(widget);
  g_object_add_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&view->web_view));

  g_signal_connect(widget, "decide-policy", G_CALLBACK(&on_decide_policy), view.get());
  g_signal_connect(widget, "create", G_CALLBACK(&on_create), view.get());
  g_signal_connect(widget, "permission-request", G_CALLBACK(&on_permission_request), view.get());
  g_signal_connect(widget, "load-changed", G_CALLBACK(&on_load_changed), view.get());
  g_signal_connect(widget, "web-process-terminated", G_CALLBACK(&on_web_process_terminated), view.get());
  g_signal_connect(widget, "button-press-event", G_CALLBACK(&on_user_input), view.get());
  g_signal_connect(widget, "button-release-event", G_CALLBACK(&on_user_input), view.get());
  g_signal_connect(widget, "key-press-event", G_CALLBACK(&on_user_input), view.get());
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(&on_focus_in), view.get());
  // The first window's page loads at once; the others wait until it is ready or their window is shown, so
  // that one web process does not build two pages at once while the first is what start-up waits for.
  const bool first = views_.empty();
  views_.push_back(std::move(view));
  if (first) start_loading(*views_.back());
  return widget;
}

void PageViews::start_font_check() {
  // Either policy: should no thread start, the check runs when its answer is first wanted.
  font_check_ =
      std::async(std::launch::async | std::launch::deferred, [&pages = pages_] { return page_font_overrides(pages); });
}

void PageViews::apply_font_check() {
  if (!font_check_.valid()) return;
  font_overrides_ = font_check_.get();
  for (const auto& view : views_) add_font_overrides(*view);
}

void PageViews::add_font_overrides(View& view) const {
  if (font_overrides_.empty()) return;
  const std::string pattern = app_pages_pattern();
  const std::array<const char*, 2> allow_list = {pattern.c_str(), nullptr};
  WebKitUserStyleSheet* sheet =
      webkit_user_style_sheet_new(font_overrides_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_STYLE_LEVEL_USER, allow_list.data(), nullptr);
  webkit_user_content_manager_add_style_sheet(view.content.get(), sheet);
  webkit_user_style_sheet_unref(sheet);
}

void PageViews::start_loading(View& view) {
  if (view.load_started || view.web_view == nullptr) return;
  view.load_started = true;
  webkit_web_view_load_uri(view.web_view, std::string(kPageAddress).c_str());
}

void PageViews::load_now(std::string_view label) {
  for (const auto& view : views_) {
    if (view->label == label) start_loading(*view);
  }
}

void PageViews::emit(std::string_view event, const SharedPayload& payload) {
  for (const auto& view : views_) {
    if (view->web_view == nullptr || !bridge_allows(view->label, BridgeOperation::Listen)) continue;
    view->events.add(event, payload);
    if (view->events.ready()) deliver(*view);
  }
}

void PageViews::deliver(View& view) {
  if (view.web_view == nullptr) return view.events.drop();
  GVariant* packed = view.events.start();
  const std::string_view body = event_delivery_script();
  webkit_web_view_call_async_javascript_function(view.web_view, body.data(), static_cast<gssize>(body.size()), packed,
                                                 nullptr, nullptr, cancellable_.get(), &on_events_delivered, &view);
  g_variant_unref(packed);
}

void PageViews::on_events_delivered(GObject* source, GAsyncResult* result, gpointer data) {
  GError* raw_error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw_error);
  if (value != nullptr) g_object_unref(value);
  const GErrorPtr error(raw_error);
  // Cancelled only when the views go, and the view may be gone with them.
  if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  if (error) log::debug(kLogTarget, "shell.event.undelivered", {{"error", std::string_view(error->message)}});
  auto& view = *static_cast<View*>(data);
  view.events.finish();
  if (view.events.ready()) view.owner->deliver(view);
}

static_assert(kParcelAddress.starts_with(kAppOrigin), "a page fetches its parcels from its own origin");
static_assert(kParcelAddress.ends_with(kParcelPath));

void PageViews::serve_parcel(WebKitURISchemeRequest* request, std::string_view token) {
  // Only the page whose call carries the parcel gets it, and only once.
  WebKitWebView* asking = webkit_uri_scheme_request_get_web_view(request);
  std::vector<SharedPayload> payloads;
  for (const auto& view : views_) {
    if (view->web_view != nullptr && view->web_view == asking) payloads = view->events.take_parcel(token);
  }
  if (payloads.empty()) {
    const GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such events"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // The body is the payloads' own texts; WebKit reads it out in small pieces.
  gint64 size = 0;
  for (const SharedPayload& payload : payloads) size += static_cast<gint64>(payload->size());
  const auto body = adopt(parcel_body(payloads));
  const auto response = adopt(webkit_uri_scheme_response_new(body.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), "application/octet-stream");
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void PageViews::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& self = *static_cast<PageViews*>(data);
  // The font lists reach the web process before the first file that could use them (one connection, in order).
  self.apply_font_check();
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (is_app_address(uri)) {
    const std::string_view path = webkit_uri_scheme_request_get_path(request);
    if (path.starts_with(kParcelPath)) return self.serve_parcel(request, path.substr(kParcelPath.size()));
  }
  auto served = is_app_address(uri) ? serve_page_asset(self.pages_, webkit_uri_scheme_request_get_path(request))
                                    : Result<ServedAsset>(fail(TavikError::not_found("no such page")));
  if (!served) {
    const GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", served.error().message().c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const gsize size = served->body.size();
  GBytes* bytes = g_bytes_new(served->body.data(), size);
  const auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  const auto response = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), std::string(served->content_type).c_str());
  if (served->content_security_policy) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(*served->content_security_policy).c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean PageViews::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
  auto& view = *static_cast<View*>(data);
  view.owner->handle_message(view, value, reply);
  return TRUE;
}

void PageViews::handle_message(View& view, JSCValue* value, WebKitScriptMessageReply* reply) {
  const CommandResponder respond(
      PendingReply::deliverer(std::make_shared<PendingReply>(queue_, reply, jsc_value_get_context(value))));
  const auto refuse = [&](std::string_view text) { respond(CommandAnswer::refusal(text)); };

  if (!jsc_value_is_string(value)) return refuse("a bridge message must be JSON text");
  const GCharPtr text(jsc_value_to_string(value));
  const auto message = nlohmann::json::parse(text.get(), nullptr, false);
  if (message.is_discarded() || !message.is_object()) return refuse("a bridge message must be a JSON object");

  const auto token = message.find("token");
  const char* page_uri = view.web_view ? webkit_web_view_get_uri(view.web_view) : nullptr;
  if (token == message.end() || !token->is_string() || *token != view.token || page_uri == nullptr ||
      !is_app_address(page_uri)) {
    log::warn(kLogTarget, "shell.bridge.refused", {{"window", view.label}});
    return refuse("bridge calls are accepted only from the app's own pages");
  }
  if (!view.called) {
    view.called = true;
    announce_if_ready(view);
  }
  const auto op_name = message.find("op");
  const auto operation = op_name != message.end() && op_name->is_string()
                             ? bridge_operation_named(op_name->get<std::string>())
                             : std::nullopt;
  if (!operation || !bridge_allows(view.label, *operation)) {
    return refuse(fmt::format("this operation is not allowed in the window \"{}\"", view.label));
  }

  switch (*operation) {
    case BridgeOperation::Invoke: {
      const auto cmd = message.find("cmd");
      if (cmd == message.end() || !cmd->is_string()) return refuse("a command call needs a command name");
      const std::string name = cmd->get<std::string>();
      const auto args = message.find("args");
      if (args != message.end() && !args->is_null() && !args->is_object()) {
        return refuse(fmt::format("invalid args for command {}: the arguments must be an object", name));
      }
      if (!hooks_.command) return refuse(fmt::format("Command {} not found", name));
      CommandCall call{.name = name,
                       .args_json = args == message.end() || args->is_null() ? "{}" : dump_json(*args),
                       .window_label = view.label};
      try {
        hooks_.command(std::move(call), respond);
      } catch (const std::exception& error) {
        respond(CommandAnswer::failure(TavikError::internal(error.what())));
      } catch (...) {
        respond(CommandAnswer::failure(TavikError::internal("the command failed")));
      }
      return;
    }
    case BridgeOperation::StartDragging:
      hooks_.start_dragging(view.label);
      return respond(CommandAnswer::success("null"));
    case BridgeOperation::CloseWindow: hooks_.close_window(view.label); return respond(CommandAnswer::success("null"));
    case BridgeOperation::OpenUrl: {
      const auto url = message.find("url");
      if (url == message.end() || !url->is_string()) return refuse("openUrl needs an address");
      if (!consume_user_activation(view.activation, std::chrono::steady_clock::now())) {
        log::warn(kLogTarget, "shell.open_url.refused", {{"window", view.label}});
        return refuse(kNoUserInput);
      }
      const auto opened = hooks_.open_url(url->get<std::string>());
      return respond(opened ? CommandAnswer::success("null") : CommandAnswer::failure(opened.error()));
    }
    case BridgeOperation::Listen: return respond(CommandAnswer::success("null"));
  }
}

void PageViews::refuse_navigation(View& view, WebKitNavigationAction* action) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A link the user clicked to the web, mail or a phone number leaves through the system's handler; a script
  // that sets the location or opens a window does not get that far.
  // WebKit counts a script that the shell runs (event delivery) as a user gesture, so the shell's own record
  // of real input decides, and a click opens one address at most.
  const bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                       webkit_navigation_action_is_user_gesture(action) &&
                       consume_user_activation(view.activation, std::chrono::steady_clock::now());
  if (uri != nullptr && clicked && url_opens_externally(uri)) {
    if (const auto opened = hooks_.open_url(uri); !opened) {
      log::warn(kLogTarget, "shell.open_url.failed", {{"error", opened.error().message()}});
    }
    return;
  }
  log::debug(kLogTarget, "shell.navigation.refused", {{"window", view.label}});
}

gboolean PageViews::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
  auto& view = *static_cast<View*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Nothing is downloaded: what the view cannot show is dropped.
    if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && is_app_address(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  view.owner->refuse_navigation(view, action);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean PageViews::on_user_input(GtkWidget*, GdkEvent* event, gpointer data) {
  auto& view = *static_cast<View*>(data);
  // Events another client sent with XSendEvent are marked; only the display server's own input counts.
  if (event->any.send_event) return FALSE;
  // Before the view passes the event on: the caret that the input restarts reads the desktop's blink.
  view.owner->last_input_ = &view;
  view.owner->caret_blink_.input(view.caret_rests);
  if (event->type == GDK_KEY_PRESS && (event->key.is_modifier || event->key.keyval == GDK_KEY_Escape)) return FALSE;
  note_user_input(view.activation, std::chrono::steady_clock::now());
  return FALSE;
}

gboolean PageViews::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto& view = *static_cast<View*>(data);
  view.owner->last_input_ = &view;
  view.owner->caret_blink_.input(view.caret_rests);
  return FALSE;
}

void PageViews::restart_caret() {
  // The new blink time has been handed to the web processes; the script goes the same way, after it.
  View* view = last_input_;
  if (view == nullptr || !view->caret_rests || view->web_view == nullptr) return;
  webkit_web_view_evaluate_javascript(view->web_view, kCaretRestartScript.data(),
                                      static_cast<gssize>(kCaretRestartScript.size()), kCaretWorld, nullptr, nullptr,
                                      nullptr, nullptr);
}

GtkWidget* PageViews::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean PageViews::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// Load-finished alone comes before the page's script has rendered anything: the page renders and subscribes
// to events in a later task, and only then calls the back end for its settings. Both together mean a summon
// shows a page that answers it.
void PageViews::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& view = *static_cast<View*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    view.loaded = view.called = view.announced = false;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    view.loaded = true;
    view.owner->announce_if_ready(view);
  }
}

void PageViews::announce_if_ready(View& view) {
  if (view.announced || !view.loaded || !view.called) return;
  view.announced = true;
  if (hooks_.page_ready) hooks_.page_ready(view.label);
  for (const auto& other : views_) start_loading(*other);
}

void PageViews::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  const auto& view = *static_cast<View*>(data);
  log::warn(kLogTarget, "shell.web_process.terminated",
            {{"window", view.label}, {"reason", static_cast<std::int64_t>(reason)}});
}

}  // namespace tavik::shell::gtk
