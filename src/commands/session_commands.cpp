/*
 * Answers the calls that open, list, rename, end and delete chat sessions. Arguments are read
 * first, and one that cannot be read ends the call as a refusal before the database is reached.
 * Values that were read but break a rule are answered as failures carrying an error. What is left
 * goes to the history functions, and `answer` turns their result into the reply.
 */
#include <algorithm>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "commands/bodies.hpp"
#include "core/text.hpp"
#include "db/history.hpp"

namespace tavik::commands::detail {
namespace {

// Used only when the call gives no limit.
constexpr std::uint32_t kDefaultSessionLimit = 50;
constexpr std::uint32_t kMaxSessionLimit = 500;
// Room for any title a person writes; the list shows far less of it.
constexpr std::size_t kMaxSessionTitleCharacters = 200;

}  // namespace

Answer current_session(const Services& services, const Arguments&) {
  const Settings settings = services.state.settings_snapshot();
  return answer(db::current_or_create_session(*services.state.db(), settings.general.session_idle_timeout_minutes,
                                              settings.general.default_mode));
}

Answer new_session(const Services& services, const Arguments& arguments) {
  const auto mode = arguments.optional("mode", read_mode_arg);
  if (!mode) return Answer::refusal(mode.error().text);
  const Settings settings = services.state.settings_snapshot();
  db::Db& db = *services.state.db();

  // Two layers again: the outer result fails when the lookup does, the inner value is empty when
  // there is no current session, and then there is nothing to end.
  const auto current = db::current_session(db, settings.general.session_idle_timeout_minutes);
  if (!current) return Answer::failure(current.error());
  if (*current) {
    // Ending comes before creating, so when it fails the call stops here and no new session is
    // made.
    if (auto ended = db::end_session(db, (*current)->id); !ended) return Answer::failure(ended.error());
  }
  // A mode given in the call wins over the default mode from the settings.
  return answer(db::create_session(db, mode->value_or(settings.general.default_mode)));
}

Answer list_sessions(const Services& services, const Arguments& arguments) {
  const auto limit = arguments.optional("limit", json::read_u32);
  if (!limit) return Answer::refusal(limit.error().text);
  // A limit of 20 stays 20, 1000 is cut to 500 without an error, and a missing one becomes 50.
  // Zero is passed on as it is.
  const std::uint32_t rows = limit->has_value() ? std::min(**limit, kMaxSessionLimit) : kDefaultSessionLimit;
  return answer(db::list_sessions(*services.state.db(), rows));
}

Answer session_messages(const Services& services, const Arguments& arguments) {
  const auto session_id = arguments.required("sessionId", json::read_string);
  if (!session_id) return Answer::refusal(session_id.error().text);
  return answer(db::session_messages(*services.state.db(), *session_id));
}

Answer rename_session(const Services& services, const Arguments& arguments) {
  const auto session_id = arguments.required("sessionId", json::read_string);
  if (!session_id) return Answer::refusal(session_id.error().text);
  const auto title = arguments.required("title", json::read_string);
  if (!title) return Answer::refusal(title.error().text);

  // A view into `title`, which must therefore outlive the rename below. Both checks and the stored
  // title use the trimmed text, so surrounding white space neither counts towards the limit nor
  // makes an empty title acceptable.
  const std::string_view trimmed = text::trim_white_space(*title);
  if (trimmed.empty()) return Answer::failure(TavikError::invalid_input("Session title cannot be empty."));
  // Counted in characters, not bytes, so accented or non-Latin titles get the same room. Exactly
  // 200 pass, 201 do not.
  if (text::count_characters(trimmed) > kMaxSessionTitleCharacters)
    return Answer::failure(TavikError::invalid_input(
        fmt::format("Session title cannot be longer than {} characters.", kMaxSessionTitleCharacters)));
  return answer(db::rename_session(*services.state.db(), *session_id, trimmed));
}

Answer delete_session(const Services& services, const Arguments& arguments) {
  const auto session_id = arguments.required("sessionId", json::read_string);
  if (!session_id) return Answer::refusal(session_id.error().text);
  return answer(db::delete_session(*services.state.db(), *session_id));
}

Answer end_session(const Services& services, const Arguments& arguments) {
  const auto session_id = arguments.required("sessionId", json::read_string);
  if (!session_id) return Answer::refusal(session_id.error().text);
  return answer(db::end_session(*services.state.db(), *session_id));
}

}  // namespace tavik::commands::detail
