/*
 * Checks which addresses may be handed to another program: http and https with a host, and mailto
 * and tel with something after the colon.
 */
#include "shell/url_scope.hpp"

#include <gtest/gtest.h>

namespace tavik::shell {
namespace {

TEST(UrlOpensExternally, OnlyWebMailAndTelephoneAddressesLeave) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://example.com/a?b#c", true},
      {"HTTPS://X", true},
      {"http://user@host:8080/path", true},
      {"http://[::1]/", true},
      {"mailto:someone@example.com", true},
      {"MailTo:someone@example.com", true},
      {"tel:+15551234", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<b>x</b>", false},
      {"tavik://app/index.html", false},
      {"ftp://example.com/", false},
      {" https://example.com", false},
      {"https://example.com ", false},
      {"https://exa mple.com", false},
      {"https://example.com/\n", false},
      {"http:\\\\x", false},
      {"https://x\\y", false},
      {"http:x", false},
      {"http:/x", false},
      {"https://", false},
      {"https://@/", false},
      {"https://:80/", false},
      {"http://[::1", false},
      {"mailto:", false},
      {"tel:", false},
      {"", false},
      {":", false},
      {"https", false},
      {"1http://x", false},
  };
  for (const auto& [url, opens] : cases) EXPECT_EQ(url_opens_externally(url), opens) << "[" << url << "]";
}

}  // namespace
}  // namespace tavik::shell
