/*
 * Checks how request paths are turned into embedded page files, using a small front end built from
 * fixture files. A path is decoded and looked up by key; one that matches nothing gets the page
 * document, and the stored bytes are decompressed before they are served. The served bodies are
 * compared with the source files on disk, so lookup, decompression and embedding are covered
 * together.
 */
#include "shell/page_assets.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "shell/fixture_pages.hpp"

namespace tavik::shell {
namespace {

// Reads the source file behind an asset key; TAVIK_SOURCE_DIR must be set.
std::string read_fixture(std::string_view key) {
  // The build may name this source by a relative path, so the fixture is found from the source tree.
  const auto dist = std::filesystem::path(std::getenv("TAVIK_SOURCE_DIR")) / "tests/shell/fixtures/dist";
  // Keys start with a slash, and joining an absolute path would replace dist altogether, so the
  // slash is cut: "/assets/page.js" becomes "assets/page.js" below dist.
  std::ifstream file(dist / std::filesystem::path(key.substr(1)), std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// sha256 of tests/shell/fixtures/dist/assets/page.js, Base64.
constexpr std::string_view kPageScriptHash = "'sha256-XgVbZr8Nd3grDtReGp/KmQ61SEKJzl9Czcm8uRx5ZEA='";

TEST(PageAssets, RequestPathsFindTheirAssetOrThePageDocument) {
  struct Case {
    std::string_view path;
    std::string_view key;
    std::string_view content_type;
  };
  // Keys match exactly and with case, so "/ASSETS/page.js" and a trailing slash both fall back to
  // the page document, as does an unknown route such as "/settings". Escapes are decoded before
  // the lookup: %70 is "p", which makes "/assets/%70age.js" find the script.
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/assets/page.js", "/assets/page.js", "text/javascript"},
      {"/assets/page.css", "/assets/page.css", "text/css"},
      {"/assets/%70age.js", "/assets/page.js", "text/javascript"},
      {"/assets/missing.js", "/index.html", "text/html"},
      {"/ASSETS/page.js", "/index.html", "text/html"},
      {"/assets/page.js/", "/index.html", "text/html"},
      {"/settings", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto served = serve_page_asset(fixture_pages(), c.path);
    ASSERT_TRUE(served.has_value()) << served.error().message();
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->content_type, c.content_type);
    EXPECT_EQ(served->body, read_fixture(c.key));
  }
}

TEST(PageAssets, OnlyHtmlCarriesThePolicy) {
  const auto page = serve_page_asset(fixture_pages(), "/");
  ASSERT_TRUE(page.has_value());
  // The policy travels with the document; scripts and styles are served without one, as the loop
  // below checks.
  EXPECT_EQ(page->content_security_policy, fixture_pages().content_security_policy);
  for (const std::string_view path : {"/assets/page.js", "/assets/page.css"}) {
    const auto asset = serve_page_asset(fixture_pages(), path);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->content_security_policy, std::nullopt) << path;
  }
}

TEST(PageAssets, PolicyAllowsTheOwnOriginAndThePageScriptByHash) {
  const auto& pages = fixture_pages();
  ASSERT_EQ(pages.script_hashes.size(), 1u);
  EXPECT_EQ(pages.script_hashes[0], kPageScriptHash);
  // The length follows from the form: 8 characters for the opening quote and "sha256-", 44 for 32
  // bytes in Base64, and 1 for the closing quote.
  EXPECT_EQ(pages.script_hashes[0].size(), 53u);
  EXPECT_EQ(pages.content_security_policy,
            "default-src 'self'; script-src 'self' " + std::string(kPageScriptHash) +
                "; style-src 'self' 'unsafe-inline'; img-src 'self' data: asset:; font-src 'self' data:; "
                "connect-src 'self' ipc:; "
                "object-src 'none'; base-uri 'self'; form-action 'none'; frame-ancestors 'none'");
}

TEST(PageAssets, EveryStoredFileDecodesToItsSourceAndIsFoundByItsKey) {
  const auto& pages = fixture_pages();
  ASSERT_EQ(pages.assets.size(), 3u);
  for (const auto& asset : pages.assets) {
    SCOPED_TRACE(asset.key);
    // Compares addresses, so the lookup must return the stored element itself and not an equal
    // copy.
    EXPECT_EQ(find_asset(pages, asset.key), &asset);
    // Tiny files may grow a little when compressed; up to 15 bytes more than the source is
    // accepted.
    EXPECT_LT(asset.compressed.size(), asset.size + 16);
    const auto body = decompress_asset(asset);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, read_fixture(asset.key));
  }
  // A folder or a mere prefix of a key is no match, although "/index.htm" differs from a stored
  // key by one letter only.
  EXPECT_EQ(find_asset(pages, "/assets"), nullptr);
  EXPECT_EQ(find_asset(pages, "/index.htm"), nullptr);
}

TEST(PageAssets, DamagedStoredBytesAreAnErrorNotACrash) {
  const EmbeddedAsset garbage{"/x.js", "not brotli at all", 10, "text/javascript"};
  EXPECT_EQ(decompress_asset(garbage).error().kind(), ErrorKind::Internal);
  // The right bytes with the wrong size.
  EmbeddedAsset resized = *find_asset(fixture_pages(), "/assets/page.css");
  // The stream itself still decodes, so the error can only come from comparing the decoded length
  // with the recorded size.
  resized.size += 1;
  EXPECT_FALSE(decompress_asset(resized).has_value());
}

TEST(PageAssets, FrontEndWithoutPageDocumentFailsEveryRequest) {
  const EmbeddedAsset only_script[] = {*find_asset(fixture_pages(), "/assets/page.js")};
  const PageAssets pages{.assets = only_script, .script_hashes = {}, .content_security_policy = ""};
  // A path that matches a stored asset needs no page document and still succeeds. The request for
  // "/" has nothing to fall back on and reports the missing index.html.
  EXPECT_TRUE(serve_page_asset(pages, "/assets/page.js").has_value());
  const auto missing = serve_page_asset(pages, "/");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Internal error: the embedded front end has no index.html");
}

TEST(PercentDecode, DecodesEscapesAndKeepsBrokenOnes) {
  // An escape needs two hex digits of either case, otherwise the percent sign stays as it is. In
  // "%%41" the first sign is kept because "%4" is no digit pair, then "%41" decodes to "A".
  // Decoding works on bytes: the three escapes starting with %e2 form one UTF-8 character.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"%41b", "Ab"},   {"a%2Fb", "a/b"}, {"%e2%80%a6", "\xE2\x80\xA6"}, {"%4", "%4"}, {"%", "%"}, {"%zz", "%zz"},
      {"100%", "100%"}, {"%%41", "%A"},
  };
  for (const auto& [text, decoded] : cases) EXPECT_EQ(percent_decode(text), decoded) << text;
}

}  // namespace
}  // namespace tavik::shell
