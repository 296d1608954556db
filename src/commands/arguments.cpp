/*
 * Parses a command's argument text once and answers each read from the parsed value. A parse
 * failure is kept and comes back from every lookup as a refusal naming the key asked for.
 */
#include "commands/arguments.hpp"

#include <fmt/format.h>

#include "core/settings_json.hpp"

namespace tavik::commands {

// Members are initialized in declaration order, so text_ must stay declared before parsed_, which
// parses the stored copy.
Arguments::Arguments(std::string_view command, std::string_view args_json)
    : command_(command), text_(args_json), parsed_(json::parse(text_)) {}

ArgRead<const json::Value*> Arguments::lookup(std::string_view key) const {
  if (!parsed_) return std::unexpected(invalid(key, json::at_position(parsed_.error(), text_)));
  if (!parsed_->is_object()) return std::unexpected(invalid(key, json::invalid_type(*parsed_, "a map").message));
  return parsed_->find(key);
}

ArgumentError Arguments::invalid(std::string_view key, std::string_view reason) const {
  return {fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason)};
}

std::string Arguments::missing_reason(std::string_view key) const {
  // This becomes the reason inside the text of invalid, so the command is named twice: "invalid
  // args `question` for command `ask`: command ask missing required key question".
  return fmt::format("command {} missing required key {}", command_, key);
}

json::Read<Mode> read_mode_arg(const json::Value& value) { return read_mode(value, json::Source::Parsed); }

json::Read<ResponseStyle> read_response_style_arg(const json::Value& value) {
  return read_response_style(value, json::Source::Parsed);
}

json::Read<ProviderId> read_provider_id_arg(const json::Value& value) {
  return read_provider_id(value, json::Source::Parsed);
}

json::Read<CaptureTarget> read_capture_target_arg(const json::Value& value) { return read_capture_target(value); }

json::Read<Settings> read_settings_arg(const json::Value& value) {
  auto settings = settings_from_value(value);
  if (!settings) return json::fail(json::ReadError{std::move(settings).error(), std::nullopt});
  return std::move(settings).value();
}

ArgRead<ProviderId> read_provider_arg(const Arguments& arguments) {
  return arguments.required("provider", read_provider_id_arg);
}

}  // namespace tavik::commands
