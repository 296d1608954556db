#include "audio/capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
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

// Why a source cannot be prepared, as the capture reports it; `unanswered` when the sound server did not answer.
struct Unprepared {
  std::string message;
  bool unanswered = false;
};

// Steps up to opening the stream, shared by the capture and the listing; `unnamed` stands for a device whose
// name cannot be read.
std::expected<PreparedSource, Unprepared> prepare(AudioBackend& backend, AudioSource source, std::string_view unnamed) {
  Described<std::optional<CaptureDevice>> device = backend.default_device(source);
  if (!device) return std::unexpected(Unprepared{.message = device.error(), .unanswered = device.error() == kNoAnswer});
  if (!*device) {
    if (source == AudioSource::Microphone) return std::unexpected(Unprepared{.message = "no microphone was found"});
    return std::unexpected(Unprepared{.message = "no audio output device was found to capture from"});
  }
  std::string name = (*device)->name.value_or(std::string(unnamed));
  Described<StreamFormat> format = backend.default_format(**device);
  if (!format) {
    return std::unexpected(
        Unprepared{.message = fmt::format("could not read the configuration of {}: {}", name, format.error()),
                   .unanswered = format.error() == kNoAnswer});
  }
  // A layout the capture does not decode is one only the server can name.
  const auto* layout = std::get_if<SampleFormat>(&format->sample_type);
  if (layout == nullptr) {
    return std::unexpected(Unprepared{
        .message = fmt::format("unsupported audio sample format: {}", std::get<std::string>(format->sample_type))});
  }
  return PreparedSource{.device = std::move(**device), .name = std::move(name), .format = *format, .layout = *layout};
}

// Waits until `stop` is requested; nothing else wakes it.
void wait_for_stop(const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait(lock, stop, [] { return false; });
}

AudioDevice opened_device(AudioSource source, const PreparedSource& prepared) {
  return AudioDevice{.source = source,
                     .name = prepared.name,
                     .sample_rate = prepared.format.sample_rate,
                     .channels = prepared.format.channels};
}

// Frames in one block handed to the converter: 10 ms, or a single frame below 100 Hz.
std::size_t block_frames(std::uint32_t rate) { return std::max<std::size_t>(1, rate / 100); }

// The stream's data callback. The server cuts its buffers anywhere, even inside a frame, and the channel mix
// chooses its channels over what it is given: so the input is gathered into whole blocks of 10 ms and each
// block is mixed on its own, which makes the result the same however the server cut it. The resampler keeps
// its filter and phase from block to block. What one buffer yields is offered as one chunk, since every offer
// wakes the segmenter and a wake-up costs more than the conversion.
class BlockConverter {
 public:
  BlockConverter(SampleFormat layout, std::uint16_t channels, std::uint32_t rate, resample::Converter converter,
                 runtime::Sender<listener::Chunk> chunks)
      : layout_(layout),
        block_bytes_(block_frames(rate) * std::max<std::size_t>(1, channels) * bytes_per_sample(layout)),
        block_output_(converter.most_output(block_frames(rate))),
        converter_(std::move(converter)),
        chunks_(std::move(chunks)) {
    pending_.reserve(block_bytes_);
    decoded_.reserve(block_bytes_ / bytes_per_sample(layout));
  }

  // Allocates only the chunk it hands over, once.
  void operator()(std::span<const std::byte> bytes) {
    listener::Chunk chunk;
    chunk.reserve((pending_.size() + bytes.size()) / block_bytes_ * block_output_);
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
    decode_samples(layout_, block, decoded_);
    converter_.convert(decoded_, chunk);
  }

  SampleFormat layout_;
  std::size_t block_bytes_;
  std::size_t block_output_;  // the room one block's conversion may ask of a chunk
  resample::Converter converter_;
  runtime::Sender<listener::Chunk> chunks_;
  std::vector<std::byte> pending_;
  std::vector<float> decoded_;  // the block being converted; its room is kept
};

}  // namespace

void run_capture_thread(AudioBackend& backend, AudioSource source, runtime::Sender<listener::Chunk> chunks,
                        std::stop_token stop, ReportSender report) {
  std::expected<PreparedSource, Unprepared> prepared = prepare(backend, source, "unknown device");
  if (!prepared) {
    chunks.release();
    report.send(std::move(prepared).error().message);
    return;
  }

  std::expected<resample::Converter, std::string> to_16k =
      resample::Converter::create(prepared->format.channels, prepared->format.sample_rate);
  if (!to_16k) {
    chunks.release();
    report.send(fmt::format("could not open {}: {}", prepared->name, to_16k.error()));
    return;
  }
  // The callback is copied by its holder; the converter's state is the stream's alone all the same.
  auto converter = std::make_shared<BlockConverter>(prepared->layout, prepared->format.channels,
                                                    prepared->format.sample_rate, std::move(*to_16k), chunks);
  ErrorCallback on_error = [source](std::string_view description) {
    log::warn(kLogTarget, "audio.stream.error", {{"error", description}, {"source", log_name(source)}});
  };
  Described<std::unique_ptr<CaptureStream>> stream = backend.open(
      prepared->device, prepared->format,
      [converter = std::move(converter)](std::span<const std::byte> bytes) { (*converter)(bytes); },
      std::move(on_error));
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

  wait_for_stop(stop);
  stream->reset();
  log::info(kLogTarget, "audio.capture.stopped", {{"source", log_name(source)}});
}

Described<std::vector<SourceDevice>> audio_devices(AudioBackend& backend) {
  std::vector<SourceDevice> devices;
  for (const AudioSource source : {AudioSource::SystemAudio, AudioSource::Microphone}) {
    std::expected<PreparedSource, Unprepared> prepared =
        prepare(backend, source, source == AudioSource::SystemAudio ? "default output" : "default input");
    if (prepared) {
      devices.push_back({.source = source, .device = opened_device(source, *prepared)});
      continue;
    }
    if (prepared.error().unanswered) return std::unexpected(std::string(kNoAnswer));
    devices.push_back({.source = source, .device = std::move(prepared).error().message});
  }
  return devices;
}

}  // namespace tavik::audio::capture
