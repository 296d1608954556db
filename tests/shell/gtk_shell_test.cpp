// The GTK shell on a private X server: pages, the bridge, events, windows, shortcuts and the tray.
#include "shell/gtk/gtk_shell.hpp"

#include <gio/gio.h>
#include <glib.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/fixture_pages.hpp"
#include "shell/gtk/caret_blink.hpp"
#include "shell/gtk/event_batch.hpp"
#include "shell/windows.hpp"
#include "support/x11_key_grab.hpp"
#include "support/app_session.hpp"
#include "support/connection_counter.hpp"
#include "support/x11_session.hpp"

namespace tavik::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kNoUserInput = "an address opens only on a click or key press in the window";

// Runs the main loop until `done` holds or the limit passes; answers `done`.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

void pump_for(std::chrono::milliseconds period) {
  pump_until([] { return false; }, period);
}

// What the fixture page reported, by window label and step.
struct PageReports {
  std::map<std::string, std::vector<json>> by_step;  // "overlay/ready" -> values
  std::vector<CommandCall> calls;

  bool has(const std::string& key) const { return by_step.contains(key); }
  const json& first(const std::string& key) const { return by_step.at(key).front(); }

  void answer(CommandCall call, const CommandResponder& respond) {
    calls.push_back(call);
    if (call.name == "echo") return respond(CommandAnswer::success(call.args_json));
    if (call.name == "fail") return respond(CommandAnswer::failure(TavikError::not_found("no such thing")));
    if (call.name == "report") {
      const json args = json::parse(call.args_json);
      by_step[call.window_label + "/" + args.at("step").get<std::string>()].push_back(args.at("value"));
      // Answered later from another thread, as a spawned command would be.
      std::thread([respond] { respond(CommandAnswer::success("null")); }).detach();
      return;
    }
    respond(CommandAnswer::refusal("Command " + call.name + " not found"));
  }
};

struct ShellUnderTest {
  std::vector<std::string> launched;
  std::unique_ptr<GtkShell> shell;

  explicit ShellUnderTest(const PageAssets* pages = &fixture_pages()) {
    auto created = GtkShell::create(GtkShellOptions{
        .pages = pages,
        .icon = Icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0xC0)},
        .hardware_acceleration = false,
        .url_launcher = [this](const std::string& url) -> Result<void> {
          launched.push_back(url);
          return {};
        },
    });
    EXPECT_TRUE(created.has_value()) << created.error().message();
    if (created) shell = std::move(*created);
  }

  // Answers the pages' commands into `reports` and waits (bounded) until both pages said they are ready.
  bool serve_pages(PageReports& reports) {
    shell->set_command_handler(
        [&reports](CommandCall call, CommandResponder respond) { reports.answer(std::move(call), respond); });
    return pump_until([&] { return reports.has("overlay/ready") && reports.has("settings/ready"); }, 20s);
  }

  // Destroys the shell and waits (bounded) until its web and network processes are gone.
  void tear_down() {
    shell.reset();
    const auto shell_children = [] {
      std::string names;
      for (const auto& [pid, name] : tavik::test::child_processes()) {
        if (name != "Xvfb" && name != "openbox") names += " " + name;
      }
      return names;
    };
    EXPECT_TRUE(pump_until([&] { return shell_children().empty(); }, 10s)) << "still running:" << shell_children();
  }
};

// Whether this process has mapped a file whose name contains `part`.
bool mapped(std::string_view part) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// Both pages load and answer a command: their web process found the GL that this process went without.
void expect_pages_ready(GtkShell& shell) {
  PageReports reports;
  shell.set_command_handler(
      [&](CommandCall call, CommandResponder respond) { reports.answer(std::move(call), respond); });
  EXPECT_TRUE(pump_until([&] { return reports.has("overlay/ready") && reports.has("settings/ready"); }, 20s));
  shell.set_command_handler(nullptr);
}

std::string xprop(unsigned long window, const char* property) {
  const auto out = tavik::test::run_program({"xprop", "-id", std::to_string(window), property});
  return out ? out->out : "";
}

std::string map_state(unsigned long window) { return tavik::test::map_state(std::to_string(window)); }

TEST(GtkShellIntegration, PagesCallCommandsReceiveEventsAndAreConfined) {
  if (!tavik::test::in_x11_session()) return tavik::test::rerun_in_x11_session();
  tavik::test::X11Display display;
  ASSERT_TRUE(display.ready());
  ShellUnderTest under_test;
  ASSERT_TRUE(under_test.shell);
  GtkShell& shell = *under_test.shell;
  PageReports reports;
  shell.set_command_handler(
      [&](CommandCall call, CommandResponder respond) { reports.answer(std::move(call), respond); });
  // Each window's page is announced once it has loaded and called the back end, whichever came last.
  std::vector<std::string> ready_pages;
  shell.set_page_ready_handler([&](std::string_view label) {
    const bool called = std::any_of(reports.calls.begin(), reports.calls.end(),
                                    [&](const CommandCall& call) { return call.window_label == label; });
    ready_pages.push_back(std::string(label) + (called ? "" : " before its first call"));
  });

  ASSERT_TRUE(pump_until([&] { return reports.has("overlay/ready") && reports.has("settings/ready"); }, 20s))
      << "pages never reported ready; crash: "
      << (reports.has("overlay/crash") ? reports.first("overlay/crash") : json());
  ASSERT_TRUE(pump_until([&] { return ready_pages.size() == 2; }, 10s));
  EXPECT_THAT(ready_pages, ::testing::UnorderedElementsAre("overlay", "settings"));

  for (const std::string label : {"overlay", "settings"}) {
    SCOPED_TRACE(label);
    const json& ready = reports.first(label + "/ready");
    EXPECT_EQ(ready["label"], label);
    EXPECT_EQ(ready["echoed"], json::parse(R"({"text":"héllo","n":2})"));
    EXPECT_EQ(ready["failure"]["rejected"], TavikError::not_found("no such thing").to_json());
    EXPECT_EQ(ready["unknown"]["rejected"], "Command no_such_command not found");
    // A post that bypasses the bridge gets a refusal and never reaches the command handler.
    const json forged = json::parse(ready["forged"]["resolved"].get<std::string>());
    EXPECT_EQ(forged["ok"], false);
    EXPECT_EQ(forged["error"], "bridge calls are accepted only from the app's own pages");
    // Opening an address takes a click or key press of the user; the page's start has neither.
    EXPECT_EQ(ready["opened"]["rejected"], kNoUserInput);
    EXPECT_EQ(ready["refused"]["rejected"], kNoUserInput);
    EXPECT_EQ(ready["popupRefused"], true);
    EXPECT_EQ(ready["inlineRan"], false) << "the content-security policy did not reach the page";
    EXPECT_EQ(ready["styled"], "yes");
    EXPECT_EQ(ready["fonts"], R"("DejaVu Sans", sans-serif)")
        << "the page's font list names a family it cannot show when its script first runs";
    EXPECT_EQ(ready["frozen"], true);
    EXPECT_EQ(ready["bootMarkerShown"], true);
  }
  EXPECT_FALSE(reports.has("overlay/forged") || reports.has("settings/forged"));
  // Both pages run in one web process (the process name is cut to 15 characters).
  const auto children = tavik::test::child_processes();
  EXPECT_EQ(std::count_if(children.begin(), children.end(),
                          [](const auto& child) { return child.second == "WebKitWebProces"; }),
            1);
  EXPECT_THAT(under_test.launched, ::testing::IsEmpty());

  // Events reach every window's listeners, in order, from any thread.
  ASSERT_TRUE(shell.emit("fixture:ping", R"({"n":1})").has_value());
  std::thread([&] { ASSERT_TRUE(shell.emit("fixture:ping", R"({"n":2})").has_value()); }).join();
  EXPECT_FALSE(shell.emit("fixture:ping", "{broken").has_value());
  ASSERT_TRUE(pump_until(
      [&] {
        return reports.has("overlay/event") && reports.by_step["overlay/event"].size() == 2 &&
               reports.has("settings/event") && reports.by_step["settings/event"].size() == 2;
      },
      10s));
  EXPECT_EQ(reports.by_step["overlay/event"], (std::vector<json>{json{{"n", 1}}, json{{"n", 2}}}));
  EXPECT_FALSE(reports.has("overlay/unlistened-handler-ran"));

  // Clears what both pages have reported of events, and checks that each page then receives `expected`.
  const auto forget_events = [&] {
    reports.by_step.erase("overlay/event");
    reports.by_step.erase("settings/event");
  };
  const auto both_pages_receive = [&](const std::vector<json>& expected) {
    const auto arrived = [&](const std::string& label) {
      return reports.has(label + "/event") && reports.by_step[label + "/event"].size() >= expected.size();
    };
    ASSERT_TRUE(pump_until([&] { return arrived("overlay") && arrived("settings"); }, 20s));
    EXPECT_EQ(reports.by_step["overlay/event"], expected);
    EXPECT_EQ(reports.by_step["settings/event"], expected);
  };

  // A burst faster than the pages take it: every event arrives, in order, each as its own event, and a
  // payload that does not parse costs only its own event.
  forget_events();
  constexpr int kBurst = 200;
  std::vector<json> burst;
  for (int n = 0; n < kBurst; ++n) {
    if (n == kBurst / 2) {
      ASSERT_TRUE(shell.emit_serialized("fixture:ping", "{broken").has_value());
    }
    ASSERT_TRUE(shell.emit_serialized("fixture:ping", fmt::format(R"({{"n":{}}})", n)).has_value());
    burst.push_back(json{{"n", n}});
  }
  both_pages_receive(burst);

  // A payload too large for a call's arguments: each page fetches it beside the call, whole, and it keeps its
  // place among the events around it.
  forget_events();
  std::string large = "<start-of-text->";
  while (large.size() < 3 * gtk::kParcelBytes) large += "Grüße — \"quoted\"\n入力\t";
  large += "<--end-of-text->";
  // The page counts UTF-16 units; every character here is one.
  const auto characters = std::count_if(large.begin(), large.end(), [](char c) { return (c & 0xC0) != 0x80; });
  ASSERT_TRUE(shell.emit_serialized("fixture:ping", R"({"n":"before"})").has_value());
  ASSERT_TRUE(shell.emit_serialized("fixture:large", json(large).dump()).has_value());
  ASSERT_TRUE(shell.emit_serialized("fixture:ping", R"({"n":"after"})").has_value());
  const std::vector<json> around{
      json{{"n", "before"}},
      json{{"length", characters}, {"head", "<start-of-text->"}, {"tail", "<--end-of-text->"}},
      json{{"n", "after"}},
  };
  both_pages_receive(around);

  // A burst too large for a call's arguments: what waits while the first call runs goes as one parcel, and
  // still every event arrives, in order, each as its own event, a payload that does not parse costing only its
  // own event.
  forget_events();
  std::vector<json> padded;
  for (int n = 0; n < kBurst; ++n) {
    if (n == kBurst / 2) {
      ASSERT_TRUE(shell.emit_serialized("fixture:ping", "{broken").has_value());
    }
    padded.push_back(json{{"n", n}, {"pad", std::string(1000, 'p')}});
    ASSERT_TRUE(shell.emit_serialized("fixture:ping", padded.back().dump()).has_value());
  }
  both_pages_receive(padded);

  // A script that navigates away stays where it is, and nothing is handed to the URL opener.
  ASSERT_TRUE(shell.emit("fixture:navigate", "null").has_value());
  ASSERT_TRUE(pump_until([&] { return reports.has("overlay/still-here") && reports.has("settings/still-here"); }, 10s));
  EXPECT_EQ(reports.first("overlay/still-here"), "tavik://app/index.html");
  EXPECT_THAT(under_test.launched, ::testing::IsEmpty());

  // A link that a script clicks goes nowhere, also while WebKit counts the shell's event delivery as a
  // user gesture: only the user's own click hands a link to the URL opener.
  ASSERT_TRUE(shell.emit("fixture:click-link", R"("https://example.com/link")").has_value());
  ASSERT_TRUE(pump_until([&] { return reports.has("overlay/clicked") && reports.has("settings/clicked"); }, 10s));
  reports.by_step.erase("overlay/clicked");
  reports.by_step.erase("settings/clicked");
  ASSERT_TRUE(shell.emit("fixture:click-link", R"("file:///etc/passwd")").has_value());
  ASSERT_TRUE(pump_until([&] { return reports.has("overlay/clicked") && reports.has("settings/clicked"); }, 10s));
  EXPECT_EQ(reports.first("overlay/clicked"), "tavik://app/index.html");
  EXPECT_THAT(under_test.launched, ::testing::IsEmpty());

  // closeWindow goes through the close request; the window stays and the handler hides it.
  std::vector<std::pair<std::string, WindowEvent>> window_events;
  shell.set_window_event_handler([&](std::string_view label, WindowEvent event) {
    window_events.emplace_back(label, event);
    if (event == WindowEvent::CloseRequested) {
      EXPECT_TRUE(shell.hide(label).has_value());
    }
  });
  ASSERT_TRUE(shell.show("settings").has_value());
  ASSERT_TRUE(pump_until([&] { return shell.x11_window_id("settings").has_value(); }, 5s));
  ASSERT_TRUE(shell.emit("fixture:close", "null").has_value());
  ASSERT_TRUE(pump_until([&] { return shell.is_visible("settings") == false; }, 10s));
  EXPECT_THAT(window_events,
              ::testing::Contains(std::pair<std::string, WindowEvent>("settings", WindowEvent::CloseRequested)));
  EXPECT_TRUE(shell.has_window("settings"));

  // Dragging asks the window manager to move the window with the pointer; the page's call settles.
  ASSERT_TRUE(shell.show("overlay").has_value());
  ASSERT_TRUE(shell.emit("fixture:drag", "null").has_value());
  ASSERT_TRUE(pump_until([&] { return reports.has("overlay/dragged"); }, 10s));
  EXPECT_EQ(reports.first("overlay/dragged"), json::parse(R"({"resolved":null})"));
  EXPECT_EQ(ready_pages.size(), 2u) << "refused navigations, showing and later calls announce nothing";

  shell.set_page_ready_handler(nullptr);
  under_test.tear_down();
}

// A parcel of events is served only to the page whose delivery call carries it, and only while that call runs:
// not to another page that got hold of its address, nor to its own page once the call has ended.
TEST(GtkShellIntegration, AParcelIsServedOnlyToItsOwnPageWhileItsCallRuns) {
  if (!tavik::test::in_x11_session()) return tavik::test::rerun_in_x11_session();
  tavik::test::X11Display display;
  ASSERT_TRUE(display.ready());
  ShellUnderTest under_test;
  ASSERT_TRUE(under_test.shell);
  GtkShell& shell = *under_test.shell;
  PageReports reports;
  ASSERT_TRUE(under_test.serve_pages(reports));
  // The settings page asks before fetching its parcel; the test keeps its call in flight by not answering yet.
  std::optional<std::string> held_url;
  std::optional<CommandResponder> held_call;
  shell.set_command_handler([&](CommandCall call, CommandResponder respond) {
    if (call.name != "parcel-in-flight") return reports.answer(std::move(call), respond);
    held_url = json::parse(call.args_json).at("url").get<std::string>();
    held_call = respond;
  });
  const auto fetched_by = [&](const std::string& label, const json& url) -> std::optional<bool> {
    const std::string step = label + "/parcel-fetched";
    reports.by_step.erase(step);
    if (!shell.emit("fixture:fetch-parcel", json{{"label", label}, {"url", url}}.dump())) return std::nullopt;
    if (!pump_until([&] { return reports.has(step); }, 10s)) return std::nullopt;
    return reports.first(step).get<bool>();
  };

  ASSERT_TRUE(shell.emit("fixture:hold-next-parcel", R"("settings")").has_value());
  const std::string large(2 * gtk::kParcelBytes, 'x');
  ASSERT_TRUE(shell.emit_serialized("fixture:large", json(large).dump()).has_value());
  ASSERT_TRUE(pump_until([&] { return held_url.has_value(); }, 20s)) << "the settings page fetched no parcel";
  EXPECT_EQ(fetched_by("overlay", *held_url), false) << "the overlay's page was served the settings page's parcel";
  // Still the settings page's to take: its call was in flight all along.
  (*held_call)(CommandAnswer::success("null"));
  held_call.reset();
  ASSERT_TRUE(pump_until([&] { return reports.has("settings/event") && reports.has("overlay/event"); }, 20s));
  for (const std::string label : {"overlay", "settings"}) {
    SCOPED_TRACE(label);
    EXPECT_EQ(reports.first(label + "/event").at("length"), large.size());
    // The call that carried the parcel has ended.
    EXPECT_EQ(fetched_by(label, nullptr), false) << "a parcel was served again after its call ended";
  }
  shell.set_command_handler(nullptr);
  under_test.tear_down();
}

// The main thread takes the events to the pages, so waiting there for room could only ever run out the
// backlog's patience: it returns at once, however much is on its way. Nothing is lost by it.
TEST(GtkShellIntegration, WaitingForEventRoomReturnsAtOnceOnTheMainThread) {
  if (!tavik::test::in_x11_session()) return tavik::test::rerun_in_x11_session();
  tavik::test::X11Display display;
  ASSERT_TRUE(display.ready());
  ShellUnderTest under_test;
  ASSERT_TRUE(under_test.shell);
  GtkShell& shell = *under_test.shell;
  PageReports reports;
  ASSERT_TRUE(under_test.serve_pages(reports));
  // More than the backlog lets be on its way, emitted while the main loop does not run: no page can take
  // any of it, so none of it is let go until the loop runs again.
  const std::string large(EventBacklog::kDefaultLimit / 4, 'x');
  constexpr int kEvents = 5;
  for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(shell.emit_serialized("fixture:large", json(large).dump()).has_value());

  // A watch, started before the call, that marks half the backlog's patience passing: a wait there would run
  // out the whole patience, since nothing can be let go while the main thread waits.
  std::mutex mutex;  // guards returned and waited
  std::condition_variable changed;
  bool returned = false;
  bool waited = false;
  std::thread watch([&] {
    std::unique_lock lock(mutex);
    waited = !changed.wait_for(lock, EventBacklog::kDefaultPatience / 2, [&] { return returned; });
  });
  shell.wait_for_event_room();
  {
    const std::scoped_lock lock(mutex);
    EXPECT_FALSE(waited) << "the main thread waited for pages that only it can feed";
    returned = true;
  }
  changed.notify_all();
  watch.join();

  ASSERT_TRUE(pump_until(
      [&] {
        return reports.has("overlay/event") && reports.by_step["overlay/event"].size() == kEvents &&
               reports.has("settings/event") && reports.by_step["settings/event"].size() == kEvents;
      },
      30s));
  EXPECT_EQ(reports.first("settings/event").at("length"), large.size());
  under_test.tear_down();
}

// Shows the window alone and waits (bounded) until the X server shows it.
bool show_alone(GtkShell& shell, std::string_view label) {
  for (const std::string_view other : {kOverlayLabel, kSettingsLabel}) {
    if (other != label && !shell.hide(other)) return false;
  }
  if (!shell.show(label)) return false;
  return pump_until(
      [&] {
        const auto id = shell.x11_window_id(label);
        return id && map_state(*id) == "IsViewable";
      },
      5s);
}

// A click of the X server's pointer in the middle of the window's page, as the user's hand makes it.
bool click_middle(GtkShell& shell, std::string_view label) {
  const auto id = shell.x11_window_id(label);
  const auto size = shell.inner_size(label);
  if (!id || !size) return false;
  const auto clicked =
      tavik::test::run_program({"xdotool", "mousemove", "--window", std::to_string(*id),
                                std::to_string(size->width / 2), std::to_string(size->height / 2), "click", "1"});
  return clicked && clicked->exit_status == 0;
}

// A key pressed on the X server's keyboard while the window has the focus.
bool press_key(GtkShell& shell, std::string_view label, const std::string& key) {
  const auto id = shell.x11_window_id(label);
  if (!id || !shell.focus(label)) return false;
  const bool active = pump_until(
      [&] {
        const auto root = tavik::test::run_program({"xprop", "-root", "_NET_ACTIVE_WINDOW"});
        return root && root->out.find(fmt::format("0x{:x}", *id)) != std::string::npos;
      },
      5s);
  const auto pressed = tavik::test::run_program({"xdotool", "key", key});
  return active && pressed && pressed->exit_status == 0;
}

// Covers the window's page with a link or a button to `url` that has the page's focus, then the user
// clicks it (`input` "click") or presses a key on it, and the page says it was activated (bounded waits).
bool activate_armed(GtkShell& shell, PageReports& reports, std::string_view label, std::string_view kind,
                    std::string_view url, const std::string& input = "click") {
  const std::string armed = std::string(label) + "/armed";
  const std::string clicked = std::string(label) + "/clicked-by-user";
  reports.by_step.erase(armed);
  reports.by_step.erase(clicked);
  if (!shell.emit("fixture:arm", json{{"kind", kind}, {"url", url}}.dump()) ||
      !pump_until([&] { return reports.has(armed); }, 10s)) {
    ADD_FAILURE() << "the page never put up its " << kind;
    return false;
  }
  if (!(input == "click" ? click_middle(shell, label) : press_key(shell, label, input))) {
    ADD_FAILURE() << "the " << input << " did not reach the window";
    return false;
  }
  return pump_until([&] { return reports.has(clicked); }, 10s);
}

TEST(GtkShellIntegration, AnAddressOpensOnlyOnTheUsersClickOrKeyInEitherWindow) {
  if (!tavik::test::in_x11_session()) return tavik::test::rerun_in_x11_session();
  tavik::test::X11Display display;
  ASSERT_TRUE(display.ready());
  ShellUnderTest under_test;
  ASSERT_TRUE(under_test.shell);
  GtkShell& shell = *under_test.shell;
  PageReports reports;
  ASSERT_TRUE(under_test.serve_pages(reports));
  for (const std::string label : {"overlay", "settings"}) {
    EXPECT_EQ(reports.first(label + "/ready")["opened"]["rejected"], kNoUserInput) << label;
  }
  EXPECT_THAT(under_test.launched, ::testing::IsEmpty());

  struct Case {
    std::string label;
    std::string input;
    std::string url;
  };
  const Case cases[] = {{"overlay", "click", "https://example.com/overlay"},
                        {"settings", "click", "https://example.com/settings"},
                        {"settings", "Return", "mailto:keys@example.com"}};
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " " + c.input);
    const std::string step = c.label + "/opened-by-click";
    reports.by_step.erase(step);
    ASSERT_TRUE(show_alone(shell, c.label));
    ASSERT_TRUE(activate_armed(shell, reports, c.label, "button", c.url, c.input));
    ASSERT_TRUE(pump_until([&] { return reports.has(step); }, 10s));
    EXPECT_EQ(reports.first(step), json::parse(R"({"resolved":null})"));
    expected.push_back(c.url);
    EXPECT_EQ(under_test.launched, expected);
  }

  // A click does not widen what may be opened.
  ASSERT_TRUE(show_alone(shell, "overlay"));
  reports.by_step.erase("overlay/opened-by-click");
  ASSERT_TRUE(activate_armed(shell, reports, "overlay", "button", "file:///etc/passwd"));
  ASSERT_TRUE(pump_until([&] { return reports.has("overlay/opened-by-click"); }, 10s));
  EXPECT_EQ(reports.first("overlay/opened-by-click")["rejected"]["kind"], "invalid_input");
  EXPECT_EQ(under_test.launched, expected);

  under_test.tear_down();
}

// The fixture pages under a policy that lets a page submit forms and connect anywhere, so that what the
// shell refuses by itself shows without the policy's help.
const PageAssets& pages_with_an_open_policy() {
  static const std::string policy = fmt::format(
      "default-src 'self'; script-src 'self' {}; style-src 'self' 'unsafe-inline'; connect-src *; form-action *; "
      "frame-src *",
      fixture_pages().script_hashes.front());
  static const PageAssets pages{.assets = fixture_pages().assets,
                                .script_hashes = fixture_pages().script_hashes,
                                .content_security_policy = policy};
  return pages;
}

TEST(GtkShellIntegration, RefusedWaysOutOpenNoConnectionToTheOutsideHost) {
  if (!tavik::test::in_x11_session()) return tavik::test::rerun_in_x11_session();
  tavik::test::X11Display display;
  ASSERT_TRUE(display.ready());
  struct Case {
    std::string_view name;
    const PageAssets* pages;
    bool policy_refuses;
  };
  const Case cases[] = {{"the pages' own policy", &fixture_pages(), true},
                        {"an open policy", &pages_with_an_open_policy(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavik::testing::ConnectionCounter outside;
    ASSERT_TRUE(outside.listening());
    ShellUnderTest under_test(c.pages);
    ASSERT_TRUE(under_test.shell);
    GtkShell& shell = *under_test.shell;
    PageReports reports;
    ASSERT_TRUE(under_test.serve_pages(reports));
    ASSERT_TRUE(show_alone(shell, "overlay"));

    // A form posted into a frame, a meta refresh and a fetch, in both windows.
    const std::string target = json(outside.url("/outside")).dump();
    for (const char* event : {"fixture:post-into-frame", "fixture:meta-refresh", "fixture:fetch"}) {
      ASSERT_TRUE(shell.emit(event, target).has_value()) << event;
    }
    ASSERT_TRUE(pump_until(
        [&] {
          for (const std::string label : {"overlay", "settings"}) {
            for (const std::string step : {"/posted", "/refreshing", "/fetched"}) {
              if (!reports.has(label + step)) return false;
            }
          }
          return true;
        },
        10s));
    EXPECT_NE(reports.first("overlay/fetched"), "loaded");
    if (c.policy_refuses) {
      EXPECT_THAT(reports.by_step["overlay/policy-violation"],
                  ::testing::IsSupersetOf({json("form-action"), json("connect-src")}));
    }

    // The user clicks a link to the outside host: the address goes to the system's opener, and the app
    // itself connects nowhere.
    const std::string link = outside.url("/link");
    ASSERT_TRUE(activate_armed(shell, reports, "overlay", "link", link));
    ASSERT_TRUE(pump_until([&] { return !under_test.launched.empty(); }, 10s));
    EXPECT_THAT(under_test.launched, ::testing::ElementsAre(link));

    // Whatever a refused way out would have opened starts within milliseconds; this leaves it a second.
    pump_for(1s);
    EXPECT_EQ(outside.count(), 0);
    under_test.tear_down();
  }
}

TEST(GtkShellIntegration, WindowsAreCreatedHiddenAndShowAsDefined) {
  if (!tavik::test::in_x11_session()) return tavik::test::rerun_in_x11_session();
  tavik::test::X11Display display;
  ASSERT_TRUE(display.ready());
  ShellUnderTest under_test;
  ASSERT_TRUE(under_test.shell);
  GtkShell& shell = *under_test.shell;

  EXPECT_EQ(shell.is_visible("overlay"), false);
  EXPECT_EQ(shell.is_visible("settings"), false);
  EXPECT_FALSE(shell.x11_window_id("overlay").has_value());
  EXPECT_EQ(shell.show("elsewhere").error(), TavikError::platform("no window is labelled \"elsewhere\""));

  const auto monitors = shell.monitors();
  ASSERT_TRUE(monitors.has_value());
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0].size, (PhysicalSize{1920, 1080}));
  EXPECT_EQ((*monitors)[0].scale_factor, 1.0);
  const auto under_pointer = shell.monitor_under_pointer();
  ASSERT_TRUE(under_pointer.has_value());
  EXPECT_TRUE(under_pointer->has_value());

  // Placed the way summoning places it, then shown: mapped, above other windows, not in the taskbar.
  ASSERT_TRUE(shell.set_position("overlay", PhysicalPosition{650, 237}).has_value());
  ASSERT_TRUE(shell.show("overlay").has_value());
  ASSERT_TRUE(shell.focus("overlay").has_value());
  ASSERT_TRUE(pump_until([&] { return shell.x11_window_id("overlay").has_value(); }, 5s));
  const unsigned long overlay = *shell.x11_window_id("overlay");
  ASSERT_TRUE(pump_until([&] { return map_state(overlay) == "IsViewable"; }, 5s));
  ASSERT_TRUE(
      pump_until([&] { return xprop(overlay, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE") != std::string::npos; }, 5s))
      << xprop(overlay, "_NET_WM_STATE");
  EXPECT_THAT(xprop(overlay, "_NET_WM_STATE"), ::testing::HasSubstr("_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_THAT(xprop(overlay, "WM_NAME"), ::testing::HasSubstr("\"Tavik\""));
  EXPECT_EQ(shell.outer_position("overlay"), (PhysicalPosition{650, 237}));
  EXPECT_EQ(shell.outer_size("overlay"), (PhysicalSize{620, 128}));
  ASSERT_TRUE(pump_until(
      [&] {
        const auto active = tavik::test::run_program({"xprop", "-root", "_NET_ACTIVE_WINDOW"});
        return active && active->out.find(fmt::format("0x{:x}", overlay)) != std::string::npos;
      },
      5s))
      << "the overlay did not get the focus";

  // The window manager is asked to draw the whole window at the opacity (32 bits, opaque at 0xffffffff; GTK
  // keeps it to 256 steps); what is no opacity is refused and changes nothing.
  const auto opacity = [&]() -> double {
    const std::string property = xprop(overlay, "_NET_WM_WINDOW_OPACITY");
    const auto at = property.find("= ");
    return at == std::string::npos ? -1 : std::strtod(property.c_str() + at + 2, nullptr) / 0xffffffff;
  };
  ASSERT_TRUE(shell.set_opacity("overlay", 0.45).has_value());
  ASSERT_TRUE(pump_until([&] { return std::abs(opacity() - 0.45) < 1.0 / 255; }, 5s)) << opacity();
  for (const double refused : {-0.01, 1.01, std::nan("")}) {
    EXPECT_EQ(shell.set_opacity("overlay", refused).error().kind(), ErrorKind::Platform) << refused;
  }
  EXPECT_EQ(shell.set_opacity("elsewhere", 0.5).error(), TavikError::platform("no window is labelled \"elsewhere\""));
  pump_for(100ms);
  EXPECT_NEAR(opacity(), 0.45, 1.0 / 255);

  // Resized in logical pixels, as resize_overlay does.
  ASSERT_TRUE(shell.set_inner_size("overlay", LogicalSize{620, 300}).has_value());
  ASSERT_TRUE(pump_until([&] { return shell.inner_size("overlay") == PhysicalSize{620, 300}; }, 5s));

  ASSERT_TRUE(shell.show("settings").has_value());
  ASSERT_TRUE(pump_until([&] { return shell.x11_window_id("settings").has_value(); }, 5s));
  const unsigned long settings = *shell.x11_window_id("settings");
  ASSERT_TRUE(pump_until([&] { return map_state(settings) == "IsViewable"; }, 5s));
  EXPECT_THAT(xprop(settings, "WM_NAME"), ::testing::HasSubstr("\"Tavik Settings\""));
  EXPECT_THAT(xprop(settings, "_NET_WM_STATE"), ::testing::Not(::testing::HasSubstr("_NET_WM_STATE_ABOVE")));

  ASSERT_TRUE(shell.hide("overlay").has_value());
  ASSERT_TRUE(pump_until([&] { return map_state(overlay) == "IsUnMapped"; }, 5s));
  EXPECT_EQ(shell.is_visible("overlay"), false);

  // Content protection does not exist on X11: it succeeds and changes nothing, and says so.
  EXPECT_TRUE(shell.set_content_protection("overlay", true).has_value());
  EXPECT_FALSE(shell.capabilities().content_protection);

  // A window operation from another thread is carried out on the main thread.
  std::optional<Result<void>> from_worker;
  std::thread worker([&] { from_worker = shell.show("overlay"); });
  ASSERT_TRUE(pump_until([&] { return from_worker.has_value(); }, 5s));
  worker.join();
  EXPECT_TRUE(from_worker->has_value()) << from_worker->error().message();
  EXPECT_EQ(shell.is_visible("overlay"), true);

  under_test.tear_down();
}

TEST(GtkShellIntegration, ShortcutsTrayAndSignalsReachTheirHandlers) {
  if (!tavik::test::in_x11_session()) return tavik::test::rerun_in_x11_session();
  tavik::test::X11Display display;
  ASSERT_TRUE(display.ready());
  ShellUnderTest under_test;
  ASSERT_TRUE(under_test.shell);
  GtkShell& shell = *under_test.shell;

  int pressed = 0;
  const auto kill_switch = *hotkeys::parse_accelerator("CommandOrControl+Alt+K");
  ASSERT_TRUE(shell.register_accelerator(kill_switch, [&] { ++pressed; }).has_value());
  EXPECT_EQ(shell.register_accelerator(kill_switch, [] {}).error(), "already registered by this application");
  ASSERT_TRUE(tavik::test::run_program({"xdotool", "key", "ctrl+alt+k"}).has_value());
  ASSERT_TRUE(pump_until([&] { return pressed > 0; }, 5s));
  EXPECT_EQ(pressed, 1);

  // A combination another client holds is refused with the reason.
  std::optional<tavik::test::X11KeyGrab> other(std::in_place, display.name(), "j");
  ASSERT_TRUE(other->holding());
  const auto held = shell.register_accelerator(*hotkeys::parse_accelerator("Ctrl+Alt+J"), [] {});
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error(), "the key combination Control+Alt+J could not be grabbed");
  other.reset();

  ASSERT_TRUE(shell.unregister_all().has_value());
  EXPECT_EQ(shell.unregister_accelerator(kill_switch).error(), "not registered");
  ASSERT_TRUE(tavik::test::run_program({"xdotool", "key", "ctrl+alt+k"}).has_value());
  pump_for(300ms);
  EXPECT_EQ(pressed, 1);
  // Free again for others, and for us.
  ASSERT_TRUE(shell.register_accelerator(kill_switch, [] {}).has_value());

  // The tray without a notification-area host: built, reported as unseen, and its items still work.
  std::vector<std::string> chosen;
  ASSERT_TRUE(shell
                  .create_tray(TraySpec{.id = "tavik-tray",
                                        .title = "Tavik",
                                        .icon = *shell.default_icon(),
                                        .menu = {TrayItem{"show", "Summon Tavik"}, TraySeparator{},
                                                 TrayItem{"quit", "Quit Tavik"}},
                                        .middle_click_item = "show"},
                               [&](std::string_view id) { chosen.emplace_back(id); })
                  .has_value());
  EXPECT_FALSE(shell.create_tray(TraySpec{}, nullptr).has_value());
  ASSERT_TRUE(pump_until([&] { return shell.tray_connection() == TrayConnection::NoHost; }, 5s));
  EXPECT_TRUE(shell.activate_tray_item("quit"));
  EXPECT_FALSE(shell.activate_tray_item("nothing"));
  ASSERT_TRUE(pump_until([&] { return !chosen.empty(); }, 5s));
  EXPECT_EQ(chosen, (std::vector<std::string>{"quit"}));

  // SIGTERM reaches the handler on the main thread.
  std::vector<int> signals;
  shell.set_signal_handler([&](int signal) { signals.push_back(signal); });
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_TRUE(pump_until([&] { return !signals.empty(); }, 5s));
  EXPECT_EQ(signals, (std::vector<int>{SIGTERM}));

  // quit() from another thread ends run() with its code.
  std::thread quitter([&] { shell.quit(3); });
  EXPECT_EQ(shell.run(), 3);
  quitter.join();

  under_test.tear_down();
}

// Whether windows can be see-through follows a compositing manager that starts and stops while the shell runs,
// in the capabilities and through the handler, which hears each change once.
TEST(GtkShellIntegration, TransparencyFollowsACompositingManagerThatStartsAndStops) {
  if (!tavik::test::in_x11_session()) return tavik::test::rerun_in_x11_session();
  tavik::test::X11Display display;
  ASSERT_TRUE(display.ready());
  ShellUnderTest under_test;
  ASSERT_TRUE(under_test.shell);
  GtkShell& shell = *under_test.shell;
  std::vector<bool> heard;
  shell.set_capabilities_handler([&](Capabilities capabilities) { heard.push_back(capabilities.transparency); });
  ASSERT_FALSE(shell.capabilities().transparency);

  {
    tavik::test::ChildProcess compositor({"xcompmgr", "-n"});
    ASSERT_TRUE(pump_until([&] { return shell.capabilities().transparency; }, 10s)) << "no compositing seen";
    EXPECT_EQ(heard, std::vector<bool>{true});
    // Answered off the main thread without waiting for it.
    std::optional<bool> from_worker;
    std::thread([&] { from_worker = shell.capabilities().transparency; }).join();
    EXPECT_EQ(from_worker, true);
    compositor.stop();
  }
  ASSERT_TRUE(pump_until([&] { return !shell.capabilities().transparency; }, 10s)) << "compositing seen after it ended";
  EXPECT_EQ(heard, (std::vector<bool>{true, false}));
  shell.set_capabilities_handler(nullptr);
  under_test.tear_down();
}

// Writes the desktop's GTK settings file, which GTK reads once, when it starts: call before gtk_init_check.
void write_desktop_gtk_settings(std::string_view settings) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  ASSERT_NE(config, nullptr);
  std::filesystem::create_directories(std::filesystem::path(config) / "gtk-3.0");
  std::ofstream(std::filesystem::path(config) / "gtk-3.0" / "settings.ini") << "[Settings]\n" << settings;
}

std::pair<bool, int> caret_blink(GtkSettings* settings) {
  gboolean on = FALSE;
  gint time = 0;
  g_object_get(settings, "gtk-cursor-blink", &on, "gtk-cursor-blink-time", &time, nullptr);
  return std::pair{on != FALSE, time};
}

// Runs the main loop until a timer armed now for `milliseconds` has fired, and every timer due before it.
bool pump_past(guint milliseconds) {
  bool fired = false;
  g_timeout_add(
      milliseconds,
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &fired);
  return pump_until([&] { return fired; }, std::chrono::milliseconds(milliseconds) + 5s);
}

// The caret blinks at the desktop's pace until its timeout passes without input, then rests on a blink too slow
// to come, once for each rest; input brings the desktop's blink back. The last input decides whether it may rest
// at all: a page whose fields save on blur never has its caret restarted. The desktop's settings are given back.
TEST(GtkShellIntegration, TheCaretRestsOnceTheDesktopsTimeoutPassesWithoutInput) {
  if (!tavik::test::in_x11_session()) return tavik::test::rerun_in_x11_session();
  write_desktop_gtk_settings("gtk-cursor-blink=true\ngtk-cursor-blink-time=1000\ngtk-cursor-blink-timeout=1\n");
  tavik::test::X11Display display;
  ASSERT_TRUE(display.ready());
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkSettings* settings = gtk_settings_get_default();
  constexpr int kStill = gtk::CaretBlink::kStillBlinkTime;
  const std::pair kDesktop{true, 1000};
  ASSERT_EQ(caret_blink(settings), kDesktop);

  struct Case {
    const char* name;
    std::vector<bool> may_rest;  // for each input, in order
    bool rests;
  };
  for (const Case& c : {Case{"the last input lets it rest", {false, true}, true},
                        Case{"the last input does not", {true, false}, false}}) {
    SCOPED_TRACE(c.name);
    {
      int rests = 0;
      gtk::CaretBlink caret(settings, [&] { ++rests; });
      for (const bool may_rest : c.may_rest) caret.input(may_rest);
      EXPECT_EQ(caret_blink(settings), kDesktop);
      if (!c.rests) {
        ASSERT_TRUE(pump_past(1000 + 200));
        EXPECT_EQ(rests, 0);
        EXPECT_FALSE(caret.resting());
        EXPECT_EQ(caret_blink(settings), kDesktop);
        continue;
      }
      ASSERT_TRUE(pump_until([&] { return rests == 1; }, 5s)) << "the caret never came to rest";
      EXPECT_TRUE(caret.resting());
      EXPECT_EQ(caret_blink(settings), (std::pair{true, kStill}));
      caret.input(true);
      EXPECT_FALSE(caret.resting());
      EXPECT_EQ(caret_blink(settings), kDesktop);
      ASSERT_TRUE(pump_until([&] { return rests == 2; }, 5s)) << "the caret did not rest again after input";
      EXPECT_EQ(caret_blink(settings), (std::pair{true, kStill}));
    }
    EXPECT_EQ(caret_blink(settings), kDesktop);
  }
}

// A desktop with blinking off gets the resting caret from the start, never blinking off (the web views would
// redraw at every frame), and its settings back afterwards.
TEST(GtkShellIntegration, ADesktopThatDoesNotBlinkGetsTheRestingCaretFromTheStart) {
  if (!tavik::test::in_x11_session()) return tavik::test::rerun_in_x11_session();
  write_desktop_gtk_settings("gtk-cursor-blink=false\ngtk-cursor-blink-time=1000\ngtk-cursor-blink-timeout=1\n");
  tavik::test::X11Display display;
  ASSERT_TRUE(display.ready());
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkSettings* settings = gtk_settings_get_default();
  constexpr int kStill = gtk::CaretBlink::kStillBlinkTime;
  {
    gtk::CaretBlink caret(settings, nullptr);
    EXPECT_TRUE(caret.resting());
    EXPECT_EQ(caret_blink(settings), (std::pair{true, kStill}));
    caret.input(true);
    EXPECT_EQ(caret_blink(settings), (std::pair{true, kStill}));
  }
  EXPECT_EQ(caret_blink(settings), (std::pair{false, 1000}));
}

// The desktop's colour scheme is the one its settings give, however the program chose before: the program's
// own choice is handed back rather than copied, so nothing it set is ever taken for the desktop's.
TEST(GtkShellIntegration, TheDesktopColourSchemeIsTheDesktopsOwnAfterAnyChoice) {
  if (!tavik::test::in_x11_session()) return tavik::test::rerun_in_x11_session();
  write_desktop_gtk_settings("gtk-application-prefer-dark-theme=false\n");
  tavik::test::X11Display display;
  ASSERT_TRUE(display.ready());
  ShellUnderTest under_test;
  ASSERT_TRUE(under_test.shell);
  GtkSettings* settings = gtk_settings_get_default();
  const auto prefers_dark = [&] {
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark != FALSE;
  };
  ASSERT_FALSE(prefers_dark());
  // Set before the shell's first choice, as an earlier part of the program might have.
  g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);

  const std::pair<ColorScheme, bool> steps[] = {{ColorScheme::Desktop, false}, {ColorScheme::Dark, true},
                                                {ColorScheme::Desktop, false}, {ColorScheme::Light, false},
                                                {ColorScheme::Dark, true},     {ColorScheme::Desktop, false}};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(under_test.shell->set_color_scheme(steps[i].first).has_value());
    EXPECT_EQ(prefers_dark(), steps[i].second);
  }
  under_test.tear_down();
}

TraySpec small_tray(GtkShell& shell) {
  return TraySpec{
      .id = "tavik-tray", .title = "Tavik", .icon = *shell.default_icon(), .menu = {TrayItem{"quit", "Quit Tavik"}}};
}

TEST(GtkShellIntegration, TrayKnowsThereIsNoHostBeforeTheLoopRuns) {
  if (!tavik::test::in_x11_session()) return tavik::test::rerun_in_x11_session();
  tavik::test::X11Display display;
  ASSERT_TRUE(display.ready());
  ShellUnderTest under_test;
  ASSERT_TRUE(under_test.shell);
  GtkShell& shell = *under_test.shell;

  ASSERT_TRUE(shell.create_tray(small_tray(shell), nullptr).has_value());
  // Polled without running the main loop.
  EXPECT_TRUE(tavik::test::wait_until([&] { return shell.tray_connection() == TrayConnection::NoHost; }, 5s));
  under_test.tear_down();
}

TEST(GtkShellIntegration, TrayWithAHostOnTheBusWaitsForTheIndicatorsAnswer) {
  if (!tavik::test::in_x11_session()) return tavik::test::rerun_in_x11_session();
  tavik::test::X11Display display;
  ASSERT_TRUE(display.ready());
  // A stand-in that holds the host's name and answers nothing: the indicator's registration fails.
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(address, nullptr) << error->message;
  GDBusConnection* host = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  ASSERT_NE(host, nullptr) << error->message;
  GVariant* requested =
      g_dbus_connection_call_sync(host, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  ASSERT_NE(requested, nullptr) << error->message;
  g_variant_unref(requested);

  ShellUnderTest under_test;
  ASSERT_TRUE(under_test.shell);
  GtkShell& shell = *under_test.shell;
  ASSERT_TRUE(shell.create_tray(small_tray(shell), nullptr).has_value());
  // Only the indicator, which needs the loop, can tell whether the host took the icon.
  EXPECT_FALSE(tavik::test::wait_until([&] { return shell.tray_connection() != TrayConnection::Pending; }, 1s));

  under_test.tear_down();
  g_dbus_connection_close_sync(host, nullptr, nullptr);
  g_object_unref(host);
}

TEST(GtkShellIntegration, InSoftwareLoadsNoGlDriverAndHandsTheEnvironmentBackUnchanged) {
  if (!tavik::test::in_x11_session()) return tavik::test::rerun_in_x11_session();
  tavik::test::X11Display display;
  ASSERT_TRUE(display.ready());
  unsetenv("GDK_GL");
  unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
  unsetenv("__EGL_VENDOR_LIBRARY_DIRS");
  ShellUnderTest under_test;
  ASSERT_TRUE(under_test.shell);

  EXPECT_EQ(variable("GDK_GL"), std::nullopt);
  EXPECT_EQ(variable("__EGL_VENDOR_LIBRARY_FILENAMES"), std::nullopt);
  for (const std::string_view driver : {"libEGL_mesa", "libGLX_mesa", "swrast_dri", "libLLVM"}) {
    EXPECT_FALSE(mapped(driver)) << driver;
  }
  expect_pages_ready(*under_test.shell);
  under_test.tear_down();
}

TEST(GtkShellIntegration, InSoftwareLeavesTheGlChoicesTheUserMadeAlone) {
  if (!tavik::test::in_x11_session()) return tavik::test::rerun_in_x11_session();
  tavik::test::X11Display display;
  ASSERT_TRUE(display.ready());
  const std::string mesa = "/usr/share/glvnd/egl_vendor.d/50_mesa.json";
  setenv("GDK_GL", "software-draw", 1);
  setenv("__EGL_VENDOR_LIBRARY_FILENAMES", mesa.c_str(), 1);
  ShellUnderTest under_test;
  ASSERT_TRUE(under_test.shell);

  EXPECT_EQ(variable("GDK_GL"), "software-draw");
  EXPECT_EQ(variable("__EGL_VENDOR_LIBRARY_FILENAMES"), mesa);
  EXPECT_TRUE(mapped("libEGL_mesa"));
  expect_pages_ready(*under_test.shell);
  under_test.tear_down();
}

}  // namespace
}  // namespace tavik::shell
