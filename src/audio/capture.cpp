#include "audio/capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "audio/resample.hpp"
#include "logging/log.hpp"

namespace tavik::audio::capture {
namespace {

constexpr std::string_view kLogTarget = "tavik_lib::audio::capture";

struct PreparedSource {
  CaptureDevice device;
  std::string name;
  StreamFormat format;
  SampleFormat layout = SampleFormat::F32;
};

// Steps up to opening the stream, shared by the capture and the listing; `unnamed` stands for a device whose
// name cannot be read.
std::expected<PreparedSource, std::string> prepare(AudioBackend& backend, AudioSource source,
                                                   std::string_view unnamed) {
  std::optional<CaptureDevice> device = backend.default_device(source);
  if (!device) {
    if (source == AudioSource::Microphone) return std::unexpected("no microphone was found");
    return std::unexpected("no audio output device was found to capture from");
  }
  std::string name = device->name.value_or(std::string(unnamed));
  Described<StreamFormat> format = backend.default_format(*device);
  if (!format) return std::unexpected(fmt::format("could not read the configuration of {}: {}", name, format.error()));
  // A layout the capture does not decode is one only the server can name.
  const auto* layout = std::get_if<SampleFormat>(&format->sample_type);
  if (layout == nullptr)
    return std::unexpected(
        fmt::format("unsupported audio sample format: {}", std::get<std::string>(format->sample_type)));
  return PreparedSource{.device = std::move(*device), .name = std::move(name), .format = *format, .layout = *layout};
}

AudioDevice opened_device(AudioSource source, const PreparedSource& prepared) {
  return AudioDevice{.source = source,
                     .name = prepared.name,
                     .sample_rate = prepared.format.sample_rate,
                     .channels = prepared.format.channels};
}

// Frames in one block handed to the converter: 10 ms, or the shortest multiple of 10 ms that is a whole
// number of frames, so that a rate like 22050 Hz loses nothing at the joins either.
std::size_t block_frames(std::uint32_t rate) {
  for (const std::uint64_t tens : {1U, 2U, 4U})
    if (rate * tens % 100 == 0) return std::max<std::size_t>(1, rate * tens / 100);
  return std::max<std::size_t>(1, rate / 100);
}

// The stream's data callback. The server cuts its buffers anywhere, even inside a frame; converting each one
// on its own would drop the input that does not fill a whole 16 kHz sample at every join. So the input is
// gathered into whole blocks first and each block is converted on its own; what one buffer yields is offered
// as one chunk, since every offer wakes the segmenter and a wake-up costs more than the conversion.
class BlockConverter {
 public:
  BlockConverter(SampleFormat layout, std::uint16_t channels, std::uint32_t rate,
                 runtime::Sender<listener::Chunk> chunks)
      : layout_(layout),
        channels_(channels),
        rate_(rate),
        block_bytes_(block_frames(rate) * channels * bytes_per_sample(layout)),
        chunks_(std::move(chunks)) {
    pending_.reserve(block_bytes_);
  }

  void operator()(std::span<const std::byte> bytes) {
    if (block_bytes_ == 0) return;
    listener::Chunk chunk;
    if (!pending_.empty()) {
      const std::size_t take = std::min(block_bytes_ - pending_.size(), bytes.size());
      pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
      bytes = bytes.subspan(take);
      if (pending_.size() < block_bytes_) return;
      convert(pending_, chunk);
      pending_.clear();
    }
    while (bytes.size() >= block_bytes_) {
      convert(bytes.first(block_bytes_), chunk);
      bytes = bytes.subspan(block_bytes_);
    }
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    // A full or closed channel costs this chunk, never time on the server's thread.
    if (!chunk.empty()) (void)chunks_.try_send(std::move(chunk));
  }

 private:
  void convert(std::span<const std::byte> block, listener::Chunk& chunk) {
    const std::vector<float> samples = decode_samples(layout_, block);
    const listener::Chunk converted = resample::to_mono_16k(samples, channels_, rate_);
    chunk.insert(chunk.end(), converted.begin(), converted.end());
  }

  SampleFormat layout_;
  std::uint16_t channels_;
  std::uint32_t rate_;
  std::size_t block_bytes_;
  runtime::Sender<listener::Chunk> chunks_;
  std::vector<std::byte> pending_;
};

}  // namespace

void run_capture_thread(AudioBackend& backend, AudioSource source, runtime::Sender<listener::Chunk> chunks,
                        std::shared_ptr<const std::atomic<bool>> stop, ReportSender report) {
  std::expected<PreparedSource, std::string> prepared = prepare(backend, source, "unknown device");
  if (!prepared) {
    chunks.release();
    report.send(std::move(prepared).error());
    return;
  }

  BlockConverter converter(prepared->layout, prepared->format.channels, prepared->format.sample_rate, chunks);
  ErrorCallback on_error = [source](std::string_view description) {
    log::warn(kLogTarget, "audio.stream.error", {{"error", description}, {"source", log_name(source)}});
  };
  Described<std::unique_ptr<CaptureStream>> stream =
      backend.open(prepared->device, prepared->format, std::move(converter), std::move(on_error));
  // From here on the stream's data callback holds the only sender of this capture.
  chunks.release();
  if (!stream) {
    report.send(fmt::format("could not open {}: {}", prepared->name, stream.error()));
    return;
  }
  if (Described<void> started = (*stream)->start(); !started) {
    stream->reset();
    report.send(fmt::format("could not start {}: {}", prepared->name, started.error()));
    return;
  }
  report.send(opened_device(source, *prepared));

  while (!stop->load()) std::this_thread::sleep_for(kStopPoll);
  stream->reset();
  log::info(kLogTarget, "audio.capture.stopped", {{"source", log_name(source)}});
}

std::vector<SourceDevice> audio_devices(AudioBackend& backend) {
  std::vector<SourceDevice> devices;
  for (const AudioSource source : {AudioSource::SystemAudio, AudioSource::Microphone}) {
    std::expected<PreparedSource, std::string> prepared =
        prepare(backend, source, source == AudioSource::SystemAudio ? "default output" : "default input");
    if (prepared)
      devices.push_back({.source = source, .device = opened_device(source, *prepared)});
    else
      devices.push_back({.source = source, .device = std::move(prepared).error()});
  }
  return devices;
}

}  // namespace tavik::audio::capture
