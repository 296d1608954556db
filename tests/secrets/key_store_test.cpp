/*
 * Drives the saving, reading, deleting, listing and unlocking of API keys against a fake
 * credential store and scoped environment variables. A test first puts the fake into a state, such
 * as locked, silent or holding its reads, then calls the key functions and compares results,
 * statuses and often the captured log. The store in use is set globally, so a test that brings its
 * own must install it before the calls it measures. Log checks run on the text that `finish`
 * returns once the calls are done.
 */
#include "secrets/key_store.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/payloads.hpp"
#include "logging/log.hpp"
#include "support/fake_credential_store.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace tavik::secrets {
namespace {

using namespace std::chrono_literals;

// The service half of the pair that addresses an entry. The other half is the provider's account,
// such as "openai-compatible", which is spelt differently from the "openai_compatible" of the
// JSON.
constexpr std::string_view kService = "Tavik Desktop Assistant";

// Gives each test a new, empty fake store and an environment without the three provider variables.
// GoogleTest builds a fixture object per test, so neither entries nor failure modes carry over.
class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { set_credential_store(store_); }
  void TearDown() override { set_credential_store(nullptr); }

  // Kept here as well as handed to `set_credential_store`, so that a test can change the fake's
  // behaviour between calls and look at its entries afterwards.
  std::shared_ptr<fakes::FakeCredentialStore> store_ = std::make_shared<fakes::FakeCredentialStore>();
  // Whatever the person running the tests has in their environment stays out of them.
  fakes::ScopedEnv groq_{"GROQ_API_KEY", std::nullopt};
  fakes::ScopedEnv xai_{"XAI_API_KEY", std::nullopt};
  fakes::ScopedEnv compatible_{"OPENAI_COMPATIBLE_API_KEY", std::nullopt};
};

// What the store holds or does for Groq in one row of the table below: `Spaced` is a key with
// blanks around it, `Blank` an entry of white space only, `ReadFails` a good entry whose read
// fails, and `Unavailable` a store that cannot be opened at all.
enum class Entry { Absent, Key, Spaced, Blank, ReadFails, Unavailable };

// A usable stored key wins over the variable, which is the fall-back for an absent, blank or
// unreadable entry. The two sources are treated differently: a stored key comes back exactly as
// stored, blanks included, while a variable loses the Unicode white space at its ends and counts
// as unset when nothing is left.
TEST_F(KeyStoreTest, StoreStateAndEnvironmentDecideTheKeyAndItsStatus) {
  struct Case {
    Entry entry;
    std::optional<std::string> env;
    std::optional<std::string> key;
    KeyStatus status;
  };
  // In the last row the bytes FF and FE can never occur in UTF-8, so the variable is passed over
  // and the key is simply missing, not an error.
  const std::vector<Case> cases = {
      {Entry::Absent, std::nullopt, std::nullopt, KeyStatus::Missing},
      {Entry::Absent, "env-key", "env-key", KeyStatus::Environment},
      {Entry::Key, "env-key", "stored-key", KeyStatus::Keystore},
      {Entry::Key, "   ", "stored-key", KeyStatus::Keystore},
      {Entry::Spaced, std::nullopt, "  stored-key  ", KeyStatus::Keystore},
      {Entry::Blank, "env-key", "env-key", KeyStatus::Environment},
      {Entry::Blank, std::nullopt, std::nullopt, KeyStatus::Missing},
      {Entry::ReadFails, "env-key", "env-key", KeyStatus::Environment},
      {Entry::ReadFails, std::nullopt, std::nullopt, KeyStatus::Missing},
      {Entry::Unavailable, "env-key", "env-key", KeyStatus::Environment},
      {Entry::Unavailable, std::nullopt, std::nullopt, KeyStatus::Missing},
      {Entry::Absent, " \t\n ", std::nullopt, KeyStatus::Missing},
      {Entry::Absent, "env-key\n", "env-key", KeyStatus::Environment},
      {Entry::Absent, "\u00A0env-key\u3000\u2029", "env-key", KeyStatus::Environment},
      {Entry::Absent, "\u2003\u00A0", std::nullopt, KeyStatus::Missing},
      {Entry::Absent, "env\xFF\xFEkey", std::nullopt, KeyStatus::Missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "entry " << static_cast<int>(c.entry) << ", env "
                                    << (c.env ? *c.env : std::string("(unset)")));
    // A new fake for each row, since an entry put by an earlier row would otherwise still be there
    // for a later `Absent` one.
    store_ = std::make_shared<fakes::FakeCredentialStore>();
    set_credential_store(store_);
    switch (c.entry) {
      case Entry::Absent: break;
      case Entry::Key: store_->put(kService, "groq", "stored-key"); break;
      case Entry::Spaced: store_->put(kService, "groq", "  stored-key  "); break;
      case Entry::Blank: store_->put(kService, "groq", " \t "); break;
      case Entry::ReadFails:
        // Puts a good key behind the failing read, so that the fall-back to the environment cannot
        // be explained by a missing entry.
        store_->put(kService, "groq", "stored-key");
        store_->fail_reads_of("groq");
        break;
      case Entry::Unavailable: store_->make_unavailable("Cannot autolaunch D-Bus without X11 $DISPLAY"); break;
    }
    const fakes::ScopedEnv env("GROQ_API_KEY", c.env);

    const auto key = read_key(kService, ProviderId::Groq);
    // The outer result carries errors and the inner optional the key. Even a store that fails its
    // read or cannot be opened gives a success here, with or without a key in it.
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, c.key);
    // Groq comes first in the list, so `front()` is its status. Checking it beside the key shows
    // that both functions weigh the store and the variable alike.
    EXPECT_EQ(key_statuses(kService).front(), (ProviderKeyStatus{ProviderId::Groq, c.status}));
  }
}

TEST_F(KeyStoreTest, EachProviderHasItsOwnEntryAndVariable) {
  store_->put(kService, "openai-compatible", "compatible-key");
  // Same account, other service: if the lookup ignored the service, Groq would show as `Keystore`
  // below.
  store_->put("Another Service", "groq", "not ours");
  const fakes::ScopedEnv xai("XAI_API_KEY", "xai-env-key");

  // The list has a fixed order and a row for each provider, with or without a key. Other tests
  // depend on that order when they take `front()`, `back()` or `[1]`.
  EXPECT_EQ(key_statuses(kService), (std::vector<ProviderKeyStatus>{
                                        {ProviderId::Groq, KeyStatus::Missing},
                                        {ProviderId::Xai, KeyStatus::Environment},
                                        {ProviderId::OpenAiCompatible, KeyStatus::Keystore},
                                        {ProviderId::Mock, KeyStatus::Missing},
                                    }));
  EXPECT_EQ(read_key(kService, ProviderId::Xai), "xai-env-key");
  EXPECT_EQ(read_key(kService, ProviderId::OpenAiCompatible), "compatible-key");
  EXPECT_EQ(read_key(kService, ProviderId::Mock), std::nullopt);

  // The mock provider has no variable, but an entry under its account still counts.
  store_->put(kService, "mock", "whatever");
  EXPECT_EQ(key_statuses(kService).back(), (ProviderKeyStatus{ProviderId::Mock, KeyStatus::Keystore}));
}

TEST_F(KeyStoreTest, SetApiKeyStoresTheTrimmedKeyAndClearingFallsBackToTheEnvironment) {
  const fakes::ScopedEnv env("GROQ_API_KEY", "env-key");
  // Trimming has to come before the check for control characters, which would otherwise refuse the
  // line break at the end: "  gsk-new-key\r\n" is stored as "gsk-new-key".
  ASSERT_TRUE(set_api_key(kService, ProviderId::Groq, "  gsk-new-key\r\n").has_value());
  EXPECT_EQ(store_->entry(kService, "groq"), "gsk-new-key");
  EXPECT_EQ(read_key(kService, ProviderId::Groq), "gsk-new-key");
  EXPECT_EQ(key_statuses(kService).front().status, KeyStatus::Keystore);

  // The variable was set all along and only hidden by the entry, so a deletion does not leave the
  // provider without a key here.
  ASSERT_TRUE(delete_api_key(kService, ProviderId::Groq).has_value());
  EXPECT_EQ(store_->entry(kService, "groq"), std::nullopt);
  EXPECT_EQ(read_key(kService, ProviderId::Groq), "env-key");
  EXPECT_EQ(key_statuses(kService).front().status, KeyStatus::Environment);
}

// Saving a blank key is a deletion, so it succeeds and the old key is gone. What is blank is
// decided by Unicode white space: U+3000, the ideographic space, counts just as the empty string
// does.
TEST_F(KeyStoreTest, BlankKeyDeletesTheEntry) {
  for (const std::string_view blank : {"", "   ", "\t\n", "\u3000"}) {
    // Put back in each round, because the round before deleted it and an absent entry would let
    // the check pass without any deletion.
    store_->put(kService, "xai", "old-key");
    ASSERT_TRUE(set_api_key(kService, ProviderId::Xai, blank).has_value());
    EXPECT_EQ(store_->entry(kService, "xai"), std::nullopt);
  }
}

// A refused key leaves the store as it was: each row fails with `InvalidInput` and the message for
// its reason. The mock provider is refused even when the key itself is well formed.
TEST_F(KeyStoreTest, SetApiKeyRefusesWhatCouldNeverBeSent) {
  struct Case {
    ProviderId provider;
    std::string key;
    std::string_view message;
  };
  const std::string_view control =
      "The API key contains a control character, such as a tab or a line break. Paste the key again.";
  // The explicit length 7 keeps the NUL inside the string; a plain literal would end at "gsk". The
  // byte C3 opens a two-byte UTF-8 sequence that "k" cannot complete. The last key is still one
  // character over the limit once its outer blanks are trimmed, so trimming does not save it.
  const std::vector<Case> cases = {
      {ProviderId::Mock, "mock-key", "The mock provider does not use an API key."},
      {ProviderId::Groq, "gsk\tkey", control},
      {ProviderId::Groq, "gsk\nkey", control},
      {ProviderId::Groq, std::string("gsk\0key", 7), control},
      {ProviderId::Groq, "gsk\x1B[31mkey", control},
      {ProviderId::Groq, "gsk\x7Fkey", control},
      {ProviderId::Groq, "gsk\xC3key", "The API key is not valid UTF-8 text."},
      {ProviderId::Groq, " " + std::string(kMaxApiKeyCharacters + 1, 'k') + " ",
       "The API key is longer than 16384 characters. Paste the key again."},
  };
  store_->put(kService, "groq", "kept-key");
  for (const auto& c : cases) {
    // Cuts the label to 40 bytes, so that the row with the overlong key does not flood the output.
    SCOPED_TRACE(c.key.substr(0, 40));
    const auto stored = set_api_key(kService, c.provider, c.key);
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(stored.error().message(), c.message);
  }
  // Looked at once after all rows, so a refusal that had still overwritten or deleted the entry
  // shows up here.
  EXPECT_EQ(store_->entry(kService, "groq"), "kept-key");
  EXPECT_EQ(store_->entry(kService, "mock"), std::nullopt);
}

// The limit is inclusive: exactly `kMaxApiKeyCharacters` characters pass, where the test above
// refuses one more.
TEST_F(KeyStoreTest, AKeyOfTheLongestLengthIsStoredWhole) {
  std::string key(kMaxApiKeyCharacters, 'k');
  // Swaps the first four characters for four others, so the length stays at the limit while the
  // start differs from the rest and a key cut at the front would not compare equal.
  key.replace(0, 4, "gsk_");
  ASSERT_TRUE(set_api_key(kService, ProviderId::Groq, key).has_value());
  EXPECT_EQ(read_key(kService, ProviderId::Groq), key);
}

// The store's own words reach the caller behind a fixed prefix, so the cause of a failed write is
// not lost.
TEST_F(KeyStoreTest, StoreFailuresAreSecretErrorsWithTheStoreDescription) {
  store_->fail_stores("the collection is locked");
  const auto stored = set_api_key(kService, ProviderId::Groq, "gsk-key");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().kind(), ErrorKind::Secret);
  EXPECT_EQ(stored.error().message(), "Could not reach the OS credential store: the collection is locked");

  // Saving is still set to fail at this point. The different text shows that a deletion reports
  // the failure of the removal and not that of the save.
  store_->fail_removes("permission denied");
  const auto removed = delete_api_key(kService, ProviderId::Groq);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message(), "Could not reach the OS credential store: permission denied");
  // A blank key goes the way of a deletion, failure included.
  EXPECT_EQ(set_api_key(kService, ProviderId::Groq, " ").error().message(),
            "Could not reach the OS credential store: permission denied");
}

// A store that cannot be opened fails both writes with the same text, but reads treat it like one
// without entries: the variable answers where it is set, and the other providers are `missing`.
TEST_F(KeyStoreTest, UnopenableStoreFailsWritesButStatusesStillAnswerFromTheEnvironment) {
  store_->make_unavailable("Cannot autolaunch D-Bus without X11 $DISPLAY");
  const fakes::ScopedEnv env("OPENAI_COMPATIBLE_API_KEY", "local-key");
  const std::string expected = "Could not reach the OS credential store: Cannot autolaunch D-Bus without X11 $DISPLAY";
  EXPECT_EQ(set_api_key(kService, ProviderId::Groq, "gsk-key").error().message(), expected);
  EXPECT_EQ(delete_api_key(kService, ProviderId::Groq).error().message(), expected);
  EXPECT_EQ(read_key(kService, ProviderId::OpenAiCompatible), "local-key");
  EXPECT_EQ(dump_compact(to_json(key_statuses(kService))),
            R"([{"provider":"groq","status":"missing"},{"provider":"xai","status":"missing"},)"
            R"({"provider":"openai_compatible","status":"environment"},{"provider":"mock","status":"missing"}])");
}

// An absent entry is already the state asked for, hence the success. Unlike saving a key, deleting
// one is allowed for the mock provider too.
TEST_F(KeyStoreTest, DeletingWhatIsNotThereSucceedsForEveryProvider) {
  for (const auto provider : {ProviderId::Groq, ProviderId::Xai, ProviderId::OpenAiCompatible, ProviderId::Mock})
    EXPECT_TRUE(delete_api_key(kService, provider).has_value()) << static_cast<int>(provider);
}

// Takes one provider through a save, a good read, a failed read, a status listing and a clearing,
// then searches the one captured log for what they left behind.
TEST_F(KeyStoreTest, LogsEachOperationButNeverTheKey) {
  fakes::LogCapture log;
  ASSERT_TRUE(log.installed());
  // The middle of the key is a phrase of its own, so the search for it also finds a key that was
  // logged without its prefix or its digits.
  const std::string key = "gsk_never-in-the-log-0123456789";
  ASSERT_TRUE(set_api_key(kService, ProviderId::OpenAiCompatible, key).has_value());
  ASSERT_EQ(read_key(kService, ProviderId::OpenAiCompatible), key);
  store_->fail_reads_of("openai-compatible");
  ASSERT_EQ(read_key(kService, ProviderId::OpenAiCompatible), std::nullopt);
  // The listing meets the same failing entry as the read before it, so a second `read.failed` line
  // could only come from here.
  key_statuses(kService);
  ASSERT_TRUE(set_api_key(kService, ProviderId::OpenAiCompatible, " ").has_value());

  const std::string text = log.finish();
  EXPECT_NE(text.find("INFO tavik_lib::secrets: secrets.stored provider=OpenAiCompatible\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("WARN tavik_lib::secrets: secrets.read.failed error=\"read refused by the fake\" "
                      "provider=OpenAiCompatible\n"),
            std::string::npos)
      << text;
  // The clearing came from a blank save, which therefore logs the same event as a plain deletion.
  EXPECT_NE(text.find("INFO tavik_lib::secrets: secrets.cleared provider=OpenAiCompatible\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("read.failed", text.find("read.failed") + 1), std::string::npos) << "statuses log nothing";
  EXPECT_EQ(text.find("never-in-the-log"), std::string::npos) << text;
}

// A lock is told apart from a failed read. Where an entry exists, `read_key` returns an error
// instead of an empty optional, so the user is sent to unlock the keyring rather than to enter the
// key again. Where none exists, the key is just missing.
TEST_F(KeyStoreTest, AKeyInALockedKeyringIsLockedNotMissingAndTheEnvironmentStillComesFirst) {
  store_->put(kService, "groq", "gsk-stored");
  store_->lock(fakes::FakeCredentialStore::Dialog::Dismissed);
  const auto key = read_key(kService, ProviderId::Groq);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind(), ErrorKind::ProviderUnconfigured);
  EXPECT_EQ(key.error().message(),
            "Groq is not ready: its API key is in a locked keyring. Unlock the keyring in Settings → AI Models and "
            "try again.");
  EXPECT_EQ(key.error().hint(), kLockedKeyHint) << "the key is set up; only the keyring is shut";
  EXPECT_EQ(read_key(kService, ProviderId::Xai), std::nullopt) << "a key that is not there is still missing";
  EXPECT_EQ(dump_compact(to_json(key_statuses(kService))),
            R"([{"provider":"groq","status":"locked"},{"provider":"xai","status":"missing"},)"
            R"({"provider":"openai_compatible","status":"missing"},{"provider":"mock","status":"missing"}])");

  // The call that failed above now succeeds with the keyring still locked, so the lock becomes an
  // error only when the variable has nothing to offer.
  const fakes::ScopedEnv env("GROQ_API_KEY", "env-key");
  EXPECT_EQ(read_key(kService, ProviderId::Groq), "env-key");
  EXPECT_EQ(key_statuses(kService).front().status, KeyStatus::Environment);
}

// Silence does not tell whether a key exists, so each provider without a variable is
// `unavailable`, even one that has no entry. A locked keyring differs: there, absent entries still
// show as `missing`.
TEST_F(KeyStoreTest, AKeyTheKeyringDidNotAnswerForIsUnavailableNeverMissing) {
  fakes::LogCapture log;
  ASSERT_TRUE(log.installed());
  store_->put(kService, "groq", "gsk-stored");
  store_->stop_answering();

  const auto key = read_key(kService, ProviderId::Groq);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind(), ErrorKind::ProviderUnconfigured);
  EXPECT_EQ(key.error().message(),
            "Groq is not ready: the keyring did not answer when its API key was read. Try again in a moment.");
  EXPECT_EQ(key.error().hint(), kUnansweredKeyHint);
  EXPECT_EQ(dump_compact(to_json(key_statuses(kService))),
            R"([{"provider":"groq","status":"unavailable"},{"provider":"xai","status":"unavailable"},)"
            R"({"provider":"openai_compatible","status":"unavailable"},{"provider":"mock","status":"unavailable"}])");
  {
    // The inner scope ends the variable before the store answers again, so the reads further down
    // have no fall-back.
    const fakes::ScopedEnv env("GROQ_API_KEY", "env-key");
    EXPECT_EQ(read_key(kService, ProviderId::Groq), "env-key");
    EXPECT_EQ(key_statuses(kService).front().status, KeyStatus::Environment);
  }

  // The silence leaves nothing behind: the next read and the next listing find the stored key at
  // once.
  store_->stop_answering(false);
  EXPECT_EQ(read_key(kService, ProviderId::Groq), "gsk-stored");
  EXPECT_EQ(key_statuses(kService).front().status, KeyStatus::Keystore);
  const std::string text = log.finish();
  const std::string line = "WARN tavik_lib::secrets: secrets.keyring.not_answering operation=Read provider=Groq\n";
  // Two reads met the silence, one without and one with the variable, so the line has to occur
  // twice. The listings log their operation as `StatusRead` and do not match it.
  const auto first = text.find(line);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find(line, first + 1), std::string::npos)
      << "the fall-back to the environment is logged too: " << text;
  EXPECT_EQ(text.find("secrets.read.failed"), std::string::npos) << text;
}

// Whatever the call, a keyring that does not answer is one warning, which says what it held up.
TEST_F(KeyStoreTest, AKeyringThatDoesNotAnswerIsLoggedOncePerCallNamingTheOperationButNeverTheKey) {
  // A blank save is logged as `Remove`, because that is what it does. A listing logs just the
  // first account that goes unanswered: with the whole store silent that is Groq, and in the last
  // row Groq answers, so the line names Xai.
  const struct {
    const char* name;
    std::optional<std::string> unanswered;  // the one account whose reads go unanswered; none: every operation
    std::function<void()> call;
    std::string_view fields;  // of the one line the call logs
  } cases[] = {
      {"save", std::nullopt, [] { (void)set_api_key(kService, ProviderId::Groq, "gsk_never-in-the-log-new"); },
       "operation=Save provider=Groq"},
      {"blank-save", std::nullopt, [] { (void)set_api_key(kService, ProviderId::Xai, "  "); },
       "operation=Remove provider=Xai"},
      {"remove", std::nullopt, [] { (void)delete_api_key(kService, ProviderId::OpenAiCompatible); },
       "operation=Remove provider=OpenAiCompatible"},
      {"unlock", std::nullopt, [] { (void)unlock_keyring(kService); }, "operation=Unlock"},
      {"read", std::nullopt, [] { (void)read_key(kService, ProviderId::Groq); }, "operation=Read provider=Groq"},
      {"statuses", std::nullopt, [] { (void)key_statuses(kService); }, "operation=StatusRead provider=Groq"},
      {"statuses-after-an-answer", "xai", [] { (void)key_statuses(kService); }, "operation=StatusRead provider=Xai"},
  };
  fakes::LogCapture log;
  ASSERT_TRUE(log.installed());
  for (const auto& c : cases) {
    const auto store = std::make_shared<fakes::FakeCredentialStore>();
    set_credential_store(store);
    store->put(kService, "groq", "gsk_never-in-the-log-stored");
    store->put(kService, "xai", "xai_never-in-the-log-stored");
    // A read that fails with the text `kKeyringNotAnswering` is logged as unanswered, where the
    // same call without a text gives `secrets.read.failed`. That lets one account go silent while
    // the others answer.
    if (c.unanswered)
      store->fail_reads_of(*c.unanswered, std::string(kKeyringNotAnswering));
    else
      store->stop_answering();
    // Each case's lines follow a line that names it.
    log::info("tavik_lib::secrets", "test.case", {{"name", c.name}});
    c.call();
  }
  const std::string text = log.finish();
  for (const auto& c : cases) {
    // The line break at the end makes the name match whole; without it "statuses" would also match
    // the start of "statuses-after-an-answer".
    const auto start = text.find(std::string("test.case name=") + c.name + "\n");
    ASSERT_NE(start, std::string::npos) << text;
    // The lines between the one that names the case and the one that names the next.
    const auto from = text.find('\n', start) + 1;
    const auto next = text.find("test.case", start + 1);
    // `next` points into the middle of a line, behind its level and target, so `rfind` goes back
    // to the line break before it and `to` lands on the start of that line. The last case has no
    // next one and runs to the end of the text.
    const auto to = next == std::string::npos ? text.size() : text.rfind('\n', next) + 1;
    const std::string_view logged = std::string_view(text).substr(from, to - from);
    const std::string line = "WARN tavik_lib::secrets: secrets.keyring.not_answering " + std::string(c.fields) + "\n";
    // The expected ending and a single line break together mean that the call logged this line and
    // no other; `ends_with` leaves room for whatever stands before the level.
    EXPECT_TRUE(logged.ends_with(line) && std::ranges::count(logged, '\n') == 1) << c.name << " logged: " << logged;
  }
  // The phrase is part of both stored keys and of the new key in the `save` case, so one search
  // covers all the cases.
  EXPECT_EQ(text.find("never-in-the-log"), std::string::npos) << text;
}

// A stop by the caller ends `read_key` with a cancel error. `key_statuses` returns a plain list
// without room for an error, so it marks what it could not read as `Unavailable` and still takes
// Xai from its variable.
TEST_F(KeyStoreTest, AReadStoppedWhileTheKeyringHoldsItEndsAsCancelledAndTheStatusesUnavailable) {
  fakes::LogCapture log;
  ASSERT_TRUE(log.installed());
  store_->put(kService, "groq", "gsk-stored");
  const fakes::ScopedEnv xai("XAI_API_KEY", "xai-env-key");
  store_->hold_reads();

  // Declared before the future, because the lambda uses it by reference and a future from
  // `std::async` waits for its thread when it is destroyed; the source has to outlive that wait.
  std::stop_source reading_stop;
  auto reading =
      std::async(std::launch::async, [&] { return read_key(kService, ProviderId::Groq, reading_stop.get_token()); });
  // The stop may come only once the read is inside the store. An earlier one could end the call
  // before it got there, and the held read would go untested.
  ASSERT_TRUE(store_->wait_for_held_read(10s));
  reading_stop.request_stop();
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reading.get(), fail(TavikError::cancelled()));

  std::stop_source listing_stop;
  auto listing = std::async(std::launch::async, [&] { return key_statuses(kService, listing_stop.get_token()); });
  ASSERT_TRUE(store_->wait_for_held_read(10s));
  // One stop has to end the listing for all the providers, as the hold is lifted only after the
  // results are checked.
  listing_stop.request_stop();
  ASSERT_EQ(listing.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(listing.get(), (std::vector<ProviderKeyStatus>{{ProviderId::Groq, KeyStatus::Unavailable},
                                                           {ProviderId::Xai, KeyStatus::Environment},
                                                           {ProviderId::OpenAiCompatible, KeyStatus::Unavailable},
                                                           {ProviderId::Mock, KeyStatus::Unavailable}}));
  store_->let_reads_through();
  const std::string text = log.finish();
  EXPECT_EQ(text.find("not_answering"), std::string::npos) << "a stop is not a keyring that did not answer: " << text;
}

// A dismissed dialog is the user's refusal, so the writes and the unlock end as cancelled and not
// as a `Secret` error.
TEST_F(KeyStoreTest, WritesOnAKeyringThatStaysLockedChangeNothingAndReportNoSuccess) {
  fakes::LogCapture log;
  ASSERT_TRUE(log.installed());
  store_->put(kService, "groq", "gsk-old");
  store_->lock(fakes::FakeCredentialStore::Dialog::Dismissed);
  // Collects the dialog notices in order: a value when a dialog opens and `nullopt` when it is
  // over.
  std::vector<std::optional<KeyringDialog>> told;
  const DialogWait wait{.on_dialog = [&](std::optional<KeyringDialog> dialog) { told.push_back(dialog); }};

  EXPECT_EQ(set_api_key(kService, ProviderId::Groq, "gsk-new", wait), fail(TavikError::cancelled()));
  EXPECT_EQ(set_api_key(kService, ProviderId::Groq, "  ", wait), fail(TavikError::cancelled()));
  EXPECT_EQ(delete_api_key(kService, ProviderId::Groq, wait), fail(TavikError::cancelled()));
  EXPECT_EQ(unlock_keyring(kService, wait), fail(TavikError::cancelled()));

  // Each call adds such a pair, so call 2 has its `Unlock` at index 4 and its `nullopt` at 5, and
  // needs at least 6 notices. The size is asserted first because indexing past the end is
  // undefined.
  for (std::size_t call = 0; call < 4; ++call) {
    SCOPED_TRACE(call);
    ASSERT_GE(told.size(), 2 * call + 2);
    EXPECT_EQ(told[2 * call], KeyringDialog::Unlock);
    EXPECT_EQ(told[2 * call + 1], std::nullopt);
  }
  EXPECT_TRUE(store_->locked());
  EXPECT_EQ(store_->entry(kService, "groq"), "gsk-old");
  const std::string text = log.finish();
  for (const auto* event : {"secrets.stored", "secrets.cleared", "secrets.keyring.unlocked"})
    EXPECT_EQ(text.find(event), std::string::npos) << event << " in " << text;
}

// A write that meets a lock goes on once the dialog is answered: the single `delete_api_key` call
// opens the keyring and removes the entry, and the reads after it find the keyring open.
TEST_F(KeyStoreTest, AnAnsweredUnlockDialogLetsTheRemovalThroughAndTheKeyReadsAsStored) {
  fakes::LogCapture log;
  ASSERT_TRUE(log.installed());
  store_->put(kService, "groq", "gsk-groq");
  store_->put(kService, "xai", "xai-key");
  store_->lock(fakes::FakeCredentialStore::Dialog::Unlocks);
  ASSERT_TRUE(delete_api_key(kService, ProviderId::Groq));
  EXPECT_EQ(store_->entry(kService, "groq"), std::nullopt);
  EXPECT_EQ(read_key(kService, ProviderId::Xai), "xai-key");
  EXPECT_EQ(key_statuses(kService)[1].status, KeyStatus::Keystore);

  // Locked anew because the removal left the keyring open, and an unlock of an open keyring logs
  // nothing.
  store_->lock(fakes::FakeCredentialStore::Dialog::Unlocks);
  ASSERT_TRUE(unlock_keyring(kService));
  EXPECT_EQ(read_key(kService, ProviderId::Xai), "xai-key");
  const std::string text = log.finish();
  EXPECT_NE(text.find("INFO tavik_lib::secrets: secrets.cleared provider=Groq\n"), std::string::npos) << text;
  EXPECT_NE(text.find("INFO tavik_lib::secrets: secrets.keyring.unlocked\n"), std::string::npos) << text;
}

// Success and the log line are separate: `unlock_keyring` succeeds in each row, but the event is
// logged only where the lock was in front of an entry of this service.
TEST_F(KeyStoreTest, AnUnlockIsLoggedOnlyWhenSomethingWasLocked) {
  const struct {
    const char* name;
    bool has_entry;
    bool locked;
    bool logged;
  } cases[] = {
      {"open", true, false, false},
      {"locked-without-our-entries", false, true, false},
      {"locked-and-unlocked", true, true, true},
  };
  fakes::LogCapture log;
  ASSERT_TRUE(log.installed());
  for (const auto& c : cases) {
    const auto store = std::make_shared<fakes::FakeCredentialStore>();
    set_credential_store(store);
    if (c.has_entry) store->put(kService, "groq", "gsk-groq");
    if (c.locked) store->lock(fakes::FakeCredentialStore::Dialog::Unlocks);
    // Each case's lines follow a line that names it.
    log::info("tavik_lib::secrets", "test.case", {{"name", c.name}});
    EXPECT_TRUE(unlock_keyring(kService)) << c.name;
  }
  const std::string text = log.finish();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto start = text.find(std::string("test.case name=") + c.name + "\n");
    ASSERT_NE(start, std::string::npos) << text;
    const auto end = i + 1 < std::size(cases) ? text.find("test.case", start + 1) : text.size();
    const auto unlocked = text.find("secrets.keyring.unlocked", start);
    // The first event after this case's start belongs to the case only if it comes before `end`.
    // For "open" the search runs on to the event of the third case, which lies past `end`, so the
    // result is false; with no event at all, `npos` is larger than `end` and gives false too.
    EXPECT_EQ(unlocked < end, c.logged) << c.name << " in " << text;
  }
}

// The warning marks a change of state, not each call. Three locked reads in a row log one line,
// for Groq; a read that finds the keyring open resets this, and the next locked read logs again,
// for Xai. Each locked read still returns its own error.
TEST_F(KeyStoreTest, ALockedKeyringIsLoggedOnceUntilAReadFindsItOpen) {
  fakes::LogCapture log;
  ASSERT_TRUE(log.installed());
  const auto locked = std::make_shared<fakes::FakeCredentialStore>();
  // Unlike `lock`, this makes the whole store fail with the locked text, so a provider without an
  // entry gets an error too instead of a missing key.
  locked->make_unavailable(std::string(kKeyringLocked));
  set_credential_store(locked);
  // Xai stands between the two Groq reads, so a memory kept per provider would show up as an extra
  // line.
  for (const auto provider : {ProviderId::Groq, ProviderId::Xai, ProviderId::Groq}) {
    const auto key = read_key(kService, provider);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().kind(), ErrorKind::ProviderUnconfigured);
  }
  set_credential_store(store_);
  // `store_` has no entry for Groq, but the read succeeds with an empty optional, and that is
  // enough to count as open.
  ASSERT_TRUE(read_key(kService, ProviderId::Groq));
  set_credential_store(locked);
  ASSERT_FALSE(read_key(kService, ProviderId::Xai));

  const std::string text = log.finish();
  const std::string line = "WARN tavik_lib::secrets: secrets.keyring.locked provider=";
  const auto first = text.find(line + "Groq\n");
  ASSERT_NE(first, std::string::npos) << text;
  const auto second = text.find(line, first + 1);
  ASSERT_NE(second, std::string::npos) << text;
  // Compares four characters more than `line`, the length of "Xai\n", which ties the second
  // warning to the read after the reset.
  EXPECT_EQ(text.compare(second, line.size() + 4, line + "Xai\n"), 0) << text;
  EXPECT_EQ(text.find(line, second + 1), std::string::npos) << text;
  EXPECT_EQ(text.find("secrets.read.failed"), std::string::npos) << text;
}

}  // namespace
}  // namespace tavik::secrets
