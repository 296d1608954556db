/*
 * Defines the configuration document as nested value structs whose member initialisers are the
 * defaults, so a default-constructed Settings is already a complete document. The readers in
 * settings_json.cpp rely on this: they start from a default value and replace single fields. The
 * provider rows that differ from the Groq defaults take their values from the two definitions at
 * the end. Nothing here checks a range; normalize() does that, and the limits named below are the
 * ones it applies.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tavik {

// The numeric values of these enums index name tables in settings_json.cpp, and ProviderId also
// indexes one in payloads.cpp, so a new or moved enumerator needs the same change in its table.
enum class Mode : std::uint8_t { General, Meeting, Coding, Research, Writing, Browser, Study };
enum class ResponseStyle : std::uint8_t { Instant, Concise, Normal, Detailed };
enum class ProviderId : std::uint8_t { Groq, Xai, OpenAiCompatible, Mock };
enum class Theme : std::uint8_t { Dark, Light, System };

namespace capture {
struct Named {
  std::string pattern;  // matched against the application name, else the window title
  friend bool operator==(const Named&, const Named&) = default;
};
// The alternatives without data still need an equality operator, because comparing two
// CaptureTarget values compares the alternatives they hold.
struct LastActive {
  friend bool operator==(const LastActive&, const LastActive&) = default;
};
struct FullScreen {
  friend bool operator==(const FullScreen&, const FullScreen&) = default;
};
}  // namespace capture

// Which window screen reading reads.
using CaptureTarget = std::variant<capture::Named, capture::LastActive, capture::FullScreen>;

struct GeneralSettings {
  Mode default_mode = Mode::General;
  ResponseStyle response_style = ResponseStyle::Concise;
  bool hide_on_blur = false;
  // Held to 1 through 1440, so 0 becomes 1 rather than switching the timeout off.
  std::uint32_t session_idle_timeout_minutes = 30;
  bool show_tray_icon = true;
  friend bool operator==(const GeneralSettings&, const GeneralSettings&) = default;
};

// One provider's endpoint. A default-constructed endpoint is the Groq endpoint.
struct EndpointSettings {
  std::string base_url = "https://api.groq.com/openai/v1";
  std::string model = "openai/gpt-oss-120b";
  // Absent is a real state, written as null. A blank name is turned into absent, not into the
  // default.
  std::optional<std::string> fast_model = "llama-3.1-8b-instant";
  float temperature = 0.4f;
  // Absent means no limit was set; a present value is held to 16 through 32000.
  std::optional<std::uint32_t> max_output_tokens;
  std::uint64_t request_timeout_seconds = 120;

  static EndpointSettings default_groq() { return {}; }
  static EndpointSettings default_xai();
  friend bool operator==(const EndpointSettings&, const EndpointSettings&) = default;
};

// An endpoint of any server that speaks the chat-completions protocol, local or remote. A default-constructed
// value is this provider's own default endpoint, not the Groq one its base would give.
struct OpenAiCompatibleSettings : EndpointSettings {
  bool requires_api_key = false;

  // Declared so that value-initialisation, as in default_endpoint(), runs it instead of keeping
  // the Groq values of the base.
  OpenAiCompatibleSettings();
  static OpenAiCompatibleSettings default_endpoint() { return {}; }
  friend bool operator==(const OpenAiCompatibleSettings&, const OpenAiCompatibleSettings&) = default;
};

struct MockSettings {
  std::uint64_t token_delay_ms = 18;
  friend bool operator==(const MockSettings&, const MockSettings&) = default;
};

struct ProviderSettings {
  ProviderId active = ProviderId::Groq;
  // Each row starts from its own provider's defaults, which is also what a document without that
  // row reads as.
  EndpointSettings groq = EndpointSettings::default_groq();
  EndpointSettings xai = EndpointSettings::default_xai();
  OpenAiCompatibleSettings openai_compatible = OpenAiCompatibleSettings::default_endpoint();
  MockSettings mock;
  bool fallback_to_mock_when_offline = false;
  friend bool operator==(const ProviderSettings&, const ProviderSettings&) = default;
};

struct PrivacySettings {
  bool cloud_ai_enabled = true;
  bool memory_enabled = true;
  bool clipboard_enabled = false;
  bool screen_capture_enabled = false;
  bool microphone_enabled = false;
  bool system_audio_enabled = false;
  bool content_protection = true;
  bool redact_secrets = true;
  bool keep_transmission_log = true;
  // Capped at 365 with no lower bound, so 0 is kept.
  std::uint32_t transmission_log_retention_days = 14;
  friend bool operator==(const PrivacySettings&, const PrivacySettings&) = default;
};

struct ListenSettings {
  bool auto_answer = true;
  bool only_answer_questions = true;
  std::size_t min_words_to_answer = 3;
  std::string transcription_model = "whisper-large-v3-turbo";
  std::string language = "en";
  std::string context_prompt;
  // Set explicitly, since a default-constructed variant would hold its first alternative, a Named
  // with an empty pattern.
  CaptureTarget screen_target = capture::LastActive{};
  bool read_screen_on_answer = true;
  std::optional<Mode> answer_mode;
  bool noise_reduction = true;
  float speech_sensitivity = 2.5f;
  bool keep_transcript = true;
  friend bool operator==(const ListenSettings&, const ListenSettings&) = default;
};

struct HotkeySettings {
  std::string toggle_overlay = "CommandOrControl+Space";
  std::string kill_switch = "CommandOrControl+Alt+K";
  friend bool operator==(const HotkeySettings&, const HotkeySettings&) = default;
};

struct AppearanceSettings {
  Theme theme = Theme::Dark;
  float opacity = 0.92f;
  float font_scale = 1.0f;
  bool remember_position = false;
  friend bool operator==(const AppearanceSettings&, const AppearanceSettings&) = default;
};

// The one configuration document. A plain value: copies are deep and independent.
struct Settings {
  // normalize() sets this to 2 whatever was read.
  std::uint32_t version = 2;
  GeneralSettings general;
  ProviderSettings providers;
  PrivacySettings privacy;
  ListenSettings listen;
  HotkeySettings hotkeys;
  AppearanceSettings appearance;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// Starts from the Groq values and replaces three of them; the temperature of 0.4, the absent token
// limit and the timeout of 120 seconds stay.
inline EndpointSettings EndpointSettings::default_xai() {
  EndpointSettings endpoint;
  endpoint.base_url = "https://api.x.ai/v1";
  endpoint.model = "grok-4.3";
  endpoint.fast_model = std::nullopt;
  return endpoint;
}

// All six base fields are listed, so no Groq default shows through. Designated initialisers must
// keep the declaration order of EndpointSettings.
inline OpenAiCompatibleSettings::OpenAiCompatibleSettings()
    : EndpointSettings{.base_url = "http://localhost:11434/v1",
                       .model = "llama3.1",
                       .fast_model = std::nullopt,
                       .temperature = 0.4f,
                       .max_output_tokens = std::nullopt,
                       .request_timeout_seconds = 180} {}

}  // namespace tavik
