#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json_read.hpp"
#include "core/settings.hpp"

// The settings document's one JSON form (stored text, command answers, the "settings:changed" payload), its
// two readers, and the normalisation every document passes before it becomes the live one.
namespace tavik {

// Compact text, every key present in the fixed order, absent optionals as null. Cannot fail.
std::string settings_to_json(const Settings& settings);

// Reads a stored document. A missing key takes its default; unknown keys are ignored. The error text ends
// with " at line L column C". Never a partial document.
std::expected<Settings, std::string> settings_from_json(std::string_view text);

// Reads an already parsed value (the `settings` argument of a command) by the same rules; errors carry no
// position.
std::expected<Settings, std::string> settings_from_value(const json::Value& value);
std::expected<Settings, std::string> settings_from_value(const nlohmann::ordered_json& value);

// Clamps every bounded number into its range and repairs blank texts. Cannot fail.
void normalize(Settings& settings);

// Repairs one provider's endpoint against that provider's own default row.
void normalize(EndpointSettings& endpoint, const EndpointSettings& provider_defaults);

// The names of the JSON form: "coding", "concise", "openai_compatible", "dark", "lastActive".
std::string_view wire_name(Mode mode);
std::string_view wire_name(ResponseStyle style);
std::string_view wire_name(ProviderId provider);
std::string_view wire_name(Theme theme);
std::string_view wire_name(const CaptureTarget& target);

// The readers of the document's enumerations and capture target, for command arguments of those types:
// the same forms and messages as inside the document.
json::Read<Mode> read_mode(const json::Value& value, json::Source source);
json::Read<ResponseStyle> read_response_style(const json::Value& value, json::Source source);
json::Read<ProviderId> read_provider_id(const json::Value& value, json::Source source);
json::Read<CaptureTarget> read_capture_target(const json::Value& value);

}  // namespace tavik
