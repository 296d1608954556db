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

// Makes the sound-server backend of one capture thread or one device listing; each use gets its own.
using BackendFactory = std::function<std::unique_ptr<AudioBackend>()>;

// How a run reaches the machine's sound.
struct CaptureSetup {
  BackendFactory backend;                               // none: there is no sound server, so no device either
  std::chrono::milliseconds device_wait = kDeviceWait;  // how long one source's device may take to report
};

// A backend from the setup's factory, or one without any device when there is none.
std::unique_ptr<AudioBackend> make_backend(const CaptureSetup& setup);

struct ListenerConfig {
  std::vector<AudioSource> sources;  // opened in this order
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

// Opens the sources one after the other, each given `setup.device_wait` to report its device (the calling
// thread blocks meanwhile), and starts the stages of every source that opened. Fails when there is no
// source, no key, or no source opened; when only some failed, a `warning` update names them before the
// `started` update. Both are offered without waiting. `updates` is released before this returns.
// A stop requested on `cancelled` (the program is exiting) ends the wait for a device at once: the start then
// fails with kind cancelled, opens nothing more and lets go of what it had opened.
Result<std::unique_ptr<Listener>> start(ListenerConfig config, UpdateSender updates, const CaptureSetup& setup,
                                        std::stop_token cancelled = {});

}  // namespace tavik::audio::listener
