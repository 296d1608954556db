#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "audio/capture.hpp"
#include "audio/capture_run.hpp"
#include "audio/pulse_backend.hpp"
#include "support/held_device_opens.hpp"
#include "support/log_capture.hpp"
#include "support/pulse_daemon.hpp"
#include "support/scoped_env.hpp"

namespace tavik::audio {
namespace {

using namespace std::chrono_literals;
using tavik::test::PulseDaemon;
using test::CaptureRun;

const std::string kMicrophone =
    "load-module module-null-sink sink_name=mic_feed format=float32le rate=48000 channels=2\n"
    "load-module module-remap-source source_name=test_mic master=mic_feed.monitor "
    "source_properties=\"device.description='Test Microphone'\"\n"
    "set-default-source test_mic";

std::string null_sink(const std::string& name, const std::string& format, const std::string& description) {
  return "load-module module-null-sink sink_name=" + name + " " + format + " sink_properties=\"device.description='" +
         description + "'\"";
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(PulseCapture, EveryDeviceIsListedByItsDescriptionWithItsOwnRateAndChannelsWhateverItsSampleType) {
  struct Case {
    std::string sink;
    std::string format;
    capture::DeviceReport system_audio;
  };
  const auto device = [](std::string name, std::uint32_t rate, std::uint16_t channels) {
    return capture::DeviceReport(AudioDevice{
        .source = AudioSource::SystemAudio, .name = std::move(name), .sample_rate = rate, .channels = channels});
  };
  const std::vector<Case> cases = {
      {"f32", "format=float32le rate=48000 channels=2", device("Speakers f32", 48000, 2)},
      {"s16", "format=s16le rate=44100 channels=2", device("Speakers s16", 44100, 2)},
      {"s32", "format=s32le rate=96000 channels=6", device("Speakers s32", 96000, 6)},
      {"s24", "format=s24le", device("Speakers s24", 44100, 2)},
      {"s24in32", "format=s24-32le rate=192000 channels=8", device("Speakers s24in32", 192000, 8)},
      {"u8", "format=u8 rate=8000 channels=1", device("Speakers u8", 8000, 1)},
      {"s16be", "format=s16be", device("Speakers s16be", 44100, 2)},
  };
  std::vector<std::string> config{kMicrophone};
  for (const Case& c : cases) config.push_back(null_sink(c.sink, c.format, "Speakers " + c.sink));
  PulseDaemon server(config);
  ASSERT_TRUE(server.ready());

  const capture::DeviceReport microphone(
      AudioDevice{.source = AudioSource::Microphone, .name = "Test Microphone", .sample_rate = 48000, .channels = 2});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sink);
    ASSERT_TRUE(server.pactl({"set-default-sink", c.sink}));
    const Described<std::vector<capture::SourceDevice>> devices = capture::audio_devices(*pulse_backend());
    ASSERT_TRUE(devices) << devices.error();
    ASSERT_EQ(devices->size(), 2U);
    EXPECT_EQ((*devices)[0].source, AudioSource::SystemAudio);
    EXPECT_EQ((*devices)[0].device, c.system_audio);
    EXPECT_EQ((*devices)[1].source, AudioSource::Microphone);
    EXPECT_EQ((*devices)[1].device, microphone);
  }

  // What a capture reports is what the listing showed.
  ASSERT_TRUE(server.pactl({"set-default-sink", "s16"}));
  CaptureRun run(pulse_backend(), AudioSource::SystemAudio);
  EXPECT_EQ(run.report.receive_for(10s), std::optional(cases[1].system_audio));
  EXPECT_TRUE(run.stop_and_join());
}

TEST(PulseCapture, ADefaultSourceThatIsAMonitorIsNoMicrophone) {
  PulseDaemon server(
      {null_sink("speakers", "", "Test Speakers"), "set-default-sink speakers", "set-default-source speakers.monitor"});
  ASSERT_TRUE(server.ready());
  CaptureRun run(pulse_backend(), AudioSource::Microphone);
  const std::optional<capture::DeviceReport> report = run.report.receive_for(10s);
  EXPECT_EQ(report, std::optional(capture::DeviceReport(std::string("no microphone was found"))));
  EXPECT_TRUE(run.wait_until_ended(5s));
}

// Where the captured sound is louder than the silence around it.
std::vector<float> audible(const std::vector<float>& samples) {
  std::vector<float> loud;
  for (const float sample : samples)
    if (std::fabs(sample) > 0.01F || !loud.empty()) loud.push_back(sample);
  while (!loud.empty() && std::fabs(loud.back()) <= 0.01F) loud.pop_back();
  return loud;
}

std::string remapped_microphone(const std::string& name, const std::string& format) {
  return "load-module module-remap-source source_name=" + name + " master=mic_feed.monitor " + format +
         " source_properties=\"device.description='Microphone " + name + "'\"";
}

TEST(PulseCapture, AToneThatIsPlayedArrivesAs16KHzMonoChunksWithItsPitchAndLevelFromDevicesOfEveryFormat) {
  PulseDaemon server(
      {kMicrophone, null_sink("speakers", "format=float32le rate=48000 channels=2", "Test Speakers"),
       null_sink("speakers_s24", "format=s24le rate=44100 channels=2", "Speakers s24"),
       null_sink("speakers_u8", "format=u8 rate=22050 channels=1", "Speakers u8"),
       null_sink("speakers_aux", "format=float32le rate=48000 channels=2 channel_map=aux0,aux1", "Speakers aux"),
       remapped_microphone("mic_s24", "format=s24le"), remapped_microphone("mic_u8", "format=u8")});
  ASSERT_TRUE(server.ready());
  // Half a second of 440 Hz at half of full scale on both channels, with quiet around it.
  const auto tone = server.folder() / "tone.wav";
  ASSERT_TRUE(tavik::test::run_program({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone.string(), "synth",
                                        "0.5", "sine", "440", "vol", "0.5", "pad", "0.3", "0.3"},
                                       10s))
      << "sox must be installed (scripts/setup)";

  struct Case {
    AudioSource source;
    std::string device;  // made the default sink or source
    std::string sink;    // where the tone is played
    std::vector<std::string> player_options = {};
  };
  const Case cases[] = {
      {AudioSource::SystemAudio, "speakers", "speakers"},
      {AudioSource::SystemAudio, "speakers_s24", "speakers_s24"},
      {AudioSource::SystemAudio, "speakers_u8", "speakers_u8"},
      // Channels at positions that are neither left nor right: mixed into front-left and front-right, they
      // would be dropped, so the capture only hears them on the device's own positions.
      {AudioSource::SystemAudio, "speakers_aux", "speakers_aux", {"--no-remap"}},
      {AudioSource::Microphone, "test_mic", "mic_feed"},
      {AudioSource::Microphone, "mic_s24", "mic_feed"},
      {AudioSource::Microphone, "mic_u8", "mic_feed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    ASSERT_TRUE(
        server.pactl({c.source == AudioSource::SystemAudio ? "set-default-sink" : "set-default-source", c.device}));
    CaptureRun run(pulse_backend(), c.source);
    ASSERT_TRUE(run.report.receive_for(10s).has_value());
    std::atomic<bool> played = false;
    std::thread player([&] {
      EXPECT_TRUE(server.play(tone, c.sink, c.player_options));
      played = true;
    });
    // Everything up to a moment after the player has finished.
    test::Received received;
    for (const auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      const bool finished = played;
      test::Received more = test::receive_chunks(run.chunks, 300ms);
      received.chunks.insert(received.chunks.end(), more.chunks.begin(), more.chunks.end());
      if (finished) break;
    }
    player.join();
    EXPECT_TRUE(run.stop_and_join());
    EXPECT_TRUE(test::receive_chunks(run.chunks, 1s).closed) << "the stream let go of its callbacks when released";

    const std::vector<float> tone_heard = audible(test::joined(received.chunks));
    ASSERT_GT(tone_heard.size(), 4000U) << "the tone did not arrive";
    EXPECT_NEAR(static_cast<double>(tone_heard.size()), 8000.0, 800.0) << "half a second at 16 kHz";
    double energy = 0;
    std::size_t crossings = 0;
    for (std::size_t i = 0; i < tone_heard.size(); ++i) {
      energy += static_cast<double>(tone_heard[i]) * tone_heard[i];
      if (i > 0 && (tone_heard[i - 1] < 0) != (tone_heard[i] < 0)) ++crossings;
    }
    EXPECT_NEAR(std::sqrt(energy / static_cast<double>(tone_heard.size())), 0.5 / std::sqrt(2.0), 0.04);
    const double seconds = static_cast<double>(tone_heard.size()) / 16000.0;
    EXPECT_NEAR(static_cast<double>(crossings) / 2.0 / seconds, 440.0, 10.0);
  }
}

TEST(PulseCapture, ADeviceThatGoesAwayMidRunEndsItsChunksWithOneWarningAndTheThreadStillStopsCleanly) {
  fakes::LogCapture log;
  ASSERT_TRUE(log.installed());
  struct Case {
    std::string name;
    bool stop_server;  // otherwise the sink's module is unloaded
  };
  for (const Case& c : {Case{"sink removed", false}, Case{"server gone", true}}) {
    SCOPED_TRACE(c.name);
    // Another sink the stream could have been moved to.
    PulseDaemon server({null_sink("other", "", "Other Speakers")});
    ASSERT_TRUE(server.ready());
    std::optional<std::string> module = server.pactl(
        {"load-module", "module-null-sink", "sink_name=speakers", "sink_properties=device.description=Speakers"});
    ASSERT_TRUE(module);
    module->erase(module->find_last_not_of(" \n") + 1);
    ASSERT_TRUE(server.pactl({"set-default-sink", "speakers"}));

    CaptureRun run(pulse_backend(), AudioSource::SystemAudio);
    ASSERT_TRUE(run.report.receive_for(10s).has_value());
    if (c.stop_server)
      server.stop();
    else
      ASSERT_TRUE(server.pactl({"unload-module", *module}));

    EXPECT_TRUE(test::receive_chunks(run.chunks, 10s).closed);
    EXPECT_FALSE(run.wait_until_ended(test::kAWhile)) << "only the stop ends the thread";
    EXPECT_TRUE(run.stop_and_join());
  }
  const std::string lines = log.finish();
  EXPECT_EQ(occurrences(lines, "WARN tavik_lib::audio::capture: audio.stream.error error=\"" +
                                   std::string(kDeviceGone) + "\" source=SystemAudio"),
            2U)
      << lines;
  EXPECT_EQ(occurrences(lines, "INFO tavik_lib::audio::capture: audio.capture.stopped source=SystemAudio"), 2U)
      << lines;
}

// The sound server's client library runs each connection's main loop on a thread of this name.
std::size_t client_loop_threads() {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "threaded-ml") ++count;
  }
  return count;
}

// A server stopped with SIGSTOP keeps its socket but answers nothing. Whether it stops before it takes the
// connection, between two queries or before it takes a record stream, the wait gives up and says that the
// server did not answer: the listing fails so rather than listing no device, and a capture reports it and ends.
// Once the server goes on, no record stream is left behind.
TEST(PulseCapture, DaemonStopsAnsweringAndEveryWaitOnItGivesUpSayingSo) {
  const std::vector<std::string> config{kMicrophone, null_sink("speakers", "", "Test Speakers"),
                                        "set-default-sink speakers"};
  // The listing's failure, or none when it listed.
  const auto failure = [](const Described<std::vector<capture::SourceDevice>>& listed) {
    return listed ? std::nullopt : std::optional(listed.error());
  };
  {
    SCOPED_TRACE("a listing, the server stopped before it takes the connection");
    PulseDaemon server(config);
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(server.freeze());
    EXPECT_EQ(failure(capture::audio_devices(*pulse_backend())), kNoAnswer);
  }
  {
    SCOPED_TRACE("a listing, the server stopped between two queries");
    PulseDaemon server(config);
    ASSERT_TRUE(server.ready());
    const std::unique_ptr<AudioBackend> backend = pulse_backend();
    const Described<std::optional<CaptureDevice>> speakers = backend->default_device(AudioSource::SystemAudio);
    ASSERT_TRUE(speakers && *speakers);
    ASSERT_TRUE(server.freeze());
    EXPECT_EQ(failure(capture::audio_devices(*backend)), kNoAnswer);
  }
  {
    SCOPED_TRACE("a capture, the server stopped before it takes the record stream");
    PulseDaemon server(config);
    ASSERT_TRUE(server.ready());
    fakes::HeldDeviceOpens held(pulse_backend);
    CaptureRun run(held.factory(), AudioSource::SystemAudio);
    ASSERT_TRUE(held.wait_for_arrivals(1));
    ASSERT_TRUE(server.freeze());
    held.let_through(1);
    EXPECT_EQ(
        run.report.receive_for(30s),
        std::optional(capture::DeviceReport(std::string("could not open Test Speakers: ") + std::string(kNoAnswer))));
    EXPECT_TRUE(run.wait_until_ended(10s)) << "a capture that could not open waits for nothing";
    server.thaw();
    std::optional<std::string> streams;
    for (const auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
      if ((streams = server.client_record_streams()) == "") break;
    }
    EXPECT_EQ(streams, "") << "a record stream was left on the server";
  }
}

// Leaves a socket file at `path` that nobody listens on, as a server that crashed leaves its own.
bool abandoned_socket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = path.string();
  if (name.size() >= sizeof(address.sun_path)) return false;
  name.copy(address.sun_path, name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return bound;
}

// Once a stopped server has as many connections waiting as its socket's queue holds (those given up on count
// too), the system refuses a new one at once, as it does where no server runs. The stopped server still reads as
// not answering however often it is asked, by a listing and by a capture of either source; only a socket that is
// not there, or that nobody listens on, reads as no sound server and so as no device.
TEST(PulseCapture, AServerThatTakesNoConnectionReadsAsNotAnsweringEveryTimeAndOnlyNoServerReadsAsNoDevice) {
  PulseDaemon server({kMicrophone, null_sink("speakers", "", "Test Speakers"), "set-default-sink speakers"});
  ASSERT_TRUE(server.ready());
  const std::string stopped = (server.folder() / "pulse" / "native").string();
  const std::string missing = (server.folder() / "missing").string();
  const std::string abandoned = (server.folder() / "abandoned").string();
  ASSERT_TRUE(abandoned_socket(abandoned));
  ASSERT_TRUE(server.freeze());
  ASSERT_TRUE(server.fill_connection_queue());

  const std::vector<capture::DeviceReport> no_device = {std::string("no audio output device was found to capture from"),
                                                        std::string("no microphone was found")};
  const struct {
    std::string name;
    std::string address;  // as PULSE_SERVER names it
    bool there;
  } cases[] = {
      {"the stopped server", "unix:" + stopped, true},
      {"the stopped server named by its path after a socket that is not there", "unix:" + missing + "  " + stopped,
       true},
      {"a socket that is not there", "unix:" + missing, false},
      {"a socket nobody listens on", "unix:" + abandoned, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fakes::ScopedEnv address("PULSE_SERVER", c.address);
    for (int ask = 1; ask <= 10; ++ask) {
      SCOPED_TRACE(ask);
      const Described<std::vector<capture::SourceDevice>> listed = capture::audio_devices(*pulse_backend());
      std::vector<capture::DeviceReport> reports;
      if (listed)
        for (const capture::SourceDevice& device : *listed) reports.push_back(device.device);
      if (c.there) {
        EXPECT_EQ(listed ? std::nullopt : std::optional(listed.error()), kNoAnswer)
            << ::testing::PrintToString(reports);
      } else {
        EXPECT_EQ(reports, no_device) << (listed ? "" : listed.error());
      }
      for (const AudioSource source : {AudioSource::SystemAudio, AudioSource::Microphone}) {
        CaptureRun run(pulse_backend, source);
        const std::size_t which = source == AudioSource::SystemAudio ? 0 : 1;
        EXPECT_EQ(run.report.receive_for(30s),
                  std::optional(c.there ? capture::DeviceReport(std::string(kNoAnswer)) : no_device[which]));
        EXPECT_TRUE(run.wait_until_ended(10s));
      }
    }
  }
}

// A capture's stop ends its wait on a server that answers nothing at once: the capture has ended while a
// listing started beside it, which nothing stops, still waits for the same server.
TEST(PulseCapture, DaemonStopsAnsweringAndTheStopOfACaptureEndsItsWaitBeforeTheDeadlineOfAListing) {
  PulseDaemon server({kMicrophone, null_sink("speakers", "", "Test Speakers"), "set-default-sink speakers"});
  ASSERT_TRUE(server.ready());
  ASSERT_TRUE(server.freeze());
  ASSERT_EQ(client_loop_threads(), 0U);

  std::atomic<bool> listed = false;
  Described<std::vector<capture::SourceDevice>> listing;
  std::thread lister([&] {
    listing = capture::audio_devices(*pulse_backend());
    listed = true;
  });
  CaptureRun run(pulse_backend, AudioSource::SystemAudio);
  // Both are connecting: each has its connection's loop running.
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       client_loop_threads() < 2 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(client_loop_threads(), 2U);

  run.stop.request_stop();
  EXPECT_TRUE(run.wait_until_ended(30s));
  EXPECT_FALSE(listed) << "the listing gave up first: the capture's stop did not end its wait";
  lister.join();
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error(), kNoAnswer);
}

}  // namespace
}  // namespace tavik::audio
