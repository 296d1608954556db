#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/result.hpp"
#include "shell/bridge.hpp"
#include "shell/event_backlog.hpp"
#include "shell/gtk/caret_blink.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/main_queue.hpp"
#include "shell/page_assets.hpp"

namespace tavik::shell::gtk {

// The address of the page document; every page of the program lives under kAppOrigin.
inline constexpr std::string_view kPageScheme = "tavik";
inline constexpr std::string_view kAppOrigin = "tavik://app/";
inline constexpr std::string_view kPageAddress = "tavik://app/index.html";

// What the web views ask of the rest of the shell. Called on the main thread.
struct PageHooks {
  std::function<void(CommandCall, CommandResponder)> command;  // null: every command is "not found"
  std::function<Result<void>(std::string_view url)> open_url;
  std::function<void(std::string_view label)> start_dragging;
  std::function<void(std::string_view label)> close_window;
  // Once per load of a window's page: it has loaded and its script has called the back end, so it has
  // rendered and listens for events.
  std::function<void(std::string_view label)> page_ready;
};

// The web side of the shell: one web context with the page scheme, and one web view per window, all
// related to the first so that they share one web process. Main thread only.
class PageViews {
 public:
  PageViews(const PageAssets& pages, bool hardware_acceleration, std::shared_ptr<MainQueue> queue, PageHooks hooks);
  ~PageViews();
  PageViews(const PageViews&) = delete;
  PageViews& operator=(const PageViews&) = delete;

  void set_command_handler(std::function<void(CommandCall, CommandResponder)> handler);
  void set_page_ready_handler(std::function<void(std::string_view label)> handler);

  // A new web view for the window, with the bridge for that label, for the page document: the first view
  // loads it at once, the others once the first page is ready (or load_now). The window (its container)
  // owns the widget; it sets the view's background.
  GtkWidget* create_view(std::string_view label);

  // Starts loading the window's page unless it has started: for a window shown before the first window's
  // page was ready.
  void load_now(std::string_view label);

  // Starts finding, off the main thread, which of the families that the pages' font lists name this machine
  // shows; the views get the answer before the first page file is served. Call once the process environment
  // is final: the font configuration reads it.
  void start_font_check();

  // Hands the event to the page of every view whose window may listen. Events that come while a page is
  // still taking earlier ones go to it together in its next call, in order, each as its own event.
  void emit(std::string_view event, const SharedPayload& payload);

 private:
  struct View;

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  // Answers a page's fetch of a parcel of its delivery call in flight (see EventBatch).
  void serve_parcel(WebKitURISchemeRequest* request, std::string_view token);
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer view);
  static gboolean on_decide_policy(WebKitWebView* web_view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer view);
  static GtkWidget* on_create(WebKitWebView* web_view, WebKitNavigationAction* action, gpointer view);
  static gboolean on_permission_request(WebKitWebView* web_view, WebKitPermissionRequest* request, gpointer view);
  static gboolean on_user_input(GtkWidget* widget, GdkEvent* event, gpointer view);
  static gboolean on_focus_in(GtkWidget* widget, GdkEvent* event, gpointer view);
  static void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer view);
  static void on_web_process_terminated(WebKitWebView* web_view, WebKitWebProcessTerminationReason reason,
                                        gpointer view);

  static void on_events_delivered(GObject* source, GAsyncResult* result, gpointer view);

  void deliver(View& view);
  void handle_message(View& view, JSCValue* value, WebKitScriptMessageReply* reply);
  void refuse_navigation(View& view, WebKitNavigationAction* action);
  void announce_if_ready(View& view);
  void start_loading(View& view);
  void apply_font_check();
  void add_font_overrides(View& view) const;
  void restart_caret();

  const PageAssets& pages_;
  // A user style sheet that keeps the pages' font lists to the families this machine shows, so that a page's
  // first layout asks the font configuration for no name that it would pass over; empty when none, or until
  // the check has answered.
  std::future<std::string> font_check_;
  std::string font_overrides_;
  std::shared_ptr<MainQueue> queue_;
  PageHooks hooks_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitSettings> settings_;
  GObjectPtr<GCancellable> cancellable_;  // cancels event deliveries still in flight when the views go
  std::vector<std::unique_ptr<View>> views_;
  View* last_input_ = nullptr;  // the view the user last typed, clicked or focused in
  CaretBlink caret_blink_{gtk_settings_get_default(), [this] { restart_caret(); }};
};

}  // namespace tavik::shell::gtk
