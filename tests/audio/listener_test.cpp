#include <gtest/gtest.h>

#include "audio/listener.hpp"

namespace tavik::audio::listener {
namespace {

TEST(TranscriberConfig, TheRunsSettingsAreTidiedOnce) {
  const struct {
    const char* name;
    ListenerConfig config;
    std::string base_url;
    std::optional<std::string> language;
    std::optional<std::string> prompt;
  } cases[] = {
      {"as given",
       {.base_url = "https://a.test/v1", .language = "en", .prompt = "Tavik"},
       "https://a.test/v1",
       "en",
       "Tavik"},
      {"trailing slashes, padded hints",
       {.base_url = "https://a.test/v1///", .language = " DE\t", .prompt = "  WebKit, GTK \n"},
       "https://a.test/v1",
       "de",
       "WebKit, GTK"},
      {"blank hints",
       {.base_url = "https://a.test", .language = "  ", .prompt = ""},
       "https://a.test",
       std::nullopt,
       std::nullopt},
      {"no hints", {.base_url = "https://a.test"}, "https://a.test", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListenerConfig config = c.config;
    config.api_key = " key ";
    config.model = " whisper ";
    const TranscriberConfig derived = transcriber_config(config, nullptr);
    EXPECT_EQ(derived.base_url, c.base_url);
    EXPECT_EQ(derived.language, c.language);
    EXPECT_EQ(derived.prompt, c.prompt);
    EXPECT_EQ(derived.api_key, " key ");
    EXPECT_EQ(derived.model, " whisper ");
    EXPECT_EQ(derived.highpass_hz, 80.0F);
    EXPECT_EQ(derived.target_rms, 0.12F);
    EXPECT_EQ(derived.max_gain, 8.0F);
  }
}

// Refused before any device is touched: the setup has no backend, which would fail every source.
TEST(ListenerStart, NoSourceOrNoKeyIsRefusedUpFront) {
  const struct {
    const char* name;
    std::vector<AudioSource> sources;
    std::string key;
    std::string message;
  } cases[] = {
      {"no source",
       {},
       "key",
       "No audio source is enabled. Turn on system audio or the microphone in Settings → Privacy."},
      {"empty key", {AudioSource::Microphone}, "", "Transcription is not ready: no API key has been set"},
      {"blank key", {AudioSource::Microphone}, " \t", "Transcription is not ready: no API key has been set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = listen_update_channel();
    ListeningRun run;
    auto started = start(run, ListenerConfig{.sources = c.sources, .base_url = "https://a.test", .api_key = c.key},
                         std::move(sender), CaptureSetup{});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.message);
    EXPECT_FALSE(receiver.try_receive());
    EXPECT_TRUE(run.devices().empty());
  }
}

}  // namespace
}  // namespace tavik::audio::listener
