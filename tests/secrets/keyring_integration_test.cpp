// The key store against a real Secret Service. Each test process runs itself again inside
// keyring_session.sh, which gives it a private session bus and keyring daemon and stops both afterwards.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "locked_key_reads.hpp"
#include "secrets/key_store.hpp"
#include "support/scoped_env.hpp"

namespace tavik::secrets {
namespace {

// It also goes between single quotes in a shell command below, so the name must not contain a
// single quote.
constexpr std::string_view kService = "Tavik Desktop Assistant";

// A fatal failure in SetUp makes GoogleTest skip the test body, so a run without the session
// marker stores and deletes nothing.
class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("TAVIK_KEYRING_SESSION"), nullptr) << "must run inside keyring_session.sh";
    set_credential_store(nullptr);  // the real store
  }

  // The variables are cleared for each test because a key in the environment answers when the
  // store has none: one left over from the developer's shell would turn an expected Missing into
  // Environment.
  fakes::ScopedEnv groq_{"GROQ_API_KEY", std::nullopt};
  fakes::ScopedEnv xai_{"XAI_API_KEY", std::nullopt};
  fakes::ScopedEnv compatible_{"OPENAI_COMPATIBLE_API_KEY", std::nullopt};
};

// What another client of the Secret Service finds under our attributes.
std::string lookup_with_secret_tool(std::string_view account) {
  // Error output is dropped so that only the secret itself reaches the comparison; an entry that
  // is not there gives an empty string.
  const std::string command =
      "secret-tool lookup service '" + std::string(kService) + "' account '" + std::string(account) + "' 2>/dev/null";
  struct PipeCloser {
    void operator()(FILE* pipe) const { pclose(pipe); }
  };
  const std::unique_ptr<FILE, PipeCloser> pipe(popen(command.c_str(), "r"));
  // A text of its own, since an empty result would pass for a deleted entry.
  if (pipe == nullptr) return "(secret-tool did not start)";
  std::string out;
  std::array<char, 4096> buffer{};
  // fread returns 0 at the end of the output, which ends the loop. The buffer has no terminator,
  // so exactly the bytes read are appended.
  while (const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe.get()))
    out.append(buffer.data(), got);
  return out;
}

TEST_F(SecretServiceTest, StoresReadsReplacesAndDeletesAKey) {
  // Set over the fixture's cleared variable, so both sources hold a key: the store must win while
  // its entry exists, and env-key must show once it is deleted.
  const fakes::ScopedEnv env("GROQ_API_KEY", "env-key");
  // The spaces and the newline are trimmed before storing, not only on reading: the separate
  // client below finds the bare gsk_first_key too.
  ASSERT_TRUE(set_api_key(kService, ProviderId::Groq, "  gsk_first_key\n").has_value());
  EXPECT_EQ(read_key(kService, ProviderId::Groq), "gsk_first_key");
  EXPECT_EQ(lookup_with_secret_tool("groq"), "gsk_first_key");
  EXPECT_EQ(key_statuses(kService).front(), (ProviderKeyStatus{ProviderId::Groq, KeyStatus::Keystore}));

  ASSERT_TRUE(set_api_key(kService, ProviderId::Groq, "gsk_second_key").has_value());
  EXPECT_EQ(read_key(kService, ProviderId::Groq), "gsk_second_key");

  ASSERT_TRUE(delete_api_key(kService, ProviderId::Groq).has_value());
  EXPECT_EQ(lookup_with_secret_tool("groq"), "");
  EXPECT_EQ(read_key(kService, ProviderId::Groq), "env-key");
  EXPECT_EQ(key_statuses(kService).front(), (ProviderKeyStatus{ProviderId::Groq, KeyStatus::Environment}));
  EXPECT_TRUE(delete_api_key(kService, ProviderId::Groq).has_value()) << "deleting twice succeeds";
}

TEST_F(SecretServiceTest, EntriesAreKeptApartByServiceAndAccount) {
  ASSERT_TRUE(set_api_key(kService, ProviderId::Groq, "groq-key").has_value());
  ASSERT_TRUE(set_api_key(kService, ProviderId::OpenAiCompatible, "compatible-key").has_value());
  // Xai gets a key under the other service only. A lookup that ignored the service would return
  // other-xai-key for kService instead of nothing.
  ASSERT_TRUE(set_api_key("Another Service", ProviderId::Xai, "other-xai-key").has_value());

  EXPECT_EQ(read_key(kService, ProviderId::Groq), "groq-key");
  EXPECT_EQ(read_key(kService, ProviderId::OpenAiCompatible), "compatible-key");
  EXPECT_EQ(read_key(kService, ProviderId::Xai), std::nullopt);
  EXPECT_EQ(read_key("Another Service", ProviderId::Xai), "other-xai-key");
  EXPECT_EQ(key_statuses(kService), (std::vector<ProviderKeyStatus>{
                                        {ProviderId::Groq, KeyStatus::Keystore},
                                        {ProviderId::Xai, KeyStatus::Missing},
                                        {ProviderId::OpenAiCompatible, KeyStatus::Keystore},
                                        {ProviderId::Mock, KeyStatus::Missing},
                                    }));
}

TEST_F(SecretServiceTest, KeysStoredByAnotherToolComeBackAsStored) {
  // Writing through the store itself bypasses set_api_key and its trimming, which is how an entry
  // made by another program arrives.
  const auto store = credential_store();
  // Trailing spaces only: the unencrypted keyring file of the test session loses leading ones when the daemon
  // reads the file again (the unit tests cover both ends).
  ASSERT_TRUE(store->store(kService, "xai", "xai-key-with-spaces \t ", {}).has_value());
  EXPECT_EQ(read_key(kService, ProviderId::Xai), "xai-key-with-spaces \t ");

  // An entry of nothing but blanks counts as Missing although it exists; the next store under the
  // same account replaces it and turns the status to Keystore.
  ASSERT_TRUE(store->store(kService, "mock", "   ", {}).has_value());
  EXPECT_EQ(key_statuses(kService).back(), (ProviderKeyStatus{ProviderId::Mock, KeyStatus::Missing}));
  ASSERT_TRUE(store->store(kService, "mock", "anything", {}).has_value());
  EXPECT_EQ(key_statuses(kService).back(), (ProviderKeyStatus{ProviderId::Mock, KeyStatus::Keystore}));
}

TEST_F(SecretServiceTest, AKeyOfTheLongestLengthRoundTrips) {
  // The piece is 23 characters long, so the loop can overshoot the limit by up to 22; the resize
  // cuts the key to exactly the longest length allowed.
  std::string key;
  while (key.size() < kMaxApiKeyCharacters) key += "gsk_0123456789abcdefXYZ";
  key.resize(kMaxApiKeyCharacters);
  ASSERT_TRUE(set_api_key(kService, ProviderId::Groq, key).has_value());
  EXPECT_EQ(read_key(kService, ProviderId::Groq), key);
}

TEST_F(SecretServiceTest, AKeyInALockedKeyringIsReportedLockedNotMissing) {
  // The key has to be stored before the lock, while no dialog is needed. Nothing here unlocks the
  // keyring again, so a test added after this one in the same session would find it locked.
  ASSERT_TRUE(set_api_key(kService, ProviderId::Groq, "gsk-locked-away"));
  // Locking needs no dialog; unlocking would, and without a display the dialog cannot show.
  ASSERT_EQ(std::system("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                        "org.freedesktop.Secret.Service.Lock "
                        "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null"),
            0);

  expect_groq_key_reads_locked(kService);
}

}  // namespace
}  // namespace tavik::secrets

// Outside the private session, run this same binary again inside it. Listing the tests needs no session.
int main(int argc, char** argv) {
  bool listing = false;
  // The arguments are scanned by hand because GoogleTest has not parsed them yet.
  for (int i = 1; i < argc; ++i) listing = listing || std::string_view(argv[i]).starts_with("--gtest_list_tests");
  // The marker also ends the recursion: the rerun has to find it set, or it would start the script
  // again without end.
  if (std::getenv("TAVIK_KEYRING_SESSION") == nullptr && !listing) {
    std::error_code error;
    // The link gives the binary's absolute path, whatever argv[0] or the working directory is.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    std::vector<std::string> args{"bash", TAVIK_KEYRING_SESSION_SCRIPT, self};
    // Filters and other flags are passed on unchanged, so the inner run selects the same tests.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    // These pointers borrow the strings in args, which must not change or grow before execv; the
    // null pointer ends the list.
    std::vector<char*> pointers;
    for (auto& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    // On success execv does not return and the script takes over this process, so its exit status
    // is what the caller sees. The lines after it run only on failure.
    execv("/bin/bash", pointers.data());
    std::perror("could not start keyring_session.sh");
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
