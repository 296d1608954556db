/*
 * Feeds listen updates through a real update channel into forward_listen_updates and checks what
 * comes out: the events for the windows, the ring of recent transcript lines in the state, and the
 * turns that answer heard questions. The choice of answer mode is first tested alone, as a plain
 * function of a line and the settings. The forwarder runs on the test's own thread and returns
 * once the channel is closed and drained, but a turn it started may still be storing its answer
 * then, so tests that need the answer poll the database with a deadline.
 */
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "command_fixture.hpp"
#include "commands/listen_forwarder.hpp"

namespace tavik::commands::testing {
namespace {

using namespace std::chrono_literals;

// Equal arguments give equal lines, so tests can compare whole lines. The id has to copy `text`
// before `.text` moves it away, which holds because braced initializers run in the order written.
TranscriptLine line(std::string text, AudioSource source = AudioSource::SystemAudio, bool is_question = true) {
  return TranscriptLine{.id = "line-" + text,
                        .source = source,
                        .speaker = source == AudioSource::SystemAudio ? "Them" : "You",
                        .text = std::move(text),
                        .is_question = is_question,
                        .duration_ms = 1200,
                        .at = "2026-01-02T03:04:05.678Z"};
}

// By default two words are too few and three are enough. "Is it done?" with its two unusual spaces
// reaches three only if both of them split words; missing either leaves two, refused like "Why
// not?". With the minimum at five, the four words of "Is it done yet?" are refused too.
TEST(AutoAnswerMode, OnlyWhatTheOtherSideAsksIsAnswered) {
  const ListenSettings defaults;
  ListenSettings off = defaults;
  off.auto_answer = false;
  ListenSettings any_line = defaults;
  any_line.only_answer_questions = false;
  ListenSettings pinned = defaults;
  pinned.answer_mode = Mode::Research;
  ListenSettings five_words = defaults;
  five_words.min_words_to_answer = 5;
  const struct {
    const char* name;
    TranscriptLine line;
    ListenSettings settings;
    std::optional<Mode> mode;
  } cases[] = {
      {"a technical question", line("Can you walk me through this function?"), defaults, Mode::Coding},
      {"a meeting question", line("What time works for everyone tomorrow?"), defaults, Mode::Meeting},
      {"two words", line("Why not?"), defaults, std::nullopt},
      {"a lone mark is a word", line("Is it done ?"), defaults, Mode::Meeting},
      {"words split by any white space", line("Is\u00a0it\u3000done?"), defaults, Mode::Meeting},
      {"the user's own question", line("Can you walk me through this function?", AudioSource::Microphone), defaults,
       std::nullopt},
      {"auto-answer off", line("Can you walk me through this function?"), off, std::nullopt},
      {"not a question", line("Tell me about the API", AudioSource::SystemAudio, false), defaults, std::nullopt},
      {"not a question, but every line is answered", line("Tell me about the API", AudioSource::SystemAudio, false),
       any_line, Mode::Coding},
      {"a pinned mode wins", line("Can you walk me through this function?"), pinned, Mode::Research},
      {"fewer words than asked", line("Is it done yet?"), five_words, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(auto_answer_mode(c.line, c.settings), c.mode) << c.name;
}

class ListenForwarder : public CommandTest {
 protected:
  ListenForwarder() { restore(); }

  // The mock provider answering at once, no screen read, the privacy gate open.
  void restore() {
    // Also run between the cases of a test, so it has to undo whatever a case closed: the switch,
    // the pause and, by replacing the settings whole, the provider and the cloud switch.
    state->privacy().release_kill_switch();
    state->privacy().resume();
    Settings settings;
    settings.providers.active = ProviderId::Mock;
    settings.providers.mock.token_delay_ms = 0;
    settings.listen.read_screen_on_answer = false;
    replace_settings(settings);
  }

  // Sends the updates, closes the channel and runs the forwarder until it has drained it.
  void forward(std::vector<ListenUpdate> updates, const std::string& session_id) {
    auto [sender, receiver] = audio::listener::listen_update_channel();
    // Sends from a second thread while this one drains, so a send that had to wait for room could
    // not block the test. The thread owns the sender: when its function ends, even early on a
    // failed assertion, the sender goes with it and closes the channel. A sender kept in this
    // frame would leave the forwarder waiting forever.
    std::jthread producer([sender = std::move(sender), updates = std::move(updates)]() mutable {
      for (ListenUpdate& update : updates) ASSERT_EQ(sender.send(std::move(update)), runtime::SendStatus::Sent);
    });
    forward_listen_updates(dispatcher->services(), std::move(receiver), session_id, {});
  }

  std::vector<std::string> listen_payloads() const {
    std::vector<std::string> payloads;
    for (const auto& event : events->events())
      if (event.name == "tavik:listen") payloads.push_back(event.payload);
    return payloads;
  }

  // The messages of the session once the turn has stored its answer (bounded wait).
  std::vector<db::StoredMessage> answered(const std::string& session_id) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto messages = db::session_messages(*database, session_id);
      // Two messages are the question and its answer. A failed read is simply tried again until
      // the deadline.
      if (messages && messages->size() >= 2) return *messages;
      std::this_thread::sleep_for(5ms);
    }
    // Empty after the deadline, so the caller's size check fails instead of the test hanging.
    return {};
  }
};

TEST_F(ListenForwarder, EveryUpdateIsEmittedAndTheRingKeepsTheLast60Lines) {
  // Both rounds share one state, so the second starts with a full ring and its 61 lines must push
  // out all the old ones, although no event gets through.
  for (const bool sink_fails : {false, true}) {
    SCOPED_TRACE(sink_fails ? "the windows cannot be reached" : "the windows are reached");
    if (sink_fails) events->fail_with(TavikError::platform("no window"));
    // The lines come from the microphone, so none starts a turn although line() marks them as
    // questions.
    std::vector<ListenUpdate> updates{listen_update::SpeechStarted{AudioSource::Microphone}};
    for (int i = 1; i <= 61; ++i)
      updates.emplace_back(listen_update::Transcript{line("line " + std::to_string(i), AudioSource::Microphone)});
    updates.emplace_back(listen_update::Warning{"System audio: gone"});
    std::vector<std::string> expected;
    for (const ListenUpdate& update : updates) expected.push_back(serialize(update));

    forward(updates, new_session().id);

    const std::vector<TranscriptLine> ring = state->transcript_lines();
    ASSERT_EQ(ring.size(), 60U);
    EXPECT_EQ(ring.front(), line("line 2", AudioSource::Microphone));
    EXPECT_EQ(ring.back(), line("line 61", AudioSource::Microphone));
    if (!sink_fails) {
      EXPECT_EQ(listen_payloads(), expected);
    }
    EXPECT_FALSE(state->active_turn_id());
  }
}

TEST_F(ListenForwarder, AHeardQuestionIsAnsweredInTheRunsSession) {
  const db::Session session = new_session();
  forward({listen_update::Transcript{line("Can you walk me through this function?")}}, session.id);

  const std::vector<db::StoredMessage> messages = answered(session.id);
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_EQ(messages[0].content, "Can you walk me through this function?");
  EXPECT_EQ(state->transcript_lines().size(), 1U);
}

TEST_F(ListenForwarder, ARunWhoseSessionWasDeletedAnswersInOneNewSession) {
  const db::Session deleted = new_session();
  // Deletes the session the run was started with, while the forwarder is still given its id.
  ASSERT_TRUE(db::clear_all_history(*database));
  forward({listen_update::Transcript{line("Can you walk me through this function?")},
           listen_update::Transcript{line("And what does it return?")}},
          deleted.id);

  const auto sessions = db::list_sessions(*database, 10);
  ASSERT_TRUE(sessions);
  // The forwarder has to remember the replacement session: looking up the deleted id afresh for
  // the second question would create another one.
  ASSERT_EQ(sessions->size(), 1U) << "each heard question started a session of its own";
  EXPECT_NE(sessions->front().id, deleted.id);
  // The second question supersedes the first (whose answer may still be stored); it is answered in the same
  // new session.
  const auto second_answered = [&] {
    const auto messages =
        db::session_messages(*database, sessions->front().id).value_or(std::vector<db::StoredMessage>{});
    const auto asked = std::find_if(messages.begin(), messages.end(),
                                    [](const db::StoredMessage& m) { return m.content == "And what does it return?"; });
    // Searches only from the second question on, and for an answer that quotes it, so a stored
    // answer to the first question cannot pass for this one.
    return asked != messages.end() && std::any_of(asked, messages.end(), [](const db::StoredMessage& m) {
             return m.role == Role::Assistant && m.content.find("And what does it return?") != std::string::npos;
           });
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!second_answered() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(second_answered());
}

TEST_F(ListenForwarder, NoAutoAnswerStartsWhileThePrivacyGateIsClosed) {
  const struct {
    const char* name;
    std::function<void()> close;
  } cases[] = {
      {"the kill switch", [this] { state->privacy().engage_kill_switch(); }},
      {"a pause", [this] { state->privacy().pause_for(60); }},
      {"cloud AI off with a cloud provider",
       [this] {
         // Starts from the settings restore() made, so only the provider and the cloud switch
         // differ from the open gate.
         Settings settings = state->settings_snapshot();
         settings.providers.active = ProviderId::Groq;
         settings.privacy.cloud_ai_enabled = false;
         replace_settings(settings);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.close();
    const db::Session session = new_session();
    forward({listen_update::Transcript{line("Can you walk me through this function?")}}, session.id);

    EXPECT_FALSE(state->active_turn_id());
    // The mock answers without delay, so a turn could be over before the check of the active id;
    // its events would still be recorded here.
    for (const auto& event : events->events()) EXPECT_NE(event.name, "tavik:turn");
    // The gate holds back answers, not the transcript: the heard line is kept all the same.
    EXPECT_EQ(state->transcript_lines().back(), line("Can you walk me through this function?"));
    // Reopens the gate so that the next case is blocked by its own cause and not by the one
    // before.
    restore();
  }
}

}  // namespace
}  // namespace tavik::commands::testing
