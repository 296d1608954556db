#include "audio/listener.hpp"

#include <pthread.h>

#include <exception>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "audio/capture.hpp"
#include "audio/segmenter_task.hpp"
#include "audio/transcriber_task.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"
#include "providers/openai.hpp"
#include "runtime/task.hpp"

namespace tavik::audio::listener {
namespace {

constexpr std::string_view kLogTarget = "tavik_lib::audio::listener";
constexpr std::string_view kCaptureLogTarget = "tavik_lib::audio::capture";
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr auto kConnectTimeout = std::chrono::seconds(8);

class NoDeviceBackend final : public AudioBackend {
 public:
  Described<std::optional<CaptureDevice>> default_device(AudioSource) override { return std::nullopt; }
  Described<StreamFormat> default_format(const CaptureDevice&) override {
    return std::unexpected(std::string(kDeviceGone));
  }
  Described<std::unique_ptr<CaptureStream>> open(const CaptureDevice&, const StreamFormat&, DataCallback,
                                                 ErrorCallback) override {
    return std::unexpected(std::string(kDeviceGone));
  }
};

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = text::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Linux keeps 15 bytes of a thread's name, so "tavik-audio-Microphone" shows as "tavik-audio-Mic".
void name_this_thread(AudioSource source) {
  const std::string name = fmt::format("tavik-audio-{}", log_name(source)).substr(0, 15);
  (void)pthread_setname_np(pthread_self(), name.c_str());
}

// One source's capture thread, owned by its listener. Going away stops the thread and waits for it.
class CaptureThread {
 public:
  CaptureThread(AudioDevice device, std::stop_source stop, std::thread thread)
      : device_(std::move(device)), stop_(std::move(stop)), thread_(std::move(thread)) {}
  CaptureThread(CaptureThread&&) noexcept = default;
  CaptureThread& operator=(CaptureThread&&) = delete;
  CaptureThread(const CaptureThread&) = delete;
  CaptureThread& operator=(const CaptureThread&) = delete;
  ~CaptureThread() { stop_and_join(); }

  void stop_and_join() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  AudioDevice device_;
  std::stop_source stop_;
  std::thread thread_;
};

struct SourceEnds {
  runtime::Receiver<Chunk> chunks;
  std::stop_source stop;
  std::thread thread;
};

// Starts the capture thread of `source` and waits for its device: the device, or why the source failed. A
// stop requested on `stopped` (the run's) stops the thread whenever it comes: a capture still waiting on the
// sound server gives up at once, one still opening lets go of its stream as soon as it has it. `given_up` (the
// run's stop or the exit) ends the wait.
std::variant<AudioDevice, std::string> open_capture(AudioSource source, const CaptureSetup& setup, SourceEnds& ends,
                                                    std::stop_token stopped, std::stop_token given_up) {
  auto [chunk_sender, chunk_receiver] = runtime::Channel<Chunk>::open(kChunkCapacity);
  ends.chunks = std::move(chunk_receiver);
  auto [report_sender, report_receiver] = capture::report_channel();
  try {
    ends.thread = std::thread([setup, source, chunks = std::move(chunk_sender), stop = ends.stop,
                               report = std::move(report_sender), stopped = std::move(stopped)]() mutable {
      name_this_thread(source);
      const std::stop_callback on_run_stop(stopped, [&stop] { stop.request_stop(); });
      try {
        std::unique_ptr<AudioBackend> backend = make_backend(setup, stop.get_token());
        capture::run_capture_thread(*backend, source, std::move(chunks), stop.get_token(), std::move(report));
      } catch (const std::exception& error) {
        // The report's end is gone with the unwinding, which the starter sees as a silent device.
        log::error(kCaptureLogTarget, "audio.capture.panicked",
                   {{"source", log_name(source)}, {"error", error.what()}});
      }
    });
  } catch (const std::system_error& error) {
    return fmt::format("could not start the audio thread: {}", error.code().message());
  }

  std::optional<capture::DeviceReport> report = report_receiver.receive_for(setup.device_wait, std::move(given_up));
  if (!report) {
    // It ends by itself once it sees the stop; a device stuck in the sound server must not hold the start,
    // a stop, nor the program's exit.
    ends.stop.request_stop();
    ends.thread.detach();
    return std::string("the audio device did not respond in time");
  }
  if (auto* failure = std::get_if<std::string>(&*report)) {
    ends.stop.request_stop();
    ends.thread.join();
    return std::move(*failure);
  }
  const AudioDevice& device = std::get<AudioDevice>(*report);
  log::info(kCaptureLogTarget, "audio.capture.started",
            {{"source", log_name(source)}, {"sample_rate", device.sample_rate}, {"channels", device.channels}});
  return device;
}

}  // namespace

std::unique_ptr<AudioBackend> make_backend(const CaptureSetup& setup, std::stop_token stop) {
  std::unique_ptr<AudioBackend> backend = setup.backend ? setup.backend(std::move(stop)) : nullptr;
  if (!backend) return std::make_unique<NoDeviceBackend>();
  return backend;
}

std::pair<UpdateSender, UpdateReceiver> listen_update_channel() {
  return runtime::Channel<ListenUpdate>::open(kUpdateCapacity);
}

TranscriberConfig transcriber_config(const ListenerConfig& config, std::shared_ptr<const http::Client> client) {
  std::string base_url = config.base_url;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  std::optional<std::string> language = trimmed_or_none(config.language);
  if (language) language = text::to_lower(*language);
  return TranscriberConfig{.base_url = std::move(base_url),
                           .api_key = config.api_key,
                           .model = config.model,
                           .language = std::move(language),
                           .prompt = trimmed_or_none(config.prompt),
                           .client = std::move(client),
                           .clean_up_audio = config.clean_up_audio,
                           .highpass_hz = 80.0F,
                           .target_rms = 0.12F,
                           .max_gain = 8.0F,
                           .uploads = config.uploads};
}

struct ListeningRun::Parts {
  // Requested by `stop`: ends a device wait of the start and stops a capture still opening its device.
  std::stop_source stop;
  mutable std::mutex mutex;  // guards the fields below
  bool stopped = false;
  std::vector<CaptureThread> captures;
  std::vector<runtime::Task> tasks;
  std::vector<AudioDevice> devices;

  // One opened source: its device, its capture thread, then its segmenter and transcriber tasks. Once the run
  // is stopped nothing is taken: false, and the caller lets the parts go.
  bool add_source(CaptureThread& capture, const AudioDevice& device, runtime::Task& segmenter,
                  runtime::Task& transcriber) {
    const std::scoped_lock lock(mutex);
    if (stopped) return false;
    captures.push_back(std::move(capture));
    devices.push_back(device);
    tasks.push_back(std::move(segmenter));
    tasks.push_back(std::move(transcriber));
    return true;
  }
};

ListeningRun::ListeningRun() : parts_(std::make_unique<Parts>()) {}

ListeningRun::~ListeningRun() { stop(); }

std::vector<AudioDevice> ListeningRun::devices() const {
  const std::scoped_lock lock(parts_->mutex);
  return parts_->devices;
}

void ListeningRun::stop() {
  std::vector<CaptureThread> captures;
  std::vector<runtime::Task> tasks;
  {
    const std::scoped_lock lock(parts_->mutex);
    if (parts_->stopped) return;
    parts_->stopped = true;
    captures = std::move(parts_->captures);
    tasks = std::move(parts_->tasks);
    parts_->devices.clear();
  }
  // A start that opened nothing never ran, so there is no stop to tell of. Told before the stop reaches the
  // captures, which then stop together and each tell of its own stop.
  const bool ran = !captures.empty() || !tasks.empty();
  if (ran) log::info(kLogTarget, "audio.listener.stopped");
  parts_->stop.request_stop();
  for (runtime::Task& task : tasks) task.abort();
  for (CaptureThread& capture : captures) capture.stop_and_join();
}

Result<std::vector<ListenUpdate>> start(ListeningRun& run, ListenerConfig config, UpdateSender updates,
                                        const CaptureSetup& setup, std::stop_token exiting) {
  if (config.sources.empty()) {
    return fail(TavikError::invalid_input(
        "No audio source is enabled. Turn on system audio or the microphone in Settings → Privacy."));
  }
  if (text::is_blank(config.api_key))
    return fail(TavikError::provider_unconfigured("Transcription", "no API key has been set"));

  auto client = http::Client::build({.timeout = kRequestTimeout,
                                     .connect_timeout = kConnectTimeout,
                                     .user_agent = std::string(providers::kUserAgent)});
  if (!client) return fail(TavikError::internal("could not build HTTP client: " + client.error().description));
  const auto shared = std::make_shared<const TranscriberConfig>(transcriber_config(config, std::move(*client)));

  ListeningRun::Parts& parts = *run.parts_;
  const std::stop_token stopped = parts.stop.get_token();
  std::stop_source given_up;
  const std::stop_callback give_up_on_stop(stopped, [&given_up] { given_up.request_stop(); });
  const std::stop_callback give_up_on_exit(exiting, [&given_up] { given_up.request_stop(); });

  // An error names its kind once, ahead of every source's reason; a warning has no kind of its own, so it names the
  // kind with each reason.
  std::vector<std::string> reasons;
  std::vector<std::string> warnings;
  for (const AudioSource source : config.sources) {
    if (given_up.stop_requested()) return fail(TavikError::cancelled());
    SourceEnds ends;
    std::variant<AudioDevice, std::string> opened = open_capture(source, setup, ends, stopped, given_up.get_token());
    if (auto* failure = std::get_if<std::string>(&opened)) {
      // A wait cut short is no failure of the device: the start just ends.
      if (given_up.stop_requested()) return fail(TavikError::cancelled());
      const std::string error = TavikError::platform(*failure).message();
      log::warn(kLogTarget, "audio.source.unavailable", {{"source", log_name(source)}, {"error", error}});
      reasons.push_back(fmt::format("{}: {}", user_label(source), *failure));
      warnings.push_back(fmt::format("{}: {}", user_label(source), error));
      continue;
    }
    const AudioDevice& device = std::get<AudioDevice>(opened);
    CaptureThread capture(device, std::move(ends.stop), std::move(ends.thread));
    // The capture goes with this scope; what was opened before goes with the run, which the stop has let go
    // of already or the caller will.
    if (given_up.stop_requested()) return fail(TavikError::cancelled());
    auto [utterance_sender, utterance_receiver] = runtime::Channel<Utterance>::open(kUtteranceCapacity);
    runtime::Task segmenter = runtime::Task::spawn([source, segmenter = config.segmenter,
                                                    chunks = std::move(ends.chunks),
                                                    utterances = std::move(utterance_sender),
                                                    sender = updates](std::stop_token stop) mutable {
      run_segmenter(source, segmenter, std::move(chunks), std::move(utterances), std::move(sender), std::move(stop));
    });
    runtime::Task transcriber = runtime::Task::spawn(
        [source, shared, utterances = std::move(utterance_receiver), sender = updates](std::stop_token stop) mutable {
          run_transcriber(source, shared, std::move(utterances), std::move(sender), std::move(stop));
        });
    // Stopped meanwhile: the parts are let go here, the capture's flag already set by the stop.
    if (!parts.add_source(capture, device, segmenter, transcriber)) return fail(TavikError::cancelled());
  }

  std::vector<AudioDevice> devices = run.devices();
  if (devices.empty()) {
    if (given_up.stop_requested()) return fail(TavikError::cancelled());
    return fail(TavikError::platform(fmt::format("No audio source could be opened. {}", fmt::join(reasons, "; "))));
  }
  std::vector<ListenUpdate> announced;
  if (!warnings.empty()) announced.emplace_back(listen_update::Warning{fmt::format("{}", fmt::join(warnings, "; "))});
  announced.emplace_back(listen_update::Started{std::move(devices)});
  updates.release();
  return announced;
}

}  // namespace tavik::audio::listener
