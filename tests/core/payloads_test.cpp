/*
 * Pins the exact JSON text that turn updates, listening updates, listening status and device lists
 * are written as. Expected values are whole strings, so member order, camelCase names and the
 * choice between null and an omitted member are all part of what is checked. Updates are also
 * emitted into a recording sink, which shows the event name they go out on and that a sink's error
 * comes back to the caller. One test compares the writer for long texts with a plain nlohmann
 * dump, which serves as the reference.
 */
#include "core/payloads.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_event_sink.hpp"

namespace tavik {
namespace {

// These are string_views, and a std::string cannot be initialised from one implicitly, hence the
// explicit conversions where they are used. kTurn also serves as the id of a transcript line
// below.
constexpr std::string_view kTurn = "6f1c2a4e-8b3d-4c5e-9f70-1a2b3c4d5e6f";
constexpr std::string_view kSession = "0e9d8c7b-6a5f-4e3d-8c2b-1a0f9e8d7c6b";

TEST(TurnUpdateJson, EveryVariantInItsMemberOrder) {
  struct Case {
    TurnUpdate update;
    std::string json;
  };
  const std::vector<Case> cases = {
      {turn_update::Started{.turn_id = std::string(kTurn),
                            .session_id = std::string(kSession),
                            .provider = ProviderId::OpenAiCompatible,
                            .model = "llama3.1",
                            .context_sources = {"question", "conversation"},
                            .redactions = {},
                            .dropped_messages = 3,
                            .question_truncated = false,
                            .estimated_prompt_tokens = 18'446'744'073'709'551'615ULL},
       R"({"type":"started","turnId":"6f1c2a4e-8b3d-4c5e-9f70-1a2b3c4d5e6f",)"
       R"("sessionId":"0e9d8c7b-6a5f-4e3d-8c2b-1a0f9e8d7c6b","provider":"openai_compatible","model":"llama3.1",)"
       R"("contextSources":["question","conversation"],"redactions":[],"droppedMessages":3,)"
       R"("questionTruncated":false,"estimatedPromptTokens":18446744073709551615})"},
      {turn_update::Started{.turn_id = "t",
                            .session_id = "s",
                            .provider = ProviderId::Groq,
                            .model = "m",
                            .context_sources = {},
                            .redactions = {"groq-key", "secret-assignment"},
                            .dropped_messages = 0,
                            .question_truncated = true,
                            .estimated_prompt_tokens = 12},
       R"({"type":"started","turnId":"t","sessionId":"s","provider":"groq","model":"m","contextSources":[],)"
       R"("redactions":["groq-key","secret-assignment"],"droppedMessages":0,"questionTruncated":true,)"
       R"("estimatedPromptTokens":12})"},
      {turn_update::Delta{.turn_id = "t", .text = "Hel\"lo\n"}, R"({"type":"delta","turnId":"t","text":"Hel\"lo\n"})"},
      {turn_update::Reasoning{.turn_id = "t", .text = "thinking…"},
       R"({"type":"reasoning","turnId":"t","text":"thinking…"})"},
      {turn_update::Completed{.turn_id = "t",
                              .text = "Done.",
                              .stop_reason = std::nullopt,
                              .usage = {},
                              .provider = ProviderId::Mock,
                              .model = "tavik-mock-1"},
       R"({"type":"completed","turnId":"t","text":"Done.","stopReason":null,)"
       R"("usage":{"promptTokens":null,"completionTokens":null,"totalTokens":null},)"
       R"("provider":"mock","model":"tavik-mock-1"})"},
      {turn_update::Completed{.turn_id = "t",
                              .text = "Done.",
                              .stop_reason = "stop",
                              .usage = {.prompt_tokens = 120, .completion_tokens = 4'294'967'295U, .total_tokens = 0},
                              .provider = ProviderId::OpenAiCompatible,
                              .model = "m"},
       R"({"type":"completed","turnId":"t","text":"Done.","stopReason":"stop",)"
       R"("usage":{"promptTokens":120,"completionTokens":4294967295,"totalTokens":0},)"
       R"("provider":"openai_compatible","model":"m"})"},
      {turn_update::Completed{.turn_id = "t",
                              .text = "Grüße — \"quoted\"\n\tcode\\path\x01 入力",
                              .stop_reason = std::nullopt,
                              .usage = {},
                              .provider = ProviderId::Mock,
                              .model = "tavik-mock-1"},
       R"({"type":"completed","turnId":"t","text":"Grüße — \"quoted\"\n\tcode\\path\u0001 入力",)"
       R"("stopReason":null,"usage":{"promptTokens":null,"completionTokens":null,"totalTokens":null},)"
       R"("provider":"mock","model":"tavik-mock-1"})"},
      {turn_update::Failed{.turn_id = "t", .error = TavikError::cancelled()},
       R"({"type":"failed","turnId":"t","error":{"kind":"cancelled","message":"Request cancelled",)"
       R"("retryable":false,"hint":null}})"},
      {turn_update::Failed{.turn_id = "t", .error = TavikError::provider_failed("Groq", 429, "slow down")},
       R"({"type":"failed","turnId":"t","error":{"kind":"provider_failed",)"
       R"("message":"Groq returned an error: slow down","retryable":true,)"
       R"("hint":"Rate limited by the provider. Wait a moment and try again."}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize(c.update), c.json);
    // Emitting gives the update's texts to the writing instead of copying them; the text is the same.
    fakes::RecordingEventSink sink;
    ASSERT_TRUE(emit(sink, c.update));
    // The sink is new for each case, so comparing its whole list also proves that one update
    // causes exactly one event.
    EXPECT_EQ(sink.events(), (std::vector<fakes::RecordingEventSink::Event>{{"tavik:turn", c.json}}));
  }
}

TEST(TurnUpdateJson, ALongTextIsWrittenAsAShortOneIs) {
  // Long texts are counted before they are written; the text must come out as the one-pass writer has it.
  std::string text;
  while (text.size() < 256 * 1024) text += "Grüße \"x\"\n\t\x01 \xFF 入力 ";
  // Members not named here keep their defaults. Both writers receive this same update, so the
  // comparison does not depend on what those defaults are.
  const TurnUpdate update = turn_update::Completed{.turn_id = "t", .text = text, .model = "m"};
  // The arguments ask for compact output (-1), leave non-ASCII text unescaped (false) and put
  // U+FFFD in place of invalid bytes. With nlohmann's default strict handler, dump would throw on
  // the 0xFF byte.
  const std::string one_pass = to_json(update).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  const std::string written = serialize(update);
  EXPECT_EQ(written, one_pass);
  // Written into a text of exactly its size, never grown by doubling.
  EXPECT_EQ(written.capacity(), written.size());
  EXPECT_NE(one_pass.find(R"(\u0001 � 入力)"), std::string::npos);
}

TEST(TurnUpdateJson, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  // The literal is split because a hex escape takes in every hex digit that follows it, and `b` is
  // one: written together, it would be read as \xFFb.
  EXPECT_EQ(serialize(TurnUpdate(turn_update::Delta{.turn_id = "t",
                                                    .text = "a\xFF"
                                                            "b"})),
            R"({"type":"delta","turnId":"t","text":"a�b"})");
}

// The two devices differ in each member, so a writer that mixed up devices or members, such as
// rate and channels, would produce different text.
const AudioDevice kLoopback{
    .source = AudioSource::SystemAudio, .name = "Monitor of Speakers", .sample_rate = 48000, .channels = 2};
const AudioDevice kMicrophone{
    .source = AudioSource::Microphone, .name = "USB Mic", .sample_rate = 16000, .channels = 1};

// The tag comes first in each object, and both tags and sources are camelCase, as in
// `speechStarted` and `systemAudio`.
TEST(ListenUpdateJson, EveryVariantInItsMemberOrder) {
  struct Case {
    ListenUpdate update;
    std::string json;
  };
  // A transcript keeps its data in a nested `line`, but the JSON has no such level: id, source,
  // speaker and the rest stand directly beside `type`. A default Started still writes `devices` as
  // an empty list.
  const std::vector<Case> cases = {
      {listen_update::Started{.devices = {kLoopback, kMicrophone}},
       R"({"type":"started","devices":[{"source":"systemAudio","name":"Monitor of Speakers","sampleRate":48000,)"
       R"("channels":2},{"source":"microphone","name":"USB Mic","sampleRate":16000,"channels":1}]})"},
      {listen_update::Started{}, R"({"type":"started","devices":[]})"},
      {listen_update::SpeechStarted{.source = AudioSource::SystemAudio},
       R"({"type":"speechStarted","source":"systemAudio"})"},
      {listen_update::Transcript{.line = {.id = std::string(kTurn),
                                          .source = AudioSource::SystemAudio,
                                          .speaker = "Them",
                                          .text = "Can you walk me through this function?",
                                          .is_question = true,
                                          .duration_ms = 2350,
                                          .at = "2024-05-01T09:30:00.250Z"}},
       R"({"type":"transcript","id":"6f1c2a4e-8b3d-4c5e-9f70-1a2b3c4d5e6f","source":"systemAudio",)"
       R"("speaker":"Them","text":"Can you walk me through this function?","isQuestion":true,"durationMs":2350,)"
       R"("at":"2024-05-01T09:30:00.250Z"})"},
      {listen_update::Warning{.message = "Microphone is muted"},
       R"({"type":"warning","message":"Microphone is muted"})"},
      {listen_update::Stopped{.reason = "stopped"}, R"({"type":"stopped","reason":"stopped"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize(c.update), c.json);
}

// The status is a single struct, not one of several variants, so it has no `type` tag. Its devices
// and enabled sources are separate lists that need not match: the second case has one open device
// and two enabled sources.
TEST(ListeningStatusJson, NothingListeningAndBothSourcesEnabled) {
  EXPECT_EQ(serialize(ListeningStatus{.listening = false, .devices = {}, .enabled_sources = {}, .auto_answer = true}),
            R"({"listening":false,"devices":[],"enabledSources":[],"autoAnswer":true})");
  EXPECT_EQ(serialize(ListeningStatus{.listening = true,
                                      .devices = {kLoopback},
                                      .enabled_sources = {AudioSource::SystemAudio, AudioSource::Microphone},
                                      .auto_answer = false}),
            R"({"listening":true,"devices":[{"source":"systemAudio","name":"Monitor of Speakers","sampleRate":48000,)"
            R"("channels":2}],"enabledSources":["systemAudio","microphone"],"autoAnswer":false})");
}

// The list is written as a bare array with no object around it, so having no devices gives `[]`,
// not null.
TEST(AudioDeviceJson, ListAnswer) {
  const std::vector<AudioDevice> devices{kMicrophone};
  EXPECT_EQ(serialize(devices), R"([{"source":"microphone","name":"USB Mic","sampleRate":16000,"channels":1}])");
  EXPECT_EQ(serialize(std::vector<AudioDevice>{}), "[]");
}

TEST(PayloadEmission, TurnAndListenUpdatesGoOutOnTheirEvents) {
  fakes::RecordingEventSink sink;
  // Each alternative is wrapped in its variant type explicitly, which settles whether the turn or
  // the listen form of emit is meant.
  ASSERT_TRUE(emit(sink, TurnUpdate(turn_update::Delta{.turn_id = "t", .text = "x"})).has_value());
  ASSERT_TRUE(emit(sink, ListenUpdate(listen_update::Stopped{.reason = "stopped"})).has_value());
  // One sink receives both updates, so this checks the order of events as well as the two names,
  // `tavik:turn` and `tavik:listen`.
  EXPECT_EQ(sink.events(), (std::vector<fakes::RecordingEventSink::Event>{
                               {"tavik:turn", R"({"type":"delta","turnId":"t","text":"x"})"},
                               {"tavik:listen", R"({"type":"stopped","reason":"stopped"})"},
                           }));

  // From here on the sink refuses events. emit must return the sink's own error unchanged, so the
  // caller can tell why delivery failed.
  sink.fail_with(TavikError::platform("the window is gone"));
  const auto failed = emit(sink, TurnUpdate(turn_update::Delta{.turn_id = "t", .text = "y"}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), TavikError::platform("the window is gone"));
}

// The wire name is what goes into JSON, and the debug name is the enumerator's spelling. They
// differ by more than case: `openai_compatible` against `OpenAiCompatible`, so one cannot be had
// by lowercasing the other.
TEST(ProviderField, WireNamesAndDebugNames) {
  struct Case {
    ProviderId provider;
    std::string_view wire;
    std::string_view debug;
  };
  for (const auto& c : std::vector<Case>{{ProviderId::Groq, "groq", "Groq"},
                                         {ProviderId::Xai, "xai", "Xai"},
                                         {ProviderId::OpenAiCompatible, "openai_compatible", "OpenAiCompatible"},
                                         {ProviderId::Mock, "mock", "Mock"}}) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    // serialize_field adds the member to the object it is given, so the dump shows both the key
    // and the wire name in place.
    serialize_field(object, "provider", c.provider);
    EXPECT_EQ(dump_compact(object), "{\"provider\":\"" + std::string(c.wire) + "\"}");
    EXPECT_EQ(debug_name(c.provider), c.debug);
  }
}

}  // namespace
}  // namespace tavik
