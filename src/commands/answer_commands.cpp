/*
 * Reads the arguments of the three answer engine commands, calls the matching agent function and
 * turns its JSON result or error into the answer. Each body returns a refusal at the first
 * argument that does not read, so such a call never reaches the agent.
 */
#include <utility>

#include "agent/ask.hpp"
#include "agent/model_commands.hpp"
#include "commands/bodies.hpp"

namespace tavik::commands::detail {
namespace {

Answer json_result(Result<nlohmann::ordered_json> result) {
  if (!result) return Answer::failure(result.error());
  return json_answer(*result);
}

}  // namespace

Answer ask(const Services& services, const Arguments& arguments, std::stop_token stop) {
  auto question = arguments.required("question", json::read_string);
  if (!question) return Answer::refusal(question.error().text);
  auto session_id = arguments.optional("sessionId", json::read_string);
  if (!session_id) return Answer::refusal(session_id.error().text);
  const auto mode = arguments.optional("mode", read_mode_arg);
  if (!mode) return Answer::refusal(mode.error().text);
  const auto style = arguments.optional("style", read_response_style_arg);
  if (!style) return Answer::refusal(style.error().text);
  const auto include_screen = arguments.optional("includeScreen", json::read_bool);
  if (!include_screen) return Answer::refusal(include_screen.error().text);

  // The question and session id were read into non-const variables so that their strings can be
  // moved here; the other reads are copied. An optional argument that was missing or null arrives
  // as an empty optional.
  agent::AskArgs args{std::move(*question), std::move(*session_id), *mode, *style, *include_screen};
  return json_result(agent::ask(services.state, services.events, *services.screen, std::move(args), std::move(stop)));
}

Answer list_models(const Services& services, const Arguments& arguments, std::stop_token stop) {
  // A missing or null provider goes on as an empty optional, while a name that does not read is
  // refused.
  const auto provider = arguments.optional("provider", read_provider_id_arg);
  if (!provider) return Answer::refusal(provider.error().text);
  return json_result(agent::list_models(services.state, *provider, std::move(stop)));
}

Answer test_provider(const Services& services, const Arguments& arguments, std::stop_token stop) {
  const auto provider = arguments.optional("provider", read_provider_id_arg);
  if (!provider) return Answer::refusal(provider.error().text);
  return json_result(agent::test_provider(services.state, *provider, std::move(stop)));
}

}  // namespace tavik::commands::detail
