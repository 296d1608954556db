/*
 * Turns a request path into a decompressed page file. The path becomes a lookup key, the key is
 * searched in the sorted table, and the entry found is unpacked into a fresh string on each
 * request. A path with no entry gets the page document instead of an error. No state is kept
 * between calls.
 */
#include "shell/page_assets.hpp"

#include <algorithm>
#include <cstdint>

#include <brotli/decode.h>
#include <fmt/format.h>

namespace tavik::shell {
namespace {

constexpr std::string_view kPageDocument = "/index.html";

// Answers -1 for a character that is no hexadecimal digit, which percent_decode uses to leave the
// escape alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const EmbeddedAsset* find_asset(const PageAssets& pages, std::string_view key) {
  const auto found = std::lower_bound(pages.assets.begin(), pages.assets.end(), key,
                                      [](const EmbeddedAsset& asset, std::string_view k) { return asset.key < k; });
  // The search stops at the first key not below the wanted one, which may be a different key, so
  // equality is checked too.
  if (found == pages.assets.end() || found->key != key) return nullptr;
  return &*found;
}

std::string percent_decode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%4a" gives 4 * 16 + 10 = 74, "J", while a trailing
    // "%4" is copied as it stands. Output is not scanned again, so "%2541" becomes "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    decoded.push_back(text[i]);
  }
  return decoded;
}

std::string asset_key_for_path(std::string_view request_path) {
  if (request_path.empty() || request_path == "/") return std::string(kPageDocument);
  if (request_path.front() == '/') request_path.remove_prefix(1);
  std::string key(1, '/');
  key.append(percent_decode(request_path));
  return key;
}

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string body(asset.size, '\0');
  // Passed in as the room in the buffer and overwritten with the bytes written, so a shorter
  // result is caught below.
  std::size_t decoded_size = body.size();
  const auto status =
      BrotliDecoderDecompress(asset.compressed.size(), reinterpret_cast<const std::uint8_t*>(asset.compressed.data()),
                              &decoded_size, reinterpret_cast<std::uint8_t*>(body.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != asset.size) {
    return fail(TavikError::internal(fmt::format("the embedded page file {} does not decode", asset.key)));
  }
  return body;
}

Result<ServedAsset> serve_page_asset(const PageAssets& pages, std::string_view request_path) {
  const EmbeddedAsset* asset = find_asset(pages, asset_key_for_path(request_path));
  if (asset == nullptr) asset = find_asset(pages, kPageDocument);
  if (asset == nullptr) return fail(TavikError::internal("the embedded front end has no index.html"));
  ServedAsset served{.key = std::string(asset->key),
                     .body = TAVIK_TRY(decompress_asset(*asset)),
                     .content_type = asset->content_type,
                     .content_security_policy = std::nullopt};
  // Tests the entry that answered, not the path, so the fallback document carries the policy too.
  if (asset->key.ends_with(".html")) served.content_security_policy = pages.content_security_policy;
  return served;
}

}  // namespace tavik::shell
