#pragma once

#include <memory>
#include <stop_token>

#include "audio/audio_backend.hpp"

namespace tavik::audio {

// The backend over the PulseAudio client library (also served by PipeWire's PulseAudio server). System audio
// is the monitor of the default sink, named after the sink; the microphone is the default source, and a
// default source that is itself a monitor is no microphone. Devices are named by their descriptions.
// A device's format is its rate and channel count with 32-bit float samples, which its stream asks for: the
// server converts from the device's own sample type, whatever it is.
//
// The server is reached on first use, over one threaded main loop that this backend and its stream share; a
// stream stays on the device it opened (it fails rather than follow a moved or removed device). A server that
// takes longer than a few seconds to take the connection or a stream, or to answer a query, is taken as not
// answering (kNoAnswer), and from then on this backend asks it nothing more; so is one still asked when `stop`
// is requested, and one whose socket is there but refuses the connection at once because the connections waiting
// for it fill its queue. Only where no server holds a socket is there no server, and so no device.
std::unique_ptr<AudioBackend> pulse_backend(std::stop_token stop = {});

}  // namespace tavik::audio
