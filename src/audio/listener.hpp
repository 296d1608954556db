#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_backend.hpp"
#include "audio/segmenter.hpp"
#include "audio/transcribe.hpp"
#include "core/payloads.hpp"
#include "core/result.hpp"
#include "runtime/channel.hpp"
#include "state/state.hpp"

// A listening run: per enabled source one capture thread, one segmenter task and one transcriber task, all
// feeding one channel of updates that the caller drains.
namespace tavik::audio::listener {

inline constexpr std::size_t kChunkCapacity = 256;
inline constexpr std::size_t kUtteranceCapacity = 8;
inline constexpr std::size_t kUpdateCapacity = 64;
inline constexpr std::chrono::milliseconds kDeviceWait = std::chrono::seconds(10);

// Makes the sound-server backend of one capture thread or one device listing; each use gets its own, whose waits
// on the server end when `stop` is requested.
using BackendFactory = std::function<std::unique_ptr<AudioBackend>(std::stop_token stop)>;

// How a run reaches the machine's sound.
struct CaptureSetup {
  BackendFactory backend;                               // none: there is no sound server, so no device either
  std::chrono::milliseconds device_wait = kDeviceWait;  // how long the sources' devices may take to report
};

// A backend from the setup's factory, or one without any device when there is none.
std::unique_ptr<AudioBackend> make_backend(const CaptureSetup& setup, std::stop_token stop = {});

struct ListenerConfig {
  std::vector<AudioSource> sources;  // opened together; their devices are told in this order
  std::string base_url;              // as stored; trailing "/" are removed here
  std::string api_key;               // empty when no key is stored
  std::string model;
  std::optional<std::string> language;
  std::optional<std::string> prompt;  // the vocabulary hint
  bool clean_up_audio = true;         // the utterances' clean-up before they are sent
  SegmenterConfig segmenter;
  UploadPolicy uploads;
};

using UpdateSender = runtime::Sender<ListenUpdate>;
using UpdateReceiver = runtime::Receiver<ListenUpdate>;

// A new channel of listen updates with room for 64.
std::pair<UpdateSender, UpdateReceiver> listen_update_channel();

// The transcription settings a run shares between its sources: the base URL without trailing "/", the
// language trimmed and lower-cased, the prompt trimmed (each absent when blank), the clean-up switch and its
// constants.
TranscriberConfig transcriber_config(const ListenerConfig& config, std::shared_ptr<const http::Client> client);

class ListeningRun;

// Begins every source's capture into `run` at once and starts the stages of each source as soon as its device
// answers, so that no source's audio waits unread for another's device; the sources are told of (logged, warned of,
// listed among the devices) in their order. All within one `setup.device_wait` from the start, however many are
// slow (the calling thread blocks meanwhile). Fails when there is no source, no key, or no source opened. `updates`
// is released before this returns.
// Answers what to tell the windows once the run is stored: a `warning` naming the sources that failed, when
// some did, then `started` with the devices.
// A stop of `run` while this runs, or a stop requested on `exiting` (the program is exiting), ends the wait
// for the devices at once: the start then fails with kind cancelled, stops every capture it has not taken and
// opens nothing more; what it had taken is let go with the run.
Result<std::vector<ListenUpdate>> start(ListeningRun& run, ListenerConfig config, UpdateSender updates,
                                        const CaptureSetup& setup, std::stop_token exiting = {});

// A listening run. It is made empty and filled by `start`, one opened source at a time. It may be stopped
// from any thread at any moment, also while `start` is still opening devices: from then on nothing more is
// added to it, what it holds is let go before `stop` returns (a device already reported too, even when `start`
// has not taken it yet), and a device still inside its open lets go of its stream as soon as the open returns.
// Going away stops it.
class ListeningRun final : public Listener {
 public:
  ListeningRun();
  ListeningRun(const ListeningRun&) = delete;
  ListeningRun& operator=(const ListeningRun&) = delete;
  ~ListeningRun() override;

  std::vector<AudioDevice> devices() const override;
  void stop() override;

 private:
  friend Result<std::vector<ListenUpdate>> start(ListeningRun& run, ListenerConfig config, UpdateSender updates,
                                                 const CaptureSetup& setup, std::stop_token exiting);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace tavik::audio::listener
