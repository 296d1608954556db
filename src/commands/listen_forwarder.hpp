#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "audio/listener.hpp"
#include "commands/services.hpp"
#include "core/payloads.hpp"
#include "core/settings.hpp"

namespace tavik::commands {

// The mode in which a heard line is answered without being asked, or none when it is not to be answered:
// auto-answer must be on, the line must come from system audio (the other side of a call, never the user's
// own microphone), have at least `min_words_to_answer` words (runs of non-white-space, a lone punctuation
// mark included) and, when only questions are answered, be marked as one. The pinned mode wins; otherwise
// the line's words choose between coding and meeting.
std::optional<Mode> auto_answer_mode(const TranscriptLine& line, const ListenSettings& settings);

// The one reader of a listening run's updates, until the channel is closed and drained (or `stop` fires at
// exit). Each update goes to the windows on "tavik:listen" (a failure is ignored); a transcript line is also
// kept in the state's ring of the last lines and, when `auto_answer_mode` picks a mode and the privacy gate
// lets it, starts a turn in `session_id`, awaited before the next update is read.
void forward_listen_updates(const Services& services, audio::listener::UpdateReceiver updates, std::string session_id,
                            std::stop_token stop);

}  // namespace tavik::commands
