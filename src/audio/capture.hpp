#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "audio/audio_backend.hpp"
#include "audio/device_report.hpp"
#include "audio/segmenter_task.hpp"
#include "core/payloads.hpp"
#include "runtime/channel.hpp"

namespace tavik::audio::capture {

// The body of one source's capture thread. Finds the source's default device, reads its default format,
// opens and starts an input stream in that format and reports the `AudioDevice`, or reports why it could
// not and ends. A running capture converts what the device delivers, 10 ms of input at a time, to 16 kHz
// mono chunks offered to `chunks` without waiting (a chunk that finds no room is dropped), and keeps running
// until `stop` is requested, also after its stream has failed. Exactly one report is sent on every path; on a
// failure path every chunk sender is gone before it is sent. `backend` is expected to give up its waits on the
// sound server at the same stop.
void run_capture_thread(AudioBackend& backend, AudioSource source, runtime::Sender<listener::Chunk> chunks,
                        std::stop_token stop, ReportSender report);

struct SourceDevice {
  AudioSource source = AudioSource::SystemAudio;
  DeviceReport device;  // what a capture of this source would report, short of opening the device
};

// System audio, then the microphone, as a capture would find them now; a device whose name cannot be read is
// listed as "default output" or "default input". Fails with kNoAnswer, at the first step that was not answered,
// when the sound server did not answer in time: that says nothing of which devices there are.
Described<std::vector<SourceDevice>> audio_devices(AudioBackend& backend);

}  // namespace tavik::audio::capture
