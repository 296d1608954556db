// The real Secret Service store on a machine where it cannot be opened at all: no session bus and no display
// to autolaunch one. Key reads fall back to the environment; writes fail with the store's own words.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "secrets/key_store.hpp"
#include "support/scoped_env.hpp"

namespace tavik::secrets {
namespace {

constexpr std::string_view kService = "Tavik Desktop Assistant";
constexpr std::string_view kPrefix = "Could not reach the OS credential store: ";

class NoSessionBusTest : public ::testing::Test {
 protected:
  void SetUp() override { set_credential_store(nullptr); }

  fakes::ScopedEnv groq_{"GROQ_API_KEY", std::nullopt};
  fakes::ScopedEnv xai_{"XAI_API_KEY", std::nullopt};
  fakes::ScopedEnv compatible_{"OPENAI_COMPATIBLE_API_KEY", std::nullopt};
};

TEST_F(NoSessionBusTest, ReadingFallsBackToTheEnvironment) {
  const fakes::ScopedEnv env("XAI_API_KEY", " xai-env-key\n");
  EXPECT_EQ(read_key(kService, ProviderId::Xai), "xai-env-key");
  EXPECT_EQ(read_key(kService, ProviderId::Groq), std::nullopt);
  EXPECT_EQ(key_statuses(kService), (std::vector<ProviderKeyStatus>{
                                        {ProviderId::Groq, KeyStatus::Missing},
                                        {ProviderId::Xai, KeyStatus::Environment},
                                        {ProviderId::OpenAiCompatible, KeyStatus::Missing},
                                        {ProviderId::Mock, KeyStatus::Missing},
                                    }));
}

TEST_F(NoSessionBusTest, StoringAndDeletingFailWithTheStoreDescription) {
  for (const auto& outcome :
       {set_api_key(kService, ProviderId::Groq, "gsk_key"), delete_api_key(kService, ProviderId::Groq)}) {
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind(), ErrorKind::Secret);
    const std::string message = outcome.error().message();
    EXPECT_TRUE(message.starts_with(kPrefix)) << message;
    EXPECT_GT(message.size(), kPrefix.size()) << "the store's own description follows";
  }
}

}  // namespace
}  // namespace tavik::secrets

// The environment is made bus-less before anything can connect: GLib finds a session bus through
// DBUS_SESSION_BUS_ADDRESS, then $XDG_RUNTIME_DIR/bus, then by autolaunching one on the display.
int main(int argc, char** argv) {
  std::error_code error;
  const auto home = std::filesystem::temp_directory_path() / ("tavik-no-bus-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home / "run", error);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::filesystem::remove_all(home, error);
  return status;
}
