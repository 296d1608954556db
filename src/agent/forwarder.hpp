#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "core/event_sink.hpp"
#include "providers/provider.hpp"
#include "runtime/channel.hpp"

namespace tavik::agent {

// Carries a turn's pieces from its channel to the windows: each content piece becomes one `delta` and each
// reasoning piece one `reasoning` update on "tavik:turn", in channel order, nothing merged or dropped. An
// update the sink refuses is lost and the loop goes on (the closing update carries the whole answer).
// Before each update it lets the sink hold it back while the pages are behind (EventSink::wait_for_room),
// until `stop` (the turn's) is requested: an aborted turn's pieces are not worth waiting for.
// Returns once every sending end is gone and the channel is drained; it is never stopped from outside, so
// an aborted turn's queued pieces still go out.
void forward_turn_deltas(runtime::Receiver<providers::StreamDelta> receiver, std::shared_ptr<EventSink> events,
                         std::string turn_id, std::stop_token stop);

}  // namespace tavik::agent
