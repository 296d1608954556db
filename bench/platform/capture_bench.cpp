// Screen capture on a private 1920x1080 X server run by openbox: reading the whole screen, and listing the
// readable windows when fifty are open. Each figure is printed beside its goal.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/x11_capture_kit.hpp"
#include "support/x11_session.hpp"
#include "support/x11_test_window.hpp"

namespace tavik::platform {
namespace {

constexpr int kWindows = 50;
// The benchmark's own windows count as another program's.
constexpr std::uint32_t kSomeOtherProcess = 1;

// The X server, its window manager and the open windows, started once for every benchmark and stopped at
// exit. HOME and the XDG folders point into a temporary folder first, so nothing touches the real session.
class Desktop {
 public:
  static Desktop& get() {
    static Desktop desktop;
    return desktop;
  }
  bool ready() const { return ready_; }

  ~Desktop() {
    client_.reset();
    display_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  Desktop() {
    std::string folder = (std::filesystem::temp_directory_path() / "tavik-bench-x11-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) return;
    folder_ = folder;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      setenv(name, folder.c_str(), 1);
    }
    display_ = std::make_unique<test::X11Display>();
    if (!display_->ready()) return;
    client_ = std::make_unique<test::X11TestClient>();
    for (int i = 0; i < kWindows; ++i) {
      if (client_->create_window({.titles = {.net_wm_name = "Window " + std::to_string(i)}}) == 0) return;
    }
    ready_ = true;
  }

  std::filesystem::path folder_;
  std::unique_ptr<test::X11Display> display_;
  std::unique_ptr<test::X11TestClient> client_;
  bool ready_ = false;
};

void BM_CaptureFullScreen(benchmark::State& state) {
  if (!Desktop::get().ready()) return state.SkipWithError("the X server did not start");
  const auto kit = x11_capture_kit({.own_pid = kSomeOtherProcess});
  const auto monitors = kit->enumerate_monitors();
  if (!monitors || monitors->empty()) return state.SkipWithError("no monitor");
  for (auto _ : state) {
    auto image = kit->capture_monitor_image(monitors->front());
    if (!image || image->width != 1920 || image->height != 1080) return state.SkipWithError("capture failed");
    benchmark::DoNotOptimize(image->pixels.data());
  }
  state.SetLabel("1920x1080, goal: under 50 ms");
}
BENCHMARK(BM_CaptureFullScreen)->Unit(benchmark::kMillisecond);

void BM_ListWindows(benchmark::State& state) {
  if (!Desktop::get().ready()) return state.SkipWithError("the X server did not start");
  const auto kit = x11_capture_kit({.own_pid = kSomeOtherProcess});
  for (auto _ : state) {
    auto windows = kit->enumerate_windows();
    if (!windows || windows->size() != kWindows) return state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(windows->data());
  }
  state.SetLabel("50 windows, goal: under 10 ms");
}
BENCHMARK(BM_ListWindows)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavik::platform
