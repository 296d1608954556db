#include "support/speech_endpoint.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/x11_session.hpp"

namespace tavik::test {

using namespace std::chrono_literals;

bool recogniser_installed() {
  const auto found = run_program({"sh", "-c", "command -v pocketsphinx_continuous"}, 5s);
  return found && found->exit_status == 0;
}

httplib::Server::Handler recognise_uploads(std::filesystem::path folder) {
  auto counter = std::make_shared<std::atomic<int>>(0);
  return [folder = std::move(folder), counter](const httplib::Request& request, httplib::Response& response) {
    const auto error = [&](int status, const std::string& message) {
      response.status = status;
      response.set_content(nlohmann::json{{"error", {{"message", message}}}}.dump(), "application/json");
    };
    if (!request.has_file("file")) return error(400, "the form has no file part");
    const std::filesystem::path wav = folder / ("upload-" + std::to_string(++*counter) + ".wav");
    {
      std::ofstream out(wav, std::ios::binary);
      out << request.get_file_value("file").content;
      if (!out) return error(500, "could not keep the upload");
    }
    // The recogniser reads 16 kHz mono 16-bit audio, which is what a transcription upload carries.
    const auto heard = run_program({"pocketsphinx_continuous", "-infile", wav.string(), "-logfn", "/dev/null"}, 60s);
    if (!heard || heard->exit_status != 0) return error(500, "the recogniser failed");
    std::istringstream words(heard->out);
    std::string text;
    for (std::string word; words >> word;) text += (text.empty() ? "" : " ") + word;
    response.set_content(nlohmann::json{{"text", text}, {"language", "en"}}.dump(), "application/json");
  };
}

}  // namespace tavik::test
