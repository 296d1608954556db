/*
 * Masks secrets in text received from a provider and shortens it, either for a bare string or for
 * the texts inside an error, which take the same path one by one.
 */
#include "privacy/provider_text.hpp"

#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/text.hpp"
#include "privacy/masking.hpp"

namespace tavik::privacy {

std::string scrub_provider_text(std::string text, std::optional<std::string_view> sent_key) {
  // The exact key goes first, so it is masked even when no masking row matches its shape. An empty
  // key would match at 0 forever, as `copied` would never advance.
  if (sent_key && !sent_key->empty()) {
    std::string scrubbed;
    std::size_t copied = 0;
    for (auto at = text.find(*sent_key); at != std::string::npos; at = text.find(*sent_key, copied)) {
      // For the key "abc" in "x abc y", `at` is 2: "x " and the marker are appended, `copied`
      // becomes 5, and " y" follows after the loop.
      scrubbed.append(text, copied, at - copied).append(kSentKeyMarker);
      copied = at + sent_key->size();
    }
    if (copied != 0) {
      scrubbed.append(text, copied);
      text = std::move(scrubbed);
    }
  }
  std::vector<std::string> ignored;
  return text::short_prefix_within_bytes(redact_secrets(true, std::move(text), ignored), kProviderTextBytes);
}

TavikError scrub_provider_error(TavikError error, std::optional<std::string_view> sent_key) {
  errors::Variant value = error.value();
  std::visit(
      [&](auto& alternative) {
        using Alternative = std::decay_t<decltype(alternative)>;
        if constexpr (std::is_same_v<Alternative, errors::ProviderFailed>) {
          alternative.message = scrub_provider_text(std::move(alternative.message), sent_key);
        } else if constexpr (std::is_same_v<Alternative, errors::ProviderUnconfigured>) {
          alternative.reason = scrub_provider_text(std::move(alternative.reason), sent_key);
        } else if constexpr (!std::is_same_v<Alternative, errors::Cancelled>) {
          // Any other alternative must have a `text` member, or this does not compile.
          alternative.text = scrub_provider_text(std::move(alternative.text), sent_key);
        }
      },
      value);
  return TavikError(std::move(value));
}

}  // namespace tavik::privacy
