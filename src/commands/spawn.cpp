#include "commands/spawn.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "logging/log.hpp"

namespace tavik::commands {
namespace {

Answer stray_failure(std::string_view command, std::string_view what) {
  log::error("tavik_lib::commands", "command.failed", {{"command", command}, {"error", what}});
  return Answer::failure(TavikError::internal(fmt::format("the command {} failed: {}", command, what)));
}

// The responder of a spawned call, shared by the task and the code that starts it, answering only once.
class OnceResponder {
 public:
  explicit OnceResponder(Responder respond) : respond_(std::move(respond)) {}
  void operator()(Answer answer) {
    if (!answered_.exchange(true)) respond_(std::move(answer));
  }

 private:
  Responder respond_;
  std::atomic<bool> answered_{false};
};

}  // namespace

Answer run_guarded(std::string_view command, const std::function<Answer()>& body) {
  try {
    return body();
  } catch (const std::exception& error) {
    return stray_failure(command, error.what());
  } catch (...) {
    return stray_failure(command, "unknown exception");
  }
}

void spawn_command(runtime::TaskSet& tasks, std::string_view command, Responder respond,
                   std::function<Answer(std::stop_token)> body) {
  // Shared with the task: when the task cannot be started, the responder is still here to answer.
  auto responder = std::make_shared<OnceResponder>(std::move(respond));
  try {
    tasks.spawn([responder, name = std::string(command), body = std::move(body)](std::stop_token stop) {
      (*responder)(run_guarded(name, [&] { return body(std::move(stop)); }));
    });
  } catch (const std::exception& error) {
    (*responder)(stray_failure(command, error.what()));
  }
}

}  // namespace tavik::commands
