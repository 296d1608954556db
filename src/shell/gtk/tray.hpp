#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include "core/result.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/main_queue.hpp"
#include "shell/shell.hpp"

typedef struct _AppIndicator AppIndicator;

namespace tavik::shell::gtk {

// The notification-area icon (a StatusNotifierItem through Ayatana AppIndicator) and its menu. The icon
// image is written as a PNG under the user's runtime directory, where the indicator host reads it.
// Main thread only.
class Tray {
 public:
  static Result<std::unique_ptr<Tray>> create(TraySpec spec, TrayMenuHandler on_item, std::shared_ptr<MainQueue> queue);
  Tray(TrayMenuHandler on_item, std::shared_ptr<MainQueue> queue);  // an empty tray; create() fills it
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  TrayConnection connection() const { return connection_; }
  // As if the item had been chosen from the menu; false when no item has that id.
  bool activate(std::string_view item_id);

 private:
  struct Item {
    Tray* owner = nullptr;
    std::string id;
    GtkWidget* widget = nullptr;
  };

  static void on_activate(GtkMenuItem* widget, gpointer item);
  static void on_connection_changed(AppIndicator* indicator, gboolean connected, gpointer self);

  TrayMenuHandler on_item_;
  std::shared_ptr<MainQueue> queue_;
  GObjectPtr<GtkMenu> menu_;
  GObjectPtr<AppIndicator> indicator_;
  std::vector<std::unique_ptr<Item>> items_;
  std::string icon_directory_;
  TrayConnection connection_ = TrayConnection::Pending;
};

// Whether a notification-area host (a StatusNotifierWatcher) is on the session bus, asked on a thread of its
// own from the moment the shell starts. The indicator finds out itself only once the loop runs, some round
// trips after the rest of start-up is done; this answer is there by then.
class TrayHostProbe {
 public:
  enum class Answer { Unknown, Present, Absent };  // Unknown: not answered (yet), or the bus could not be asked

  TrayHostProbe();   // starts asking
  ~TrayHostProbe();  // cancels a question still open and waits for the thread
  TrayHostProbe(const TrayHostProbe&) = delete;
  TrayHostProbe& operator=(const TrayHostProbe&) = delete;

  Answer answer() const { return answer_.load(); }

 private:
  void ask();

  GObjectPtr<GCancellable> cancellable_;
  std::atomic<Answer> answer_ = Answer::Unknown;
  std::jthread thread_;  // last: it stops before the rest goes
};

}  // namespace tavik::shell::gtk
