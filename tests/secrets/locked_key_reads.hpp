#pragma once

// What every reader sees while Groq's key sits in a locked keyring and no other key is stored, however the
// keyring came to be locked.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "secrets/key_store.hpp"
#include "support/scoped_env.hpp"

namespace tavik::secrets {

// The store reads "locked" for the key and still "missing" for one that is not there; the provider is not
// ready and says where to unlock; and a key in the environment still answers while the keyring stays shut.
inline void expect_groq_key_reads_locked(std::string_view service) {
  const auto groq = credential_store()->read(service, account_name(ProviderId::Groq), {});
  EXPECT_EQ(groq, fail(TavikError::secret(std::string(kKeyringLocked)))) << (groq ? "read" : groq.error().message());
  const auto absent = credential_store()->read(service, account_name(ProviderId::Xai), {});
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, std::nullopt) << "an entry that is not there is still missing";

  const auto key = read_key(service, ProviderId::Groq);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(),
            "Groq is not ready: its API key is in a locked keyring. Unlock the keyring in Settings → AI Models and "
            "try again.");
  EXPECT_EQ(key_statuses(service), (std::vector<ProviderKeyStatus>{{ProviderId::Groq, KeyStatus::Locked},
                                                                   {ProviderId::Xai, KeyStatus::Missing},
                                                                   {ProviderId::OpenAiCompatible, KeyStatus::Missing},
                                                                   {ProviderId::Mock, KeyStatus::Missing}}));

  const fakes::ScopedEnv environment("GROQ_API_KEY", "gsk-from-the-environment");
  EXPECT_EQ(read_key(service, ProviderId::Groq), "gsk-from-the-environment");
  EXPECT_EQ(key_statuses(service).front().status, KeyStatus::Environment);
}

}  // namespace tavik::secrets
