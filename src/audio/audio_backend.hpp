#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "audio/sample_format.hpp"
#include "core/payloads.hpp"

// What the capture needs of the system's sound server. One backend serves one capture thread or one device
// listing; its calls are made from that thread, its stream's callbacks run on a thread of the backend's own.
// Every call that waits on the server waits a few seconds at most, and no longer than until the stop the
// backend was made with is requested: then it fails with kNoAnswer.
namespace tavik::audio {

// The device a source captures from: the default output (its sound, in loopback) or the default input.
struct CaptureDevice {
  std::string id;                   // what the backend opens
  std::optional<std::string> name;  // shown to the user; none when it cannot be read
};

// The format a device's stream delivers: the device's own rate and channel count, which the capture takes as
// they are, and the sample layout the backend opens the stream with.
struct StreamFormat {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  // A sample layout we can decode, or the server's own name of one we cannot.
  std::variant<SampleFormat, std::string> sample_type;
};

// Every failure of the sound server is carried as its description, which messages quote.
template <typename T>
using Described = std::expected<T, std::string>;

// One buffer of interleaved samples in the stream's format, as the server delivered it; whole frames are
// not guaranteed. Runs on the backend's thread: it must never wait, lock or log.
using DataCallback = std::function<void(std::span<const std::byte>)>;
// A running stream failed; called once, after which no data arrives.
using ErrorCallback = std::function<void(std::string_view description)>;

// An open input stream. Destroying it stops delivery and waits until no callback of it runs any more; the
// callbacks are released with it.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  virtual Described<void> start() = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // The system's default device for the source; none when there is none or no sound server runs.
  virtual Described<std::optional<CaptureDevice>> default_device(AudioSource source) = 0;
  virtual Described<StreamFormat> default_format(const CaptureDevice& device) = 0;
  // Opens without starting. The data callback is released with the stream and, when the stream fails, right
  // after the error callback has run.
  virtual Described<std::unique_ptr<CaptureStream>> open(const CaptureDevice& device, const StreamFormat& format,
                                                         DataCallback on_data, ErrorCallback on_error) = 0;
};

// The audio layer's descriptions that more than one backend gives.
inline constexpr std::string_view kDeviceGone =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr std::string_view kStreamGone = "the device associated with the stream is no longer available";
// A server that let a wait pass its deadline, or a wait that was stopped: what was asked is not known, which is
// not the same as "there is none".
inline constexpr std::string_view kNoAnswer = "the sound server did not answer in time";

}  // namespace tavik::audio
