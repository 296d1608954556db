#include "audio/pulse_backend.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include "audio/pulse_socket_probe.hpp"
#include "core/system_library.hpp"

namespace tavik::audio {
namespace {

// The sound server's client library is opened when listening first needs it, not when the program starts:
// with the libraries it brings (sound file formats and their codecs) it is a noticeable part of start-up.
// The functions below take the place of the library's own inside this file, so the code reads as if linked.
#define TAVIK_PULSE_FUNCTIONS(X)        \
  X(pa_channel_map_init_extend)         \
  X(pa_context_connect)                 \
  X(pa_context_disconnect)              \
  X(pa_context_errno)                   \
  X(pa_context_get_server_info)         \
  X(pa_context_get_sink_info_by_name)   \
  X(pa_context_get_source_info_by_name) \
  X(pa_context_get_state)               \
  X(pa_context_new)                     \
  X(pa_context_rttime_new)              \
  X(pa_context_set_state_callback)      \
  X(pa_context_unref)                   \
  X(pa_operation_cancel)                \
  X(pa_operation_get_state)             \
  X(pa_operation_set_state_callback)    \
  X(pa_operation_unref)                 \
  X(pa_rtclock_now)                     \
  X(pa_sample_spec_valid)               \
  X(pa_stream_connect_record)           \
  X(pa_stream_cork)                     \
  X(pa_stream_disconnect)               \
  X(pa_stream_drop)                     \
  X(pa_stream_get_context)              \
  X(pa_stream_get_state)                \
  X(pa_stream_new)                      \
  X(pa_stream_peek)                     \
  X(pa_stream_readable_size)            \
  X(pa_stream_set_read_callback)        \
  X(pa_stream_set_state_callback)       \
  X(pa_stream_unref)                    \
  X(pa_strerror)                        \
  X(pa_threaded_mainloop_free)          \
  X(pa_threaded_mainloop_get_api)       \
  X(pa_threaded_mainloop_lock)          \
  X(pa_threaded_mainloop_new)           \
  X(pa_threaded_mainloop_signal)        \
  X(pa_threaded_mainloop_start)         \
  X(pa_threaded_mainloop_stop)          \
  X(pa_threaded_mainloop_unlock)        \
  X(pa_threaded_mainloop_wait)          \
  X(pa_usec_to_bytes)

struct PulseLibrary {
#define TAVIK_PULSE_POINTER(name) decltype(&::name) name = nullptr;
  TAVIK_PULSE_FUNCTIONS(TAVIK_PULSE_POINTER)
#undef TAVIK_PULSE_POINTER
  std::string problem;  // empty once every function is found
};

PulseLibrary load_pulse_library() {
  system_library::Lookup lookup("libpulse.so.0", false);
  PulseLibrary library;
#define TAVIK_PULSE_FIND(name) lookup.find(#name, library.name);
  TAVIK_PULSE_FUNCTIONS(TAVIK_PULSE_FIND)
#undef TAVIK_PULSE_FIND
  library.problem = lookup.problem();
  return library;
}

// Loaded once, on the first connection.
const PulseLibrary& pulse_library() {
  static const PulseLibrary library = load_pulse_library();
  return library;
}

#define TAVIK_PULSE_FORWARD(name)                                                 \
  constexpr auto name = [](auto&&... arguments) {                                 \
    return pulse_library().name(std::forward<decltype(arguments)>(arguments)...); \
  };
TAVIK_PULSE_FUNCTIONS(TAVIK_PULSE_FORWARD)
#undef TAVIK_PULSE_FORWARD
#undef TAVIK_PULSE_FUNCTIONS

// What the stream asks of the server: with the latency adjusted to the request, the server runs the source at
// half of it and sends each block as it is captured, so 40 ms here means 20 ms fragments, about fifty wake-ups
// a second per source. Asking for 20 ms would double the wake-ups, which are most of what listening to silence
// costs, for 10 ms less delay in a transcript.
constexpr pa_usec_t kFragmentUsec = 40'000;

std::string describe(int error) {
  switch (error) {
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED: return std::string(kDeviceGone);
    case PA_ERR_NOTSUPPORTED: return "The requested stream configuration is not supported by the device.";
    case PA_ERR_INVALID: return "The requested device does not support this capability (invalid argument)";
    default: return fmt::format("A backend-specific error has occurred: {}", pa_strerror(error));
  }
}

// Why a connection failed. The client library says that it was refused both where no server is and where one is
// that takes no connection (stopped or hung, and its queue of waiting connections full, which happens after a few
// tries): that one is a server that does not answer, not the absence of one.
std::string connection_failure(int error) {
  if (error == PA_ERR_CONNECTIONREFUSED &&
      pulse_socket::held_by_a_server(pulse_socket::native_sockets(pulse_socket::current_lookup())))
    return std::string(kNoAnswer);
  return describe(error);
}

// How long the server may take to answer a query (its defaults, a device's description and format, a stream's
// start), and to take a connection or a record stream. A server that lets one pass is hung or overloaded: the
// backend stops asking it, and says that it did not answer rather than that there is no device.
constexpr std::chrono::milliseconds kQueryDeadline = std::chrono::seconds(3);
constexpr std::chrono::milliseconds kConnectDeadline = std::chrono::seconds(5);

void signal_loop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// A timer on the loop that wakes its waiters once the deadline has passed, since the loop's wait has no time
// limit of its own. Made and freed with the loop locked; its callback runs only with the loop locked.
class DeadlineTimer {
 public:
  DeadlineTimer(pa_threaded_mainloop* loop, const pa_context* context, std::chrono::milliseconds limit) : loop_(loop) {
    const pa_usec_t at = pa_rtclock_now() + static_cast<pa_usec_t>(limit.count()) * PA_USEC_PER_MSEC;
    event_ = pa_context_rttime_new(context, at, &DeadlineTimer::on_passed, this);
  }
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;
  ~DeadlineTimer() {
    if (event_ != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(event_);
  }

  // A timer that could not be made counts as passed: no wait goes unbounded.
  bool passed() const { return passed_ || event_ == nullptr; }

 private:
  static void on_passed(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    auto* timer = static_cast<DeadlineTimer*>(data);
    timer->passed_ = true;
    signal_loop(timer->loop_);
  }

  pa_threaded_mainloop* loop_;
  pa_time_event* event_ = nullptr;
  bool passed_ = false;
};

// Wakes the waiters of a loop when a stop is requested, from whichever thread requests it.
struct WakeOnStop {
  pa_threaded_mainloop* loop;
  void operator()() const noexcept {
    const LoopLock lock(loop);
    signal_loop(loop);
  }
};

// What became of a query.
enum class Asked { Answered, Failed, Unanswered };

// The main loop's thread and the context on it. Every call into the context is made with the loop locked.
class Connection {
 public:
  static Described<std::shared_ptr<Connection>> open(std::stop_token stop) {
    if (const std::string& problem = pulse_library().problem; !problem.empty())
      return std::unexpected(system_library::unusable("the sound server's client library", problem, "libpulse0"));
    if (stop.stop_requested()) return std::unexpected(std::string(kNoAnswer));
    auto connection = std::make_shared<Connection>();
    connection->stop_ = stop;
    connection->loop_ = pa_threaded_mainloop_new();
    if (connection->loop_ == nullptr) return std::unexpected(describe(PA_ERR_INTERNAL));
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection->loop_);
    connection->context_ = pa_context_new(api, "Tavik");
    if (connection->context_ == nullptr) return std::unexpected(describe(PA_ERR_INTERNAL));
    pa_context_set_state_callback(
        connection->context_, [](pa_context*, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); },
        connection->loop_);
    // A capture never starts a sound server of its own.
    if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return std::unexpected(connection_failure(pa_context_errno(connection->context_)));
    if (pa_threaded_mainloop_start(connection->loop_) < 0) return std::unexpected(describe(PA_ERR_INTERNAL));
    connection->running_ = true;
    if (stop.stop_possible()) connection->wake_on_stop_.emplace(stop, WakeOnStop{connection->loop_});

    const LoopLock lock(connection->loop_);
    const auto settled = [&] {
      const pa_context_state_t state = pa_context_get_state(connection->context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    if (!connection->wait_until(settled, kConnectDeadline)) return std::unexpected(std::string(kNoAnswer));
    if (pa_context_get_state(connection->context_) != PA_CONTEXT_READY)
      return std::unexpected(connection_failure(pa_context_errno(connection->context_)));
    return connection;
  }

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    // First, and without the loop's lock, which a stop that is being requested right now takes.
    wake_on_stop_.reset();
    if (context_ != nullptr) {
      if (running_) pa_threaded_mainloop_lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      if (running_) pa_threaded_mainloop_unlock(loop_);
    }
    // Joins the loop's thread: no callback runs once it returns.
    if (running_) pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) pa_context_unref(context_);
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  int last_error() const { return pa_context_errno(context_); }

  // With the loop locked: waits until `ready()` holds; false when `limit` passed or a stop was requested
  // first, after which every wait of this connection fails at once.
  template <typename Ready>
  bool wait_until(const Ready& ready, std::chrono::milliseconds limit) const {
    if (ready()) return true;
    if (unanswered_) return false;
    const DeadlineTimer deadline(loop_, context_, limit);
    while (!ready()) {
      if (deadline.passed() || stop_.stop_requested()) {
        unanswered_ = true;
        return false;
      }
      pa_threaded_mainloop_wait(loop_);
    }
    return true;
  }

  // With the loop locked: waits for the operation to end. One that did not end in time is cancelled, so its
  // callback never runs on what the caller has let go of by then.
  Asked wait(pa_operation* operation) const {
    if (operation == nullptr) return Asked::Failed;
    pa_operation_set_state_callback(
        operation, [](pa_operation*, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); }, loop_);
    const bool ended =
        wait_until([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, kQueryDeadline);
    if (!ended) pa_operation_cancel(operation);
    const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_set_state_callback(operation, nullptr, nullptr);
    pa_operation_unref(operation);
    if (!ended) return Asked::Unanswered;
    return done ? Asked::Answered : Asked::Failed;
  }

 private:
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool running_ = false;
  std::stop_token stop_;
  std::optional<std::stop_callback<WakeOnStop>> wake_on_stop_;
  mutable bool unanswered_ = false;  // guarded by the loop's lock
};

struct ServerDefaults {
  bool answered = false;
  std::string sink;
  std::string source;
};

struct DeviceInfo {
  bool found = false;
  std::string description;
  std::string monitor_source;  // sinks only
  bool is_monitor = false;     // sources only
  pa_sample_spec spec{};
  pa_channel_map channels{};
};

// The queries below are made with the loop locked. A server that does not answer one in time fails it with
// kNoAnswer; a failed query finds nothing.
Described<std::optional<ServerDefaults>> server_defaults(const Connection& connection) {
  ServerDefaults defaults;
  auto on_info = [](pa_context*, const pa_server_info* info, void* data) {
    if (info == nullptr) return;
    auto* out = static_cast<ServerDefaults*>(data);
    out->answered = true;
    if (info->default_sink_name != nullptr) out->sink = info->default_sink_name;
    if (info->default_source_name != nullptr) out->source = info->default_source_name;
  };
  const Asked asked = connection.wait(pa_context_get_server_info(connection.context(), on_info, &defaults));
  if (asked == Asked::Unanswered) return std::unexpected(std::string(kNoAnswer));
  if (asked == Asked::Failed || !defaults.answered) return std::nullopt;
  return defaults;
}

Described<DeviceInfo> sink_info(const Connection& connection, const std::string& name) {
  DeviceInfo info;
  auto on_info = [](pa_context*, const pa_sink_info* sink, int eol, void* data) {
    if (eol != 0 || sink == nullptr) return;
    auto* out = static_cast<DeviceInfo*>(data);
    out->found = true;
    out->description = sink->description != nullptr ? sink->description : "";
    out->monitor_source = sink->monitor_source_name != nullptr ? sink->monitor_source_name : "";
    out->spec = sink->sample_spec;
  };
  if (connection.wait(pa_context_get_sink_info_by_name(connection.context(), name.c_str(), on_info, &info)) ==
      Asked::Unanswered)
    return std::unexpected(std::string(kNoAnswer));
  return info;
}

Described<DeviceInfo> source_info(const Connection& connection, const std::string& name) {
  DeviceInfo info;
  auto on_info = [](pa_context*, const pa_source_info* source, int eol, void* data) {
    if (eol != 0 || source == nullptr) return;
    auto* out = static_cast<DeviceInfo*>(data);
    out->found = true;
    out->description = source->description != nullptr ? source->description : "";
    out->is_monitor = source->monitor_of_sink != PA_INVALID_INDEX;
    out->spec = source->sample_spec;
    out->channels = source->channel_map;
  };
  if (connection.wait(pa_context_get_source_info_by_name(connection.context(), name.c_str(), on_info, &info)) ==
      Asked::Unanswered)
    return std::unexpected(std::string(kNoAnswer));
  return info;
}

std::optional<std::string> name_of(const DeviceInfo& info) {
  if (info.description.empty()) return std::nullopt;
  return info.description;
}

// What the stream's callbacks reach. Touched only with the loop locked.
struct StreamShared {
  DataCallback on_data;
  ErrorCallback on_error;
  bool running = false;
  pa_threaded_mainloop* loop = nullptr;
};

void on_readable(pa_stream* stream, std::size_t, void* data) {
  auto* shared = static_cast<StreamShared*>(data);
  while (pa_stream_readable_size(stream) > 0) {
    const void* bytes = nullptr;
    std::size_t size = 0;
    if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) return;
    // No bytes with a size is a hole in the record buffer: there is nothing to hand over.
    if (bytes != nullptr && shared->on_data) shared->on_data({static_cast<const std::byte*>(bytes), size});
    pa_stream_drop(stream);
  }
}

void on_state(pa_stream* stream, void* data) {
  auto* shared = static_cast<StreamShared*>(data);
  signal_loop(shared->loop);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (!shared->running || PA_STREAM_IS_GOOD(state)) return;
  // A failed or ended stream delivers nothing more: it says so once and lets go of what its callbacks hold.
  shared->running = false;
  const int error = pa_context_errno(pa_stream_get_context(stream));
  const std::string description = describe(error == PA_OK ? PA_ERR_CONNECTIONTERMINATED : error);
  if (shared->on_error) shared->on_error(description);
  shared->on_data = nullptr;
  shared->on_error = nullptr;
}

class PulseStream final : public CaptureStream {
 public:
  PulseStream(std::shared_ptr<Connection> connection, pa_stream* stream, std::unique_ptr<StreamShared> shared)
      : connection_(std::move(connection)), stream_(stream), shared_(std::move(shared)) {}
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  ~PulseStream() override {
    {
      const LoopLock lock(connection_->loop());
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    // Callbacks run only with the loop locked and none is registered any more: the callbacks' state can go.
    shared_.reset();
  }

  Described<void> start() override {
    const LoopLock lock(connection_->loop());
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return std::unexpected(std::string(kStreamGone));
    const Asked asked = connection_->wait(pa_stream_cork(stream_, 0, nullptr, nullptr));
    if (asked == Asked::Unanswered) return std::unexpected(std::string(kNoAnswer));
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return std::unexpected(std::string(kStreamGone));
    if (asked == Asked::Failed) return std::unexpected(describe(connection_->last_error()));
    shared_->running = true;
    return {};
  }

 private:
  std::shared_ptr<Connection> connection_;
  pa_stream* stream_;
  std::unique_ptr<StreamShared> shared_;
};

class PulseBackend final : public AudioBackend {
 public:
  explicit PulseBackend(std::stop_token stop) : stop_(std::move(stop)) {}

  Described<std::optional<CaptureDevice>> default_device(AudioSource source) override {
    const Described<const Connection*> connection = connect();
    // No sound server has no device; one that did not answer may well have.
    if (!connection) {
      if (connection.error() == kNoAnswer) return std::unexpected(connection.error());
      return std::nullopt;
    }
    const LoopLock lock((*connection)->loop());
    const Described<std::optional<ServerDefaults>> defaults = server_defaults(**connection);
    if (!defaults) return std::unexpected(defaults.error());
    if (!*defaults) return std::nullopt;
    const ServerDefaults& names = **defaults;
    if (source == AudioSource::SystemAudio) {
      if (names.sink.empty()) return std::nullopt;
      const Described<DeviceInfo> sink = sink_info(**connection, names.sink);
      if (!sink) return std::unexpected(sink.error());
      if (!sink->found || sink->monitor_source.empty()) return std::nullopt;
      return CaptureDevice{.id = sink->monitor_source, .name = name_of(*sink)};
    }
    if (names.source.empty()) return std::nullopt;
    const Described<DeviceInfo> microphone = source_info(**connection, names.source);
    if (!microphone) return std::unexpected(microphone.error());
    // With no input device the server falls back to a monitor, which hears the speakers, not the user.
    if (!microphone->found || microphone->is_monitor) return std::nullopt;
    return CaptureDevice{.id = names.source, .name = name_of(*microphone)};
  }

  Described<StreamFormat> default_format(const CaptureDevice& device) override {
    const Described<const Connection*> connection = connect();
    if (!connection) return std::unexpected(connection.error());
    const LoopLock lock((*connection)->loop());
    const Described<DeviceInfo> info = source_info(**connection, device.id);
    if (!info) return std::unexpected(info.error());
    if (!info->found) return std::unexpected(describe((*connection)->last_error()));
    // The open that follows takes the positions from here rather than asking the server again.
    read_positions_ = DevicePositions{.device = device.id, .channels = info->channels};
    // Whatever the device's own samples are (24-bit, 8-bit, big-endian), the stream asks for float at the
    // device's rate and channel count and the server converts, so every device it offers can be captured.
    return StreamFormat{
        .sample_rate = info->spec.rate, .channels = info->spec.channels, .sample_type = SampleFormat::F32};
  }

  Described<std::unique_ptr<CaptureStream>> open(const CaptureDevice& device, const StreamFormat& format,
                                                 DataCallback on_data, ErrorCallback on_error) override {
    if (const Described<const Connection*> connection = connect(); !connection)
      return std::unexpected(connection.error());
    const auto* layout = std::get_if<SampleFormat>(&format.sample_type);
    if (layout == nullptr || *layout != SampleFormat::F32) return std::unexpected(describe(PA_ERR_NOTSUPPORTED));
    const pa_sample_spec spec{.format = PA_SAMPLE_FLOAT32LE,
                              .rate = format.sample_rate,
                              .channels = static_cast<std::uint8_t>(format.channels)};
    if (format.channels > PA_CHANNELS_MAX || pa_sample_spec_valid(&spec) == 0)
      return std::unexpected(describe(PA_ERR_INVALID));

    auto shared = std::make_unique<StreamShared>();
    shared->on_data = std::move(on_data);
    shared->on_error = std::move(on_error);
    shared->loop = connection_->loop();

    const pa_channel_map positions = channel_positions(device.id, spec.channels);
    std::unique_ptr<PulseStream> opened;
    std::optional<std::string> failure;
    {
      const LoopLock lock(connection_->loop());
      pa_stream* stream = pa_stream_new(connection_->context(), "Tavik capture", &spec, &positions);
      if (stream == nullptr) return std::unexpected(describe(connection_->last_error()));
      pa_stream_set_state_callback(stream, on_state, shared.get());
      pa_stream_set_read_callback(stream, on_readable, shared.get());
      opened = std::make_unique<PulseStream>(connection_, stream, std::move(shared));
      failure = connect_record(stream, device.id, spec);
    }
    // Released outside the lock, which its destructor takes; the data callback goes with it.
    if (failure) return std::unexpected(*failure);
    return opened;
  }

 private:
  // With the loop locked: connects the stream and waits until it is ready, or answers why it is not.
  std::optional<std::string> connect_record(pa_stream* stream, const std::string& source, const pa_sample_spec& spec) {
    pa_buffer_attr attributes{.maxlength = UINT32_MAX,
                              .tlength = UINT32_MAX,
                              .prebuf = UINT32_MAX,
                              .minreq = UINT32_MAX,
                              .fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec))};
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream, source.c_str(), &attributes, flags) < 0)
      return describe(connection_->last_error());
    const auto settled = [stream] {
      const pa_stream_state_t state = pa_stream_get_state(stream);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    };
    if (!connection_->wait_until(settled, kConnectDeadline)) return std::string(kNoAnswer);
    if (pa_stream_get_state(stream) != PA_STREAM_READY) return describe(connection_->last_error());
    return std::nullopt;
  }

  // The device's own channel positions, as its format read found them, so the server converts the samples only
  // and never remixes them (a device whose channels are not front-left and front-right would otherwise be
  // mixed into those); the server's usual positions for the count when no read of this device's format found
  // that many channels.
  pa_channel_map channel_positions(const std::string& source, std::uint8_t channels) const {
    if (read_positions_ && read_positions_->device == source && read_positions_->channels.channels == channels)
      return read_positions_->channels;
    pa_channel_map positions{};
    pa_channel_map_init_extend(&positions, channels, PA_CHANNEL_MAP_DEFAULT);
    return positions;
  }

  // The connection, made on first use. One that failed is tried again on the next call, unless the server did
  // not answer: a hung server is not waited on twice.
  Described<const Connection*> connect() {
    if (connection_) return connection_.get();
    if (unanswered_) return std::unexpected(std::string(kNoAnswer));
    Described<std::shared_ptr<Connection>> connection = Connection::open(stop_);
    if (!connection) {
      unanswered_ = connection.error() == kNoAnswer;
      return std::unexpected(std::move(connection).error());
    }
    connection_ = std::move(*connection);
    return connection_.get();
  }

  struct DevicePositions {
    std::string device;
    pa_channel_map channels{};
  };

  std::stop_token stop_;
  std::shared_ptr<Connection> connection_;
  bool unanswered_ = false;                        // a connection the server did not take in time
  std::optional<DevicePositions> read_positions_;  // of the device whose format was read last
};

}  // namespace

std::unique_ptr<AudioBackend> pulse_backend(std::stop_token stop) {
  return std::make_unique<PulseBackend>(std::move(stop));
}

}  // namespace tavik::audio
