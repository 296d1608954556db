#include <algorithm>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "commands/bodies.hpp"
#include "core/time.hpp"
#include "db/history.hpp"
#include "logging/log.hpp"

namespace tavik::commands::detail {
namespace {

constexpr std::string_view kLogTarget = "tavik_lib::commands";
constexpr std::uint32_t kDefaultTransmissionLimit = 100;
constexpr std::uint32_t kMaxTransmissionLimit = 1000;
constexpr std::uint64_t kMaxUsageDays = 3650;
constexpr std::uint64_t kSecondsPerDay = 86'400;
// Sorts before every stored timestamp, so the whole table is summed.
constexpr std::string_view kAllTime = "0000";

nlohmann::ordered_json usage_json(const db::UsageSummary& summary) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["requests"] = summary.requests;
  json["promptTokens"] = summary.prompt_tokens;
  json["completionTokens"] = summary.completion_tokens;
  json["totalTokens"] = summary.total_tokens;
  return json;
}

}  // namespace

Answer privacy_status(const Services& services, const Arguments&) {
  return Answer::success(privacy::serialize(current_privacy_status(services)));
}

Answer list_transmissions(const Services& services, const Arguments& arguments) {
  const auto limit = arguments.optional("limit", json::read_u32);
  if (!limit) return Answer::refusal(limit.error().text);
  const std::uint32_t rows = limit->has_value() ? std::min(**limit, kMaxTransmissionLimit) : kDefaultTransmissionLimit;
  return answer(db::query_transmissions(*services.state.db(), rows));
}

Answer clear_transmissions(const Services& services, const Arguments&) {
  return answer(db::clear_transmissions(*services.state.db()));
}

Answer usage_summary(const Services& services, const Arguments& arguments) {
  const auto days = arguments.optional("days", json::read_u64);
  if (!days) return Answer::refusal(days.error().text);
  db::Db& db = *services.state.db();
  std::string since(kAllTime);
  if (days->has_value()) {
    const std::uint64_t bounded = std::clamp<std::uint64_t>(**days, 1, kMaxUsageDays);
    since = timestamp_seconds_before(db.now(), bounded * kSecondsPerDay);
  }
  return answer(db::usage_summary(db, since), usage_json);
}

Answer clear_all_history(const Services& services, const Arguments&, std::stop_token) {
  // An answer still arriving belongs to a conversation about to go: it is stopped rather than left to fail
  // when it stores into a session that is no longer there. A question being started meanwhile waits, then
  // starts a new session.
  const auto history = services.state.hold_history_alone();
  // The stopped turn sends nothing more of its own, so the windows hear of its end here, before the deletion
  // can fail: an answer must not stay on the page as still arriving.
  if (std::optional<std::string> stopped = services.state.cancel_turn())
    (void)emit(*services.events, turn_update::Failed{.turn_id = std::move(*stopped), .error = TavikError::cancelled()});
  auto cleared = db::clear_all_history(*services.state.db());
  if (!cleared) {
    log::warn(kLogTarget, "data.history.clear_failed", {{"error", cleared.error().message()}});
    return Answer::failure(cleared.error());
  }
  // The rows are gone from here on, whatever the tidy-up did: the windows and the transcript follow them.
  // What was heard before the deletion would otherwise still go out with the next question.
  services.state.clear_transcript();
  log::info(kLogTarget, "data.history.cleared");
  // The windows drop what they show of the deleted history; the overlay's next question starts a session.
  (void)services.events->emit(kHistoryClearedEvent, "null");
  if (!cleared->tidy_up_failure) return null_answer();
  const TavikError& failure = *cleared->tidy_up_failure;
  log::warn(kLogTarget, "data.history.tidy_up_failed", {{"error", failure.message()}});
  nlohmann::ordered_json unfinished = nlohmann::ordered_json::object();
  unfinished["unfinished"] =
      fmt::format("The history was deleted, but {}, so deleted text may remain on disk until the next deletion.",
                  db::database_error_text(failure));
  return json_answer(unfinished);
}

}  // namespace tavik::commands::detail
