/*
 * Builds request handlers for a loopback speech-to-text server. One saves each uploaded file, runs
 * pocketsphinx on it and answers with the words heard as JSON. The others answer without looking
 * at the audio: four stream a large body piece by piece through a shared flood routine, and one
 * rejects the request with an error quoting its key. All of these add to a byte counter that the
 * caller shares, which lets a test compare what was sent with what a client should accept.
 */
#include "support/speech_endpoint.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/x11_session.hpp"

namespace tavik::test {

using namespace std::chrono_literals;

bool recogniser_installed() {
  // "command -v" is built into the shell, so it needs sh to run it.
  const auto found = run_program({"sh", "-c", "command -v pocketsphinx_continuous"}, 5s);
  return found && found->exit_status == 0;
}

httplib::Server::Handler recognise_uploads(std::filesystem::path folder) {
  // Copies of the handler share this counter, and it is atomic because requests may be handled on
  // several threads. Each upload thus gets its own name, from upload-1.wav on.
  auto counter = std::make_shared<std::atomic<int>>(0);
  return [folder = std::move(folder), counter](const httplib::Request& request, httplib::Response& response) {
    const auto error = [&](int status, const std::string& message) {
      response.status = status;
      response.set_content(nlohmann::json{{"error", {{"message", message}}}}.dump(), "application/json");
    };
    if (!request.has_file("file")) return error(400, "the form has no file part");
    const std::filesystem::path wav = folder / ("upload-" + std::to_string(++*counter) + ".wav");
    {
      // The inner block closes the stream, and so flushes the file, before the recogniser opens
      // it.
      std::ofstream out(wav, std::ios::binary);
      out << request.get_file_value("file").content;
      if (!out) return error(500, "could not keep the upload");
    }
    // The recogniser reads 16 kHz mono 16-bit audio, which is what a transcription upload carries.
    const auto heard = run_program({"pocketsphinx_continuous", "-infile", wav.string(), "-logfn", "/dev/null"}, 60s);
    if (!heard || heard->exit_status != 0) return error(500, "the recogniser failed");
    std::istringstream words(heard->out);
    std::string text;
    // Splitting on whitespace and joining with single spaces drops line breaks: "good  day\n"
    // becomes "good day". When nothing was heard the text is empty and the answer is still a
    // success.
    for (std::string word; words >> word;) text += (text.empty() ? "" : " ") + word;
    response.set_content(nlohmann::json{{"text", text}, {"language", "en"}}.dump(), "application/json");
  };
}

namespace {

// A body of `prefix`, then `filler` over and over up to `size` bytes in all, then `suffix`.
struct Flood {
  int status = 200;
  std::string prefix;
  std::string filler;
  std::size_t size = 0;
  std::string suffix;
};

// Sends the whole body; false as soon as the client has left or the server is stopping.
bool send_flood(const testing::LoopbackServer& server, const Flood& body, std::atomic<std::size_t>& written,
                httplib::DataSink& sink) {
  const auto send = [&](std::string_view bytes) {
    // Checked before every piece, so a stopping server does not have to wait for the rest of a
    // large body. Bytes are counted only after the sink has taken them.
    if (server.stopping() || !sink.write(bytes.data(), bytes.size())) return false;
    written += bytes.size();
    return true;
  };
  if (!send(body.prefix)) return false;
  std::size_t sent = body.prefix.size();
  // Only whole fillers are sent, so the body may end up to one filler short of its size. For the
  // array, 1 + 799 * 65536 + 2 = 52363267 bytes go out of 52428800, as an 800th filler would pass
  // the limit. The filler must not be empty, or the loop would not advance.
  for (; sent + body.filler.size() + body.suffix.size() <= body.size; sent += body.filler.size())
    if (!send(body.filler)) return false;
  return send(body.suffix);
}

httplib::Server::Handler flood(testing::LoopbackServer& server, Flood body,
                               std::shared_ptr<std::atomic<std::size_t>> written) {
  // The server is captured by reference and must outlive the handler. The body is copied into each
  // response's provider, since one handler answers many requests.
  return [&server, body = std::move(body), written](const httplib::Request&, httplib::Response& response) {
    response.status = body.status;
    // The provider sends everything in one call; done() ends the chunked body, while returning
    // false makes the library give up the connection.
    response.set_chunked_content_provider("application/json", [&server, body, written](std::size_t, auto& sink) {
      if (!send_flood(server, body, *written, sink)) return false;
      sink.done();
      return true;
    });
  };
}

// Repeats whole units without passing the given length: "0," in 65536 bytes fits 32768 times. The
// unit must not be empty.
std::string repeated(std::string_view unit, std::size_t bytes) {
  std::string text;
  text.reserve(bytes);
  while (text.size() + unit.size() <= bytes) text += unit;
  return text;
}

}  // namespace

httplib::Server::Handler misbehave(testing::LoopbackServer& server, Misbehaviour how,
                                   std::shared_ptr<std::atomic<std::size_t>> written) {
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  constexpr std::size_t kFiftyMegabytes = std::size_t{50} << 20;
  switch (how) {
    case Misbehaviour::EndlessText:
      return flood(server, {200, R"({"text":")", std::string(kPiece, 'a'), kEndlessBodyBytes, R"("})"}, written);
    case Misbehaviour::HugeArray:
      // Each filler ends in a comma, so the suffix brings a last element before the bracket and
      // the array stays valid JSON.
      return flood(server, {200, "[", repeated("0,", kPiece), kFiftyMegabytes, "0]"}, written);
    case Misbehaviour::EndlessErrorBody:
      return flood(server, {503, "", std::string(kPiece, 'e'), kEndlessBodyBytes, ""}, written);
    case Misbehaviour::HugeErrorMessage:
      return flood(server, {413, R"({"error":{"message":")", std::string(kPiece, 'm'), kFiftyMegabytes, R"("}})"},
                   written);
    // Leaves the switch for the handler below, which sends one short body instead of a flood.
    case Misbehaviour::KeyQuotingRejection: break;
  }
  return [written](const httplib::Request& request, httplib::Response& response) {
    std::string key = request.get_header_value("Authorization");
    // 7 is the length of "Bearer ". A request without the header leaves the key empty, and the
    // message then quotes nothing.
    if (key.starts_with("Bearer ")) key.erase(0, 7);
    const std::string message =
        "Incorrect API key provided: " + key + ". You can find your API key in your account settings.";
    const nlohmann::json error = {{"message", message}, {"type", "invalid_request_error"}, {"code", "invalid_api_key"}};
    const std::string body = nlohmann::json{{"error", error}}.dump();
    *written += body.size();
    response.status = 401;
    response.set_content(body, "application/json");
  };
}

}  // namespace tavik::test
