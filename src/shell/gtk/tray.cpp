/*
 * Puts an icon and menu in the notification area and finds out separately whether a host for such
 * icons is present. Creation writes the image to disk first, because the indicator is given a
 * directory and an icon name, not pixels; then it builds the GTK menu and joins the two in an
 * indicator. A chosen item travels from GTK's signal into the main queue and from there to the
 * caller's handler. The host question is put to the session bus on its own thread and shares
 * nothing with the tray but this namespace.
 */
#include "shell/gtk/tray.hpp"

#include <unistd.h>

#include <exception>
#include <filesystem>

#include <fmt/format.h>
#include <libayatana-appindicator/app-indicator.h>

#include "logging/log.hpp"

namespace tavik::shell::gtk {
namespace {

constexpr const char* kIconName = "tavik-tray";
// The bus name of the host that notification-area icons (StatusNotifierItems) register with.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// Bounds the name query only; connecting to the bus before it ends by success, error or
// cancellation.
constexpr gint kProbeTimeoutMs = 2000;

// Returns the directory, not the file, since the indicator looks the icon up there by name. The
// pixel buffer must be exactly four bytes per pixel: a 32 by 32 icon needs 4096. Widening the
// width first keeps the product from being computed in a narrower type.
Result<std::string> write_icon(const Icon& icon, std::string_view tray_id) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return fail(TavikError::platform("the tray icon image is malformed"));
  }
  // Per process, so two running copies never rewrite each other's icon.
  const GCharPtr directory(g_build_filename(g_get_user_runtime_dir(), "app.tavik.desktop",
                                            fmt::format("{}-{}", tray_id, getpid()).c_str(), nullptr));
  if (g_mkdir_with_parents(directory.get(), 0700) != 0) {
    return fail(TavikError::platform(fmt::format("could not create {}", directory.get())));
  }
  // The pixbuf borrows the pixels and has no release function, so the icon must outlive it. Rows
  // are packed: 32 pixels make a stride of 128 bytes.
  const auto pixbuf = adopt(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                     static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                     static_cast<int>(icon.width * 4), nullptr, nullptr));
  const GCharPtr file(g_build_filename(directory.get(), (std::string(kIconName) + ".png").c_str(), nullptr));
  GError* raw_error = nullptr;
  if (!gdk_pixbuf_save(pixbuf.get(), file.get(), "png", &raw_error, nullptr)) {
    const GErrorPtr error(raw_error);
    return fail(TavikError::platform(fmt::format("could not write the tray icon: {}", error->message)));
  }
  return std::string(directory.get());
}

}  // namespace

Tray::Tray(TrayMenuHandler on_item, std::shared_ptr<MainQueue> queue)
    : on_item_(std::move(on_item)), queue_(std::move(queue)) {}

Result<std::unique_ptr<Tray>> Tray::create(TraySpec spec, TrayMenuHandler on_item, std::shared_ptr<MainQueue> queue) {
  auto tray = std::make_unique<Tray>(std::move(on_item), std::move(queue));
  tray->icon_directory_ = TAVIK_TRY(write_icon(spec.icon, spec.id));
  // Without a notification-area host the indicator falls back to a status icon, whose set-up scans the
  // default icon theme's search path for this directory and reads past the end of the list unless it finds
  // it there. Listing it first keeps that scan inside the list (and lets the fallback find the icon).
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), tray->icon_directory_.c_str());

  // A new menu carries a floating reference; sinking it makes that an owned one, which the smart
  // pointer then releases.
  tray->menu_ = adopt(GTK_MENU(g_object_ref_sink(gtk_menu_new())));
  GtkWidget* middle_click_target = nullptr;
  for (const auto& entry : spec.menu) {
    if (std::holds_alternative<TraySeparator>(entry)) {
      gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_.get()), gtk_separator_menu_item_new());
      continue;
    }
    const auto& item = std::get<TrayItem>(entry);
    // Each item has its own heap allocation because its address is the signal's data and must stay
    // valid while the vector grows.
    auto owned = std::make_unique<Item>(Item{tray.get(), item.id, gtk_menu_item_new_with_label(item.label.c_str())});
    g_signal_connect(owned->widget, "activate", G_CALLBACK(&Tray::on_activate), owned.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_.get()), owned->widget);
    // If several items share this id, the last becomes the middle-click target, whereas activate()
    // picks the first.
    if (!spec.middle_click_item.empty() && item.id == spec.middle_click_item) middle_click_target = owned->widget;
    tray->items_.push_back(std::move(owned));
  }
  gtk_widget_show_all(GTK_WIDGET(tray->menu_.get()));

  tray->indicator_ = adopt(app_indicator_new_with_path(
      spec.id.c_str(), kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, tray->icon_directory_.c_str()));
  // Connected before the indicator becomes active, so the first change of connection is not
  // missed.
  g_signal_connect(tray->indicator_.get(), APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(&Tray::on_connection_changed), tray.get());
  app_indicator_set_title(tray->indicator_.get(), spec.title.c_str());
  app_indicator_set_menu(tray->indicator_.get(), tray->menu_.get());
  if (middle_click_target != nullptr) {
    app_indicator_set_secondary_activate_target(tray->indicator_.get(), middle_click_target);
  }
  app_indicator_set_status(tray->indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

// Signals go first, as their data points at this object and its items; the widgets must still
// exist for that. Each member is tested because create() may have stopped early. Removal of the
// directory reports through an error code, so a file system error does not throw out of the
// destructor.
Tray::~Tray() {
  if (indicator_) {
    g_signal_handlers_disconnect_by_data(indicator_.get(), this);
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_PASSIVE);
  }
  for (const auto& item : items_) g_signal_handlers_disconnect_by_data(item->widget, item.get());
  indicator_.reset();
  if (menu_) gtk_widget_destroy(GTK_WIDGET(menu_.get()));
  menu_.reset();
  std::error_code ignored;
  if (!icon_directory_.empty()) std::filesystem::remove_all(icon_directory_, ignored);
}

// Emits the same signal as a click, so the handler runs later from the queue; true means only that
// the item was found.
bool Tray::activate(std::string_view item_id) {
  for (const auto& item : items_) {
    if (item->id == item_id) {
      gtk_menu_item_activate(GTK_MENU_ITEM(item->widget));
      return true;
    }
  }
  return false;
}

void Tray::on_activate(GtkMenuItem*, gpointer data) {
  const auto& item = *static_cast<Item*>(data);
  // Run from the queue, so the handler may rebuild or drop the tray without pulling the menu from under GTK.
  item.owner->queue_->post([handler = item.owner->on_item_, id = item.id] {
    if (handler) handler(id);
  });
}

void Tray::on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  auto& self = *static_cast<Tray*>(data);
  self.connection_ = connected ? TrayConnection::Connected : TrayConnection::NoHost;
  log::debug("tavik_lib::shell", "shell.tray.connection", {{"connected", connected == TRUE}});
}

TrayHostProbe::TrayHostProbe() : cancellable_(adopt(g_cancellable_new())), thread_([this] { ask(); }) {}

// Cancelling ends a blocked bus call early; the thread member's destructor then joins. Its own
// stop request would not help, since ask() does not look at it.
TrayHostProbe::~TrayHostProbe() { g_cancellable_cancel(cancellable_.get()); }

// Runs on the probe's thread. Both early returns leave the answer at Unknown, so a bus error is
// not mistaken for a missing host.
void TrayHostProbe::ask() {
  GError* raw_error = nullptr;
  const auto bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable_.get(), &raw_error));
  if (!bus) {
    g_clear_error(&raw_error);
    return;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                  G_DBUS_CALL_FLAGS_NONE, kProbeTimeoutMs, cancellable_.get(), &raw_error);
  if (reply == nullptr) {
    g_clear_error(&raw_error);
    return;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  answer_ = owned ? Answer::Present : Answer::Absent;
}

}  // namespace tavik::shell::gtk
