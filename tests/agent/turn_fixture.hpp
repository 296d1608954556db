#pragma once

// A real database in a temporary directory, the application state around it, a recording sink for the
// events, the fake credential store, and helpers to read what a turn emitted and stored.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/turn.hpp"
#include "core/payloads.hpp"
#include "db/db.hpp"
#include "db/history.hpp"
#include "runtime/task.hpp"
#include "secrets/key_store.hpp"
#include "state/state.hpp"
#include "support/fake_credential_store.hpp"
#include "support/recording_event_sink.hpp"

namespace tavik::agent::testing {

using Json = nlohmann::json;

// Polls until `done` holds or `limit` passes; the answer is whether it held.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Joins a task that should end by itself soon; fails the test (and still joins, after aborting) otherwise.
inline void join_within(runtime::Task& task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const bool ended = wait_until([&] { return task.finished(); }, limit);
  EXPECT_TRUE(ended) << "the task did not end in time";
  if (!ended) task.abort();
  task.join();
}

// The turn's updates in order, collapsing each run of deltas into "delta+": "started delta+ completed".
inline std::string shape_of(const std::vector<Json>& updates) {
  std::string shape;
  std::string previous;
  for (const Json& update : updates) {
    const std::string type = update.value("type", "?");
    if (type == "delta" && (previous == "delta" || previous == "delta+")) {
      if (previous == "delta") shape.append("+");
      previous = "delta+";
      continue;
    }
    if (!shape.empty()) shape.append(" ");
    shape.append(type);
    previous = type;
  }
  return shape;
}

// The settings of a quiet test: the mock answers at once and nothing reaches the network.
inline Settings quiet_settings() {
  Settings settings;
  settings.providers.active = ProviderId::Mock;
  settings.providers.mock.token_delay_ms = 0;
  return settings;
}

// Points the OpenAI-compatible provider at a loopback server and makes it the active one.
inline void use_loopback(Settings& settings, const std::string& base_url) {
  settings.providers.active = ProviderId::OpenAiCompatible;
  settings.providers.openai_compatible.base_url = base_url;
  settings.providers.openai_compatible.model = "loop-model";
  settings.providers.openai_compatible.requires_api_key = false;
  settings.providers.openai_compatible.request_timeout_seconds = 10;
}

// "data: {...}\n\n" frames of a chat-completions stream.
inline std::string content_frame(std::string_view text) {
  return "data: " + Json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump() + "\n\n";
}
inline std::string reasoning_frame(std::string_view text) {
  return "data: " + Json{{"choices", {{{"delta", {{"reasoning", text}}}}}}}.dump() + "\n\n";
}
inline std::string finish_frames(std::uint32_t prompt, std::uint32_t completion) {
  return "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
         "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":" +
         std::to_string(prompt) + ",\"completion_tokens\":" + std::to_string(completion) +
         ",\"total_tokens\":" + std::to_string(prompt + completion) + "}}\n\ndata: [DONE]\n\n";
}

class TurnFixture : public ::testing::Test {
 protected:
  TurnFixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavik-agent-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    secrets::set_credential_store(keys);
  }

  ~TurnFixture() override {
    state_.reset();
    db_.reset();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  // Opens the database and builds the state with these settings (once per test).
  AppState& open(Settings settings = quiet_settings()) {
    auto opened = db::Db::open(dir_ / "tavik.db");
    EXPECT_TRUE(opened) << opened.error().debug();
    db_ = *opened;
    state_ = std::make_unique<AppState>(dir_ / "tavik.db", dir_ / "logs", db_, std::move(settings));
    return *state_;
  }

  AppState& state() { return *state_; }
  db::Db& database() { return *db_; }

  std::string new_session(Mode mode = Mode::General) {
    auto session = db::create_session(*db_, mode);
    EXPECT_TRUE(session) << session.error().debug();
    return session ? session->id : std::string();
  }

  TurnInputs inputs(std::string session_id, std::string question, std::optional<std::string> context = std::nullopt,
                    ResponseStyle style = ResponseStyle::Concise) {
    return TurnInputs{.turn_id = "turn-" + std::to_string(++turns_),
                      .settings = state_->settings_snapshot(),
                      .request = TurnRequest{.session_id = std::move(session_id),
                                             .question = std::move(question),
                                             .context = std::move(context),
                                             .style = style,
                                             .mode = Mode::General},
                      .context = state_->turn_context()};
  }

  // Runs a whole turn on this thread; every wait inside is bounded by the provider's own time-outs.
  void run(TurnInputs turn) { run_turn_task(std::move(turn), events, *state_, {}); }

  // Every update sent on "tavik:turn", in order.
  std::vector<Json> updates() const {
    std::vector<Json> parsed;
    for (const auto& event : events->events())
      if (event.name == kTurnEvent) parsed.push_back(Json::parse(event.payload));
    return parsed;
  }

  std::vector<Json> updates_of(const std::string& turn_id) const {
    std::vector<Json> mine;
    for (Json& update : updates())
      if (update.value("turnId", "") == turn_id) mine.push_back(std::move(update));
    return mine;
  }

  // Whether a closing update of the turn has gone out.
  bool closed(const std::string& turn_id) const {
    for (const Json& update : updates_of(turn_id))
      if (update["type"] == "completed" || update["type"] == "failed") return true;
    return false;
  }

  std::vector<db::StoredMessage> messages(const std::string& session_id) {
    auto stored = db::session_messages(*db_, session_id);
    EXPECT_TRUE(stored) << stored.error().debug();
    return stored.value_or(std::vector<db::StoredMessage>{});
  }

  std::vector<db::TransmissionRecord> transmissions() {
    auto records = db::query_transmissions(*db_, 100);
    EXPECT_TRUE(records) << records.error().debug();
    return records.value_or(std::vector<db::TransmissionRecord>{});
  }

  // Runs SQL on the test's database, for triggers that make one statement fail.
  void exec(const std::string& sql) {
    auto connection = db_->lock();
    ASSERT_TRUE(connection) << connection.error().debug();
    auto done = connection->exec(sql);
    ASSERT_TRUE(done) << done.error().debug();
  }

  std::shared_ptr<fakes::FakeCredentialStore> keys = std::make_shared<fakes::FakeCredentialStore>();
  std::shared_ptr<fakes::RecordingEventSink> events = std::make_shared<fakes::RecordingEventSink>();

 private:
  std::filesystem::path dir_;
  std::shared_ptr<db::Db> db_;
  std::unique_ptr<AppState> state_;
  int turns_ = 0;
};

}  // namespace tavik::agent::testing
