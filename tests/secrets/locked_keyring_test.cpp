// The key store against a real keyring daemon that holds the key locked, as after a desktop login that did
// not unlock it, and against a desktop with no keyring yet. Each test runs in a private session bus with its
// own HOME; the keyring's dialogs show on a private display, where the test answers them as a user would.
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "locked_key_reads.hpp"
#include "secrets/key_store.hpp"
#include "support/app_session.hpp"
#include "support/log_capture.hpp"
#include "support/private_keyring.hpp"
#include "support/scoped_env.hpp"
#include "support/x11_session.hpp"

namespace tavik {

// A call's answer in a failed expectation: the error's kind and message rather than its bytes.
[[maybe_unused]] static void PrintTo(const Result<void>& result, std::ostream* out) {
  *out << (result ? std::string("success") : result.error().debug());
}

namespace secrets {
namespace {

using namespace std::chrono_literals;
using test::PrivateKeyring;

constexpr std::string_view kService = "Tavik Desktop Assistant";
constexpr std::string_view kStoredKey = "gsk-stored-before-the-restart";

std::filesystem::path test_dir() { return std::getenv("TAVIK_TEST_DIR"); }

// The dialogs a call was told about, in order, from whichever thread it ran on.
class ToldDialogs {
 public:
  DialogWait wait(std::stop_token stop = {}) {
    return DialogWait{.on_dialog =
                          [this](std::optional<KeyringDialog> dialog) {
                            const std::lock_guard lock(mutex_);
                            told_.push_back(dialog);
                          },
                      .stop = std::move(stop)};
  }
  std::vector<std::optional<KeyringDialog>> told() const {
    const std::lock_guard lock(mutex_);
    return told_;
  }

 private:
  mutable std::mutex mutex_;  // guards told_
  std::vector<std::optional<KeyringDialog>> told_;
};

// Runs `call` on a thread of its own until the keyring's dialog shows, lets `user` do to the dialog what a user
// would, and returns what the call answered once the dialog went; nothing, and a failure, when the dialog never
// showed, could not be handled or the call did not end.
template <class Call, class User>
std::optional<Result<void>> through_the_dialog(Call call, User user) {
  // A dialog answered or dismissed a moment ago may still be on the screen for a moment: the next call's
  // dialog is not to be mistaken for it.
  if (!test::wait_until([] { return test::keyring_dialog().empty(); }, 10s)) {
    ADD_FAILURE() << "an earlier keyring dialog stayed on the screen";
    return std::nullopt;
  }
  auto running = std::async(std::launch::async, std::move(call));
  std::string dialog;
  if (!test::wait_until([&] { return !(dialog = test::keyring_dialog()).empty(); }, 20s)) {
    ADD_FAILURE() << "the keyring's dialog never showed";
    return std::nullopt;
  }
  if (!user(dialog)) {
    ADD_FAILURE() << "the keyring's dialog could not be handled";
    return std::nullopt;
  }
  if (running.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not end once its dialog was handled";
    return std::nullopt;
  }
  return running.get();
}

bool dismiss(const std::string& dialog) { return test::dismiss_keyring_dialog(dialog); }
bool give_the_password(const std::string& dialog) {
  return test::answer_keyring_dialog(dialog, {PrivateKeyring::kPassword});
}

// What another client of the Secret Service lists under our service, locked items included.
std::string listed_by_secret_tool() {
  return test::output_of({"secret-tool", "search", "--all", "service", std::string(kService)});
}

// A key stored through the program into an unlocked keyring by a daemon that is then stopped. Started again
// without the password, the daemon holds the keyring locked and no longer shows the item's schema.
::testing::AssertionResult key_stored_before_a_restart() {
  const PrivateKeyring keyring(TAVIK_KEYRING_SESSION_SCRIPT, test_dir());
  if (!keyring.ready()) return ::testing::AssertionFailure() << "the keyring daemon did not start";
  const auto stored = set_api_key(kService, ProviderId::Groq, kStoredKey);
  if (!stored) return ::testing::AssertionFailure() << stored.error().message();
  return ::testing::AssertionSuccess();
}

class LockedKeyring : public ::testing::Test {
 protected:
  void SetUp() override { set_credential_store(nullptr); }

  fakes::ScopedEnv groq_{"GROQ_API_KEY", std::nullopt};
  fakes::ScopedEnv xai_{"XAI_API_KEY", std::nullopt};
  fakes::ScopedEnv compatible_{"OPENAI_COMPATIBLE_API_KEY", std::nullopt};
};

TEST_F(LockedKeyring, AKeyStoredBeforeARestartReadsLockedAndNoWriteClaimsASuccessItDidNotHave) {
  if (!test::in_x11_session()) return test::rerun_in_x11_session();
  fakes::LogCapture log;
  ASSERT_TRUE(log.installed());
  ASSERT_TRUE(key_stored_before_a_restart());
  const PrivateKeyring keyring(TAVIK_KEYRING_SESSION_SCRIPT, test_dir(), PrivateKeyring::Start::Locked);
  ASSERT_TRUE(keyring.ready());

  expect_groq_key_reads_locked(kService);

  // With no display the unlock dialog cannot show: each call asks for it, ends as cancelled, and the keyring
  // keeps what it had.
  ToldDialogs dialogs;
  EXPECT_EQ(delete_api_key(kService, ProviderId::Groq, dialogs.wait()), fail(TavikError::cancelled()));
  EXPECT_EQ(set_api_key(kService, ProviderId::Groq, "gsk-replacement", dialogs.wait()), fail(TavikError::cancelled()));
  EXPECT_EQ(unlock_keyring(kService, dialogs.wait()), fail(TavikError::cancelled()));
  const std::vector<std::optional<KeyringDialog>> asked_three_times = {
      KeyringDialog::Unlock, std::nullopt, KeyringDialog::Unlock, std::nullopt, KeyringDialog::Unlock, std::nullopt};
  EXPECT_EQ(dialogs.told(), asked_three_times);
  EXPECT_NE(listed_by_secret_tool().find("[/"), std::string::npos) << "the item is gone";
  EXPECT_EQ(key_statuses(kService).front().status, KeyStatus::Locked);

  const std::string text = log.finish();
  EXPECT_EQ(text.find("secrets.cleared"), std::string::npos) << text;
  EXPECT_EQ(text.find("secrets.keyring.unlocked"), std::string::npos) << text;
  const auto stored = text.find("secrets.stored");
  ASSERT_NE(stored, std::string::npos) << text;
  EXPECT_EQ(text.find("secrets.stored", stored + 1), std::string::npos) << "the replacement was logged: " << text;
}

TEST_F(LockedKeyring, TheUnlockDialogAnsweredMakesTheKeyReadAsStoredWithoutARestart) {
  if (!test::in_x11_session()) return test::rerun_in_x11_session();
  const test::X11Display display;
  ASSERT_TRUE(display.ready());
  ASSERT_TRUE(key_stored_before_a_restart());
  const PrivateKeyring keyring(TAVIK_KEYRING_SESSION_SCRIPT, test_dir(), PrivateKeyring::Start::Locked);
  ASSERT_TRUE(keyring.ready());

  {
    SCOPED_TRACE("dismissed: cancelled, still locked");
    ToldDialogs dialogs;
    const auto unlocked = through_the_dialog(
        [&] { return unlock_keyring(kService, dialogs.wait()); },
        [&](const std::string& dialog) {
          EXPECT_EQ(dialogs.told(), (std::vector<std::optional<KeyringDialog>>{KeyringDialog::Unlock}));
          EXPECT_EQ(key_statuses(kService).front().status, KeyStatus::Locked)
              << "reads answer while the dialog is open";
          return dismiss(dialog);
        });
    EXPECT_EQ(unlocked, fail(TavikError::cancelled()));
    EXPECT_EQ(dialogs.told().back(), std::nullopt);
    EXPECT_EQ(key_statuses(kService).front().status, KeyStatus::Locked);
  }
  {
    SCOPED_TRACE("stopped while open: the dialog goes, cancelled");
    std::stop_source stop;
    ToldDialogs dialogs;
    auto unlocking =
        std::async(std::launch::async, [&] { return unlock_keyring(kService, dialogs.wait(stop.get_token())); });
    ASSERT_TRUE(test::wait_until([] { return !test::keyring_dialog().empty(); }, 20s));
    stop.request_stop();
    ASSERT_EQ(unlocking.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(unlocking.get(), fail(TavikError::cancelled()));
    EXPECT_TRUE(test::wait_until([] { return test::keyring_dialog().empty(); }, 10s)) << "the dialog stayed open";
  }
  {
    SCOPED_TRACE("answered: unlocked");
    ToldDialogs dialogs;
    EXPECT_EQ(through_the_dialog([&] { return unlock_keyring(kService, dialogs.wait()); }, give_the_password),
              Result<void>{});
    EXPECT_EQ(dialogs.told(), (std::vector<std::optional<KeyringDialog>>{KeyringDialog::Unlock, std::nullopt}));
  }
  EXPECT_EQ(key_statuses(kService).front().status, KeyStatus::Keystore);
  EXPECT_EQ(read_key(kService, ProviderId::Groq), kStoredKey);

  // Unlocked, a removal asks nothing and the item goes.
  ToldDialogs dialogs;
  ASSERT_TRUE(delete_api_key(kService, ProviderId::Groq, dialogs.wait()));
  EXPECT_TRUE(dialogs.told().empty());
  EXPECT_EQ(listed_by_secret_tool().find("[/"), std::string::npos);
}

TEST_F(LockedKeyring, RemovingFromALockedKeyringUnlocksThroughItsDialogFirst) {
  if (!test::in_x11_session()) return test::rerun_in_x11_session();
  const test::X11Display display;
  ASSERT_TRUE(display.ready());
  ASSERT_TRUE(key_stored_before_a_restart());
  const PrivateKeyring keyring(TAVIK_KEYRING_SESSION_SCRIPT, test_dir(), PrivateKeyring::Start::Locked);
  ASSERT_TRUE(keyring.ready());

  ToldDialogs dialogs;
  EXPECT_EQ(
      through_the_dialog([&] { return delete_api_key(kService, ProviderId::Groq, dialogs.wait()); }, give_the_password),
      Result<void>{});
  EXPECT_EQ(dialogs.told(), (std::vector<std::optional<KeyringDialog>>{KeyringDialog::Unlock, std::nullopt}));
  EXPECT_EQ(listed_by_secret_tool().find("[/"), std::string::npos) << "the item is still there";
  EXPECT_EQ(key_statuses(kService).front().status, KeyStatus::Missing);
}

TEST_F(LockedKeyring, TheFirstSaveOnADesktopWithoutAKeyringWaitsOnTheNewKeyringsDialog) {
  if (!test::in_x11_session()) return test::rerun_in_x11_session();
  const test::X11Display display;
  ASSERT_TRUE(display.ready());
  // Started without the password and with no keyring on disk: the desktop has none yet.
  const PrivateKeyring keyring(TAVIK_KEYRING_SESSION_SCRIPT, test_dir(), PrivateKeyring::Start::Locked);
  ASSERT_TRUE(keyring.ready());
  EXPECT_EQ(key_statuses(kService).front().status, KeyStatus::Missing);

  {
    SCOPED_TRACE("dismissed: cancelled, no keyring and no key");
    ToldDialogs dialogs;
    const auto saved = through_the_dialog(
        [&] { return set_api_key(kService, ProviderId::Groq, "gsk-first", dialogs.wait()); },
        [&](const std::string& dialog) {
          EXPECT_EQ(dialogs.told(), (std::vector<std::optional<KeyringDialog>>{KeyringDialog::Create}));
          return dismiss(dialog);
        });
    EXPECT_EQ(saved, fail(TavikError::cancelled()));
    EXPECT_EQ(dialogs.told().back(), std::nullopt);
    EXPECT_EQ(key_statuses(kService).front().status, KeyStatus::Missing);
  }
  {
    SCOPED_TRACE("answered: the keyring is made and holds the key");
    ToldDialogs dialogs;
    EXPECT_EQ(through_the_dialog(
                  [&] { return set_api_key(kService, ProviderId::Groq, "gsk-first", dialogs.wait()); },
                  [](const std::string& dialog) {
                    return test::answer_keyring_dialog(dialog, {"new-keyring-password", "new-keyring-password"});
                  }),
              Result<void>{});
    EXPECT_EQ(dialogs.told(), (std::vector<std::optional<KeyringDialog>>{KeyringDialog::Create, std::nullopt}));
  }
  const std::string label =
      test::output_of({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                       "/org/freedesktop/secrets/aliases/default", "org.freedesktop.DBus.Properties.Get",
                       "string:org.freedesktop.Secret.Collection", "string:Label"});
  EXPECT_NE(label.find(R"(string "Login")"), std::string::npos) << "the new keyring's name: " << label;
  EXPECT_EQ(read_key(kService, ProviderId::Groq), "gsk-first");
  EXPECT_EQ(key_statuses(kService).front().status, KeyStatus::Keystore);
}

}  // namespace
}  // namespace secrets
}  // namespace tavik
