#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tavik::test {

// How a test window is titled, as an X program would title it. Each property is left off when absent.
struct WindowTitles {
  std::optional<std::string> net_wm_name;  // _NET_WM_NAME, type UTF8_STRING
  std::optional<std::string> wm_name;      // WM_NAME, bytes of type `wm_name_type`
  std::string wm_name_type = "STRING";     // STRING (Latin-1), UTF8_STRING or COMPOUND_TEXT
};

// A test's own X client on the display in $DISPLAY, making top-level windows for the window manager to
// activate. Its windows go with it.
class X11TestClient {
 public:
  X11TestClient();
  ~X11TestClient();
  X11TestClient(const X11TestClient&) = delete;
  X11TestClient& operator=(const X11TestClient&) = delete;

  bool connected() const { return connection_ != nullptr; }
  // A mapped top-level window with these titles; 0 (and a test failure) when the server did not show it.
  std::uint32_t create_window(const WindowTitles& titles);
  void destroy_window(std::uint32_t window);
  // Asks the window manager to activate the window and waits (bounded) until it names it active.
  bool activate(std::uint32_t window);

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

}  // namespace tavik::test
