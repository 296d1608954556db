/*
 * Runs list_models and test_provider against the offline mock and a loopback HTTP server. The
 * fixture serves a model list under /v1 and a 404 under /wrong, and the settings it hands out
 * point the OpenAI-compatible and Groq endpoints at that server. A test opens the state with such
 * settings, calls the commands and compares their JSON or error; the server's request log tells
 * whether anything was sent. A missing key or a privacy refusal fails the list but comes back from
 * test_provider as a verdict, while a locked keyring fails both.
 */
#include "agent/model_commands.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/turn_fixture.hpp"
#include "support/loopback_server.hpp"
#include "support/scoped_env.hpp"

namespace tavik::agent {
namespace {

using tavik::testing::LoopbackServer;

// The routes go in before the server starts. The list is served out of order and with fields left
// out, so that sorting and null values show in the answers.
class ModelCommands : public testing::TurnFixture {
 protected:
  ModelCommands() {
    server.routes().Get("/v1/models", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"object":"list","data":[{"id":"b","owned_by":"x"},{"id":"a","context_window":8192},)"
                           R"({"id":"B"}]})",
                           "application/json");
    });
    server.routes().Get("/wrong/models",
                        [](const httplib::Request&, httplib::Response& response) { response.status = 404; });
    server.start();
  }

  // The mock stays the active provider, so a test has to name a provider or make another one
  // active to reach the server.
  Settings settings_with_loopback(std::string path = "/v1") {
    Settings settings = testing::quiet_settings();
    settings.providers.openai_compatible.base_url = server.url(path);
    settings.providers.openai_compatible.model = "loop-model";
    settings.providers.openai_compatible.requires_api_key = false;
    settings.providers.groq.base_url = server.url("/v1");
    return settings;
  }

  // With a key in the environment, Groq or xAI could count as configured, and the test of a
  // missing key would not see its refusals.
  const fakes::ScopedEnv no_groq_key{"GROQ_API_KEY", std::nullopt};
  const fakes::ScopedEnv no_xai_key{"XAI_API_KEY", std::nullopt};
  LoopbackServer server;
};

// An error becomes text too, so an unexpected failure shows in the comparison instead of an empty
// result being dereferenced.
std::string answer_text(const Result<nlohmann::ordered_json>& answer) {
  if (!answer) return "error: " + answer.error().to_json().dump();
  return answer->dump();
}

TEST_F(ModelCommands, AnswerTheMockWithoutTheNetwork) {
  open(settings_with_loopback());
  // No provider is given, so the active mock answers. Comparing the dumped text also pins the
  // order of the keys.
  EXPECT_EQ(answer_text(list_models(state(), std::nullopt)),
            R"([{"id":"tavik-mock-1","ownedBy":"tavik","contextWindow":128000}])");
  EXPECT_EQ(answer_text(test_provider(state(), ProviderId::Mock)),
            R"({"provider":"mock","reachable":true,"latencyMs":0,"detail":"Ready — offline, no network access",)"
            R"("model":"tavik-mock-1"})");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ModelCommands, ActOnTheGivenProviderOverTheNetwork) {
  Settings settings = settings_with_loopback();
  open(settings);
  // Sorted by byte value: "B" (0x42) comes before "a" (0x61) and "b" (0x62).
  EXPECT_EQ(answer_text(list_models(state(), ProviderId::OpenAiCompatible)),
            R"([{"id":"B","ownedBy":null,"contextWindow":null},{"id":"a","ownedBy":null,"contextWindow":8192},)"
            R"({"id":"b","ownedBy":"x","contextWindow":null}])");

  const auto verdict = test_provider(state(), ProviderId::OpenAiCompatible);
  ASSERT_TRUE(verdict);
  EXPECT_EQ((*verdict)["provider"], "openai_compatible");
  EXPECT_EQ((*verdict)["reachable"], true);
  EXPECT_TRUE((*verdict)["latencyMs"].is_number_unsigned());
  EXPECT_EQ((*verdict)["detail"], "Connected");
  EXPECT_EQ((*verdict)["model"], "loop-model");

  // The base URL now leads to the 404 route, and the provider is made active so that a call
  // without a provider reaches it.
  settings.providers.openai_compatible.base_url = server.url("/wrong");
  settings.providers.active = ProviderId::OpenAiCompatible;
  state().replace_settings(settings);
  const auto wrong = test_provider(state(), std::nullopt);
  ASSERT_TRUE(wrong);
  EXPECT_EQ((*wrong)["reachable"], false);
  EXPECT_EQ((*wrong)["detail"], "that model or endpoint does not exist");
  // The server did answer, so a time was measured, unlike the null for a provider that was not
  // contacted.
  EXPECT_TRUE((*wrong)["latencyMs"].is_number_unsigned());
}

TEST_F(ModelCommands, AMissingKeyFailsTheListButIsAVerdictOfTheTest) {
  open(settings_with_loopback());
  const auto listed = list_models(state(), ProviderId::Groq);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), ErrorKind::ProviderUnconfigured);
  EXPECT_EQ(answer_text(test_provider(state(), ProviderId::Xai)),
            R"({"provider":"xai","reachable":false,"latencyMs":null,)"
            R"("detail":"xAI is not ready: no API key has been set","model":")" +
                EndpointSettings::default_xai().model + R"("})");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ModelCommands, AKeyInALockedKeyringFailsBothWithTheLockedWordingAndSendsNothing) {
  open(settings_with_loopback());
  keys->put(secrets::kServiceName, "groq", "gsk_test");
  keys->lock(fakes::FakeCredentialStore::Dialog::Dismissed);
  // Unlike a missing key, a locked keyring is an error of test_provider too, not a verdict.
  for (const auto& answer : {list_models(state(), ProviderId::Groq), test_provider(state(), ProviderId::Groq)}) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(),
              "Groq is not ready: its API key is in a locked keyring. Unlock the keyring in Settings → AI Models and "
              "try again.");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ModelCommands, PassThePrivacyGateForTheProviderTheyWouldContact) {
  // With a key stored, the Groq row can be refused only by the privacy gate, not for want of a
  // key.
  keys->put(secrets::kServiceName, "groq", "gsk_test");
  struct Case {
    std::string name;
    bool kill_switch;
    bool cloud_ai;
    ProviderId provider;
    std::optional<std::string> refusal;  // none: the request goes out
  };
  const std::vector<Case> cases{
      {"kill switch", true, true, ProviderId::OpenAiCompatible,
       "Kill switch is on. AI requests and capture are stopped."},
      {"cloud AI off, cloud provider", false, false, ProviderId::Groq,
       "Cloud AI is turned off. Enable it in Settings → Privacy, or switch to a local provider."},
      {"cloud AI off, provider on this machine", false, false, ProviderId::OpenAiCompatible, std::nullopt},
  };
  open(settings_with_loopback());
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Settings settings = settings_with_loopback();
    settings.privacy.cloud_ai_enabled = row.cloud_ai;
    state().replace_settings(settings);  // the active provider stays the mock, which is always local
    if (row.kill_switch) state().privacy().engage_kill_switch();
    // The server's log grows over the rows, so each row compares with the count at its start.
    const std::size_t before = server.requests().size();

    const auto listed = list_models(state(), row.provider);
    const auto verdict = test_provider(state(), row.provider);
    if (row.kill_switch) state().privacy().release_kill_switch();

    ASSERT_TRUE(verdict);
    if (!row.refusal) {
      EXPECT_TRUE(listed) << listed.error().debug();
      EXPECT_EQ((*verdict)["reachable"], true);
      // One request from the listing and one from the test.
      EXPECT_EQ(server.requests().size(), before + 2);
      continue;
    }
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), ErrorKind::PrivacyBlocked);
    EXPECT_EQ(listed.error().message(), *row.refusal);
    EXPECT_EQ((*verdict)["reachable"], false);
    EXPECT_EQ((*verdict)["latencyMs"], nullptr);
    EXPECT_EQ((*verdict)["detail"], *row.refusal);
    EXPECT_EQ(server.requests().size(), before);
  }
}

}  // namespace
}  // namespace tavik::agent
