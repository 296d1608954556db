/*
 * Checks how settings, environment variables and the credential store combine into a provider. The
 * fixture installs a counting wrapper around a fake store, so a test can plant keys and also see
 * whether a lookup took place. openai_config is compared field by field, while providers from
 * build_provider stream against a loopback server to show at which point a missing key surfaces.
 * The last test needs no fixture and covers how a base address and a path are joined.
 */
#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "providers/build.hpp"
#include "providers/mock.hpp"
#include "providers/openai.hpp"
#include "providers/stream_fixture.hpp"
#include "secrets/key_store.hpp"
#include "support/fake_credential_store.hpp"
#include "support/loopback_server.hpp"
#include "support/scoped_env.hpp"

namespace tavik::providers {
namespace {

constexpr std::string_view kService = "Tavik test service";

// Counts the reads that reach the store, so a test can show that nothing was looked up.
class CountingStore final : public secrets::CredentialStore {
 public:
  explicit CountingStore(std::shared_ptr<fakes::FakeCredentialStore> inner) : inner_(std::move(inner)) {}
  Result<std::optional<std::string>> read(std::string_view service, std::string_view account,
                                          std::stop_token stop) override {
    // Counted before the call is forwarded, so a read that fails still counts. The other
    // operations pass through uncounted.
    ++reads;
    return inner_->read(service, account, std::move(stop));
  }
  Result<void> store(std::string_view service, std::string_view account, std::string_view secret,
                     const secrets::DialogWait& wait) override {
    return inner_->store(service, account, secret, wait);
  }
  Result<void> remove(std::string_view service, std::string_view account, const secrets::DialogWait& wait) override {
    return inner_->remove(service, account, wait);
  }
  Result<bool> unlock(std::string_view service, const secrets::DialogWait& wait) override {
    return inner_->unlock(service, wait);
  }
  // Atomic, so the count holds even if a read comes from a thread other than the test's.
  std::atomic<int> reads{0};

 private:
  std::shared_ptr<fakes::FakeCredentialStore> inner_;
};

class BuildProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake is kept beside its wrapper: tests put keys into it directly through store_ and read
    // the number of lookups from counting_.
    store_ = std::make_shared<fakes::FakeCredentialStore>();
    counting_ = std::make_shared<CountingStore>(store_);
    secrets::set_credential_store(counting_);
  }
  // Takes the wrapper out again, so a later test in the same process does not read this test's
  // keys.
  void TearDown() override { secrets::set_credential_store(nullptr); }

  // Keeps the three key variables unset, or a key in the environment of whoever runs the tests
  // could take the place of the planted ones. As members they are in force before SetUp runs, and
  // a ScopedEnv inside a test nests within them.
  fakes::ScopedEnv no_groq_{"GROQ_API_KEY", std::nullopt};
  fakes::ScopedEnv no_xai_{"XAI_API_KEY", std::nullopt};
  fakes::ScopedEnv no_compatible_{"OPENAI_COMPATIBLE_API_KEY", std::nullopt};
  std::shared_ptr<fakes::FakeCredentialStore> store_;
  std::shared_ptr<CountingStore> counting_;
};

TEST_F(BuildProvider, MockReadsNoKeyAndTakesItsPaceFromTheSettings) {
  const fakes::ScopedEnv groq_key("GROQ_API_KEY", "from-env");
  ProviderSettings settings;
  settings.mock.token_delay_ms = 25;
  auto provider = build_provider(ProviderId::Mock, settings, kService);
  ASSERT_TRUE(provider.has_value());
  EXPECT_EQ((*provider)->id(), ProviderId::Mock);
  // The cast to a reference throws if the build returned another type of provider, which fails the
  // test.
  EXPECT_EQ(dynamic_cast<MockProvider&>(**provider).token_delay(), std::chrono::milliseconds(25));
  EXPECT_EQ(counting_->reads.load(), 0);
}

TEST_F(BuildProvider, ConfiguresEachNetworkProviderFromItsOwnEndpoint) {
  store_->put(kService, secrets::account_name(ProviderId::Groq), "groq-key");
  // The store has no key for this provider, so the value can only come from the environment. The
  // spaces around it must be gone from the config.
  const fakes::ScopedEnv xai_key("XAI_API_KEY", " xai-env-key ");
  // Planted although the settings do not ask for a key here. That way the missing api_key further
  // down shows that the entry was passed over, and turning on requires_api_key makes the same
  // entry appear.
  store_->put(kService, secrets::account_name(ProviderId::OpenAiCompatible), "ignored-key");
  ProviderSettings settings;
  settings.groq.base_url = "https://groq.example/openai/v1//";

  const auto groq = openai_config(ProviderId::Groq, settings, kService).value();
  EXPECT_EQ(groq.api_key, "groq-key");
  EXPECT_EQ(groq.token_limit_key, "max_completion_tokens");
  EXPECT_TRUE(groq.sends_stream_options);
  // The setting ends in two slashes, yet exactly one stands before the path in the joined address.
  EXPECT_EQ(endpoint_url(groq.base_url, "chat/completions"), "https://groq.example/openai/v1/chat/completions");

  const auto xai = openai_config(ProviderId::Xai, settings, kService).value();
  EXPECT_EQ(xai.api_key, "xai-env-key");
  EXPECT_EQ(xai.base_url, "https://api.x.ai/v1");
  EXPECT_EQ(xai.token_limit_key, "max_tokens");
  EXPECT_TRUE(xai.sends_stream_options);

  // The Groq key came through the store, so the count is already above zero. Only the difference
  // across the next call tells whether that call looked anything up.
  const int reads_before = counting_->reads.load();
  const auto local = openai_config(ProviderId::OpenAiCompatible, settings, kService).value();
  EXPECT_EQ(counting_->reads.load(), reads_before) << "a key that is not needed was looked up";
  EXPECT_EQ(local.api_key, std::nullopt);
  EXPECT_FALSE(local.requires_api_key);
  EXPECT_EQ(local.token_limit_key, "max_tokens");
  EXPECT_FALSE(local.sends_stream_options);
  EXPECT_EQ(local.request_timeout_seconds, 180u);

  settings.openai_compatible.requires_api_key = true;
  EXPECT_EQ(openai_config(ProviderId::OpenAiCompatible, settings, kService).value().api_key, "ignored-key");
}

TEST_F(BuildProvider, AMissingKeyFailsTheFirstOperationNotTheBuild) {
  tavik::testing::LoopbackServer server;
  // One route serves the whole test. Its stream holds nothing but the end marker, which is enough
  // for the calls without a key requirement to succeed.
  server.routes().Post("/v1/chat/completions", tavik::testing::drip(server, {.pieces = {"data: [DONE]\n\n"}}));
  server.start();
  ProviderSettings settings;
  settings.groq.base_url = server.url("/v1");
  settings.openai_compatible.base_url = server.url("/v1");
  settings.openai_compatible.requires_api_key = true;

  struct Case {
    ProviderId id;
    std::string label;
  };
  for (const auto& c : {Case{ProviderId::Groq, "Groq"}, Case{ProviderId::OpenAiCompatible, "OpenAI-compatible"}}) {
    auto provider = build_provider(c.id, settings, kService);
    ASSERT_TRUE(provider.has_value());
    // The build above went through. The missing key turns up only when the provider is used, as an
    // error that carries the provider's label.
    EXPECT_EQ(testing::stream(**provider).outcome,
              fail(TavikError::provider_unconfigured(c.label, "no API key has been set")));
  }
  // The key is checked before anything goes out on the network. An empty log here also means that
  // the two requests counted at the end belong to the two builds below.
  EXPECT_TRUE(server.requests().empty());

  // Two builds make two providers with two clients: nothing is shared between uses.
  settings.openai_compatible.requires_api_key = false;
  auto first = build_provider(ProviderId::OpenAiCompatible, settings, kService);
  auto second = build_provider(ProviderId::OpenAiCompatible, settings, kService);
  EXPECT_TRUE(testing::stream(**first).outcome.has_value());
  EXPECT_TRUE(testing::stream(**second).outcome.has_value());
  EXPECT_NE(first->get(), second->get());
  ASSERT_EQ(server.requests().size(), 2u);
  // Without a key the header must be left out altogether, not sent with an empty value.
  EXPECT_FALSE(server.requests()[0].has_header("Authorization"));
}

TEST(EndpointUrl, DropsTrailingSlashesAndNothingElse) {
  EXPECT_EQ(endpoint_url("https://api.groq.com/openai/v1", "models"), "https://api.groq.com/openai/v1/models");
  EXPECT_EQ(endpoint_url("https://api.groq.com/openai/v1//", "chat/completions"),
            "https://api.groq.com/openai/v1/chat/completions");
  // Only slashes at the very end are dropped. Here one goes, the space before it and the space at
  // the front stay, and "/models" is added. An empty base goes through the same steps and gives
  // "/models".
  EXPECT_EQ(endpoint_url(" http://h:1/v1 /", "models"), " http://h:1/v1 /models");
  EXPECT_EQ(endpoint_url("", "models"), "/models");
}

}  // namespace
}  // namespace tavik::providers
