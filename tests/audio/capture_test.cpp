/*
 * Runs the real capture thread against a scripted audio backend and checks what comes out of its
 * two channels. A script sets the device, the format, the server's buffers and the step that
 * fails; CaptureRun moves the backend into the thread and keeps the receiving ends. The thread
 * sends one report, either the opened device or an error text, and after a successful opening it
 * sends chunks of converted samples. A record shared with the backend counts streams opened and
 * released, and outlives the backend, which the thread destroys before it counts as ended.
 */
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "audio/capture.hpp"
#include "audio/capture_run.hpp"
#include "audio/resample.hpp"
#include "support/fake_audio_backend.hpp"

namespace tavik::audio {
namespace {

using namespace std::chrono_literals;
using fakes::FakeAudioBackend;
using fakes::FakeAudioRecord;
using fakes::FakeAudioScript;
using test::CaptureRun;

// Writes the lowest byte first: bits 0x1234 with width 2 become 34 12. The width must not exceed
// 4, because shifting a 32-bit value by 32 or more is undefined.
void append_le(std::vector<std::byte>& bytes, std::uint32_t bits, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) bytes.push_back(static_cast<std::byte>((bits >> (8 * i)) & 0xFF));
}

// `seconds` of a 300 Hz tone as the server would deliver it, a little quieter on every further channel.
std::vector<std::byte> tone(SampleFormat layout, std::uint16_t channels, std::uint32_t rate, double seconds) {
  std::vector<std::byte> bytes;
  // Rounded and not cut off, so that a product such as 0.1 * 48000 gives 4800 frames even if the
  // floating-point result lands just below it.
  const auto frames = static_cast<std::size_t>(std::lround(seconds * rate));
  for (std::size_t frame = 0; frame < frames; ++frame) {
    for (std::uint16_t channel = 0; channel < channels; ++channel) {
      // The first channel peaks at 0.5 and the sixth at 0.25, so no layout clips, and a reader
      // that slips by one channel gets different values.
      const double value = 0.5 * (1.0 - 0.1 * channel) * std::sin(2 * M_PI * 300 * static_cast<double>(frame) / rate);
      switch (layout) {
        // The cast to an unsigned type keeps the two's complement bits of a negative sample: -1
        // becomes 0xFFFF.
        case SampleFormat::I16: append_le(bytes, static_cast<std::uint16_t>(std::lround(value * 32767)), 2); break;
        case SampleFormat::U16:
          // Unsigned samples have their silence in the middle of the range: 0.0 becomes 32768 and
          // 0.5 becomes 49151.
          append_le(bytes, static_cast<std::uint16_t>(std::lround(value * 32767.5 + 32767.5)), 2);
          break;
        case SampleFormat::I32:
          append_le(bytes, static_cast<std::uint32_t>(std::lround(value * 2147483647.0)), 4);
          break;
        case SampleFormat::F32: append_le(bytes, std::bit_cast<std::uint32_t>(static_cast<float>(value)), 4); break;
        // ADD_FAILURE marks the test as failed without leaving the function, so the return is
        // needed to end the loops.
        default: ADD_FAILURE() << "no encoder for this layout"; return bytes;
      }
    }
  }
  return bytes;
}

// The bytes cut at sizes that fall anywhere, inside samples and frames included.
std::vector<std::vector<std::byte>> cut_oddly(const std::vector<std::byte>& bytes) {
  // One round adds up to 14443 bytes, which is no multiple of a sample's 2 or 4 bytes, so the cuts
  // fall at other places within a sample in the next round. The first buffer holds a single byte,
  // less than any sample.
  constexpr std::size_t kSizes[] = {1, 7, 333, 4097, 2, 10000, 3};
  std::vector<std::vector<std::byte>> buffers;
  std::size_t at = 0;
  for (std::size_t i = 0; at < bytes.size(); ++i) {
    // The last piece is shortened to what is left, so the pieces joined together give exactly the
    // input. Empty input gives no buffers.
    const std::size_t size = std::min(kSizes[i % std::size(kSizes)], bytes.size() - at);
    buffers.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  return buffers;
}

std::unique_ptr<FakeAudioBackend> fake(FakeAudioScript script, const std::shared_ptr<FakeAudioRecord>& record) {
  return std::make_unique<FakeAudioBackend>(std::move(script), record);
}

// Gives nullopt both when no report came in time and when the report is an opened device, so a
// comparison with an expected error text fails in either case.
std::optional<std::string> error_text(const std::optional<capture::DeviceReport>& report) {
  if (!report || !std::holds_alternative<std::string>(*report)) return std::nullopt;
  return std::get<std::string>(*report);
}

// Each case stops the way to a running stream at a different step, from finding a device to
// starting the stream, and names the one report that must result.
TEST(RunCaptureThread, AFailureToGetThereIsReportedOnceWithEveryChunkSenderAlreadyGone) {
  const std::string gone(kDeviceGone);
  struct Case {
    std::string name;
    AudioSource source;
    FakeAudioScript script;
    std::string report;
  };
  std::vector<Case> cases;
  cases.push_back({"no microphone", AudioSource::Microphone, {.microphone = std::nullopt}, "no microphone was found"});
  cases.push_back({"no output device",
                   AudioSource::SystemAudio,
                   {.system_audio = std::nullopt},
                   "no audio output device was found to capture from"});
  // This device has an id but no name, hence "unknown device" in the message.
  cases.push_back({"format unreadable, name unreadable",
                   AudioSource::SystemAudio,
                   {.system_audio = CaptureDevice{.id = "speakers"}, .format = std::unexpected(gone)},
                   "could not read the configuration of unknown device: " + gone});
  cases.push_back({"no sample rate",
                   AudioSource::SystemAudio,
                   {.format = StreamFormat{.sample_rate = 0, .channels = 2, .sample_type = SampleFormat::F32}},
                   "could not open Fake Speakers: a sample rate of 0 Hz cannot be converted"});
  // The sample type holds text here instead of a SampleFormat, and that text must come back in the
  // report.
  cases.push_back({"a layout the server names",
                   AudioSource::Microphone,
                   {.format = StreamFormat{.sample_rate = 44100, .channels = 2, .sample_type = std::string("s16be")}},
                   "unsupported audio sample format: s16be"});
  cases.push_back(
      {"open refused",
       AudioSource::Microphone,
       {.open_error = "The requested stream configuration is not supported by the device."},
       "could not open Fake Microphone: The requested stream configuration is not supported by the device."});
  cases.push_back({"start refused",
                   AudioSource::SystemAudio,
                   {.start_error = std::string(kStreamGone)},
                   "could not start Fake Speakers: " + std::string(kStreamGone)});

  // Not const, because the script is moved out of each case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<FakeAudioRecord>();
    CaptureRun run(fake(std::move(c.script), record), c.source);
    EXPECT_EQ(error_text(run.report.receive_for(5s)), c.report);
    // The thread ends without being asked to stop.
    EXPECT_TRUE(run.wait_until_ended(5s));
    EXPECT_TRUE(test::receive_chunks(run.chunks, 1s).closed);
    // The two counts are compared with each other and not with a fixed number, because some cases
    // fail before any stream is opened and others after.
    EXPECT_EQ(record->opened.load(), record->released.load());
  }
}

TEST(RunCaptureThread, ReportsTheOpenedDeviceAndRunsUntilItsStopIsRequested) {
  auto record = std::make_shared<FakeAudioRecord>();
  // Six channels at 44100 Hz differ from what the chunks carry after conversion, so the check
  // below shows that the report describes the device as it was opened.
  FakeAudioScript script{.format = StreamFormat{.sample_rate = 44100, .channels = 6, .sample_type = SampleFormat::F32}};
  CaptureRun run(fake(std::move(script), record), AudioSource::SystemAudio);

  const std::optional<capture::DeviceReport> report = run.report.receive_for(5s);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report,
            capture::DeviceReport(AudioDevice{
                .source = AudioSource::SystemAudio, .name = "Fake Speakers", .sample_rate = 44100, .channels = 6}));
  // False is the wanted answer: without a stop request the thread must still be running after this
  // wait, with its stream held.
  EXPECT_FALSE(run.wait_until_ended(test::kAWhile));
  EXPECT_EQ(record->released.load(), 0);

  EXPECT_TRUE(run.stop_and_join());
  EXPECT_EQ(record->opened.load(), 1);
  EXPECT_EQ(record->released.load(), 1);
  EXPECT_TRUE(test::receive_chunks(run.chunks, 1s).closed);
}

// The backend holds back the opening until let_open, so the stop request and the loss of the
// report's receiver both come before the stream exists.
TEST(RunCaptureThread, AStarterThatGaveUpWaitingLeavesAThreadThatReleasesItsStreamAtOnceWhenItOpens) {
  auto record = std::make_shared<FakeAudioRecord>();
  auto backend = fake({.hold_open = true}, record);
  // Taken before the move, which hands over the pointer and leaves the object where it is. The
  // thread destroys the backend when it ends, so the reference must not be used after let_open.
  FakeAudioBackend& device = *backend;
  CaptureRun run(std::move(backend), AudioSource::Microphone);

  EXPECT_FALSE(run.report.receive_for(100ms).has_value());
  run.stop.request_stop();
  // Assigning a new receiver destroys the old one, so the report the thread may still send has
  // nobody waiting for it.
  run.report = capture::report_channel().second;  // the starter lets go of its end
  device.let_open();

  EXPECT_TRUE(run.wait_until_ended(5s));
  EXPECT_EQ(record->opened.load(), 1);
  EXPECT_EQ(record->released.load(), 1);
}

TEST(RunCaptureThread, ServerBuffersCutAnywhereAreConvertedAsWhole10MsBlocksWithNoInputSampleLost) {
  struct Case {
    SampleFormat layout;
    std::uint16_t channels;
    std::uint32_t rate;
  };
  const Case cases[] = {
      {SampleFormat::I16, 2, 48000}, {SampleFormat::F32, 1, 44100}, {SampleFormat::I32, 6, 96000},
      {SampleFormat::U16, 1, 16000}, {SampleFormat::I16, 2, 22050},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(sample_type_name(c.layout)) + " " + std::to_string(c.channels) + " ch " +
                 std::to_string(c.rate) + " Hz");
    const std::vector<std::byte> input = tone(c.layout, c.channels, c.rate, 1.0);
    // What converting the input in whole 10 ms blocks gives: what the capture must give, however the server
    // cuts it.
    const std::vector<float> decoded = decode_samples(c.layout, input);
    // Counted in interleaved samples: 48000 Hz with 2 channels gives 960. The division drops
    // fractions, so 22050 Hz gives 220 frames, or 440 samples, a little under 10 ms.
    const std::size_t block = c.rate / 100 * c.channels;
    auto converter = resample::Converter::create(c.channels, c.rate);
    ASSERT_TRUE(converter);
    std::vector<float> expected;
    // A tail shorter than one block is left out. At 22050 Hz, 100 blocks use 22000 frames and the
    // last 50 are not converted.
    for (std::size_t at = 0; at + block <= decoded.size(); at += block)
      converter->convert(std::span(decoded).subspan(at, block), expected);
    // One second in, one second out, short only of the few milliseconds the filter still holds.
    EXPECT_LE(expected.size(), resample::kTargetRate);
    // The allowance of one hundredth of a second covers both the filter's remainder and such a
    // tail.
    EXPECT_GE(expected.size(), resample::kTargetRate - resample::kTargetRate / 100);

    auto record = std::make_shared<FakeAudioRecord>();
    FakeAudioScript script{
        .format = StreamFormat{.sample_rate = c.rate, .channels = c.channels, .sample_type = c.layout},
        .buffers = cut_oddly(input)};
    // Read before the script is moved into the backend.
    const std::size_t server_buffers = script.buffers.size();
    CaptureRun run(fake(std::move(script), record), AudioSource::SystemAudio);
    ASSERT_TRUE(run.report.receive_for(5s).has_value());

    // The thread keeps its channel open until it is stopped, so the receiving ends at the expected
    // number of samples; the 10 seconds matter only when some are missing. Surplus samples in the
    // last chunk would make the comparison below fail.
    const test::Received received = test::receive_chunks(run.chunks, 10s, expected.size());
    ASSERT_FALSE(received.chunks.empty());
    // Each offer wakes the segmenter: one at most per server buffer, and never an empty one.
    EXPECT_LE(received.chunks.size(), server_buffers);
    for (const auto& chunk : received.chunks) ASSERT_FALSE(chunk.empty());
    const std::vector<float> mono = test::joined(received.chunks);
    // Exact equality of floats is fair here, since both sides decode the same bytes and feed the
    // same blocks through the same kind of converter.
    EXPECT_EQ(mono, expected);
  }
}

TEST(RunCaptureThread, AStreamThatFailsClosesTheChunkChannelButTheThreadWaitsForItsStop) {
  auto record = std::make_shared<FakeAudioRecord>();
  // One buffer of 4800 frames makes ten whole blocks and hence at most 1600 samples after
  // conversion; then the stream fails.
  FakeAudioScript script{.buffers = {tone(SampleFormat::I16, 2, 48000, 0.1)},
                         .fail_after_buffers = std::string(kDeviceGone)};
  CaptureRun run(fake(std::move(script), record), AudioSource::Microphone);
  ASSERT_TRUE(run.report.receive_for(5s).has_value());

  // No sample count is given, so this returns when the channel closes or after 5 seconds, and
  // closed tells which of the two it was.
  const test::Received received = test::receive_chunks(run.chunks, 5s);
  EXPECT_TRUE(received.closed);
  // 100 ms, short only of the few milliseconds the filter still held when the stream failed.
  EXPECT_LE(test::joined(received.chunks).size(), 1600U);
  EXPECT_GE(test::joined(received.chunks).size(), 1600U - 160U);
  // The failed stream has closed the channel, but the thread itself may not end before it is asked
  // to.
  EXPECT_FALSE(run.wait_until_ended(test::kAWhile));
  EXPECT_TRUE(run.stop_and_join());
  EXPECT_EQ(record->released.load(), 1);
}

}  // namespace
}  // namespace tavik::audio
