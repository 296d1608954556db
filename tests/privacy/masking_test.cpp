#include "privacy/masking.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavik::privacy {
namespace {

using Names = std::vector<std::string>;

std::string run(std::string_view text, Names& names) { return redact_secrets(true, std::string(text), names); }

std::string chars(std::size_t count, char c = 'a') { return std::string(count, c); }

// Letters and digits, so a value is never a plain word.
std::string mixed(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out.push_back("aB3xY7"[i % 6]);
  return out;
}

struct Case {
  std::string input;
  std::string output;
  Names names;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Names names;
    EXPECT_EQ(run(c.input, names), c.output);
    EXPECT_EQ(names, c.names);
  }
}

const std::string kPemBody = "\nMIIEowIBAAKCAQEA7\nabcdefghijklmnop\n";

TEST(RedactSecrets, PrivateKeyBlocks) {
  expect_cases({
      {"a -----BEGIN RSA PRIVATE KEY-----" + kPemBody + "-----END RSA PRIVATE KEY----- b",
       "a [redacted:private-key-block] b",
       {"private-key-block"}},
      {"-----BEGIN PRIVATE KEY-----" + kPemBody + "-----END PRIVATE KEY-----",
       "[redacted:private-key-block]",
       {"private-key-block"}},
      {"-----BEGIN OPENSSH PRIVATE KEY-----x-----END OPENSSH PRIVATE KEY-----",
       "[redacted:private-key-block]",
       {"private-key-block"}},
      // The nearest end marker of the same shape closes the block, whatever lies between.
      {"-----BEGIN EC PRIVATE KEY-----" + kPemBody + "-----END CERTIFICATE-----\n-----END EC PRIVATE KEY-----!",
       "[redacted:private-key-block]!",
       {"private-key-block"}},
      {"-----BEGIN PUBLIC KEY-----" + kPemBody + "-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----" + kPemBody + "-----END PUBLIC KEY-----",
       {}},
      {"-----BEGIN rsa PRIVATE KEY-----x-----END rsa PRIVATE KEY-----",
       "-----BEGIN rsa PRIVATE KEY-----x-----END rsa PRIVATE KEY-----",
       {}},
      {"-----BEGIN RSA PRIVATE KEY-----" + kPemBody, "-----BEGIN RSA PRIVATE KEY-----" + kPemBody, {}},
      {"-----BEGIN PRIVATE KEY-----1-----END PRIVATE KEY----- and -----BEGIN PRIVATE KEY-----2-----END PRIVATE "
       "KEY-----",
       "[redacted:private-key-block] and [redacted:private-key-block]",
       {"private-key-block"}},
  });
}

TEST(RedactSecrets, VendorKeysAtTheirLengthBoundaries) {
  expect_cases({
      {"k gsk_" + mixed(20) + " k", "k [redacted:groq-key] k", {"groq-key"}},
      {"k gsk_" + mixed(19) + " k", "k gsk_" + mixed(19) + " k", {}},
      {"xgsk_" + mixed(30), "xgsk_" + mixed(30), {}},
      {"xai-" + mixed(19) + "_-", "[redacted:xai-key]", {"xai-key"}},
      {"xai-" + mixed(19), "xai-" + mixed(19), {}},
      {"sk-ant-" + mixed(20), "[redacted:anthropic-key]", {"anthropic-key"}},
      // Too short for an Anthropic key, but "ant-" and the rest still make an OpenAI-shaped one.
      {"sk-ant-" + mixed(19), "[redacted:openai-key]", {"openai-key"}},
      {"sk-" + mixed(20), "[redacted:openai-key]", {"openai-key"}},
      {"sk-proj-" + mixed(40), "[redacted:openai-key]", {"openai-key"}},
      {"sk-" + mixed(19), "sk-" + mixed(19), {}},
      {"ghp_" + mixed(30) + " gho_" + mixed(30) + " ghu_" + mixed(30) + " ghs_" + mixed(30) + " ghr_" + mixed(30),
       "[redacted:github-token] [redacted:github-token] [redacted:github-token] [redacted:github-token] "
       "[redacted:github-token]",
       {"github-token"}},
      {"ghp_" + mixed(29), "ghp_" + mixed(29), {}},
      {"ghx_" + mixed(40), "ghx_" + mixed(40), {}},
      {"id AKIA" + chars(16, 'Q') + ".", "id [redacted:aws-access-key-id].", {"aws-access-key-id"}},
      {"AKIA" + chars(15, 'Q'), "AKIA" + chars(15, 'Q'), {}},
      {"AKIA" + chars(17, 'Q'), "AKIA" + chars(17, 'Q'), {}},
      {"AKIA" + chars(15, 'Q') + "q", "AKIA" + chars(15, 'Q') + "q", {}},
      {"AIza" + mixed(35), "[redacted:google-api-key]", {"google-api-key"}},
      {"AIza" + mixed(34), "AIza" + mixed(34), {}},
      {"AIza" + mixed(36), "AIza" + mixed(36), {}},
      {"xoxb-" + mixed(10) + " xoxa-1-2-3-4-5-6 xoxp-" + mixed(10) + " xoxr-" + mixed(10) + " xoxs-" + mixed(10),
       "[redacted:slack-token] [redacted:slack-token] [redacted:slack-token] [redacted:slack-token] "
       "[redacted:slack-token]",
       {"slack-token"}},
      {"xoxb-" + mixed(9), "xoxb-" + mixed(9), {}},
      {"xoxc-" + mixed(20), "xoxc-" + mixed(20), {}},
      {"eyJ" + mixed(8) + "." + mixed(8) + "." + mixed(8), "[redacted:jwt]", {"jwt"}},
      {"eyJ" + mixed(8) + "." + mixed(8) + "." + mixed(7), "eyJ" + mixed(8) + "." + mixed(8) + "." + mixed(7), {}},
      {"eyJ" + mixed(7) + "." + mixed(8) + "." + mixed(8), "eyJ" + mixed(7) + "." + mixed(8) + "." + mixed(8), {}},
  });
}

TEST(RedactSecrets, BearerTokensAndCredentialedUrls) {
  expect_cases({
      {"Authorization: Bearer " + mixed(40), "Authorization: Bearer [redacted:bearer-token]", {"bearer-token"}},
      {"BEARER\t\t" + mixed(20) + " ok", "BEARER\t\t[redacted:bearer-token] ok", {"bearer-token"}},
      {"Bearer\u00A0" + mixed(20), "Bearer\u00A0[redacted:bearer-token]", {"bearer-token"}},
      {"Bearer " + mixed(19), "Bearer " + mixed(19), {}},
      {"xBearer " + mixed(30), "xBearer " + mixed(30), {}},
      {"postgres://admin:hunter2@db.example.com/app",
       "postgres://admin:[redacted:credentialed-url]@db.example.com/app",
       {"credentialed-url"}},
      {"see HTTPS://me:abc@example.com",
       "see HTTPS://me:[redacted:credentialed-url]@example.com",
       {"credentialed-url"}},
      {"https://me:ab@example.com", "https://me:ab@example.com", {}},
      {"https://example.com/a:bcd@x", "https://example.com/a:bcd@x", {}},
      // A scheme that ends without "://" gives way to one further on.
      {"http://a.b://user:secret@host", "http://a.b://user:[redacted:credentialed-url]@host", {"credentialed-url"}},
  });
}

TEST(RedactSecrets, SecretAssignmentsAndTheirExemptions) {
  const std::string value14 = mixed(14);
  expect_cases({
      {"password = " + value14, "password = [redacted:secret-assignment]", {"secret-assignment"}},
      {"API_KEY: '" + value14 + "'", "API_KEY: '[redacted:secret-assignment]'", {"secret-assignment"}},
      {"client-secret=\"" + value14 + "\";", "client-secret=\"[redacted:secret-assignment]\";", {"secret-assignment"}},
      {"x.accessToken=" + value14, "x.accessToken=[redacted:secret-assignment]", {"secret-assignment"}},
      {"'token=" + value14, "'token=[redacted:secret-assignment]", {"secret-assignment"}},
      {"pwd:" + value14 + ",next", "pwd:[redacted:secret-assignment],next", {"secret-assignment"}},
      {"password = " + chars(25, 'q'), "password = [redacted:secret-assignment]", {"secret-assignment"}},
      {"password = " + chars(15, 'q'), "password = " + chars(15, 'q'), {}},
      {"password = abc1234", "password = abc1234", {}},
      {"password = process.env.DB_PASSWORD", "password = process.env.DB_PASSWORD", {}},
      {"token = ${SECRET_TOKEN}", "token = ${SECRET_TOKEN}", {}},
      {"secret = config.secretValue", "secret = config.secretValue", {}},
      {"mytoken=" + value14, "mytoken=" + value14, {}},
      {"tokens=" + value14, "tokens=" + value14, {}},
      {"password " + value14, "password " + value14, {}},
  });
}

TEST(RedactSecrets, SecretsInConfigurationFormats) {
  const std::string value = mixed(14);
  const std::string marker = "[redacted:secret-assignment]";
  expect_cases({
      {R"({"password": ")" + value + R"(", "user": "dana"})",
       R"({"password": ")" + marker + R"(", "user": "dana"})",
       {"secret-assignment"}},
      {R"({"apiKey":")" + value + R"("})", R"({"apiKey":")" + marker + R"("})", {"secret-assignment"}},
      {"{'token': '" + value + "'}", "{'token': '" + marker + "'}", {"secret-assignment"}},
      {R"("client_secret" : )" + value + ",", R"("client_secret" : )" + marker + ",", {"secret-assignment"}},
      {"db:\n  password: " + value + "\n", "db:\n  password: " + marker + "\n", {"secret-assignment"}},
      {"API_KEY := \"" + value + "\"", "API_KEY := \"" + marker + "\"", {"secret-assignment"}},
      {"token:=" + value, "token:=" + marker, {"secret-assignment"}},
      {"<password>" + value + "</password>", "<password>" + marker + "</password>", {"secret-assignment"}},
      {"<ApiKey>\n  " + value + "\n</ApiKey>", "<ApiKey>\n  " + marker + "\n</ApiKey>", {"secret-assignment"}},
      {"<db><user>dana</user><secret>" + value + "</secret></db>",
       "<db><user>dana</user><secret>" + marker + "</secret></db>",
       {"secret-assignment"}},
      // The value passes the same exemption test in every form.
      {R"({"password": "${DB_PASSWORD}"})", R"({"password": "${DB_PASSWORD}"})", {}},
      {R"({"token": "changeme"})", R"({"token": "changeme"})", {}},
      {"<password>{{ vault.db }}</password>", "<password>{{ vault.db }}</password>", {}},
      {"<password>secrets.DB_PASSWORD</password>", "<password>secrets.DB_PASSWORD</password>", {}},
      {"<password>short</password>", "<password>short</password>", {}},
      {"<password>" + value + "</user>", "<password>" + value + "</user>", {}},
      {"if password == confirm_password:\n  " + value, "if password == confirm_password:\n  " + value, {}},
      {"<mypassword>" + value + "</mypassword>", "<mypassword>" + value + "</mypassword>", {}},
      {"\"tokens\": \"" + value + "\"", "\"tokens\": \"" + value + "\"", {}},
  });
}

// Ordinary code, configuration and prose that talks about secrets without holding any.
TEST(RedactSecrets, OrdinaryCodeAndProseStayUnchanged) {
  const std::string corpus = R"(
import os
from flask import request

def login():
    password = request.form.get("password")
    token = os.environ["SERVICE_TOKEN"]
    if password == confirm_password:
        session["token"] = make_token(user)
    secret_key = config.SECRET_KEY
    return {"token": token, "expires": 3600}

const apiKey = process.env.API_KEY;
const headers = { Authorization: `Bearer ${token}` };
function resetPassword(user, token) { return api.post("/reset", { token, password: newPassword }); }
let passwordVisible = false;
type Credentials = { username: string; password: string; token?: string };

func connect(cfg Config) error {
	token := r.Header.Get("Authorization")
	secret := os.Getenv("APP_SECRET")
	password := strings.TrimSpace(input)
	return nil
}

std::string password = read_password(prompt);
if (token.empty()) return fail(TavikError::secret("no token"));

{"name": "api", "password": "", "token": null, "apiKey": "<your key here>", "passwordMinLength": 12}
settings:
  password: ${DB_PASSWORD}
  api_key: !env API_KEY
  token: changeme
<config><password>${PASSWORD}</password><token>{{ token }}</token><timeout>30</timeout></config>

Your password: choose something long. The token: expires after an hour, and the secret: never leaves the
machine. Passwords, tokens and secret keys are stored in the keyring; reset your password from the settings.
Set the access token in the settings window, then press Test.
)";
  Names names;
  EXPECT_EQ(run(corpus, names), corpus);
  EXPECT_TRUE(names.empty()) << ::testing::PrintToString(names);
}

TEST(LooksLikeSecretValue, RejectsReferencesCodeAndPlainWords) {
  struct ValueCase {
    std::string_view value;
    bool secret;
  };
  const std::vector<ValueCase> cases = {
      {"abc12345", true},         {"abc1234", false},          {"abcdefghijklmnop", true}, {"abcdefghijklmno", false},
      {"hunter2hunter2", true},   {"getSecret()", false},      {"$HOME/key1", false},      {"<your-key-here>", false},
      {"{{ vault.key }}", false}, {"PROCESS.ENV.KEY", false},  {"os.environ['K']", false}, {"env.API_KEY_1", false},
      {"Config.apiKey1", false},  {"secrets.GROQ_KEY", false}, {"this.apiKey1234", false}, {"environment1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_secret_value(c.value), c.secret) << c.value;
}

TEST(RedactSecrets, LaterRowsSeeTheMarkersOfEarlierOnes) {
  const std::string jwt = "eyJ" + mixed(10) + "." + mixed(12) + "." + mixed(16);
  expect_cases({
      {"Authorization: Bearer " + jwt, "Authorization: Bearer [redacted:jwt]", {"jwt"}},
      {"GROQ_API_KEY=gsk_" + mixed(32), "GROQ_API_KEY=[redacted:secret-assignment]", {"groq-key", "secret-assignment"}},
      {"token: ghp_" + mixed(36) + " and sk-" + mixed(24),
       "token: [redacted:secret-assignment] and [redacted:openai-key]",
       {"openai-key", "github-token", "secret-assignment"}},
  });
}

// The marker is longer than some values and shorter than others, so the text around the values moves left in
// some places and right in others, in every order, with and without text between the values.
TEST(RedactSecrets, ValuesShorterAndLongerThanTheMarkerSideBySide) {
  const std::string marker = "[redacted:secret-assignment]";
  const std::vector<std::vector<std::size_t>> layouts{
      {8}, {90}, {8, 90}, {90, 8}, {8, 8, 8, 90, 90, 8}, {90, 8, 90, 8, 28, 27, 29}, {12, 200, 9, 9, 9, 9, 300, 10},
  };
  for (const auto& lengths : layouts) {
    for (const std::string_view between : {" ", " and so on\n", " \u00e9\u65e5 "}) {
      std::string input = "start ";
      std::string output = "start ";
      for (const std::size_t length : lengths) {
        input += "pwd=" + mixed(length) + std::string(between);
        output += "pwd=" + marker + std::string(between);
      }
      input += "end";
      output += "end";
      SCOPED_TRACE(input);
      Names names;
      EXPECT_EQ(run(input, names), output);
      EXPECT_EQ(names, Names{"secret-assignment"});
    }
  }
}

TEST(RedactSecrets, NamesAreAppendedOnceInTableOrder) {
  const std::string text = "sk-" + mixed(20) + " gsk_" + mixed(20) + " gsk_" + mixed(24);
  Names names{"jwt", "openai-key"};
  EXPECT_EQ(run(text, names), "[redacted:openai-key] [redacted:groq-key] [redacted:groq-key]");
  EXPECT_EQ(names, (Names{"jwt", "openai-key", "groq-key"}));
  run(text, names);
  EXPECT_EQ(names, (Names{"jwt", "openai-key", "groq-key"}));
}

TEST(RedactSecrets, DisabledLeavesEverythingAlone) {
  const std::string text = "password = " + mixed(20) + " gsk_" + mixed(20) + " \xFF";
  Names names;
  EXPECT_EQ(redact_secrets(false, text, names), text);
  EXPECT_TRUE(names.empty());
}

TEST(RedactSecrets, UnicodeWordBoundariesAndBadBytes) {
  expect_cases({
      // A letter outside ASCII is a word character: no boundary before the prefix.
      {"ägsk_" + mixed(20), "ägsk_" + mixed(20), {}},
      {"é gsk_" + mixed(20), "é [redacted:groq-key]", {"groq-key"}},
      {"caf\xC3 pwd=" + mixed(10) + " \xED\xA0\x80",
       "caf\uFFFD pwd=[redacted:secret-assignment] \uFFFD\uFFFD\uFFFD",
       {"secret-assignment"}},
      {"", "", {}},
  });
}

TEST(RedactSecrets, SharedTableGivesTheSameAnswerOnEveryThread) {
  const std::string text = "Bearer " + mixed(30) + " -----BEGIN PRIVATE KEY-----x-----END PRIVATE KEY----- gsk_" +
                           mixed(22) + " password=" + mixed(12);
  const std::string expected =
      "Bearer [redacted:bearer-token] [redacted:private-key-block] [redacted:groq-key] "
      "password=[redacted:secret-assignment]";
  std::vector<std::string> results(8);
  {
    std::vector<std::jthread> threads;
    for (auto& result : results)
      threads.emplace_back([&text, &result] {
        for (int i = 0; i < 50; ++i) {
          Names names;
          result = redact_secrets(true, text, names);
        }
      });
  }
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

TEST(RedactionPatternNames, ThirteenRowsInOrder) {
  const std::vector<std::string_view> names(redaction_pattern_names().begin(), redaction_pattern_names().end());
  EXPECT_EQ(names,
            (std::vector<std::string_view>{"private-key-block", "groq-key", "xai-key", "anthropic-key", "openai-key",
                                           "github-token", "aws-access-key-id", "google-api-key", "slack-token", "jwt",
                                           "bearer-token", "credentialed-url", "secret-assignment"}));
}

}  // namespace
}  // namespace tavik::privacy
