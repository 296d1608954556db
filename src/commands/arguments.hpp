#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/json_read.hpp"
#include "core/settings.hpp"

namespace tavik::commands {

// Why an argument does not read, as the transport words it:
// "invalid args `{key}` for command `{command}`: {reason}". Answered as a JSON string; no body has run.
struct ArgumentError {
  std::string text;
  friend bool operator==(const ArgumentError&, const ArgumentError&) = default;
};

template <typename T>
using ArgRead = std::expected<T, ArgumentError>;

// What a json::Read<T> reader reads: T.
template <typename Reader>
using ReadType = typename std::invoke_result_t<Reader, const json::Value&>::value_type;

// The arguments of one command call: one JSON object whose keys are the argument names. Keys the command
// does not read are ignored. A text that is not a JSON object fails every read (a command without
// arguments never reads, so it does not care).
class Arguments {
 public:
  Arguments(std::string_view command, std::string_view args_json);

  // A missing key fails with "command {command} missing required key {key}"; anything else, null included,
  // goes to `read` (a json::Read<T> reader), whose message is the reason when it fails.
  template <typename Reader>
  auto required(std::string_view key, Reader&& read) const -> ArgRead<ReadType<Reader>> {
    auto value = lookup(key);
    if (!value) return std::unexpected(std::move(value).error());
    if (*value == nullptr) return std::unexpected(invalid(key, missing_reason(key)));
    return convert(key, std::forward<Reader>(read)(**value));
  }

  // A missing key or null is absent; anything else goes to `read`.
  template <typename Reader>
  auto optional(std::string_view key, Reader&& read) const -> ArgRead<std::optional<ReadType<Reader>>> {
    auto value = lookup(key);
    if (!value) return std::unexpected(std::move(value).error());
    if (*value == nullptr || (*value)->is_null()) return std::optional<ReadType<Reader>>();
    auto result = convert(key, std::forward<Reader>(read)(**value));
    if (!result) return std::unexpected(std::move(result).error());
    return std::optional<ReadType<Reader>>(std::move(result).value());
  }

  const std::string& command() const { return command_; }

 private:
  // The member under `key` (nullptr when there is none), or the failure of the whole argument text.
  ArgRead<const json::Value*> lookup(std::string_view key) const;
  ArgumentError invalid(std::string_view key, std::string_view reason) const;
  std::string missing_reason(std::string_view key) const;

  template <typename T>
  ArgRead<T> convert(std::string_view key, json::Read<T> read) const {
    if (!read) return std::unexpected(invalid(key, read.error().message));
    return std::move(read).value();
  }

  std::string command_;
  std::string text_;
  json::Read<json::Value> parsed_;
};

// Readers of the argument types that are not plain JSON types. Enumerations take the exact wire name, as a
// string or as a map with that one key and null as its value.
json::Read<Mode> read_mode_arg(const json::Value& value);
json::Read<ResponseStyle> read_response_style_arg(const json::Value& value);
json::Read<ProviderId> read_provider_id_arg(const json::Value& value);
json::Read<CaptureTarget> read_capture_target_arg(const json::Value& value);
// The settings document, by the rules of its JSON form: missing groups and fields take their defaults.
json::Read<Settings> read_settings_arg(const json::Value& value);

// The required `provider` argument of `set_api_key` and `clear_api_key`: exactly one of the four wire names.
ArgRead<ProviderId> read_provider_arg(const Arguments& arguments);

}  // namespace tavik::commands
