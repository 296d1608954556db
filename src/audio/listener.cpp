#include "audio/listener.hpp"

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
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
constexpr std::string_view kDeviceSilent = "the audio device did not respond in time";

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
  std::optional<std::string> not_begun;          // why the capture thread could not be made
  std::optional<capture::DeviceReport> outcome;  // once the capture thread has answered
  bool listening = false;                        // its stages run
};

// Begins the capture thread of `source`. A stop requested on `stopped` (the run's) stops the thread whenever it
// comes: a capture still waiting on the sound server gives up at once, one still opening lets go of its stream as
// soon as it has it.
// `bell` rings once the capture has answered.
OpeningSource begin_capture(AudioSource source, const CaptureSetup& setup, std::stop_token stopped,
                            std::shared_ptr<capture::ReportBell> bell) {
  auto [chunk_sender, chunk_receiver] = runtime::Channel<Chunk>::open(kChunkCapacity);
  auto [report_sender, report_receiver] = capture::report_channel(std::move(bell));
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

// Takes the answer of the capture of `opening` once it has come: the device, or why the source failed, whose capture
// is then let go. A capture that ended without an answer counts as a device that did not respond.
void collect_answer(OpeningSource& opening) {
  if (opening.outcome) return;
  if (opening.not_begun) {
    opening.outcome = *opening.not_begun;
    return;
  }
  if (!opening.report.sender_gone()) return;
  std::optional<capture::DeviceReport> report = opening.report.receive_for(std::chrono::milliseconds(0));
  if (!report) report = std::string(kDeviceSilent);
  if (std::holds_alternative<std::string>(*report)) opening.let_go();
  opening.outcome = std::move(*report);
}

// The answer of `opening` once the wait for its device is over: a device that has not answered by then may be stuck
// in the sound server, and must not hold the start, a stop, nor the program's exit.
capture::DeviceReport final_answer(OpeningSource& opening) {
  collect_answer(opening);
  if (!opening.outcome) {
    opening.let_go();
    opening.outcome = std::string(kDeviceSilent);
  }
  return *opening.outcome;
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

  // The segmenter and transcriber tasks of an opened source, whose capture the run keeps already. Once the run is
  // stopped nothing is taken: false, and the caller lets the tasks go.
  bool add_stages(runtime::Task& segmenter, runtime::Task& transcriber) {
    const std::scoped_lock lock(mutex);
    if (stopped) return false;
    tasks.push_back(std::move(segmenter));
    tasks.push_back(std::move(transcriber));
    return true;
  }

  // The device of an opened source whose stages run; false once the run is stopped.
  bool add_device(const AudioDevice& device) {
    const std::scoped_lock lock(mutex);
    if (stopped) return false;
    devices.push_back(device);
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
  const auto bell = std::make_shared<capture::ReportBell>();
  std::vector<OpeningSource> openings;
  openings.reserve(config.sources.size());
  for (const AudioSource source : config.sources) {
    if (given_up.stop_requested()) return fail(TavikError::cancelled());
    const OpeningSource& opening = openings.emplace_back(begin_capture(source, setup, stopped, bell));
    if (opening.capture && !parts.add_capture(opening.capture)) return fail(TavikError::cancelled());
  }

  // The stages of a source whose device has answered: from here on the capture goes with the run. False when the
  // run was stopped meanwhile: the tasks are let go here, the capture by the stop.
  const auto listen_to = [&](OpeningSource& opening) {
    const AudioSource source = opening.source;
    opening.capture = nullptr;
    opening.listening = true;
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
    return parts.add_stages(segmenter, transcriber);
  };

  // The sources are told of (logged, named in a warning, listed among the devices) in their order, each once its
  // device has answered or the common deadline has passed. But every source listens from the moment its device
  // answers, ahead of its turn: while it waited for an earlier source's device its channel would fill with what it
  // hears, then drop the rest, and that stretch would run into what it hears next as if it had been one breath.
  const auto deadline = std::chrono::steady_clock::now() + setup.device_wait;
  // An error names its kind once, ahead of every source's reason; a warning has no kind of its own, so it names the
  // kind with each reason.
  std::vector<std::string> reasons;
  std::vector<std::string> warnings;
  for (std::size_t told = 0; told < openings.size();) {
    if (given_up.stop_requested()) return fail(TavikError::cancelled());
    const std::uint64_t rings = bell->rings();
    for (OpeningSource& opening : openings) {
      collect_answer(opening);
      const bool has_device = opening.outcome && std::holds_alternative<AudioDevice>(*opening.outcome);
      if (has_device && !opening.listening && !listen_to(opening)) return fail(TavikError::cancelled());
    }
    for (; told < openings.size(); ++told) {
      OpeningSource& opening = openings[told];
      if (!opening.outcome && std::chrono::steady_clock::now() < deadline) break;
      const AudioSource source = opening.source;
      const capture::DeviceReport opened = final_answer(opening);
      if (const auto* failure = std::get_if<std::string>(&opened)) {
        // A wait cut short is no failure of the device: the start just ends.
        if (given_up.stop_requested()) return fail(TavikError::cancelled());
        const std::string error = TavikError::platform(*failure).message();
        log::warn(kLogTarget, "audio.source.unavailable", {{"source", log_name(source)}, {"error", error}});
        reasons.push_back(fmt::format("{}: {}", user_label(source), *failure));
        warnings.push_back(fmt::format("{}: {}", user_label(source), error));
        continue;
      }
      // A device that answered just as the wait ran out has not been listened to yet.
      if (!opening.listening && !listen_to(opening)) return fail(TavikError::cancelled());
      const AudioDevice& device = std::get<AudioDevice>(opened);
      log::info(kCaptureLogTarget, "audio.capture.started",
                {{"source", log_name(source)}, {"sample_rate", device.sample_rate}, {"channels", device.channels}});
      if (!parts.add_device(device)) return fail(TavikError::cancelled());
    }
    if (told < openings.size()) bell->wait_past(rings, deadline, given_up.get_token());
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
