#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tavik::shell {

// One file of the built front end as the binary carries it (written by tools/embed_pages.mjs).
struct EmbeddedAsset {
  std::string_view key;         // the file's path below the dist folder, with a leading "/"
  std::string_view compressed;  // the file's bytes, Brotli-compressed
  std::size_t size = 0;         // the file's own size, as served
  std::string_view content_type;
};

// The whole embedded front end: the files sorted by key in byte order, the hash sources of the scripts
// the page document loads, and the content-security policy that every HTML response carries.
struct PageAssets {
  std::span<const EmbeddedAsset> assets;
  std::span<const std::string_view> script_hashes;
  std::string_view content_security_policy;
};

// A response of the page scheme.
struct ServedAsset {
  std::string key;  // the asset that answered, "/index.html" for the fallback
  std::string body;
  std::string_view content_type;
  std::optional<std::string_view> content_security_policy;  // only on HTML
};

// The asset stored under exactly this key, or null.
const EmbeddedAsset* find_asset(const PageAssets& pages, std::string_view key);

// The key a request path asks for: the bare origin ("" or "/") asks for "/index.html"; any other path for
// "/" followed by the percent-decoded path without its leading "/".
std::string asset_key_for_path(std::string_view request_path);

// Decodes %XX escapes; a '%' not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);

// The served bytes of one asset.
Result<std::string> decompress_asset(const EmbeddedAsset& asset);

// Answers a request of the page scheme: the asset for the path, or the page document when no asset has
// that key. Fails only when the front end has no page document or a stored file does not decode.
Result<ServedAsset> serve_page_asset(const PageAssets& pages, std::string_view request_path);

}  // namespace tavik::shell
