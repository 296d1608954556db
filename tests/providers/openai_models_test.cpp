/*
 * Runs the model listing and the health check of OpenAiProvider against loopback HTTP servers and
 * compares whole results. A test registers its routes, starts the server and aims providers at a
 * path prefix of it, so one server can stand in for several provider behaviours. list_models
 * passes failures back as errors, while health_check folds them into a ProviderHealth value, and
 * the table test runs both on the same addresses to show where they part. The requests recorded by
 * the server prove what was sent, or that nothing was.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/openai.hpp"
#include "providers/stream_fixture.hpp"
#include "support/loopback_server.hpp"

namespace tavik::providers {
namespace {

using namespace std::chrono_literals;
using tavik::testing::LoopbackServer;
using testing::provider_for;

// A server that answers GET <prefix>/models with the given status, body and content type.
void serve_models(LoopbackServer& server, std::string prefix, int status, std::string body,
                  std::string type = "application/json") {
  // The handler runs after this function has returned, so it captures the strings and the status
  // by copy.
  server.routes().Get(prefix + "/models", [=](const httplib::Request&, httplib::Response& response) {
    response.status = status;
    response.set_content(body, type);
  });
}

// The limits belong to the configuration, so a changed copy gets a new client and a new provider.
// Listing and health check each give up after 300 ms, which keeps a server that never answers from
// slowing the test.
OpenAiProvider with_short_limits(OpenAiProvider provider) {
  OpenAiConfig config = provider.config();
  config.model_list_timeout = 300ms;
  config.health_check_timeout = 300ms;
  return OpenAiProvider(config, *provider_client(config));
}

// Ids compare as raw bytes: "B" (0x42) comes before "a" (0x61), "m" before its extension "m-2",
// and "é" (0xC3 0xA9) after "z" (0x7A).
TEST(OpenAiModels, ListsModelsSortedByIdBytesKeepingTiesInOrder) {
  LoopbackServer server;
  serve_models(server, "/a", 200,
               R"({"object":"list","data":[{"id":"b","owned_by":"x"},{"id":"a","context_window":8192},{"id":"B"}]})");
  serve_models(server, "/b", 200,
               R"({"data":[{"id":"m","owned_by":"first"},{"id":"m-2"},{"id":"m","owned_by":"second"},{"id":"\u00e9"},)"
               R"({"id":"z"}]})");
  // An object without a data member counts as an empty list, unlike the explicit null in the next
  // test, which is an error.
  serve_models(server, "/empty", 200, "{}");
  server.start();

  EXPECT_EQ(provider_for(server.url("/a")).list_models({}),
            (std::vector<AvailableModel>{
                {"B", std::nullopt, std::nullopt}, {"a", std::nullopt, 8192}, {"b", "x", std::nullopt}}));
  std::vector<std::string> ids;
  std::vector<std::optional<std::string>> owners;
  const auto listed = provider_for(server.url("/b")).list_models({});
  ASSERT_TRUE(listed.has_value());
  for (const auto& model : *listed) {
    ids.push_back(model.id);
    owners.push_back(model.owned_by);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"m", "m", "m-2", "z", "\xC3\xA9"}));
  // Both entries have the id "m", so only their owners can show that the sort left equal ids in
  // reply order.
  EXPECT_EQ(owners[0], "first");
  EXPECT_EQ(owners[1], "second");
  EXPECT_EQ(provider_for(server.url("/empty")).list_models({}), std::vector<AvailableModel>());
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer test-key");
  EXPECT_EQ(server.requests().at(0).path, "/a/models");
}

// Any 200 reply makes the health check succeed whatever its body holds, while the listing must
// also parse it. The null, HTML and no-id rows therefore fail to list yet still report
// "Connected".
TEST(OpenAiModels, ListAndTestReportEachFailureTheirOwnWay) {
  LoopbackServer server;
  serve_models(server, "/ok", 200, R"({"data":[]})");
  serve_models(server, "/null", 200, R"({"data":null})");
  serve_models(server, "/html", 200, "<html><body>models</body></html>", "text/html");
  serve_models(server, "/no-id", 200, R"({"data":[{"owned_by":"x"}]})");
  serve_models(server, "/401", 401, R"({"error":{"message":"Invalid API Key"}})");
  serve_models(server, "/404", 404, "");
  server.start();
  tavik::testing::RefusedPort refused;
  tavik::testing::SilentServer silent;

  struct Case {
    std::string base_url;
    Result<std::vector<AvailableModel>> list;
    bool reachable;
    // Latency is present whenever an HTTP status came back, even 401 or 404, and absent when the
    // exchange never got that far.
    bool has_latency;
    // A provider's rejection appears as its bare message, or as a text chosen by status when the
    // body is empty. Network errors carry the "Network problem: " prefix.
    std::string detail;
  };
  const auto failed = [](TavikError error) -> Result<std::vector<AvailableModel>> { return fail(std::move(error)); };
  const std::vector<Case> cases = {
      {server.url("/ok"), std::vector<AvailableModel>(), true, true, "Connected"},
      {server.url("/null"), failed(TavikError::network("the request failed")), true, true, "Connected"},
      {server.url("/html"), failed(TavikError::network("the request failed")), true, true, "Connected"},
      {server.url("/no-id"), failed(TavikError::network("the request failed")), true, true, "Connected"},
      {server.url("/401"), failed(TavikError::provider_failed("Groq", 401, "Invalid API Key")), false, true,
       "Invalid API Key"},
      {server.url("/404"), failed(TavikError::provider_failed("Groq", 404, "that model or endpoint does not exist")),
       false, true, "that model or endpoint does not exist"},
      {refused.base_url(), failed(TavikError::network("could not connect to the provider")), false, false,
       "Network problem: could not connect to the provider"},
      {silent.base_url(), failed(TavikError::network("the request timed out")), false, false,
       "Network problem: the request timed out"},
      {"not a url", failed(TavikError::network("the request failed")), false, false,
       "Network problem: the request failed"},
  };
  for (const auto& c : cases) {
    // The short limits matter for the silent server, where both calls below have to run into their
    // time-out.
    const OpenAiProvider provider = with_short_limits(provider_for(c.base_url));
    EXPECT_EQ(provider.list_models({}), c.list) << c.base_url;
    const ProviderHealth health = provider.health_check({});
    EXPECT_EQ(health.provider, ProviderId::Groq);
    EXPECT_EQ(health.model, "test-model");
    EXPECT_EQ(health.reachable, c.reachable) << c.base_url;
    EXPECT_EQ(health.latency_ms.has_value(), c.has_latency) << c.base_url;
    EXPECT_EQ(health.detail, c.detail) << c.base_url;
  }
}

TEST(OpenAiModels, NothingIsSentWithoutARequiredKey) {
  LoopbackServer server;
  serve_models(server, "", 200, R"({"data":[]})");
  server.start();
  // With this id the fixture sets requires_api_key, so the missing key must stop listing, health
  // check and chat before any connection is made.
  const OpenAiProvider groq = provider_for(server.url(""), ProviderId::Groq, std::nullopt);
  EXPECT_EQ(groq.list_models({}), fail(TavikError::provider_unconfigured("Groq", "no API key has been set")));
  EXPECT_EQ(groq.health_check({}), (ProviderHealth{ProviderId::Groq, false, std::nullopt,
                                                   "Groq is not ready: no API key has been set", "test-model"}));
  const auto chat = testing::stream(groq);
  EXPECT_EQ(chat.outcome, fail(TavikError::provider_unconfigured("Groq", "no API key has been set")));
  EXPECT_TRUE(server.requests().empty());

  // A local server that needs no key gets no Authorization header at all.
  const OpenAiProvider local = provider_for(server.url(""), ProviderId::OpenAiCompatible, std::nullopt);
  EXPECT_TRUE(local.list_models({}).has_value());
  // A count of one shows that the three keyless Groq calls left no trace and that index 0 is the
  // local provider's request.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(server.requests()[0].has_header("Authorization"));
}

}  // namespace
}  // namespace tavik::providers
