/*
 * Starts an asynchronous launch through GIO and, when it completes, logs a failure; success leaves
 * no trace.
 */
#include "shell/gtk/desktop_opener.hpp"

#include <gio/gio.h>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "shell/gtk/gobject_ptr.hpp"

namespace tavik::shell::gtk {
namespace {

constexpr std::string_view kLogTarget = "tavik_lib::shell";

void on_opened(GObject*, GAsyncResult* result, gpointer) {
  GError* raw_error = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &raw_error)) return;
  // Takes over the error GLib allocated, so it is freed on return, after the log line has used its
  // message.
  const GErrorPtr error(raw_error);
  log::warn(kLogTarget, "shell.open_url.failed",
            {{"error", fmt::format("could not open the address: {}", error ? error->message : "")}});
}

}  // namespace

void open_with_desktop(const std::string& url) {
  g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, &on_opened, nullptr);
}

}  // namespace tavik::shell::gtk
