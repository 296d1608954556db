/*
 * Sends unreadable, missing and oversized arguments through the command dispatcher and compares
 * the whole answer with the expected text. The fixture first fills the database, live state, key
 * store and windows with recognisable values, then flattens them into one string, so a snapshot
 * taken before a call can be compared with one taken after it. A table drives the commands that
 * must leave that snapshot alone. The last test covers `ask`, which accepts an unknown session id
 * and therefore does change the database.
 */
#include <string>

#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace tavik::commands {
namespace {

using testing::CommandTest;
using testing::Json;
using testing::RawDb;

// 1048576 times the letter that `kQuoted` repeats, so a message that quotes this text by its start
// must equal one built with `kQuoted`. A message that echoed the whole text would not match.
const std::string kMegabyte(std::size_t{1} << 20, 'x');
// Used where a length limit answers with a fixed sentence. Those sentences quote nothing of the
// input, so the letter does not appear in the expected text.
const std::string kTenMegabytes(std::size_t{10} << 20, 'k');
// What a message quotes of a long input: its first 40 characters and an ellipsis.
const std::string kQuoted = std::string(40, 'x') + "\u2026";

// Builds the refusal for one argument, with the reason appended unchanged. The views are turned
// into strings because `+` does not join a string and a view here.
std::string invalid(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}
// The command and the key each appear twice, once in the outer text and once in the reason:
// "invalid args `key` for command `set_api_key`: command set_api_key missing required key key".
// This is the answer for an absent key; a required key that is present but null gets an "invalid
// type: null" reason instead.
std::string missing(std::string_view key, std::string_view command) {
  return invalid(key, command, "command " + std::string(command) + " missing required key " + std::string(key));
}

// Every command that takes arguments, given arguments that do not read (or, for the oversized texts, that the
// body refuses): the exact answer, and nothing anywhere has changed.
class BadInput : public CommandTest {
 protected:
  void SetUp() override {
    Settings settings;
    // The last test relies on this mode to show that a replacement session takes its mode from the
    // settings.
    settings.general.default_mode = Mode::Study;
    settings.hotkeys.kill_switch = "Ctrl+Alt+J";
    replace_settings(settings);
    // Binding is a step of its own after the settings are replaced, and the snapshot records both
    // the live settings and the bindings, so a command that touched just one of them is still
    // noticed.
    dispatcher->bind_hotkeys(settings.hotkeys);
    // Kept so that rows can name a session that does exist. A rename with a title that is too long
    // then has to fail on the title and not on the session lookup.
    session_id = new_session().id;
    // The snapshot counts rows in both tables, so with a row in each, a deletion shows as well as
    // an insertion.
    ASSERT_TRUE(db::insert_transmission(*database, {.provider = "Groq", .model = "m", .destination = "d"}));
    ASSERT_TRUE(db::insert_usage(*database, {.provider = "Groq", .model = "m", .total_tokens = 3}));
    // Only one provider gets a key. A key wrongly stored for `xai` would turn its "none" into
    // text, and a wrongly cleared `groq` would turn its text into "none".
    credentials->put(secrets::kServiceName, "groq", "gsk-stored");
    std::stop_source turn;
    // With a turn running, listening on and the overlay shown, a command that stopped or hid
    // something would alter the snapshot. Starting from an idle state, such a side effect could
    // pass unnoticed.
    state->start_active_turn({"turn-1", runtime::AbortHandle(turn)});
    start_listening();
    overlay->set_shown(true);
  }

  // What any command could change: the database, the live state, the keys, the windows and the shortcuts.
  std::string world() {
    RawDb db = raw();
    // `ifnull` matters in the session query: joining text with NULL gives NULL in SQLite, and
    // `group_concat` skips NULLs, so a session without a title or an end time would vanish from
    // the snapshot. Including `updated_at` reveals a settings row that was saved again with the
    // same value. Events and overlay calls are compared by count, so a repeated call shows even if
    // it leaves the same end state.
    const Json json = {
        {"sessions", db.text("SELECT group_concat(id || '|' || ifnull(title, '') || '|' || ifnull(ended_at, ''), ';') "
                             "FROM sessions")},
        {"settings_row", db.text("SELECT value || updated_at FROM settings")},
        {"transmissions", db.integer("SELECT count(*) FROM transmission_log")},
        {"usage", db.integer("SELECT count(*) FROM usage")},
        {"live_settings", settings_to_json(state->settings_snapshot())},
        {"bindings", call_json("get_hotkeys")},
        {"kill_switch", state->privacy().kill_switch_engaged()},
        {"paused_until", state->privacy().paused_until_ms()},
        {"turn", state->active_turn_id().value_or("none")},
        {"listening", state->is_listening()},
        {"keys",
         {credentials->entry(secrets::kServiceName, "groq").value_or("none"),
          credentials->entry(secrets::kServiceName, "xai").value_or("none"),
          credentials->entry(secrets::kServiceName, "openai-compatible").value_or("none"),
          credentials->entry(secrets::kServiceName, "mock").value_or("none")}},
        {"events", events->attempts()},
        {"overlay", overlay->calls().size()},
        {"held", shortcuts.held()},
    };
    // One string holds everything, so a single comparison covers it all. The snapshot is taken
    // twice around each call, which means that reading it, including the `get_hotkeys` call, must
    // not itself alter anything recorded in it.
    return json.dump();
  }

  // Works only for commands that answer before `invoke` returns, because the callback writes to a
  // local variable by reference. The success flag is dropped, so a failing command would put its
  // error text in the snapshot.
  std::string call_json(std::string_view name) {
    std::string json;
    dispatcher->invoke(name, "{}", [&json](Answer answer) { json = answer.json; });
    return json;
  }

  // Filled in `SetUp`, which runs before the test body, so the case table can use it while it is
  // being built.
  std::string session_id;
};

// An argument that cannot be read is expected as a `refusal`; one that reads but breaks a rule of
// the command is expected as a `failure` carrying a `TavikError`. Arguments are read in a fixed
// order, and the first bad one decides the answer: `rename_session` with a null title and no
// session reports the missing session. One row succeeds: listing the messages of an unknown, very
// long session id gives an empty list.
TEST_F(BadInput, EveryCommandAnswersExactlyAndChangesNothing) {
  // The refusal lists the accepted names in this order, and the comparison is exact, so adding,
  // renaming or reordering a mode means updating this text. Names must match in case and spacing:
  // `Coding` and ` coding` are both unknown.
  const std::string modes = "`general`, `meeting`, `coding`, `research`, `writing`, `browser`, `study`";
  // The argument is spelled `openai_compatible`, while the snapshot looks up the stored key under
  // `openai-compatible`. A row below checks that the hyphenated form is refused as an argument.
  const std::string providers = "`groq`, `xai`, `openai_compatible`, `mock`";
  // Spliced in before the closing brace to add keys the command does not use, one nested and one a
  // number where other commands want a string. The expected refusal still speaks only of the real
  // argument, so extra keys must be ignored.
  const std::string extra = R"("extra":{"deep":[1,{"x":null}]},"sessionId":7)";
  // Several rows sit just past a limit. 4294967296 is 2^32, one above the largest u32, and is an
  // invalid value; 18446744073709551616 is 2^64, too big for any integer type here, so it is
  // reported as floating point and an invalid type. 50.0 is refused although it is whole. A
  // 101-character shortcut is too long, while one of 41 characters passes that limit and is quoted
  // by its first 40. The key with a line break is also over 16384 characters, so the control
  // character must be checked first.
  const struct {
    std::string command;
    std::string args;
    Answer expected;
  } cases[] = {
      // new_session
      {"new_session", R"({"mode":5})",
       Answer::refusal(invalid("mode", "new_session", "invalid type: integer `5`, expected string or map"))},
      {"new_session", R"({"mode":"Coding",)" + extra + "}",
       Answer::refusal(invalid("mode", "new_session", "unknown variant `Coding`, expected one of " + modes))},
      {"new_session", R"({"mode":" coding"})",
       Answer::refusal(invalid("mode", "new_session", "unknown variant ` coding`, expected one of " + modes))},
      {"new_session", R"({"mode":{"coding":1}})",
       Answer::refusal(invalid("mode", "new_session", "invalid type: integer `1`, expected unit variant"))},
      {"new_session", R"({"mode":{"coding":null,"study":null}})",
       Answer::refusal(invalid("mode", "new_session", "invalid value: map, expected map with a single key"))},
      {"new_session", Json{{"mode", kMegabyte}}.dump(),
       Answer::refusal(invalid("mode", "new_session", "unknown variant `" + kQuoted + "`, expected one of " + modes))},
      // list_sessions
      {"list_sessions", R"({"limit":-1})",
       Answer::refusal(invalid("limit", "list_sessions", "invalid value: integer `-1`, expected u32"))},
      {"list_sessions", R"({"limit":1.5})",
       Answer::refusal(invalid("limit", "list_sessions", "invalid type: floating point `1.5`, expected u32"))},
      {"list_sessions", R"({"limit":50.0})",
       Answer::refusal(invalid("limit", "list_sessions", "invalid type: floating point `50.0`, expected u32"))},
      {"list_sessions", R"({"limit":4294967296})",
       Answer::refusal(invalid("limit", "list_sessions", "invalid value: integer `4294967296`, expected u32"))},
      {"list_sessions", R"({"limit":"5"})",
       Answer::refusal(invalid("limit", "list_sessions", "invalid type: string \"5\", expected u32"))},
      {"list_sessions", R"({"limit":true})",
       Answer::refusal(invalid("limit", "list_sessions", "invalid type: boolean `true`, expected u32"))},
      // session_messages, delete_session, end_session
      {"session_messages", "{}", Answer::refusal(missing("sessionId", "session_messages"))},
      {"session_messages", R"({"session_id":"x"})", Answer::refusal(missing("sessionId", "session_messages"))},
      {"session_messages", R"({"sessionId":null})",
       Answer::refusal(invalid("sessionId", "session_messages", "invalid type: null, expected a string"))},
      {"session_messages", Json{{"sessionId", kMegabyte}}.dump(), Answer::success("[]")},
      {"delete_session", R"({"sessionId":7})",
       Answer::refusal(invalid("sessionId", "delete_session", "invalid type: integer `7`, expected a string"))},
      {"delete_session", R"({"sessionid":"x"})", Answer::refusal(missing("sessionId", "delete_session"))},
      {"end_session", R"({"sessionId":{"id":"x"}})",
       Answer::refusal(invalid("sessionId", "end_session", "invalid type: map, expected a string"))},
      {"end_session", "{}", Answer::refusal(missing("sessionId", "end_session"))},
      // rename_session: the session first, then the title
      {"rename_session", R"({"title":null})", Answer::refusal(missing("sessionId", "rename_session"))},
      {"rename_session", R"({"sessionId":"x"})", Answer::refusal(missing("title", "rename_session"))},
      {"rename_session", R"({"sessionId":["x"],"title":"t"})",
       Answer::refusal(invalid("sessionId", "rename_session", "invalid type: sequence, expected a string"))},
      {"rename_session", R"({"sessionId":"x","title":null})",
       Answer::refusal(invalid("title", "rename_session", "invalid type: null, expected a string"))},
      {"rename_session", Json{{"sessionId", kMegabyte}, {"title", "t"}}.dump(),
       Answer::failure(TavikError::not_found("session " + kQuoted))},
      {"rename_session", Json{{"sessionId", session_id}, {"title", kTenMegabytes}}.dump(),
       Answer::failure(TavikError::invalid_input("Session title cannot be longer than 200 characters."))},
      {"rename_session", Json{{"sessionId", session_id}, {"title", " " + std::string(201, 't') + " "}}.dump(),
       Answer::failure(TavikError::invalid_input("Session title cannot be longer than 200 characters."))},
      // update_settings
      {"update_settings", "{}", Answer::refusal(missing("settings", "update_settings"))},
      {"update_settings", R"({"settings":null})",
       Answer::refusal(invalid("settings", "update_settings", "invalid type: null, expected struct Settings"))},
      {"update_settings", R"({"settings":"{}"})",
       Answer::refusal(
           invalid("settings", "update_settings", "invalid type: string \"{}\", expected struct Settings"))},
      {"update_settings", R"({"settings":5})",
       Answer::refusal(invalid("settings", "update_settings", "invalid type: integer `5`, expected struct Settings"))},
      {"update_settings", R"({"settings":[]})",
       Answer::refusal(invalid("settings", "update_settings", "invalid type: sequence, expected struct Settings"))},
      {"update_settings", R"({"settings":{"version":-1}})",
       Answer::refusal(invalid("settings", "update_settings", "invalid value: integer `-1`, expected u32"))},
      {"update_settings", R"({"settings":{"general":{"default_mode":"Coding"}}})",
       Answer::refusal(invalid("settings", "update_settings", "unknown variant `Coding`, expected one of " + modes))},
      {"update_settings", R"({"settings":{"privacy":{"cloud_ai_enabled":"yes"}}})",
       Answer::refusal(invalid("settings", "update_settings", "invalid type: string \"yes\", expected a boolean"))},
      {"update_settings", Json{{"settings", kMegabyte}}.dump(),
       Answer::refusal(invalid("settings", "update_settings",
                               "invalid type: string \"" + kQuoted + "\", expected struct Settings"))},
      {"update_settings", Json{{"settings", {{"hotkeys", {{"toggle_overlay", kTenMegabytes}}}}}}.dump(),
       Answer::failure(TavikError::invalid_input("A shortcut cannot be longer than 100 characters."))},
      {"update_settings", Json{{"settings", {{"hotkeys", {{"kill_switch", std::string(101, 'K')}}}}}}.dump(),
       Answer::failure(TavikError::invalid_input("A shortcut cannot be longer than 100 characters."))},
      // validate_hotkey
      {"validate_hotkey", "{}", Answer::refusal(missing("accelerator", "validate_hotkey"))},
      {"validate_hotkey", R"({"accelerator":null})",
       Answer::refusal(invalid("accelerator", "validate_hotkey", "invalid type: null, expected a string"))},
      {"validate_hotkey", Json{{"accelerator", kTenMegabytes}}.dump(),
       Answer::failure(TavikError::invalid_input("A shortcut cannot be longer than 100 characters."))},
      {"validate_hotkey", Json{{"accelerator", std::string(41, 'x')}}.dump(),
       Answer::failure(TavikError::invalid_input("`" + kQuoted + "` is not a valid shortcut."))},
      // set_api_key: the provider first, then the key
      {"set_api_key", R"({"key":"k"})", Answer::refusal(missing("provider", "set_api_key"))},
      {"set_api_key", R"({"provider":"groq"})", Answer::refusal(missing("key", "set_api_key"))},
      {"set_api_key", R"({"provider":"Groq","key":"k"})",
       Answer::refusal(invalid("provider", "set_api_key", "unknown variant `Groq`, expected one of " + providers))},
      {"set_api_key", R"({"provider":"openai-compatible","key":"k"})",
       Answer::refusal(
           invalid("provider", "set_api_key", "unknown variant `openai-compatible`, expected one of " + providers))},
      {"set_api_key", R"({"provider":null,"key":"k"})",
       Answer::refusal(invalid("provider", "set_api_key", "invalid type: null, expected string or map"))},
      {"set_api_key", R"({"provider":"xai","key":null})",
       Answer::refusal(invalid("key", "set_api_key", "invalid type: null, expected a string"))},
      {"set_api_key", R"({"provider":"xai","key":42})",
       Answer::refusal(invalid("key", "set_api_key", "invalid type: integer `42`, expected a string"))},
      {"set_api_key", Json{{"provider", kMegabyte}, {"key", "k"}}.dump(),
       Answer::refusal(
           invalid("provider", "set_api_key", "unknown variant `" + kQuoted + "`, expected one of " + providers))},
      {"set_api_key", Json{{"provider", "xai"}, {"key", kMegabyte + "\n" + kMegabyte}}.dump(),
       Answer::failure(TavikError::invalid_input(
           "The API key contains a control character, such as a tab or a line break. Paste the key again."))},
      {"set_api_key", Json{{"provider", "xai"}, {"key", kTenMegabytes}}.dump(),
       Answer::failure(TavikError::invalid_input("The API key is longer than 16384 characters. Paste the key again."))},
      // clear_api_key
      {"clear_api_key", "{}", Answer::refusal(missing("provider", "clear_api_key"))},
      {"clear_api_key", R"({"provider":"GROQ"})",
       Answer::refusal(invalid("provider", "clear_api_key", "unknown variant `GROQ`, expected one of " + providers))},
      {"clear_api_key", R"({"provider":1})",
       Answer::refusal(invalid("provider", "clear_api_key", "invalid type: integer `1`, expected string or map"))},
      // resize_overlay
      {"resize_overlay", "{}", Answer::refusal(missing("height", "resize_overlay"))},
      {"resize_overlay", R"({"height":null})",
       Answer::refusal(invalid("height", "resize_overlay", "invalid type: null, expected f64"))},
      {"resize_overlay", R"({"height":"300"})",
       Answer::refusal(invalid("height", "resize_overlay", "invalid type: string \"300\", expected f64"))},
      // pause_tavik
      {"pause_tavik", "{}", Answer::refusal(missing("minutes", "pause_tavik"))},
      {"pause_tavik", R"({"minutes":null})",
       Answer::refusal(invalid("minutes", "pause_tavik", "invalid type: null, expected u64"))},
      {"pause_tavik", R"({"minutes":-5,)" + extra + "}",
       Answer::refusal(invalid("minutes", "pause_tavik", "invalid value: integer `-5`, expected u64"))},
      {"pause_tavik", R"({"minutes":1.5})",
       Answer::refusal(invalid("minutes", "pause_tavik", "invalid type: floating point `1.5`, expected u64"))},
      {"pause_tavik", R"({"minutes":"10"})",
       Answer::refusal(invalid("minutes", "pause_tavik", "invalid type: string \"10\", expected u64"))},
      {"pause_tavik", R"({"minutes":18446744073709551616})",
       Answer::refusal(
           invalid("minutes", "pause_tavik", "invalid type: floating point `18446744073709551616.0`, expected u64"))},
      // list_transmissions, usage_summary
      {"list_transmissions", R"({"limit":-1})",
       Answer::refusal(invalid("limit", "list_transmissions", "invalid value: integer `-1`, expected u32"))},
      {"list_transmissions", R"({"limit":"100"})",
       Answer::refusal(invalid("limit", "list_transmissions", "invalid type: string \"100\", expected u32"))},
      {"usage_summary", R"({"days":-1})",
       Answer::refusal(invalid("days", "usage_summary", "invalid value: integer `-1`, expected u64"))},
      {"usage_summary", R"({"days":0.5})",
       Answer::refusal(invalid("days", "usage_summary", "invalid type: floating point `0.5`, expected u64"))},
      {"usage_summary", R"({"days":"7"})",
       Answer::refusal(invalid("days", "usage_summary", "invalid type: string \"7\", expected u64"))},
  };

  for (const auto& c : cases) {
    // Arguments can run to ten megabytes, so the label keeps the first 80 characters, enough to
    // tell the command and its input apart in a failure report.
    const std::string label = c.command + " " + c.args.substr(0, 80);
    // Taken afresh for each row, since the rows share one fixture. If one command does change
    // something, the next row starts from the changed state and is not blamed for it.
    const std::string before = world();
    const Answer answer = call(c.command, c.args);
    // Non-fatal checks let the remaining rows run after a mismatch.
    EXPECT_EQ(answer, c.expected) << label << "\n  answered: " << answer.json.substr(0, 300);
    EXPECT_EQ(world(), before) << label;
  }
}

// A window holds on to the id of its session; once that session is gone, its question starts a new one
// rather than failing again and again. The id it sent is only ever quoted by its start.
TEST_F(BadInput, AskForASessionThatIsNotThereStartsItsTurnInANewSession) {
  // The first id has 15 characters and must be logged whole; the second is a megabyte and must be
  // cut to 40 characters and an ellipsis.
  const struct {
    std::string session_id;
    std::string quoted;
  } cases[] = {{"no-such-session", "no-such-session"}, {kMegabyte, kQuoted}};
  for (const auto& c : cases) {
    // Created before the call and once per case, so the text taken below belongs to this question.
    db::testing::LogCapture logs;
    const Answer answer =
        testing::spawned_call(*dispatcher, "ask", Json{{"question", "Hi"}, {"sessionId", c.session_id}}.dump());
    // Fatal, because the next line parses the answer and needs its `sessionId`.
    ASSERT_TRUE(answer.ok) << answer.json.substr(0, 300);
    const std::string session = Json::parse(answer.json)["sessionId"];
    // `session_id` without `c.` is the fixture's existing session. The question must not be
    // attached to that one in place of the missing session.
    EXPECT_NE(session, session_id);
    const auto found = db::find_session(*database, session);
    // Two checks in one: the query itself succeeded, and it found a row. Both must hold before the
    // mode is read through the double dereference.
    ASSERT_TRUE(found && *found) << session;
    EXPECT_EQ((*found)->mode, Mode::Study);
    // A new session stored under the megabyte id that was sent would be counted here. The short id
    // would not, so for that case the check proves nothing.
    EXPECT_EQ(raw().integer("SELECT count(*) FROM sessions WHERE length(id) > 36"), 0);
    const std::string log = logs.take();
    // The text after `missing=` must be followed at once by ` session_id=`, so a log line holding
    // more of the long id than its quoted start would not match. It also ties the lost id to the
    // session named in the answer.
    EXPECT_NE(log.find("turn.session.replaced missing=" + c.quoted + " session_id=" + session), std::string::npos)
        << log.substr(0, 300);
  }
}

}  // namespace
}  // namespace tavik::commands
