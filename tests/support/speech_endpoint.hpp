#pragma once

// An offline speech-to-text endpoint for a loopback server: the uploaded WAV of a transcription request is read
// by Debian's pocketsphinx with its packaged English model, so a test hears back what was really said.

#include <filesystem>

#include <httplib.h>

namespace tavik::test {

// Whether the recogniser is installed (scripts/setup installs it).
bool recogniser_installed();

// A handler for POST .../audio/transcriptions: the "file" part of the form is kept in `folder` and recognised;
// the answer is {"text": ...} with the words pocketsphinx heard, lower case, or a 400/500 error.
httplib::Server::Handler recognise_uploads(std::filesystem::path folder);

}  // namespace tavik::test
