#include "shell/gtk/gtk_shell.hpp"

#include <glib-unix.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <keybinder.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <exception>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/log.hpp"
#include "shell/gtk/desktop_opener.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/main_queue.hpp"
#include "shell/gtk/page_views.hpp"
#include "shell/gtk/tray.hpp"
#include "shell/url_scope.hpp"

namespace tavik::shell {
namespace {

constexpr std::string_view kLogTarget = "tavik_lib::shell";

constexpr GdkRGBA kClear{0, 0, 0, 0};
// The darkest colour of the pages' palette: under the page of a window that cannot be see-through.
constexpr GdkRGBA kVoid{8 / 255.0, 10 / 255.0, 15 / 255.0, 1};

bool has_gpu_render_node() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// Without a GPU the web views draw in software and hand their pixels over in shared memory: this process never
// draws with GL. GTK (choosing its visuals) and WebKit (making its web context) would each still probe GL while
// they start, which maps Mesa's software rasteriser and LLVM with it: a third of a second of relocations on
// the way to the first window and some 20 MB that stay resident. While this lives neither finds GL; the
// processes started afterwards (the web process needs Mesa) get the environment back. What the user set is
// left alone.
class GlKeptOut {
 public:
  GlKeptOut() {
    set_unless_present("GDK_GL", "disable");
    // Read once per process, at the first EGL call: EGL then has no vendor library in this process.
    if (g_getenv("__EGL_VENDOR_LIBRARY_DIRS") == nullptr)
      set_unless_present("__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null");
  }
  ~GlKeptOut() {
    for (const char* name : set_) g_unsetenv(name);
  }
  GlKeptOut(const GlKeptOut&) = delete;
  GlKeptOut& operator=(const GlKeptOut&) = delete;

 private:
  void set_unless_present(const char* name, const char* value) {
    if (g_getenv(name) != nullptr) return;
    g_setenv(name, value, TRUE);
    set_.push_back(name);
  }

  std::vector<const char*> set_;  // the variables this set, to unset again
};

Monitor to_monitor(GdkMonitor* monitor, int index) {
  GdkRectangle geometry;
  GdkRectangle work_area;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work_area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return Monitor{
      .name = model != nullptr && *model != '\0' ? std::string(model) : fmt::format("Monitor {}", index + 1),
      .position = {geometry.x * scale, geometry.y * scale},
      .size = {static_cast<std::uint32_t>(geometry.width * scale), static_cast<std::uint32_t>(geometry.height * scale)},
      .work_area_position = {work_area.x * scale, work_area.y * scale},
      .work_area_size = {static_cast<std::uint32_t>(work_area.width * scale),
                         static_cast<std::uint32_t>(work_area.height * scale)},
      .scale_factor = static_cast<double>(scale),
  };
}

int monitor_index(GdkDisplay* display, GdkMonitor* monitor) {
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    if (gdk_display_get_monitor(display, i) == monitor) return i;
  }
  return 0;
}

GdkPixbuf* pixbuf_of(const Icon& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return nullptr;
  }
  const auto borrowed = gtk::adopt(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                            static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                            static_cast<int>(icon.width * 4), nullptr, nullptr));
  return gdk_pixbuf_copy(borrowed.get());
}

// The shell's own text of a platform error, without the product's prefix.
std::string shell_text(const TavikError& error) {
  if (const auto* platform = std::get_if<errors::Platform>(&error.value())) return platform->text;
  return error.message();
}

template <typename Handler, typename... Args>
void call_handler(std::string_view what, const Handler& handler, Args&&... args) {
  try {
    handler(std::forward<Args>(args)...);
  } catch (const std::exception& error) {
    log::error(kLogTarget, "shell.handler.failed", {{"handler", what}, {"error", std::string_view(error.what())}});
  } catch (...) {
    log::error(kLogTarget, "shell.handler.failed", {{"handler", what}, {"error", "unknown exception"}});
  }
}

}  // namespace

struct GtkShell::Impl {
  struct Window {
    Impl* owner = nullptr;
    const WindowDefinition* definition = nullptr;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;  // owned by the window
    bool alpha_visual = false;      // made with the screen's visual that has an alpha channel
    bool see_through = false;       // clear under the page: a compositing manager shows the desktop there
    double opacity = 1;             // of a transparent window; set on its X window once it has one
  };
  struct Binding {
    Impl* owner = nullptr;
    hotkeys::Accelerator accelerator;
    std::string grab;  // the key-grab notation keybinder takes
    PressHandler handler;
  };
  struct SignalSource {
    Impl* owner = nullptr;
    int signal = 0;
    guint source = 0;
  };
  struct MainLoopUnref {
    void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
  };

  GtkShellOptions options;
  std::shared_ptr<gtk::MainQueue> queue = std::make_shared<gtk::MainQueue>();
  // Every event from when it is emitted until the pages have run it.
  EventBacklog backlog;
  std::unique_ptr<gtk::PageViews> pages;
  std::vector<std::unique_ptr<Window>> windows;
  WindowEventHandler window_event_handler;
  std::unique_ptr<gtk::Tray> tray;
  std::unique_ptr<gtk::TrayHostProbe> tray_host;
  std::vector<std::unique_ptr<Binding>> bindings;
  std::function<void(int)> signal_handler;
  CapabilitiesHandler capabilities_handler;
  // Whether a compositing manager owns the screen; written on the main thread, read from any.
  std::atomic<bool> composited = false;
  std::vector<std::unique_ptr<SignalSource>> signal_sources;
  std::unique_ptr<GMainLoop, MainLoopUnref> loop;
  std::atomic<int> exit_code = 0;
  bool quit_requested = false;

  Result<Window*> entry(std::string_view label) const {
    for (const auto& window : windows) {
      if (window->definition->label == label) return window.get();
    }
    return fail(missing_window_error(label));
  }
  Result<GtkWindow*> find(std::string_view label) const { return TAVIK_TRY(entry(label))->window; }

  // The views come first, so that the first page starts loading (and its web process starting) before GTK
  // builds the first window, which loads the theme.
  void create_windows() {
    std::vector<GtkWidget*> views;
    for (const auto& definition : window_definitions()) views.push_back(pages->create_view(definition.label));
    auto next_view = views.begin();
    for (const auto& definition : window_definitions()) {
      auto entry = std::make_unique<Window>(Window{this, &definition, GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL))});
      GtkWindow* window = entry->window;
      gtk_window_set_title(window, std::string(definition.title).c_str());
      gtk_window_set_default_size(window, static_cast<int>(definition.width), static_cast<int>(definition.height));
      GdkGeometry hints{};
      hints.min_width = static_cast<int>(definition.min_width);
      hints.min_height = static_cast<int>(definition.min_height);
      gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
      gtk_window_set_decorated(window, definition.decorated);
      gtk_window_set_keep_above(window, definition.always_on_top);
      gtk_window_set_skip_taskbar_hint(window, definition.skip_taskbar);
      gtk_window_set_skip_pager_hint(window, definition.skip_taskbar);
      gtk_window_set_focus_on_map(window, definition.focus_on_show);
      gtk_window_set_position(window, GTK_WIN_POS_CENTER);
      gtk_window_set_resizable(window, TRUE);
      if (options.icon) {
        if (GdkPixbuf* icon = pixbuf_of(*options.icon)) {
          gtk_window_set_icon(window, icon);
          g_object_unref(icon);
        }
      }
      GtkWidget* view = *next_view++;
      entry->view = WEBKIT_WEB_VIEW(view);
      gtk_container_add(GTK_CONTAINER(window), view);
      gtk_widget_show(view);
      if (definition.transparent) make_see_through_capable(*entry);
      g_signal_connect(window, "delete-event", G_CALLBACK(&on_delete), entry.get());
      g_signal_connect(window, "focus-in-event", G_CALLBACK(&on_focus_in), entry.get());
      g_signal_connect(window, "focus-out-event", G_CALLBACK(&on_focus_out), entry.get());
      windows.push_back(std::move(entry));
    }
    composited = gdk_screen_is_composited(gdk_screen_get_default()) == TRUE;
    g_signal_connect(gdk_screen_get_default(), "composited-changed", G_CALLBACK(&on_composited_changed), this);
  }

  Capabilities current_capabilities() const {
    return Capabilities{.content_protection = false, .skip_taskbar = true, .transparency = composited.load()};
  }

  // The visual of an X window is fixed when the window is made, so a window that may be see-through is made
  // with the alpha visual whether or not a compositing manager runs, and its page always has a clear background
  // over what the window paints itself. A compositing manager that starts or stops later changes only that
  // (apply_look): the window keeps its place, size, page, focus and state with the window manager, and the page
  // need not repaint.
  void make_see_through_capable(Window& window) {
    GtkWidget* widget = GTK_WIDGET(window.window);
    if (GdkVisual* alpha = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
      gtk_widget_set_visual(widget, alpha);
      window.alpha_visual = true;
    }
    gtk_widget_set_app_paintable(widget, TRUE);
    webkit_web_view_set_background_color(window.view, &kClear);
    g_signal_connect(widget, "draw", G_CALLBACK(&on_draw), &window);
    g_signal_connect_after(widget, "realize", G_CALLBACK(&on_realized), &window);
    apply_look(window);
  }

  // Under the page: clear where a compositing manager blends the window with what lies behind it; elsewhere the
  // X server shows the alpha channel's colours as they are, so the darkest colour of the palette, opaque.
  void apply_look(Window& window) {
    GtkWidget* widget = GTK_WIDGET(window.window);
    const bool see_through = window.alpha_visual && gdk_screen_is_composited(gtk_widget_get_screen(widget));
    if (see_through == window.see_through) return;
    window.see_through = see_through;
    gtk_widget_queue_draw(widget);
    log::debug(kLogTarget, "shell.window.see_through",
               {{"window", window.definition->label}, {"see_through", see_through}});
  }

  // The opacity goes to the window manager as the window's _NET_WM_WINDOW_OPACITY, which a compositing manager
  // applies to the finished window and which means nothing while none runs. GTK's own widget opacity would
  // not: on a window of the alpha visual it paints the window's pixels translucent, which darkens them where
  // no compositing manager blends them with the desktop.
  static void apply_opacity(const Window& window) {
    if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window.window))) {
      gdk_window_set_opacity(native, window.opacity);
    }
  }

  static void on_realized(GtkWidget*, gpointer data) { apply_opacity(*static_cast<Window*>(data)); }

  // Each frame starts from fresh pixels under the page: a window that paints its own background (app-paintable)
  // would otherwise keep the previous frame there, so that old text shows through new and translucent fills
  // darken with every repaint.
  static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
    const auto& window = *static_cast<Window*>(data);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    gdk_cairo_set_source_rgba(cr, window.see_through ? &kClear : &kVoid);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
  }

  static void on_composited_changed(GdkScreen* screen, gpointer data) {
    auto& self = *static_cast<Impl*>(data);
    for (const auto& window : self.windows) {
      if (window->definition->transparent) self.apply_look(*window);
    }
    const bool now = gdk_screen_is_composited(screen) == TRUE;
    if (self.composited.exchange(now) == now) return;
    log::info(kLogTarget, "shell.compositing.changed", {{"composited", now}});
    if (self.capabilities_handler) call_handler("capabilities", self.capabilities_handler, self.current_capabilities());
  }

  void raise(const Window& window, WindowEvent event) {
    if (window_event_handler) {
      call_handler("window event", window_event_handler, window.definition->label, event);
      return;
    }
    if (event == WindowEvent::CloseRequested) gtk_widget_hide(GTK_WIDGET(window.window));
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    const auto& window = *static_cast<Window*>(data);
    window.owner->raise(window, WindowEvent::CloseRequested);
    return TRUE;  // the windows live as long as the program
  }
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    const auto& window = *static_cast<Window*>(data);
    window.owner->raise(window, WindowEvent::Focused);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    const auto& window = *static_cast<Window*>(data);
    window.owner->raise(window, WindowEvent::FocusLost);
    return FALSE;
  }

  static void on_key(const char*, void* data) {
    const auto& binding = *static_cast<Binding*>(data);
    // From the queue: the handler may rebind every shortcut, which keybinder must not see mid-dispatch.
    binding.owner->queue->post([handler = binding.handler] {
      if (handler) call_handler("shortcut", handler);
    });
  }

  static gboolean on_signal(gpointer data) {
    const auto& source = *static_cast<SignalSource*>(data);
    Impl& self = *source.owner;
    if (self.signal_handler) {
      call_handler("signal", self.signal_handler, source.signal);
    } else {
      self.request_quit(0);
    }
    return G_SOURCE_CONTINUE;
  }

  void request_quit(int code) {
    exit_code = code;
    quit_requested = true;
    if (loop) g_main_loop_quit(loop.get());
  }

  void start_dragging(std::string_view label) {
    const auto window = find(label);
    if (!window || !gtk_widget_get_visible(GTK_WIDGET(*window))) return;
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    int x = 0;
    int y = 0;
    GdkModifierType buttons{};
    gdk_window_get_device_position(gdk_screen_get_root_window(gdk_screen_get_default()), pointer, &x, &y, &buttons);
    // The page asks on the press and the request arrives a little later. Once the button is up (a quick
    // click) the window manager would wait for a release that never comes, moving the window with the
    // pointer and holding the keyboard, so that no shortcut reaches the program until the next click.
    if ((buttons & GDK_BUTTON1_MASK) == 0) return;
    gtk_window_begin_move_drag(*window, 1, x, y, GDK_CURRENT_TIME);
  }

  void close_window(std::string_view label) {
    if (const auto window = find(label)) gtk_window_close(*window);
  }

  Result<void> open_url(std::string_view url) {
    if (!url_opens_externally(url)) return fail(refused_url_error());
    if (options.url_launcher) return options.url_launcher(std::string(url));
    gtk::open_with_desktop(std::string(url));
    return {};
  }

  ~Impl() {
    queue->close();
    for (const auto& binding : bindings) keybinder_unbind(binding->grab.c_str(), &on_key);
    bindings.clear();
    tray.reset();
    for (const auto& source : signal_sources) g_source_remove(source->source);
    g_signal_handlers_disconnect_by_data(gdk_screen_get_default(), this);
    for (const auto& window : windows) {
      g_signal_handlers_disconnect_by_data(window->window, window.get());
      gtk_widget_destroy(GTK_WIDGET(window->window));
    }
    windows.clear();
    pages.reset();
  }
};

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() = default;

Result<std::unique_ptr<GtkShell>> GtkShell::create(GtkShellOptions options) {
  if (options.pages == nullptr) return fail(TavikError::internal("the window shell needs the embedded pages"));
  const bool hardware_acceleration = options.hardware_acceleration.value_or(has_gpu_render_node());
  // Set while this is the only thread (setenv may move the environment block), unset before the first child.
  std::optional<GlKeptOut> gl_kept_out;
  if (!hardware_acceleration) gl_kept_out.emplace();
  // The program speaks X11; on a Wayland session it runs through XWayland.
  gdk_set_allowed_backends("x11");
  g_set_prgname("tavik");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return fail(TavikError::platform(fmt::format("could not open the X display {}", display ? display : "(unset)")));
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  Impl* self = impl.get();
  impl->pages = std::make_unique<gtk::PageViews>(
      *impl->options.pages, hardware_acceleration, impl->queue,
      gtk::PageHooks{
          .command = nullptr,
          .open_url = [self](std::string_view url) { return self->open_url(url); },
          .start_dragging = [self](std::string_view label) { self->start_dragging(label); },
          .close_window = [self](std::string_view label) { self->close_window(label); },
      });
  // Before the first view starts the network process.
  gl_kept_out.reset();
  impl->pages->start_font_check();
  impl->create_windows();
  // The rest waits until the first page has started loading: its web process starts meanwhile.
  static bool keybinder_ready = false;
  if (!keybinder_ready) keybinder_init();
  keybinder_ready = true;
  // Asked now, the bus has answered by the time start-up wants to know.
  impl->tray_host = std::make_unique<gtk::TrayHostProbe>();
  for (const int signal : {SIGTERM, SIGINT}) {
    auto source = std::make_unique<Impl::SignalSource>(Impl::SignalSource{self, signal, 0});
    source->source = g_unix_signal_add(signal, &Impl::on_signal, source.get());
    impl->signal_sources.push_back(std::move(source));
  }
  return std::make_unique<GtkShell>(std::move(impl));
}

void GtkShell::set_command_handler(CommandHandler handler) {
  (void)on_main<void>([&]() -> Result<void> {
    impl_->pages->set_command_handler(std::move(handler));
    return {};
  });
}

void GtkShell::set_page_ready_handler(std::function<void(std::string_view label)> handler) {
  (void)on_main<void>([&]() -> Result<void> {
    impl_->pages->set_page_ready_handler(std::move(handler));
    return {};
  });
}

void GtkShell::set_signal_handler(std::function<void(int)> handler) {
  (void)on_main<void>([&]() -> Result<void> {
    impl_->signal_handler = std::move(handler);
    return {};
  });
}

int GtkShell::run() {
  if (!impl_->quit_requested) {
    impl_->loop.reset(g_main_loop_new(nullptr, FALSE));
    g_main_loop_run(impl_->loop.get());
    impl_->loop.reset();
  }
  // Nothing takes events to the pages any more.
  impl_->backlog.close();
  return impl_->exit_code;
}

template <typename T, typename Work>
Result<T> GtkShell::on_main(Work&& work) {
  return gtk::call_on_main<T>(*impl_->queue, std::function<Result<T>()>(std::forward<Work>(work)));
}

std::optional<unsigned long> GtkShell::x11_window_id(std::string_view label) {
  const auto id = on_main<unsigned long>([&]() -> Result<unsigned long> {
    GtkWindow* window = TAVIK_TRY(impl_->find(label));
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    if (native == nullptr || !GDK_IS_X11_WINDOW(native)) return fail(TavikError::platform("not shown yet"));
    return gdk_x11_window_get_xid(native);
  });
  return id ? std::optional<unsigned long>(*id) : std::nullopt;
}

bool GtkShell::activate_tray_item(std::string_view item_id) {
  return on_main<bool>([&]() -> Result<bool> { return impl_->tray && impl_->tray->activate(item_id); }).value_or(false);
}

bool GtkShell::has_window(std::string_view label) {
  return on_main<bool>([&]() -> Result<bool> { return impl_->find(label).has_value(); }).value_or(false);
}

Result<void> GtkShell::show(std::string_view label) {
  return on_main<void>([&]() -> Result<void> {
    GtkWindow* window = TAVIK_TRY(impl_->find(label));
    impl_->pages->load_now(label);
    gtk_widget_show(GTK_WIDGET(window));
    return {};
  });
}

Result<void> GtkShell::hide(std::string_view label) {
  return on_main<void>([&]() -> Result<void> {
    gtk_widget_hide(GTK_WIDGET(TAVIK_TRY(impl_->find(label))));
    return {};
  });
}

Result<void> GtkShell::focus(std::string_view label) {
  return on_main<void>([&]() -> Result<void> {
    GtkWindow* window = TAVIK_TRY(impl_->find(label));
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    // A current server time, so the window manager does not take the request for a stale one.
    const guint32 time = native != nullptr && GDK_IS_X11_WINDOW(native) ? gdk_x11_get_server_time(native)
                                                                        : static_cast<guint32>(GDK_CURRENT_TIME);
    gtk_window_present_with_time(window, time);
    return {};
  });
}

Result<void> GtkShell::unminimize(std::string_view label) {
  return on_main<void>([&]() -> Result<void> {
    gtk_window_deiconify(TAVIK_TRY(impl_->find(label)));
    return {};
  });
}

Result<bool> GtkShell::is_visible(std::string_view label) {
  return on_main<bool>(
      [&]() -> Result<bool> { return gtk_widget_get_visible(GTK_WIDGET(TAVIK_TRY(impl_->find(label)))) == TRUE; });
}

Result<PhysicalPosition> GtkShell::outer_position(std::string_view label) {
  return on_main<PhysicalPosition>([&]() -> Result<PhysicalPosition> {
    GtkWindow* window = TAVIK_TRY(impl_->find(label));
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    int x = 0;
    int y = 0;
    gtk_window_get_position(window, &x, &y);
    return PhysicalPosition{x * scale, y * scale};
  });
}

Result<PhysicalSize> GtkShell::outer_size(std::string_view label) {
  return on_main<PhysicalSize>([&]() -> Result<PhysicalSize> {
    GtkWindow* window = TAVIK_TRY(impl_->find(label));
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    if (native != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window))) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(native, &frame);
      return PhysicalSize{static_cast<std::uint32_t>(frame.width * scale),
                          static_cast<std::uint32_t>(frame.height * scale)};
    }
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    return PhysicalSize{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
  });
}

Result<PhysicalSize> GtkShell::inner_size(std::string_view label) {
  return on_main<PhysicalSize>([&]() -> Result<PhysicalSize> {
    GtkWindow* window = TAVIK_TRY(impl_->find(label));
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    return PhysicalSize{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
  });
}

Result<void> GtkShell::set_position(std::string_view label, Position position) {
  return on_main<void>([&]() -> Result<void> {
    GtkWindow* window = TAVIK_TRY(impl_->find(label));
    const double scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    const auto [x, y] =
        std::holds_alternative<LogicalPosition>(position)
            ? std::pair{std::get<LogicalPosition>(position).x, std::get<LogicalPosition>(position).y}
            : std::pair{std::get<PhysicalPosition>(position).x / scale, std::get<PhysicalPosition>(position).y / scale};
    gtk_window_move(window, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
    return {};
  });
}

Result<void> GtkShell::set_inner_size(std::string_view label, Size size) {
  return on_main<void>([&]() -> Result<void> {
    GtkWindow* window = TAVIK_TRY(impl_->find(label));
    const double scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    const auto [width, height] =
        std::holds_alternative<LogicalSize>(size)
            ? std::pair{std::get<LogicalSize>(size).width, std::get<LogicalSize>(size).height}
            : std::pair{std::get<PhysicalSize>(size).width / scale, std::get<PhysicalSize>(size).height / scale};
    if (!(width >= 1 && height >= 1 && width < 1e6 && height < 1e6)) {
      return fail(TavikError::platform(fmt::format("{}x{} is not a window size", width, height)));
    }
    gtk_window_resize(window, static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height)));
    return {};
  });
}

Result<double> GtkShell::scale_factor(std::string_view label) {
  return on_main<double>([&]() -> Result<double> {
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(TAVIK_TRY(impl_->find(label)))));
  });
}

Result<std::optional<Monitor>> GtkShell::current_monitor(std::string_view label) {
  return on_main<std::optional<Monitor>>([&]() -> Result<std::optional<Monitor>> {
    GtkWindow* window = TAVIK_TRY(impl_->find(label));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    GdkMonitor* monitor = nullptr;
    if (native != nullptr) {
      monitor = gdk_display_get_monitor_at_window(display, native);
    } else {
      int x = 0;
      int y = 0;
      int width = 0;
      int height = 0;
      gtk_window_get_position(window, &x, &y);
      gtk_window_get_size(window, &width, &height);
      monitor = gdk_display_get_monitor_at_point(display, x + width / 2, y + height / 2);
    }
    if (monitor == nullptr) return std::optional<Monitor>();
    return std::optional<Monitor>(to_monitor(monitor, monitor_index(display, monitor)));
  });
}

Result<void> GtkShell::set_always_on_top(std::string_view label, bool on_top) {
  return on_main<void>([&]() -> Result<void> {
    gtk_window_set_keep_above(TAVIK_TRY(impl_->find(label)), on_top);
    return {};
  });
}

Result<void> GtkShell::set_skip_taskbar(std::string_view label, bool skip) {
  return on_main<void>([&]() -> Result<void> {
    GtkWindow* window = TAVIK_TRY(impl_->find(label));
    gtk_window_set_skip_taskbar_hint(window, skip);
    gtk_window_set_skip_pager_hint(window, skip);
    return {};
  });
}

Result<void> GtkShell::set_content_protection(std::string_view label, bool excluded) {
  return on_main<void>([&]() -> Result<void> {
    TAVIK_TRY(impl_->find(label));
    static std::atomic<bool> reported = false;
    if (excluded && !reported.exchange(true))
      log::info("tavik_lib::platform", "platform.content_protection.unsupported");
    return {};
  });
}

Result<void> GtkShell::set_opacity(std::string_view label, double opacity) {
  TAVIK_TRY_VOID(check_opacity(opacity));
  return on_main<void>([&]() -> Result<void> {
    Impl::Window& window = *TAVIK_TRY(impl_->entry(label));
    // The window manager blends the finished window (_NET_WM_WINDOW_OPACITY): the page keeps painting opaque
    // pixels, and no repaint is ever blended over an old one.
    if (!window.definition->transparent) {
      gtk_widget_set_opacity(GTK_WIDGET(window.window), opacity);
      return {};
    }
    window.opacity = opacity;
    Impl::apply_opacity(window);
    return {};
  });
}

Result<void> GtkShell::set_color_scheme(ColorScheme scheme) {
  return on_main<void>([&]() -> Result<void> {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return fail(TavikError::platform("GTK has no settings for this display"));
    // Setting the property makes it this program's own choice; resetting it hands it back to the desktop (its
    // settings file or settings daemon), which it then follows.
    if (scheme == ColorScheme::Desktop) {
      gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
      return {};
    }
    g_object_set(settings, "gtk-application-prefer-dark-theme", scheme == ColorScheme::Dark ? TRUE : FALSE, nullptr);
    return {};
  });
}

Result<std::vector<Monitor>> GtkShell::monitors() {
  return on_main<std::vector<Monitor>>([&]() -> Result<std::vector<Monitor>> {
    GdkDisplay* display = gdk_display_get_default();
    std::vector<Monitor> all;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) all.push_back(to_monitor(gdk_display_get_monitor(display, i), i));
    return all;
  });
}

Result<std::optional<Monitor>> GtkShell::primary_monitor() {
  return on_main<std::optional<Monitor>>([&]() -> Result<std::optional<Monitor>> {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (primary == nullptr) return std::optional<Monitor>();
    return std::optional<Monitor>(to_monitor(primary, monitor_index(display, primary)));
  });
}

Result<PointerPosition> GtkShell::cursor_position() {
  return on_main<PointerPosition>([&]() -> Result<PointerPosition> {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return fail(TavikError::platform("there is no pointer"));
    double x = 0;
    double y = 0;
    gdk_device_get_position_double(pointer, nullptr, &x, &y);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, static_cast<int>(x), static_cast<int>(y));
    const double scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
    return PointerPosition{x * scale, y * scale};
  });
}

Capabilities GtkShell::capabilities() { return impl_->current_capabilities(); }

void GtkShell::set_capabilities_handler(CapabilitiesHandler handler) {
  (void)on_main<void>([&]() -> Result<void> {
    impl_->capabilities_handler = std::move(handler);
    return {};
  });
}

Result<void> GtkShell::emit(std::string_view event, std::string_view payload_json) {
  if (!nlohmann::json::accept(payload_json)) {
    return fail(TavikError::platform(fmt::format("the payload of {} is not JSON", event)));
  }
  return emit_serialized(event, std::string(payload_json));
}

Result<void> GtkShell::emit_serialized(std::string_view event, std::string payload_json) {
  SharedPayload payload = impl_->backlog.hold(std::move(payload_json));
  if (impl_->queue->on_main_thread()) {
    impl_->pages->emit(event, payload);
    return {};
  }
  // Not waited for; the queue keeps the events of one thread in order.
  if (!impl_->queue->post([pages = impl_->pages.get(), event = std::string(event), payload = std::move(payload)] {
        pages->emit(event, payload);
      })) {
    return fail(TavikError::platform("the window shell has stopped"));
  }
  return {};
}

void GtkShell::wait_for_event_room() {
  // The main thread is what takes the events to the pages; it never waits for them.
  if (impl_->queue->on_main_thread()) return;
  impl_->backlog.wait_for_room();
}

void GtkShell::post(std::function<void()> function) { impl_->queue->post(std::move(function)); }

void GtkShell::set_window_event_handler(WindowEventHandler handler) {
  (void)on_main<void>([&]() -> Result<void> {
    impl_->window_event_handler = std::move(handler);
    return {};
  });
}

Result<void> GtkShell::create_tray(TraySpec spec, TrayMenuHandler on_item) {
  return on_main<void>([&]() -> Result<void> {
    if (impl_->tray) return fail(TavikError::platform("the tray icon already exists"));
    impl_->tray = TAVIK_TRY(gtk::Tray::create(std::move(spec), std::move(on_item), impl_->queue));
    return {};
  });
}

TrayConnection GtkShell::tray_connection() {
  return on_main<TrayConnection>([&]() -> Result<TrayConnection> {
           if (!impl_->tray) return TrayConnection::NoTray;
           const TrayConnection connection = impl_->tray->connection();
           if (connection == TrayConnection::Pending &&
               impl_->tray_host->answer() == gtk::TrayHostProbe::Answer::Absent) {
             return TrayConnection::NoHost;
           }
           return connection;
         })
      .value_or(TrayConnection::NoTray);
}

std::optional<Icon> GtkShell::default_icon() { return impl_->options.icon; }

// Carried out on the main thread, where keybinder's grabs live; the caller waits for the answer.
std::expected<void, std::string> GtkShell::register_accelerator(const hotkeys::Accelerator& accelerator,
                                                                PressHandler on_press) {
  const auto registered = on_main<void>([&]() -> Result<void> {
    for (const auto& binding : impl_->bindings) {
      if (binding->accelerator == accelerator) {
        return fail(TavikError::platform("already registered by this application"));
      }
    }
    auto binding = std::make_unique<Impl::Binding>(
        Impl::Binding{impl_.get(), accelerator, hotkeys::keybinder_accelerator(accelerator), std::move(on_press)});
    if (!keybinder_bind(binding->grab.c_str(), &Impl::on_key, binding.get())) {
      return fail(TavikError::platform(
          fmt::format("the key combination {} could not be grabbed", hotkeys::canonical_text(accelerator))));
    }
    impl_->bindings.push_back(std::move(binding));
    return {};
  });
  if (!registered) return std::unexpected(shell_text(registered.error()));
  return {};
}

std::expected<void, std::string> GtkShell::unregister_accelerator(const hotkeys::Accelerator& accelerator) {
  const auto unregistered = on_main<void>([&]() -> Result<void> {
    const auto removed = std::erase_if(impl_->bindings, [&](const auto& binding) {
      if (binding->accelerator != accelerator) return false;
      keybinder_unbind(binding->grab.c_str(), &Impl::on_key);
      return true;
    });
    if (removed == 0) return fail(TavikError::platform("not registered"));
    return {};
  });
  if (!unregistered) return std::unexpected(shell_text(unregistered.error()));
  return {};
}

std::expected<void, std::string> GtkShell::unregister_all() {
  const auto unregistered = on_main<void>([&]() -> Result<void> {
    for (const auto& binding : impl_->bindings) keybinder_unbind(binding->grab.c_str(), &Impl::on_key);
    impl_->bindings.clear();
    return {};
  });
  if (!unregistered) return std::unexpected(shell_text(unregistered.error()));
  return {};
}

Result<void> GtkShell::open_url(std::string_view url) {
  return on_main<void>([&]() -> Result<void> { return impl_->open_url(url); });
}

void GtkShell::quit(int exit_code) {
  if (impl_->queue->on_main_thread()) {
    impl_->request_quit(exit_code);
    return;
  }
  impl_->queue->post([impl = impl_.get(), exit_code] { impl->request_quit(exit_code); });
}

}  // namespace tavik::shell
