/*
 * Checks how settings are read from JSON text or from an already parsed value, repaired, and
 * written back, down to the exact error messages and output text. Reading takes numbers and texts
 * as they stand, and only normalize pulls them into range or replaces blank ones, so the
 * SettingsJson tests cover reading and writing and the Normalize tests cover the repairs. Small
 * helpers turn a text into settings or into an error message, so that a case is just an input and
 * an expected result. The default document ties both directions together: default settings must be
 * written as exactly this text, and reading it must give the defaults back.
 */
#include "core/settings_json.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavik {
namespace {

// The adjacent literals join into one compact text without spaces or line breaks. Key order
// matters, because the writer's output is compared with it as a string. Optional values that are
// not set appear as null instead of being left out.
constexpr std::string_view default_document =
    R"({"version":2,)"
    R"("general":{"default_mode":"general","response_style":"concise","hide_on_blur":false,)"
    R"("session_idle_timeout_minutes":30,"show_tray_icon":true},)"
    R"("providers":{"active":"groq",)"
    R"("groq":{"base_url":"https://api.groq.com/openai/v1","model":"openai/gpt-oss-120b",)"
    R"("fast_model":"llama-3.1-8b-instant","temperature":0.4,"max_output_tokens":null,"request_timeout_seconds":120},)"
    R"("xai":{"base_url":"https://api.x.ai/v1","model":"grok-4.3","fast_model":null,"temperature":0.4,)"
    R"("max_output_tokens":null,"request_timeout_seconds":120},)"
    R"("openai_compatible":{"base_url":"http://localhost:11434/v1","model":"llama3.1","fast_model":null,)"
    R"("temperature":0.4,"max_output_tokens":null,"request_timeout_seconds":180,"requires_api_key":false},)"
    R"("mock":{"token_delay_ms":18},"fallback_to_mock_when_offline":false},)"
    R"("privacy":{"cloud_ai_enabled":true,"memory_enabled":true,"clipboard_enabled":false,)"
    R"("screen_capture_enabled":false,"microphone_enabled":false,"system_audio_enabled":false,)"
    R"("content_protection":true,"redact_secrets":true,"keep_transmission_log":true,)"
    R"("transmission_log_retention_days":14},)"
    R"("listen":{"auto_answer":true,"only_answer_questions":true,"min_words_to_answer":3,)"
    R"("transcription_model":"whisper-large-v3-turbo","language":"en","context_prompt":"",)"
    R"("screen_target":{"kind":"lastActive"},"read_screen_on_answer":true,"answer_mode":null,)"
    R"("noise_reduction":true,"speech_sensitivity":2.5,"keep_transcript":true},)"
    R"("hotkeys":{"toggle_overlay":"CommandOrControl+Space","kill_switch":"CommandOrControl+Alt+K"},)"
    R"("appearance":{"theme":"dark","opacity":0.92,"font_scale":1.0,"remember_position":false}})";

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
// the caller goes on with default settings, so a failed read may be followed by further mismatches
// that are only its consequence.
Settings read(std::string_view text) {
  auto settings = settings_from_json(text);
  EXPECT_TRUE(settings.has_value()) << text << ": " << (settings ? "" : settings.error());
  return settings ? std::move(settings).value() : Settings{};
}

// A text that reads without error gives "(read)", which matches no expected message, so a missing
// error shows up as an ordinary mismatch.
std::string read_error(std::string_view text) {
  const auto settings = settings_from_json(text);
  return settings ? "(read)" : settings.error();
}

// The text is parsed first and the settings are taken from the resulting value, so the text itself
// must be valid JSON: a syntax error would not come back as a message from here.
std::string value_error(std::string_view text) {
  const auto settings = settings_from_value(json::parse(text).value());
  return settings ? "(read)" : settings.error();
}

Settings normalized(std::string_view text) {
  Settings settings = read(text);
  normalize(settings);
  return settings;
}

TEST(SettingsJson, WritesTheDefaultDocumentExactly) {
  const std::string written = settings_to_json(Settings{});
  EXPECT_EQ(written, default_document);
  // The whole-document comparison above does not stop the test when it fails, so these fragments
  // then show which group differs. Each one also has to appear unbroken, with its keys in this
  // order.
  const std::string_view group_lines[] = {
      R"("general":{"default_mode":"general","response_style":"concise","hide_on_blur":false,"session_idle_timeout_minutes":30,"show_tray_icon":true})",
      R"("openai_compatible":{"base_url":"http://localhost:11434/v1","model":"llama3.1","fast_model":null,"temperature":0.4,"max_output_tokens":null,"request_timeout_seconds":180,"requires_api_key":false})",
      R"("mock":{"token_delay_ms":18})",
      R"("listen":{"auto_answer":true,"only_answer_questions":true,"min_words_to_answer":3,"transcription_model":"whisper-large-v3-turbo","language":"en","context_prompt":"","screen_target":{"kind":"lastActive"},"read_screen_on_answer":true,"answer_mode":null,"noise_reduction":true,"speech_sensitivity":2.5,"keep_transcript":true})",
      R"("hotkeys":{"toggle_overlay":"CommandOrControl+Space","kill_switch":"CommandOrControl+Alt+K"})",
      R"("appearance":{"theme":"dark","opacity":0.92,"font_scale":1.0,"remember_position":false})",
  };
  for (const auto line : group_lines) EXPECT_NE(written.find(line), std::string::npos) << line;
}

TEST(SettingsJson, DefaultsAreTheDocumentReadFromAnEmptyObject) {
  const Settings defaults;
  EXPECT_EQ(read("{}"), defaults);
  // White space around the document is accepted and unknown keys are skipped, nested content
  // included. The root's "theme" is such an unknown key: it does not reach appearance.theme, which
  // stays dark.
  EXPECT_EQ(read(R"( {"theme": "light", "extra": [1, {"deep": null}], "groups": {}} )"), defaults);
  EXPECT_EQ(read(default_document), defaults);
  EXPECT_EQ(defaults.version, 2u);
}

TEST(SettingsJson, EndpointDefaultsBelongToTheirOwnProvider) {
  // A plain EndpointSettings carries the groq row. Code that needs another provider's defaults has
  // to ask for them, as with default_xai.
  const EndpointSettings endpoint;
  EXPECT_EQ(endpoint.base_url, "https://api.groq.com/openai/v1");
  EXPECT_EQ(endpoint.model, "openai/gpt-oss-120b");
  EXPECT_EQ(endpoint, EndpointSettings::default_groq());

  const OpenAiCompatibleSettings compatible;
  EXPECT_EQ(compatible.base_url, "http://localhost:11434/v1");
  EXPECT_EQ(compatible.model, "llama3.1");
  EXPECT_EQ(compatible.fast_model, std::nullopt);
  EXPECT_EQ(compatible.request_timeout_seconds, 180u);
  EXPECT_FALSE(compatible.requires_api_key);
}

TEST(SettingsJson, CopiesAreIndependent) {
  Settings original;
  Settings copy = original;
  copy.providers.groq.model = "other";
  // The append goes through the optional into its string, which needs a value to be present; the
  // groq default has one. If copies shared that string, the original would change as well.
  copy.providers.groq.fast_model->append("-x");
  EXPECT_EQ(original.providers.groq.model, "openai/gpt-oss-120b");
  EXPECT_EQ(original.providers.groq.fast_model, "llama-3.1-8b-instant");
}

TEST(SettingsJson, ReadErrorsGiveTheMessageAndPosition) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"general":{"session_idle_timeout_minutes":30.0}})",
       "invalid type: floating point `30.0`, expected u32 at line 1 column 44"},
      {R"({"listen":{"min_words_to_answer":-1}})", "invalid value: integer `-1`, expected usize at line 1 column 34"},
      {R"({"providers":{"mock":{"token_delay_ms":-1}}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 40"},
      {R"({"providers":{"groq":{"request_timeout_seconds":-1}}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 49"},
      {R"({"providers":{"active":"OpenAI_Compatible"}})",
       "unknown variant `OpenAI_Compatible`, expected one of `groq`, `xai`, `openai_compatible`, `mock` at line 1 "
       "column 24"},
      {R"({"listen":{"answer_mode":"Coding"}})",
       "unknown variant `Coding`, expected one of `general`, `meeting`, `coding`, `research`, `writing`, `browser`, "
       "`study` at line 1 column 26"},
      {R"({"general":{"response_style":"short"}})",
       "unknown variant `short`, expected one of `instant`, `concise`, `normal`, `detailed` at line 1 column 30"},
      {R"({"appearance":{"theme":"Dark"}})",
       "unknown variant `Dark`, expected one of `dark`, `light`, `system` at line 1 column 24"},
      {R"({"listen":{"screen_target":{"kind":"named"}}})", "missing field `pattern` at line 1 column 28"},
      {R"({"listen":{"screen_target":{"pattern":"x"}}})", "missing field `kind` at line 1 column 28"},
      {R"({"listen":{"screen_target":{"kind":"window"}}})",
       "unknown variant `window`, expected one of `named`, `lastActive`, `fullScreen` at line 1 column 36"},
      {R"({"listen":{"screen_target":{"kind":1}}})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 36"},
      {R"({"listen":{"screen_target":{"kind":"named","pattern":7}}})",
       "invalid type: integer `7`, expected a string at line 1 column 54"},
      {R"({"listen":{"screen_target":"lastActive"}})",
       "invalid type: string \"lastActive\", expected internally tagged enum CaptureTarget at line 1 column 28"},
      {R"({"appearance":{"theme":"dark","theme":"light"}})", "duplicate field `theme` at line 1 column 31"},
      {R"({"general":{"default_mode":5}})", "expected value at line 1 column 28"},
      {R"({"listen":{"answer_mode":true}})", "expected value at line 1 column 26"},
      {R"({"general":{"hide_on_blur":"yes"}})", "invalid type: string \"yes\", expected a boolean at line 1 column 28"},
      {R"({"hotkeys":{"kill_switch":null}})", "invalid type: null, expected a string at line 1 column 27"},
      {R"({"appearance":{"opacity":"x"}})", "invalid type: string \"x\", expected f32 at line 1 column 26"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 12"},
      {R"({"providers":{"groq":{"max_output_tokens":1.5}}})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 43"},
      {"[]", "invalid type: sequence, expected struct Settings at line 1 column 1"},
      {R"({"general":[]})", "invalid type: sequence, expected struct GeneralSettings at line 1 column 12"},
      {R"({"providers":1})", "invalid type: integer `1`, expected struct ProviderSettings at line 1 column 14"},
      {R"({"providers":{"xai":null}})", "invalid type: null, expected struct EndpointSettings at line 1 column 21"},
      {R"({"providers":{"openai_compatible":5}})",
       "invalid type: integer `5`, expected struct OpenAiCompatibleSettings at line 1 column 35"},
      {R"({"providers":{"mock":"slow"}})",
       "invalid type: string \"slow\", expected struct MockSettings at line 1 column 22"},
      {R"({"privacy":false})", "invalid type: boolean `false`, expected struct PrivacySettings at line 1 column 12"},
      {R"({"listen":"on"})", "invalid type: string \"on\", expected struct ListenSettings at line 1 column 11"},
      {R"({"hotkeys":[]})", "invalid type: sequence, expected struct HotkeySettings at line 1 column 12"},
      {R"({"appearance":0})", "invalid type: integer `0`, expected struct AppearanceSettings at line 1 column 15"},
      {"{\n  \"privacy\": {\n    \"transmission_log_retention_days\": -5\n  }\n}",
       "invalid value: integer `-5`, expected u32 at line 3 column 40"},
      {R"({"listen":{"context_prompt":"héllo","min_words_to_answer":true}})",
       "invalid type: boolean `true`, expected usize at line 1 column 59"},
      {R"({"version":2,})", "trailing comma at line 1 column 14"},
      {R"({"version":2} x)", "trailing characters at line 1 column 15"},
      {R"({"unknown":[1,}, "version":2})", "expected value at line 1 column 15"},
      {R"({"listen":{"language":"en)", "unexpected end of input at line 1 column 26"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(SettingsJson, ParsedValueErrorsCarryNoPosition) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // A parsed value no longer knows where it stood in the text, so the messages end without a
  // position. The wording for a non-string in a named choice differs as well: a default_mode of 5
  // gives "expected string or map" here but "expected value" when read from text. Code that
  // matches messages has to allow for both.
  const Case cases[] = {
      {R"({"general":{"session_idle_timeout_minutes":30.0}})", "invalid type: floating point `30.0`, expected u32"},
      {R"({"general":{"default_mode":5}})", "invalid type: integer `5`, expected string or map"},
      {R"({"listen":{"answer_mode":true}})", "invalid type: boolean `true`, expected string or map"},
      {R"({"providers":{"active":["groq"]}})", "invalid type: sequence, expected string or map"},
      {R"({"providers":{"active":"Groq"}})",
       "unknown variant `Groq`, expected one of `groq`, `xai`, `openai_compatible`, `mock`"},
      {R"({"listen":{"screen_target":{"kind":"named"}}})", "missing field `pattern`"},
      {"null", "invalid type: null, expected struct Settings"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error(c.text), c.message) << c.text;

  // settings_from_value also takes an nlohmann value, and has to give the same message as for the
  // project's own json type.
  const auto from_nlohmann =
      settings_from_value(nlohmann::ordered_json::parse(R"({"listen":{"min_words_to_answer":-1}})"));
  ASSERT_FALSE(from_nlohmann.has_value());
  EXPECT_EQ(from_nlohmann.error(), "invalid value: integer `-1`, expected usize");
}

TEST(SettingsJson, ParsedValueReadsLikeText) {
  // Two less usual forms are mixed in. A mode may be an object with the name as its key and null
  // as its value, and the screen target's "kind" may come after the fields that depend on it, so a
  // reader cannot decide on the target before it has seen the whole object.
  const std::string_view text =
      R"({"version":2,"general":{"default_mode":{"coding":null},"response_style":"detailed"},)"
      R"("providers":{"active":"openai_compatible","xai":{"model":"grok-x"}},)"
      R"("listen":{"screen_target":{"pattern":"Slides","kind":"named"},"answer_mode":"meeting"}})";
  const Settings from_text = read(text);
  EXPECT_EQ(settings_from_value(json::parse(text).value()).value(), from_text);
  EXPECT_EQ(settings_from_value(nlohmann::ordered_json::parse(text)).value(), from_text);
  // Checked on their own, because the comparisons above would also pass if all three ways of
  // reading ignored the object form alike.
  EXPECT_EQ(from_text.general.default_mode, Mode::Coding);
  EXPECT_EQ(from_text.general.response_style, ResponseStyle::Detailed);
}

TEST(SettingsJson, ValueFormsOfTheDocument) {
  EXPECT_EQ(read(R"({"appearance":{"opacity":1}})").appearance.opacity, 1.0f);
  // 1e300 fits a double but not a float, so it becomes infinity and is left for normalize to
  // clamp. By contrast 1e400 does not fit a double either and is a read error.
  EXPECT_EQ(read(R"({"appearance":{"opacity":1e300}})").appearance.opacity, std::numeric_limits<float>::infinity());

  const Settings compatible = read(R"({"providers":{"active":"openai_compatible"}})");
  EXPECT_EQ(compatible.providers.active, ProviderId::OpenAiCompatible);
  EXPECT_NE(settings_to_json(compatible).find(R"("active":"openai_compatible")"), std::string::npos);

  // Reading keeps the spaces in the pattern, and the order of "pattern" and "kind" does not
  // matter.
  EXPECT_EQ(read(R"({"listen":{"screen_target":{"pattern":" Deck ","kind":"named"}}})").listen.screen_target,
            CaptureTarget(capture::Named{" Deck "}));
  // A target without a pattern ignores one that is given, along with other unknown keys, instead
  // of rejecting the document.
  EXPECT_EQ(read(R"({"listen":{"screen_target":{"kind":"fullScreen","pattern":"x","other":1}}})").listen.screen_target,
            CaptureTarget(capture::FullScreen{}));

  // Null and a missing key mean different things: null switches the fast model off, while a
  // missing key takes the provider's default.
  EXPECT_EQ(read(R"({"providers":{"groq":{"fast_model":null}}})").providers.groq.fast_model, std::nullopt);
  EXPECT_EQ(read(R"({"providers":{"groq":{"model":"m"}}})").providers.groq.fast_model, "llama-3.1-8b-instant");

  EXPECT_EQ(read(R"({"listen":{"answer_mode":null}})").listen.answer_mode, std::nullopt);
  EXPECT_EQ(read(R"({"listen":{"answer_mode":"general"}})").listen.answer_mode, Mode::General);
  // Zero is a set value, not an absent one, and reading does not raise it to the lower bound of 16
  // that normalize applies.
  EXPECT_EQ(read(R"({"providers":{"groq":{"max_output_tokens":0}}})").providers.groq.max_output_tokens, 0u);
}

// A provider section that lacks a key takes that provider's own default, never the Groq row.
TEST(SettingsJson, MissingEndpointKeysTakeTheirOwnProvidersDefaults) {
  const Settings settings = read(
      R"({"providers":{"groq":{"model":"g"},"xai":{"model":"grok-x"},"openai_compatible":{"base_url":"http://h:1/v1"}}})");

  // The expected value starts from the provider's own defaults and changes just the key that was
  // given, so the comparison covers the remaining fields too.
  EndpointSettings groq = EndpointSettings::default_groq();
  groq.model = "g";
  EXPECT_EQ(settings.providers.groq, groq);

  EndpointSettings xai = EndpointSettings::default_xai();
  xai.model = "grok-x";
  EXPECT_EQ(settings.providers.xai, xai);
  EXPECT_EQ(settings.providers.xai.base_url, "https://api.x.ai/v1");
  EXPECT_EQ(settings.providers.xai.fast_model, std::nullopt);

  const OpenAiCompatibleSettings& compatible = settings.providers.openai_compatible;
  EXPECT_EQ(compatible.base_url, "http://h:1/v1");
  EXPECT_EQ(compatible.model, "llama3.1");
  EXPECT_EQ(compatible.request_timeout_seconds, 180u);
  EXPECT_FALSE(compatible.requires_api_key);

  EXPECT_EQ(read(R"({"providers":{"xai":{}}})").providers.xai, EndpointSettings::default_xai());
}

TEST(Normalize, ClampsEveryBoundedNumberAtBothEnds) {
  struct Case {
    std::string_view input;
    std::string_view written;  // a fragment of the normalised document's text
  };
  // The version is set to 2 whatever was read; the other numbers move to the nearer bound, and a
  // value already on a bound stays. Opacity 1e300, for instance, is read as infinity and written
  // as 1.0. A fragment includes the character after its number, so that a timeout of 5 cannot
  // match 50. Several providers share key names, so the xai temperature is found together with its
  // model, and the openai_compatible timeout together with the key that follows it.
  const Case cases[] = {
      {R"({"version":7})", R"({"version":2,)"},
      {R"({"version":0})", R"({"version":2,)"},
      {R"({"appearance":{"opacity":0.2}})", R"("opacity":0.35,)"},
      {R"({"appearance":{"opacity":0.35}})", R"("opacity":0.35,)"},
      {R"({"appearance":{"opacity":1e300}})", R"("opacity":1.0,)"},
      {R"({"appearance":{"opacity":-1e300}})", R"("opacity":0.35,)"},
      {R"({"appearance":{"opacity":1.01}})", R"("opacity":1.0,)"},
      {R"({"appearance":{"font_scale":2}})", R"("font_scale":1.4,)"},
      {R"({"appearance":{"font_scale":1.4}})", R"("font_scale":1.4,)"},
      {R"({"appearance":{"font_scale":0.5}})", R"("font_scale":0.85,)"},
      {R"({"general":{"session_idle_timeout_minutes":0}})", R"("session_idle_timeout_minutes":1,)"},
      {R"({"general":{"session_idle_timeout_minutes":1440}})", R"("session_idle_timeout_minutes":1440,)"},
      {R"({"general":{"session_idle_timeout_minutes":5000}})", R"("session_idle_timeout_minutes":1440,)"},
      {R"({"privacy":{"transmission_log_retention_days":0}})", R"("transmission_log_retention_days":0})"},
      {R"({"privacy":{"transmission_log_retention_days":1000}})", R"("transmission_log_retention_days":365})"},
      {R"({"providers":{"mock":{"token_delay_ms":0}}})", R"("token_delay_ms":0})"},
      {R"({"providers":{"mock":{"token_delay_ms":1000}}})", R"("token_delay_ms":500})"},
      {R"({"listen":{"min_words_to_answer":0}})", R"("min_words_to_answer":1,)"},
      {R"({"listen":{"min_words_to_answer":80}})", R"("min_words_to_answer":50,)"},
      {R"({"listen":{"speech_sensitivity":1}})", R"("speech_sensitivity":1.5,)"},
      {R"({"listen":{"speech_sensitivity":10}})", R"("speech_sensitivity":6.0,)"},
      {R"({"providers":{"groq":{"temperature":-1}}})", R"("temperature":0.0,)"},
      {R"({"providers":{"xai":{"temperature":2.5}}})", R"("grok-4.3","fast_model":null,"temperature":2.0,)"},
      {R"({"providers":{"groq":{"request_timeout_seconds":1}}})", R"("request_timeout_seconds":5})"},
      {R"({"providers":{"openai_compatible":{"request_timeout_seconds":3600}}})",
       R"("request_timeout_seconds":600,"requires_api_key")"},
      {R"({"providers":{"groq":{"max_output_tokens":1}}})", R"("max_output_tokens":16,)"},
      {R"({"providers":{"xai":{"max_output_tokens":100000}}})", R"("max_output_tokens":32000,)"},
  };
  for (const auto& c : cases) {
    const std::string written = settings_to_json(normalized(c.input));
    EXPECT_NE(written.find(c.written), std::string::npos) << c.input << " gave " << written;
  }
}

TEST(Normalize, RepairsEndpointsAgainstTheirOwnProvider) {
  const Settings settings = normalized(
      R"({"providers":{)"
      R"("groq":{"base_url":"  https://example.test/v1//  ","model":"  m1 ","fast_model":"   "},)"
      R"("xai":{"base_url":" /// ","model":"\u3000","fast_model":" fast "},)"
      R"("openai_compatible":{"base_url":"\u00a0http://127.0.0.1:8080/v1/\u2003","model":"","fast_model":null}}})");
  const ProviderSettings& providers = settings.providers;
  EXPECT_EQ(providers.groq.base_url, "https://example.test/v1");
  EXPECT_EQ(providers.groq.model, "m1");
  EXPECT_EQ(providers.groq.fast_model, std::nullopt);
  EXPECT_EQ(providers.xai.base_url, "https://api.x.ai/v1");
  EXPECT_EQ(providers.xai.model, "grok-4.3");
  EXPECT_EQ(providers.xai.fast_model, "fast");
  EXPECT_EQ(providers.openai_compatible.base_url, "http://127.0.0.1:8080/v1");
  EXPECT_EQ(providers.openai_compatible.model, "llama3.1");
  EXPECT_EQ(providers.openai_compatible.fast_model, std::nullopt);

  // Emptiness has to be judged after the slashes are gone: "//" is not blank to begin with, but
  // nothing is left of it.
  EXPECT_EQ(normalized(R"({"providers":{"groq":{"base_url":"//"}}})").providers.groq.base_url,
            "https://api.groq.com/openai/v1");
  EXPECT_EQ(
      normalized(R"({"providers":{"openai_compatible":{"base_url":" / "}}})").providers.openai_compatible.base_url,
      "http://localhost:11434/v1");
}

TEST(Normalize, DropsWhiteSpaceAndSlashesFromTheEndOfABaseUrlInAnyOrder) {
  // Trimming once and then dropping slashes once is not enough. In the second case removing the
  // last two slashes uncovers a tab and a space, then another slash, a space and a slash, so both
  // have to be removed until neither is left at the end. A space inside the address stays, as in
  // "a b".
  const struct {
    std::string_view base_url;  // as JSON text
    std::string_view normalized;
  } cases[] = {
      {"http://127.0.0.1:8080/v1 /", "http://127.0.0.1:8080/v1"},
      {"http://h/v1/ / \\t//", "http://h/v1"},
      {"\u00a0http://h/v1\u2003/\u3000", "http://h/v1"},
      {"http://h/a b/", "http://h/a b"},
      {" / \u00a0/ ", "http://localhost:11434/v1"},
  };
  for (const auto& c : cases) {
    // The address goes into the document without escaping, so each case must be valid inside a
    // JSON string. This is why the tab is written as \\t: it reaches the reader as an escape,
    // whereas a raw tab would be rejected as a control character.
    const std::string document =
        R"({"providers":{"openai_compatible":{"base_url":")" + std::string(c.base_url) + R"("}}})";
    Settings settings = normalized(document);
    EXPECT_EQ(settings.providers.openai_compatible.base_url, c.normalized) << document;
  }
}

// Normalising is a fixed point for every document of the settings fuzz corpus: normalising again changes
// nothing, and the written document reads back as itself, so what a save stores is what the next start reads.
TEST(Normalize, ReachesAFixedPointForEveryDocumentOfTheFuzzCorpus) {
  // Documents that do not read are skipped, so without this flag an empty corpus, or one where
  // every read fails, would pass without checking anything.
  bool any_read = false;
  // TAVIK_SETTINGS_CORPUS must name an existing directory; this form of the iterator throws if it
  // cannot be opened.
  for (const auto& entry : std::filesystem::directory_iterator(TAVIK_SETTINGS_CORPUS)) {
    // Binary mode hands the reader the stored bytes unchanged, including line endings and invalid
    // sequences.
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto settings = settings_from_json(text);
    if (!settings) continue;
    any_read = true;
    normalize(*settings);
    const std::string once = settings_to_json(*settings);
    // The second run works on the settings already repaired in memory. The part below then goes
    // through the text, which also catches values that change when they are written and read.
    normalize(*settings);
    EXPECT_EQ(settings_to_json(*settings), once) << entry.path();
    auto reread = settings_from_json(once);
    ASSERT_TRUE(reread) << entry.path() << ": " << reread.error();
    normalize(*reread);
    EXPECT_EQ(settings_to_json(*reread), once) << entry.path();
  }
  EXPECT_TRUE(any_read) << "no document of " << TAVIK_SETTINGS_CORPUS << " reads";
}

TEST(Normalize, RepairsListeningTextsWithUnicodeRules) {
  struct Case {
    std::string_view input;
    std::string_view language;
  };
  const Case cases[] = {
      {R"({"listen":{"language":"  EN-GB\u00a0"}})", "en-gb"},
      {R"({"listen":{"language":"\u3000 \t"}})", ""},
      {R"({"listen":{"language":""}})", ""},
      {R"({"listen":{"language":"\u00c9S"}})", "\u00e9s"},
      {R"({"listen":{"language":"\u0391\u03a3"}})", "\u03b1\u03c2"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalized(c.input).listen.language, c.language) << c.input;

  // Of these texts, the blank transcription model falls back to its default, the prompt loses only
  // its outer white space, and the window pattern is left exactly as given.
  const Settings settings =
      normalized(R"({"listen":{"context_prompt":"\u2003 Kubernetes, gRPC \n","transcription_model":" \u00a0 ",)"
                 R"("screen_target":{"kind":"named","pattern":" Zoom "}}})");
  EXPECT_EQ(settings.listen.context_prompt, "Kubernetes, gRPC");
  EXPECT_EQ(settings.listen.transcription_model, "whisper-large-v3-turbo");
  EXPECT_EQ(settings.listen.screen_target, CaptureTarget(capture::Named{" Zoom "}));
  EXPECT_EQ(normalized(R"({"listen":{"transcription_model":" tiny "}})").listen.transcription_model, "tiny");
}

TEST(Normalize, ReplacesOnlyBlankHotkeys) {
  const Settings blank = normalized(R"({"hotkeys":{"toggle_overlay":"   ","kill_switch":"\u3000"}})");
  EXPECT_EQ(blank.hotkeys.toggle_overlay, "CommandOrControl+Space");
  EXPECT_EQ(blank.hotkeys.kill_switch, "CommandOrControl+Alt+K");
  // A hotkey that is not blank keeps even its outer spaces, unlike models and base URLs. Blankness
  // is tested on the trimmed text, but the stored text is not trimmed.
  const Settings spaced = normalized(R"({"hotkeys":{"toggle_overlay":" Alt+Space ","kill_switch":""}})");
  EXPECT_EQ(spaced.hotkeys.toggle_overlay, " Alt+Space ");
  EXPECT_EQ(spaced.hotkeys.kill_switch, "CommandOrControl+Alt+K");
}

TEST(Normalize, LeavesTheDefaultsAsTheyAreAndNeverKeepsNaN) {
  Settings settings;
  normalize(settings);
  EXPECT_EQ(settings, Settings{});

  // JSON has no NaN, so it is set directly. Every ordering comparison with NaN is false, which
  // lets it slip through a plain clamp; it has to be replaced by the field's default, 0.92 for
  // opacity and 0.4 for temperature. The final comparison would notice one left behind, since NaN
  // does not equal itself.
  settings.appearance.opacity = std::numeric_limits<float>::quiet_NaN();
  settings.providers.xai.temperature = std::numeric_limits<float>::quiet_NaN();
  normalize(settings);
  EXPECT_EQ(settings, Settings{});
}

TEST(SettingsJson, WritesTextsAndOptionalsInTheirJsonForm) {
  Settings settings;
  // Covers each kind of character: quote and backslash, control characters with a short escape,
  // two without one, and \x7f and non-ASCII letters, which are written as they are.
  settings.listen.context_prompt = "q\"b\\ \b\f\n\r\t\x01\x1f\x7f \u00e9\U0001f600";
  settings.listen.screen_target = capture::Named{"Deck"};
  settings.listen.answer_mode = Mode::Study;
  // Neither byte is valid UTF-8 here: \xff never is, and \xc3 lacks its second byte. Each is
  // written as one replacement character, so the output stays valid UTF-8.
  settings.hotkeys.kill_switch = "bad\xff\xc3";
  settings.providers.groq.max_output_tokens = 512;
  settings.providers.groq.fast_model.reset();
  // The settings are written without normalising, so infinity reaches the writer, which puts null
  // because JSON has no number for it.
  settings.appearance.opacity = std::numeric_limits<float>::infinity();
  const std::string written = settings_to_json(settings);
  const std::string_view fragments[] = {
      R"("context_prompt":"q\"b\\ \b\f\n\r\t\u0001\u001f)"
      "\x7f \u00e9\U0001f600\"",
      R"("screen_target":{"kind":"named","pattern":"Deck"})",
      R"("answer_mode":"study")",
      "\"kill_switch\":\"bad\ufffd\ufffd\"",
      R"("fast_model":null,"temperature":0.4,"max_output_tokens":512,)",
      R"("opacity":null,)",
  };
  for (const auto fragment : fragments) EXPECT_NE(written.find(fragment), std::string::npos) << fragment;
}

TEST(SettingsJson, RoundTripsWriteReadWrite) {
  Settings changed;
  // The braces fill the members by position, here and for appearance below, so reordering the
  // members of these structs changes what the values mean, possibly without a compile error.
  changed.general = {Mode::Research, ResponseStyle::Instant, true, 45, false};
  changed.providers.active = ProviderId::Mock;
  changed.providers.groq.temperature = 0.7f;
  changed.providers.xai.max_output_tokens = 1000;
  changed.providers.xai.fast_model = "grok-fast";
  changed.providers.openai_compatible.requires_api_key = true;
  changed.providers.openai_compatible.temperature = 1.1f;
  changed.providers.mock.token_delay_ms = 0;
  changed.providers.fallback_to_mock_when_offline = true;
  changed.privacy.microphone_enabled = true;
  changed.privacy.transmission_log_retention_days = 0;
  changed.listen.min_words_to_answer = 7;
  changed.listen.language = "pt-br";
  changed.listen.context_prompt = "line one\nline \"two\" \u00e9";
  changed.listen.screen_target = capture::Named{"Meet \u2014 Chrome"};
  changed.listen.answer_mode = Mode::Writing;
  changed.listen.speech_sensitivity = 3.3f;
  changed.hotkeys.toggle_overlay = "Alt+Q";
  changed.appearance = {Theme::System, 0.6f, 1.15f, true};

  // Nothing is normalised here: writing and reading alone must preserve the settings, and a second
  // write must give the same text.
  for (const Settings& settings : {Settings{}, changed}) {
    const std::string written = settings_to_json(settings);
    const auto reread = settings_from_json(written);
    ASSERT_TRUE(reread.has_value()) << reread.error();
    EXPECT_EQ(*reread, settings);
    EXPECT_EQ(settings_to_json(*reread), written);
  }
  // Floats are written with the few digits that identify them as floats. Widened to double first,
  // 0.7f would come out as 0.699999988079071.
  EXPECT_NE(settings_to_json(changed).find(R"("temperature":0.7,)"), std::string::npos);
  EXPECT_NE(settings_to_json(changed).find(R"("font_scale":1.15,)"), std::string::npos);
}

TEST(SettingsJson, WireNames) {
  // These names are what saved documents contain, and the reader rejects names it does not know,
  // so changing one makes existing documents unreadable. The styles differ: openai_compatible uses
  // an underscore, while fullScreen has a capital inside.
  EXPECT_EQ(wire_name(Mode::Browser), "browser");
  EXPECT_EQ(wire_name(ResponseStyle::Normal), "normal");
  EXPECT_EQ(wire_name(ProviderId::OpenAiCompatible), "openai_compatible");
  EXPECT_EQ(wire_name(Theme::Light), "light");
  EXPECT_EQ(wire_name(CaptureTarget(capture::FullScreen{})), "fullScreen");
}

}  // namespace
}  // namespace tavik
