#pragma once

// An offline speech-to-text endpoint for a loopback server: the uploaded WAV of a transcription request is read
// by Debian's pocketsphinx with its packaged English model, so a test hears back what was really said. Also the
// ways an endpoint can misbehave, for the tests of what a reply may cost.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include <httplib.h>

#include "support/loopback_server.hpp"

namespace tavik::test {

// Whether the recogniser is installed (scripts/setup installs it).
bool recogniser_installed();

// A handler for POST .../audio/transcriptions: the "file" part of the form is kept in `folder` and recognised;
// the answer is {"text": ...} with the words pocketsphinx heard, lower case, or a 400/500 error.
httplib::Server::Handler recognise_uploads(std::filesystem::path folder);

enum class Misbehaviour : std::uint8_t {
  EndlessText,          // 200 and a JSON object whose text never closes
  HugeArray,            // 200 and a 50 MB JSON array
  EndlessErrorBody,     // 503 and a body that never ends
  HugeErrorMessage,     // 413 and an error whose message is 50 MB
  KeyQuotingRejection,  // 401 and an error that quotes the key the request carried
};

// What a body that "never ends" stops at, should a client keep reading: far past any limit of the program.
inline constexpr std::size_t kEndlessBodyBytes = std::size_t{256} << 20;

// A handler for POST .../audio/transcriptions that answers every request as told, as fast as the client reads.
// `written` adds up the body bytes it got to send, over every request: a client that stops reading early is
// seen to have been sent little. Writing stops when the server stops.
httplib::Server::Handler misbehave(testing::LoopbackServer& server, Misbehaviour how,
                                   std::shared_ptr<std::atomic<std::size_t>> written);

}  // namespace tavik::test
