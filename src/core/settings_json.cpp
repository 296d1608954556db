/*
 * Turns the Settings document into JSON text and back, and brings its values into range. Writing
 * appends straight to one string, with nested ObjectWriter scopes placing the braces and commas.
 * Reading walks a parsed json::Value group by group: a missing key keeps its default, while a
 * value that cannot be read ends the whole read with an error. The Source passed down tells the
 * enum readers whether the value came from text or was already parsed. Neither direction applies
 * limits; normalize() is a separate step that they do not call.
 */
#include "core/settings_json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/text.hpp"

namespace tavik {
namespace {

using json::Member;
using json::Read;
using json::Source;
using json::Value;

// The position in each table is the enumerator's numeric value, used for writing and reading
// alike: Mode::Research is 3, and mode_names[3] is "research". Reordering a table without its enum
// would silently change what stored documents mean.
constexpr std::array<std::string_view, 7> mode_names{"general", "meeting", "coding", "research",
                                                     "writing", "browser", "study"};
constexpr std::array<std::string_view, 4> style_names{"instant", "concise", "normal", "detailed"};
constexpr std::array<std::string_view, 4> provider_names{"groq", "xai", "openai_compatible", "mock"};
constexpr std::array<std::string_view, 3> theme_names{"dark", "light", "system"};
// Ordered as the alternatives of CaptureTarget, since wire_name() looks up by index();
// read_capture_target() also refers to these positions by number.
constexpr std::array<std::string_view, 3> capture_names{"named", "lastActive", "fullScreen"};

template <typename Enum, std::size_t N>
Read<Enum> read_enum(const Value& value, const std::array<std::string_view, N>& names, Source source) {
  // TAVIK_TRY returns from this function on an error, so the cast is reached only with a position
  // in `names`. The table must therefore not be longer than the enum.
  const std::size_t index = TAVIK_TRY(json::read_variant(value, names, source));
  return static_cast<Enum>(index);
}

// Copies runs of plain ASCII in one piece and stops only at bytes that need an escape or a UTF-8
// check. At the start of each outer round, everything before `at` has been written.
void write_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t run_start = at;
    while (at < text.size()) {
      // Without the cast, a signed char would make bytes from 0x80 up negative, and they would be
      // taken for control characters.
      const auto byte = static_cast<unsigned char>(text[at]);
      if (byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80) break;
      ++at;
    }
    // The run is empty when two special bytes stand next to each other; the append then adds
    // nothing.
    out.append(text.substr(run_start, at - run_start));
    // The text may end with a plain run, and then there is no byte left to look at below.
    if (at == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x80) {
      // Text that is not UTF-8 is written with U+FFFD in place of each bad byte, so the output always reads.
      const text::Decoded decoded = text::decode_utf8(text, at);
      if (decoded.valid)
        out.append(text.substr(at, decoded.length));
      else
        out += "\xEF\xBF\xBD";
      // Bad input advances by the decoded length too, so that length must be at least 1 or the
      // loop would not end.
      at += decoded.length;
      // Skips the shared step at the bottom, which is for the single-byte escapes.
      continue;
    }
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        constexpr std::string_view hex = "0123456789abcdef";
        out += "\\u00";
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 0xF]);
      }
    }
    ++at;
  }
  out.push_back('"');
}

void write_unsigned(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its error
  // code needs no check. The buffer is not null-terminated; result.ptr marks the end.
  std::array<char, 24> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), result.ptr);
}

// The shortest text that reads back as the same 32-bit float, with ".0" on whole values; null when not finite.
void write_f32(std::string& out, float value) {
  // JSON has no form for infinity or NaN.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  std::array<char, 48> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  const std::string_view written(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  out.append(written);
  // 1.0f converts to "1" and becomes "1.0". "0.4" has its point already, and "1e+20" is left alone
  // because ".0" after an exponent would not be a number.
  if (written.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void write_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

// Opens an object and hands out its keys with the commas between them.
class ObjectWriter {
 public:
  // Keeps a reference to `out`, which must outlive the writer. Nested writers append to the same
  // string, so only the innermost open one may be used at a time.
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  // A copy would write a second closing brace when it is destroyed.
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;
  // The brace appears only when the writer goes out of scope, so its scope must end before the
  // parent's next key is written or the text is used.
  ~ObjectWriter() { out_.push_back('}'); }

  // Returns the output so that the value can be appended right after the colon. The caller must
  // write exactly one value before asking for the next key. The name is not escaped, so it must
  // hold no quote, backslash or control character.
  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(name);
    out_ += "\":";
    return out_;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// Kept apart from write_endpoint() so that the openai_compatible row can add its own key to the
// same object.
void write_endpoint_keys(ObjectWriter& object, const EndpointSettings& endpoint) {
  write_string(object.key("base_url"), endpoint.base_url);
  write_string(object.key("model"), endpoint.model);
  // The key is written before the choice, so both branches must supply a value. An absent model is
  // written as null rather than left out: the groq row has a default fast model, and a missing key
  // would bring it back on reading.
  std::string& fast_model = object.key("fast_model");
  if (endpoint.fast_model)
    write_string(fast_model, *endpoint.fast_model);
  else
    fast_model += "null";
  write_f32(object.key("temperature"), endpoint.temperature);
  std::string& max_output_tokens = object.key("max_output_tokens");
  if (endpoint.max_output_tokens)
    write_unsigned(max_output_tokens, *endpoint.max_output_tokens);
  else
    max_output_tokens += "null";
  write_unsigned(object.key("request_timeout_seconds"), endpoint.request_timeout_seconds);
}

void write_endpoint(std::string& out, const EndpointSettings& endpoint) {
  ObjectWriter object(out);
  write_endpoint_keys(object, endpoint);
}

// A Named target gives an object with "kind" and "pattern"; the other two give "kind" alone.
// read_capture_target() is the counterpart.
void write_capture_target(std::string& out, const CaptureTarget& target) {
  ObjectWriter object(out);
  write_string(object.key("kind"), wire_name(target));
  if (const auto* named = std::get_if<capture::Named>(&target)) write_string(object.key("pattern"), named->pattern);
}

void write_general(std::string& out, const GeneralSettings& general) {
  ObjectWriter object(out);
  write_string(object.key("default_mode"), wire_name(general.default_mode));
  write_string(object.key("response_style"), wire_name(general.response_style));
  write_bool(object.key("hide_on_blur"), general.hide_on_blur);
  write_unsigned(object.key("session_idle_timeout_minutes"), general.session_idle_timeout_minutes);
  write_bool(object.key("show_tray_icon"), general.show_tray_icon);
}

void write_providers(std::string& out, const ProviderSettings& providers) {
  ObjectWriter object(out);
  write_string(object.key("active"), wire_name(providers.active));
  write_endpoint(object.key("groq"), providers.groq);
  write_endpoint(object.key("xai"), providers.xai);
  {
    // The block ends this writer, and so closes its brace, before the outer object writes the
    // comma for "mock".
    ObjectWriter compatible(object.key("openai_compatible"));
    write_endpoint_keys(compatible, providers.openai_compatible);
    write_bool(compatible.key("requires_api_key"), providers.openai_compatible.requires_api_key);
  }
  {
    // Scoped for the same reason: the nested brace must come before the outer object's last key.
    ObjectWriter mock(object.key("mock"));
    write_unsigned(mock.key("token_delay_ms"), providers.mock.token_delay_ms);
  }
  write_bool(object.key("fallback_to_mock_when_offline"), providers.fallback_to_mock_when_offline);
}

// Has to write each switch listed in the table of read_privacy(). One left out here would come
// back as its default after a save and a load.
void write_privacy(std::string& out, const PrivacySettings& privacy) {
  ObjectWriter object(out);
  write_bool(object.key("cloud_ai_enabled"), privacy.cloud_ai_enabled);
  write_bool(object.key("memory_enabled"), privacy.memory_enabled);
  write_bool(object.key("clipboard_enabled"), privacy.clipboard_enabled);
  write_bool(object.key("screen_capture_enabled"), privacy.screen_capture_enabled);
  write_bool(object.key("microphone_enabled"), privacy.microphone_enabled);
  write_bool(object.key("system_audio_enabled"), privacy.system_audio_enabled);
  write_bool(object.key("content_protection"), privacy.content_protection);
  write_bool(object.key("redact_secrets"), privacy.redact_secrets);
  write_bool(object.key("keep_transmission_log"), privacy.keep_transmission_log);
  write_unsigned(object.key("transmission_log_retention_days"), privacy.transmission_log_retention_days);
}

void write_listen(std::string& out, const ListenSettings& listen) {
  ObjectWriter object(out);
  write_bool(object.key("auto_answer"), listen.auto_answer);
  write_bool(object.key("only_answer_questions"), listen.only_answer_questions);
  write_unsigned(object.key("min_words_to_answer"), listen.min_words_to_answer);
  write_string(object.key("transcription_model"), listen.transcription_model);
  write_string(object.key("language"), listen.language);
  write_string(object.key("context_prompt"), listen.context_prompt);
  write_capture_target(object.key("screen_target"), listen.screen_target);
  write_bool(object.key("read_screen_on_answer"), listen.read_screen_on_answer);
  // Null stands for no mode of its own, which keeps it apart from each of the mode names.
  std::string& answer_mode = object.key("answer_mode");
  if (listen.answer_mode)
    write_string(answer_mode, wire_name(*listen.answer_mode));
  else
    answer_mode += "null";
  write_bool(object.key("noise_reduction"), listen.noise_reduction);
  write_f32(object.key("speech_sensitivity"), listen.speech_sensitivity);
  write_bool(object.key("keep_transcript"), listen.keep_transcript);
}

void write_hotkeys(std::string& out, const HotkeySettings& hotkeys) {
  ObjectWriter object(out);
  write_string(object.key("toggle_overlay"), hotkeys.toggle_overlay);
  write_string(object.key("kill_switch"), hotkeys.kill_switch);
}

void write_appearance(std::string& out, const AppearanceSettings& appearance) {
  ObjectWriter object(out);
  write_string(object.key("theme"), wire_name(appearance.theme));
  write_f32(object.key("opacity"), appearance.opacity);
  write_f32(object.key("font_scale"), appearance.font_scale);
  write_bool(object.key("remember_position"), appearance.remember_position);
}

// Each group reader starts from the group's defaults; a known key replaces one field, other keys are ignored.

Read<const json::Object*> expect_object(const Value& value, std::string_view record) {
  // The result points into `value` and is good only while that value lives. `record` merely names
  // the expected type in the error message.
  if (!value.is_object()) return json::fail(json::invalid_type(value, record));
  return &value.as_object();
}

// Reads one of the six endpoint keys into `endpoint`; false for any other key.
Read<bool> read_endpoint_key(EndpointSettings& endpoint, const Member& member) {
  // An error leaves the fields read so far in `endpoint`; the callers pass on the error and drop
  // that partly filled value.
  const std::string_view key = member.key;
  const Value& value = member.value;
  if (key == "base_url")
    endpoint.base_url = TAVIK_TRY(json::read_string(value));
  else if (key == "model")
    endpoint.model = TAVIK_TRY(json::read_string(value));
  else if (key == "fast_model")
    endpoint.fast_model = TAVIK_TRY(json::read_optional(&value, json::read_string));
  else if (key == "temperature")
    endpoint.temperature = TAVIK_TRY(json::read_f32(value));
  else if (key == "max_output_tokens")
    endpoint.max_output_tokens = TAVIK_TRY(json::read_optional(&value, json::read_u32));
  else if (key == "request_timeout_seconds")
    endpoint.request_timeout_seconds = TAVIK_TRY(json::read_u64(value));
  else
    return false;
  // Reached only when the key was one of the six and its value was read without error.
  return true;
}

// A key the object lacks keeps the value of `defaults`: the row of the provider being read.
Read<EndpointSettings> read_endpoint(const Value& value, EndpointSettings defaults) {
  const json::Object* members = TAVIK_TRY(expect_object(value, "struct EndpointSettings"));
  // The false for an unknown key is dropped on purpose here, so only errors end the loop.
  for (const Member& member : *members) TAVIK_TRY_VOID(read_endpoint_key(defaults, member));
  return defaults;
}

Read<OpenAiCompatibleSettings> read_openai_compatible(const Value& value) {
  const json::Object* members = TAVIK_TRY(expect_object(value, "struct OpenAiCompatibleSettings"));
  OpenAiCompatibleSettings out;
  for (const Member& member : *members) {
    // `out` is passed as its EndpointSettings base, which fills the shared fields in place. Only a
    // key that is not among those six goes on to the next test.
    if (TAVIK_TRY(read_endpoint_key(out, member))) continue;
    if (member.key == "requires_api_key") out.requires_api_key = TAVIK_TRY(json::read_bool(member.value));
  }
  return out;
}

Read<MockSettings> read_mock(const Value& value) {
  const json::Object* members = TAVIK_TRY(expect_object(value, "struct MockSettings"));
  MockSettings out;
  for (const Member& member : *members)
    if (member.key == "token_delay_ms") out.token_delay_ms = TAVIK_TRY(json::read_u64(member.value));
  return out;
}

// `source` goes only to the enum readers; the plain booleans and numbers are read without it.
Read<GeneralSettings> read_general(const Value& value, Source source) {
  const json::Object* members = TAVIK_TRY(expect_object(value, "struct GeneralSettings"));
  GeneralSettings out;
  for (const auto& [key, field] : *members) {
    if (key == "default_mode")
      out.default_mode = TAVIK_TRY(read_mode(field, source));
    else if (key == "response_style")
      out.response_style = TAVIK_TRY(read_response_style(field, source));
    else if (key == "hide_on_blur")
      out.hide_on_blur = TAVIK_TRY(json::read_bool(field));
    else if (key == "session_idle_timeout_minutes")
      out.session_idle_timeout_minutes = TAVIK_TRY(json::read_u32(field));
    else if (key == "show_tray_icon")
      out.show_tray_icon = TAVIK_TRY(json::read_bool(field));
  }
  return out;
}

Read<ProviderSettings> read_providers(const Value& value, Source source) {
  const json::Object* members = TAVIK_TRY(expect_object(value, "struct ProviderSettings"));
  ProviderSettings out;
  for (const auto& [key, field] : *members) {
    // A provider row is rebuilt from that provider's own defaults. An "xai" object holding only
    // "model" keeps the xai base URL and the absent fast model, where a default EndpointSettings
    // would give it Groq's.
    if (key == "active")
      out.active = TAVIK_TRY(read_provider_id(field, source));
    else if (key == "groq")
      out.groq = TAVIK_TRY(read_endpoint(field, EndpointSettings::default_groq()));
    else if (key == "xai")
      out.xai = TAVIK_TRY(read_endpoint(field, EndpointSettings::default_xai()));
    else if (key == "openai_compatible")
      out.openai_compatible = TAVIK_TRY(read_openai_compatible(field));
    else if (key == "mock")
      out.mock = TAVIK_TRY(read_mock(field));
    else if (key == "fallback_to_mock_when_offline")
      out.fallback_to_mock_when_offline = TAVIK_TRY(json::read_bool(field));
  }
  return out;
}

Read<PrivacySettings> read_privacy(const Value& value) {
  const json::Object* members = TAVIK_TRY(expect_object(value, "struct PrivacySettings"));
  PrivacySettings out;
  // Maps each boolean key to its field, so one lookup serves all nine. A new switch needs a row
  // here, a larger array size and a line in write_privacy().
  const std::array<std::pair<std::string_view, bool PrivacySettings::*>, 9> switches{{
      {"cloud_ai_enabled", &PrivacySettings::cloud_ai_enabled},
      {"memory_enabled", &PrivacySettings::memory_enabled},
      {"clipboard_enabled", &PrivacySettings::clipboard_enabled},
      {"screen_capture_enabled", &PrivacySettings::screen_capture_enabled},
      {"microphone_enabled", &PrivacySettings::microphone_enabled},
      {"system_audio_enabled", &PrivacySettings::system_audio_enabled},
      {"content_protection", &PrivacySettings::content_protection},
      {"redact_secrets", &PrivacySettings::redact_secrets},
      {"keep_transmission_log", &PrivacySettings::keep_transmission_log},
  }};
  for (const auto& [key, field] : *members) {
    // The one key of this group that is not a boolean, so it is taken out before the table lookup.
    if (key == "transmission_log_retention_days") {
      out.transmission_log_retention_days = TAVIK_TRY(json::read_u32(field));
      continue;
    }
    // Declaring the result `const auto*` relies on the iterator of std::array being a plain
    // pointer.
    const auto* match = std::find_if(switches.begin(), switches.end(), [&](const auto& s) { return s.first == key; });
    // No match means an unknown key, which is passed over without looking at its value.
    if (match != switches.end()) out.*(match->second) = TAVIK_TRY(json::read_bool(field));
  }
  return out;
}

Read<ListenSettings> read_listen(const Value& value, Source source) {
  const json::Object* members = TAVIK_TRY(expect_object(value, "struct ListenSettings"));
  ListenSettings out;
  // read_optional() is handed a reader that takes just the value, so `source` is bound here.
  const auto read_answer_mode = [source](const Value& mode) { return read_mode(mode, source); };
  for (const auto& [key, field] : *members) {
    if (key == "auto_answer")
      out.auto_answer = TAVIK_TRY(json::read_bool(field));
    else if (key == "only_answer_questions")
      out.only_answer_questions = TAVIK_TRY(json::read_bool(field));
    else if (key == "min_words_to_answer")
      out.min_words_to_answer = TAVIK_TRY(json::read_usize(field));
    else if (key == "transcription_model")
      out.transcription_model = TAVIK_TRY(json::read_string(field));
    else if (key == "language")
      out.language = TAVIK_TRY(json::read_string(field));
    else if (key == "context_prompt")
      out.context_prompt = TAVIK_TRY(json::read_string(field));
    else if (key == "screen_target")
      out.screen_target = TAVIK_TRY(read_capture_target(field));
    else if (key == "read_screen_on_answer")
      out.read_screen_on_answer = TAVIK_TRY(json::read_bool(field));
    else if (key == "answer_mode")
      out.answer_mode = TAVIK_TRY(json::read_optional(&field, read_answer_mode));
    else if (key == "noise_reduction")
      out.noise_reduction = TAVIK_TRY(json::read_bool(field));
    else if (key == "speech_sensitivity")
      out.speech_sensitivity = TAVIK_TRY(json::read_f32(field));
    else if (key == "keep_transcript")
      out.keep_transcript = TAVIK_TRY(json::read_bool(field));
  }
  return out;
}

Read<HotkeySettings> read_hotkeys(const Value& value) {
  const json::Object* members = TAVIK_TRY(expect_object(value, "struct HotkeySettings"));
  HotkeySettings out;
  for (const auto& [key, field] : *members) {
    if (key == "toggle_overlay")
      out.toggle_overlay = TAVIK_TRY(json::read_string(field));
    else if (key == "kill_switch")
      out.kill_switch = TAVIK_TRY(json::read_string(field));
  }
  return out;
}

Read<AppearanceSettings> read_appearance(const Value& value, Source source) {
  const json::Object* members = TAVIK_TRY(expect_object(value, "struct AppearanceSettings"));
  AppearanceSettings out;
  for (const auto& [key, field] : *members) {
    // Theme has no named reader of its own as Mode and ResponseStyle do, so the table is given
    // directly.
    if (key == "theme")
      out.theme = TAVIK_TRY(read_enum<Theme>(field, theme_names, source));
    else if (key == "opacity")
      out.opacity = TAVIK_TRY(json::read_f32(field));
    else if (key == "font_scale")
      out.font_scale = TAVIK_TRY(json::read_f32(field));
    else if (key == "remember_position")
      out.remember_position = TAVIK_TRY(json::read_bool(field));
  }
  return out;
}

// Groups are optional as well: an empty object and one holding only an empty "general" both give
// the default document. The version is stored but not compared with anything here.
Read<Settings> read_settings(const Value& value, Source source) {
  const json::Object* members = TAVIK_TRY(expect_object(value, "struct Settings"));
  Settings out;
  for (const auto& [key, field] : *members) {
    if (key == "version")
      out.version = TAVIK_TRY(json::read_u32(field));
    else if (key == "general")
      out.general = TAVIK_TRY(read_general(field, source));
    else if (key == "providers")
      out.providers = TAVIK_TRY(read_providers(field, source));
    else if (key == "privacy")
      out.privacy = TAVIK_TRY(read_privacy(field));
    else if (key == "listen")
      out.listen = TAVIK_TRY(read_listen(field, source));
    else if (key == "hotkeys")
      out.hotkeys = TAVIK_TRY(read_hotkeys(field));
    else if (key == "appearance")
      out.appearance = TAVIK_TRY(read_appearance(field, source));
  }
  return out;
}

// Needs low <= high, since std::clamp is undefined otherwise. Callers name T explicitly because
// plain integer literals would deduce a different type from the field's.
template <typename T>
T clamp_unsigned(T value, T low, T high) {
  return std::clamp(value, low, high);
}

// Bounds are 32-bit floats. A NaN (possible only in a document built in code) would be written as null and
// then not read back, so it takes the field's default instead.
float clamp_f32(float value, float low, float high, float fallback) {
  // Comparisons with NaN are false, so std::clamp would hand it back unchanged.
  if (std::isnan(value)) return fallback;
  // An infinity ends up at the nearer bound.
  return std::clamp(value, low, high);
}

// Returns an own string, so a field can be assigned the trimmed form of itself although the view
// points into that same field.
std::string trimmed(std::string_view value) { return std::string(text::trim_white_space(value)); }

}  // namespace

// at() throws std::out_of_range for a number outside the enum instead of reading past the table;
// the same holds for the overloads below.
std::string_view wire_name(Mode mode) { return mode_names.at(static_cast<std::size_t>(mode)); }
std::string_view wire_name(ResponseStyle style) { return style_names.at(static_cast<std::size_t>(style)); }
std::string_view wire_name(ProviderId provider) { return provider_names.at(static_cast<std::size_t>(provider)); }
std::string_view wire_name(Theme theme) { return theme_names.at(static_cast<std::size_t>(theme)); }
// A variant left without a value has an index beyond the table, so it throws too.
std::string_view wire_name(const CaptureTarget& target) { return capture_names.at(target.index()); }

Read<Mode> read_mode(const Value& value, Source source) { return read_enum<Mode>(value, mode_names, source); }

Read<ResponseStyle> read_response_style(const Value& value, Source source) {
  return read_enum<ResponseStyle>(value, style_names, source);
}

Read<ProviderId> read_provider_id(const Value& value, Source source) {
  return read_enum<ProviderId>(value, provider_names, source);
}

// "kind" decides the alternative and may stand anywhere in the object. Unlike the settings groups,
// a target has no defaults to fall back on: a missing "kind", or a missing "pattern" for a named
// target, is an error.
Read<CaptureTarget> read_capture_target(const Value& value) {
  if (!value.is_object()) return json::fail(json::invalid_type(value, "internally tagged enum CaptureTarget"));
  const Value* kind = value.find("kind");
  if (kind == nullptr) return json::fail(json::missing_field("kind", value));
  if (!kind->is_string()) return json::fail(json::invalid_type(*kind, "variant identifier"));
  const std::string& name = kind->as_string();
  // The two targets without data return before "pattern" is looked up, so one left over from an
  // earlier choice is ignored, whatever its type.
  if (name == capture_names[1]) return capture::LastActive{};
  if (name == capture_names[2]) return capture::FullScreen{};
  // Past this line the name can only be "named".
  if (name != capture_names[0]) return json::fail(json::unknown_variant(*kind, name, capture_names));
  const Value* pattern = value.find("pattern");
  if (pattern == nullptr) return json::fail(json::missing_field("pattern", value));
  return capture::Named{TAVIK_TRY(json::read_string(*pattern))};
}

// Writes the values as they stand, in a fixed key order. Limits have to be applied beforehand if
// the text is to hold normalised values.
std::string settings_to_json(const Settings& settings) {
  std::string out;
  // Only a first size to save regrowth; a longer document still grows the string.
  out.reserve(1536);
  {
    // The inner block destroys the writer before the return. A return value is built before local
    // variables are destroyed, so without the block the final brace could be appended too late to
    // be in the result.
    ObjectWriter document(out);
    write_unsigned(document.key("version"), settings.version);
    write_general(document.key("general"), settings.general);
    write_providers(document.key("providers"), settings.providers);
    write_privacy(document.key("privacy"), settings.privacy);
    write_listen(document.key("listen"), settings.listen);
    write_hotkeys(document.key("hotkeys"), settings.hotkeys);
    write_appearance(document.key("appearance"), settings.appearance);
  }
  return out;
}

std::expected<Settings, std::string> settings_from_json(std::string_view text) {
  // The parsed value must stay alive through the read below, because the readers hold pointers
  // into it.
  const auto value = json::parse(text);
  // Syntax errors and errors in the settings themselves both get their position in `text` added,
  // so callers see one form of message.
  if (!value) return std::unexpected(json::at_position(value.error(), text));
  auto settings = read_settings(*value, Source::Text);
  if (!settings) return std::unexpected(json::at_position(settings.error(), text));
  // Moves the document out; the two result types differ in their error, so the result itself
  // cannot be returned.
  return std::move(settings).value();
}

// There is no text to point into, so the error is the bare message without a position.
std::expected<Settings, std::string> settings_from_value(const json::Value& value) {
  auto settings = read_settings(value, Source::Parsed);
  if (!settings) return std::unexpected(std::move(settings).error().message);
  return std::move(settings).value();
}

// Converts first and then takes the same path as the overload above; a failed conversion also
// gives just its message.
std::expected<Settings, std::string> settings_from_value(const nlohmann::ordered_json& value) {
  const auto converted = json::from_nlohmann(value);
  if (!converted) return std::unexpected(converted.error().message);
  return settings_from_value(*converted);
}

// `provider_defaults` must be the row of the same provider, because blank names and a NaN
// temperature are replaced from it.
void normalize(EndpointSettings& endpoint, const EndpointSettings& provider_defaults) {
  // White space and slashes are dropped from the end together, in whatever order they come, so that what is
  // stored normalises to itself: " https://host/v1/ /\t" becomes "https://host/v1", not "https://host/v1 ".
  std::string_view base_url = text::trim_white_space(endpoint.base_url);
  while (base_url.ends_with('/')) base_url = text::trim_white_space(base_url.substr(0, base_url.size() - 1));
  // The view points into the field being assigned, so the text is copied into a new string first.
  // A base of "///" shrinks to nothing and takes the provider's default.
  endpoint.base_url = base_url.empty() ? provider_defaults.base_url : std::string(base_url);

  endpoint.model = trimmed(endpoint.model);
  if (endpoint.model.empty()) endpoint.model = provider_defaults.model;

  // Here blank means none: "  " becomes absent and is not replaced by the provider's default fast
  // model, unlike the main model above.
  if (endpoint.fast_model) {
    endpoint.fast_model = trimmed(*endpoint.fast_model);
    if (endpoint.fast_model->empty()) endpoint.fast_model.reset();
  }

  // 3.5 becomes 2.0 and -1 becomes 0.0, while NaN takes the provider's own temperature.
  endpoint.temperature = clamp_f32(endpoint.temperature, 0.0f, 2.0f, provider_defaults.temperature);
  // A timeout of 0 becomes 5 seconds, so it cannot be used to mean no timeout.
  endpoint.request_timeout_seconds = clamp_unsigned<std::uint64_t>(endpoint.request_timeout_seconds, 5, 600);
  // An absent limit stays absent, but a present 0 becomes 16.
  if (endpoint.max_output_tokens)
    endpoint.max_output_tokens = clamp_unsigned<std::uint32_t>(*endpoint.max_output_tokens, 16, 32000);
}

// Changes the document in place and reports nothing about what it changed. The screen target and
// the answer mode are left as they are, so a Named pattern is not trimmed.
void normalize(Settings& settings) {
  // Built once, on the first call, and only read afterwards.
  static const Settings defaults;
  settings.version = 2;

  AppearanceSettings& appearance = settings.appearance;
  // An opacity of 0.1 becomes 0.35, so the setting cannot reach full transparency.
  appearance.opacity = clamp_f32(appearance.opacity, 0.35f, 1.0f, defaults.appearance.opacity);
  appearance.font_scale = clamp_f32(appearance.font_scale, 0.85f, 1.4f, defaults.appearance.font_scale);

  settings.general.session_idle_timeout_minutes =
      clamp_unsigned<std::uint32_t>(settings.general.session_idle_timeout_minutes, 1, 1440);
  // Only an upper bound: 0 days is kept, while 1000 becomes 365.
  settings.privacy.transmission_log_retention_days =
      std::min<std::uint32_t>(settings.privacy.transmission_log_retention_days, 365);

  HotkeySettings& hotkeys = settings.hotkeys;
  // Only a blank shortcut is replaced. Any other text is kept exactly as given, with its outer
  // white space and without a check that it names a real key.
  if (text::is_blank(hotkeys.toggle_overlay)) hotkeys.toggle_overlay = defaults.hotkeys.toggle_overlay;
  if (text::is_blank(hotkeys.kill_switch)) hotkeys.kill_switch = defaults.hotkeys.kill_switch;

  ProviderSettings& providers = settings.providers;
  normalize(providers.groq, EndpointSettings::default_groq());
  normalize(providers.xai, EndpointSettings::default_xai());
  // Works on the endpoint part of the row by reference, so requires_api_key is not touched.
  normalize(providers.openai_compatible, defaults.providers.openai_compatible);
  // 0 is kept and means no delay between tokens; only values above 500 are cut.
  providers.mock.token_delay_ms = std::min<std::uint64_t>(providers.mock.token_delay_ms, 500);

  ListenSettings& listen = settings.listen;
  // 0 becomes 1, so at least one word is required.
  listen.min_words_to_answer = clamp_unsigned<std::size_t>(listen.min_words_to_answer, 1, 50);
  // " EN " becomes "en". A blank language becomes empty and stays so, with no default put in its
  // place.
  listen.language = text::to_lower(text::trim_white_space(listen.language));
  listen.context_prompt = trimmed(listen.context_prompt);
  listen.speech_sensitivity = clamp_f32(listen.speech_sensitivity, 1.5f, 6.0f, defaults.listen.speech_sensitivity);
  listen.transcription_model = trimmed(listen.transcription_model);
  // Unlike the language and the context prompt, this name may not stay empty, so a blank one takes
  // the default model.
  if (listen.transcription_model.empty()) listen.transcription_model = defaults.listen.transcription_model;
}

}  // namespace tavik
