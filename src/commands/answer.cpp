/*
 * Builds rejected answers as compact JSON: an error becomes an object, a refusal's text a quoted,
 * escaped string.
 */
#include "commands/answer.hpp"

#include <nlohmann/json.hpp>

#include "core/payloads.hpp"

namespace tavik::commands {

Answer Answer::failure(const TavikError& error) { return {false, dump_compact(error.to_json())}; }

Answer Answer::refusal(std::string_view text) {
  return {false, dump_compact(nlohmann::ordered_json(std::string(text)))};
}

}  // namespace tavik::commands
