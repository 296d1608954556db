#include "audio/listener.hpp"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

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

// One source's capture thread, kept by its run from the moment it begins. Letting it go stops it: a thread that
// has sent its report ends at once and is waited for, so the stream it opened is gone by then; one that has not
// may be stuck in the sound server, and is left to end by itself within its own deadline. The start and the run
// may both let it go: the first does, and the other waits until that is done. Going away lets it go.
class CaptureThread {
 public:
  CaptureThread(std::stop_source stop, capture::ReportReceiver report)
      : stop_(std::move(stop)), report_(std::move(report)) {}
  CaptureThread(const CaptureThread&) = delete;
  CaptureThread& operator=(const CaptureThread&) = delete;
  ~CaptureThread() { let_go(); }

  // Called once, before the thread is shared; throws std::system_error when no thread can be made.
  template <typename Body>
  void begin(Body body) {
    thread_ = std::thread(std::move(body));
  }

  void let_go() {
    std::call_once(let_go_once_, [this] {
      stop_.request_stop();
      if (!thread_.joinable()) return;
      if (report_.sender_gone())
        thread_.join();
      else
        thread_.detach();
    });
  }

 private:
  std::stop_source stop_;
  capture::ReportReceiver report_;
  std::once_flag let_go_once_;
  std::thread thread_;
};

// A source from the start of its capture until the starter has taken its device or given up on it; going away
// lets go of a capture not taken, so that no way out of the start leaves one running.
struct OpeningSource {
  OpeningSource(AudioSource source, std::shared_ptr<CaptureThread> capture, runtime::Receiver<Chunk> chunks,
                capture::ReportReceiver report)
      : source(source), capture(std::move(capture)), chunks(std::move(chunks)), report(std::move(report)) {}
  OpeningSource(OpeningSource&&) noexcept = default;
  OpeningSource& operator=(OpeningSource&&) = delete;
  ~OpeningSource() { let_go(); }

  void let_go() {
    if (capture) std::exchange(capture, nullptr)->let_go();
  }

  AudioSource source;
  std::shared_ptr<CaptureThread> capture;  // the run keeps it too; none once taken, let go, or not begun
  runtime::Receiver<Chunk> chunks;
  capture::ReportReceiver report;
  std::optional<std::string> not_begun;  // why the capture thread could not be made
};

// Begins the capture thread of `source`. A stop requested on `stopped` (the run's) stops the thread whenever it
// comes: a capture still waiting on the sound server gives up at once, one still opening lets go of its stream as
// soon as it has it.
OpeningSource begin_capture(AudioSource source, const CaptureSetup& setup, std::stop_token stopped) {
  auto [chunk_sender, chunk_receiver] = runtime::Channel<Chunk>::open(kChunkCapacity);
  auto [report_sender, report_receiver] = capture::report_channel();
  std::stop_source stop;
  OpeningSource opening(source, std::make_shared<CaptureThread>(stop, report_receiver), std::move(chunk_receiver),
                        report_receiver);
  try {
    opening.capture->begin([setup, source, chunks = std::move(chunk_sender), stop, report = std::move(report_sender),
                            stopped = std::move(stopped)]() mutable {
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
    opening.capture = nullptr;
    opening.not_begun = fmt::format("could not start the audio thread: {}", error.code().message());
  }
  return opening;
}

// Waits until `deadline` for the device of `opening`: the device, or why the source failed, whose capture is then
// let go. `given_up` (the run's stop or the exit) ends the wait.
std::variant<AudioDevice, std::string> await_device(OpeningSource& opening,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    std::stop_token given_up) {
  if (opening.not_begun) return *opening.not_begun;
  std::optional<capture::DeviceReport> report = opening.report.receive_until(deadline, std::move(given_up));
  if (!report) {
    // A device stuck in the sound server must not hold the start, a stop, nor the program's exit.
    opening.let_go();
    return std::string("the audio device did not respond in time");
  }
  if (auto* failure = std::get_if<std::string>(&*report)) {
    opening.let_go();
    return std::move(*failure);
  }
  const AudioDevice& device = std::get<AudioDevice>(*report);
  log::info(kCaptureLogTarget, "audio.capture.started",
            {{"source", log_name(opening.source)}, {"sample_rate", device.sample_rate}, {"channels", device.channels}});
  return device;
}

// A source whose device answered while the start still waited for an earlier source's has heard for up to the
// whole device wait, more than its channel holds, so the channel holds a stretch of that and then nothing of what
// it dropped. Run into what the source hears from now on, it would join words seconds apart into one utterance:
// the run listens from the moment it takes the source. Bounded by the channel's room, so a capture that keeps
// delivering cannot hold the start here.
void let_go_of_what_was_heard_before(runtime::Receiver<Chunk>& chunks) {
  std::size_t dropped = 0;
  while (dropped < kChunkCapacity && chunks.try_receive()) ++dropped;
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
  // Every capture the start began, kept from its beginning so that a stop lets go of a device opened before the
  // start has taken it; those the start has let go of are done.
  std::vector<std::shared_ptr<CaptureThread>> captures;
  std::vector<runtime::Task> tasks;
  std::vector<AudioDevice> devices;

  // A capture just begun. Once the run is stopped nothing is taken: false, and the caller lets it go.
  bool add_capture(const std::shared_ptr<CaptureThread>& capture) {
    const std::scoped_lock lock(mutex);
    if (stopped) return false;
    captures.push_back(capture);
    return true;
  }

  // One opened source, whose capture the run keeps already: its device, then its segmenter and transcriber
  // tasks. Once the run is stopped nothing is taken: false, and the caller lets the tasks go.
  bool add_source(const AudioDevice& device, runtime::Task& segmenter, runtime::Task& transcriber) {
    const std::scoped_lock lock(mutex);
    if (stopped) return false;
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
  std::vector<std::shared_ptr<CaptureThread>> captures;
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
  const bool ran = !tasks.empty();
  if (ran) log::info(kLogTarget, "audio.listener.stopped");
  parts_->stop.request_stop();
  for (runtime::Task& task : tasks) task.abort();
  for (const std::shared_ptr<CaptureThread>& capture : captures) capture->let_go();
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

  // Every capture begins before any device is waited for, so that sources slow to answer wait together.
  std::vector<OpeningSource> openings;
  openings.reserve(config.sources.size());
  for (const AudioSource source : config.sources) {
    if (given_up.stop_requested()) return fail(TavikError::cancelled());
    const OpeningSource& opening = openings.emplace_back(begin_capture(source, setup, stopped));
    if (opening.capture && !parts.add_capture(opening.capture)) return fail(TavikError::cancelled());
  }

  const auto deadline = std::chrono::steady_clock::now() + setup.device_wait;
  // An error names its kind once, ahead of every source's reason; a warning has no kind of its own, so it names the
  // kind with each reason.
  std::vector<std::string> reasons;
  std::vector<std::string> warnings;
  for (OpeningSource& opening : openings) {
    if (given_up.stop_requested()) return fail(TavikError::cancelled());
    const AudioSource source = opening.source;
    std::variant<AudioDevice, std::string> opened = await_device(opening, deadline, given_up.get_token());
    if (auto* failure = std::get_if<std::string>(&opened)) {
      // A wait cut short is no failure of the device: the start just ends.
      if (given_up.stop_requested()) return fail(TavikError::cancelled());
      const std::string error = TavikError::platform(*failure).message();
      log::warn(kLogTarget, "audio.source.unavailable", {{"source", log_name(source)}, {"error", error}});
      reasons.push_back(fmt::format("{}: {}", user_label(source), *failure));
      warnings.push_back(fmt::format("{}: {}", user_label(source), error));
      continue;
    }
    // Until here the device goes with `openings`; from here on with the run.
    if (given_up.stop_requested()) return fail(TavikError::cancelled());
    opening.capture = nullptr;
    let_go_of_what_was_heard_before(opening.chunks);
    const AudioDevice& device = std::get<AudioDevice>(opened);
    auto [utterance_sender, utterance_receiver] = runtime::Channel<Utterance>::open(kUtteranceCapacity);
    runtime::Task segmenter = runtime::Task::spawn([source, segmenter = config.segmenter,
                                                    chunks = std::move(opening.chunks),
                                                    utterances = std::move(utterance_sender),
                                                    sender = updates](std::stop_token stop) mutable {
      run_segmenter(source, segmenter, std::move(chunks), std::move(utterances), std::move(sender), std::move(stop));
    });
    runtime::Task transcriber = runtime::Task::spawn(
        [source, shared, utterances = std::move(utterance_receiver), sender = updates](std::stop_token stop) mutable {
          run_transcriber(source, shared, std::move(utterances), std::move(sender), std::move(stop));
        });
    // Stopped meanwhile: the tasks are let go here, the capture by the stop.
    if (!parts.add_source(device, segmenter, transcriber)) return fail(TavikError::cancelled());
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
