// The stand-in model provider of the text-size bench (text_size_bench.sh): a chat-completions endpoint on a
// loopback port that streams one Markdown answer of about the given size (headings, paragraphs, lists, code
// and a table, as real answers have) to every question. Prints "port <port>" once it listens, then
// "request <milliseconds since the epoch>" the moment each chat request arrives, before its body is read.
// Runs until SIGTERM.
//   answer_server <answer bytes>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

long long epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One section of about a kilobyte; the answer is as many as its size takes.
std::string section(int number) {
  const std::string n = std::to_string(number);
  return "## Step " + n +
         ": what the compiler does here\n"
         "\n"
         "The front end reads the **source text** once and turns it into tokens; the parser then builds a tree "
         "whose shape follows the grammar, and every later pass walks that tree or a form derived from it. "
         "Errors found here point at a line and a column, which is why `clang -fsyntax-only` is so quick to "
         "answer. See [the manual](https://example.com/manual#step-" +
         n +
         ") for the details.\n"
         "\n"
         "- Names are resolved against the scopes that enclose them, innermost first.\n"
         "- Types are checked bottom-up, and *implicit conversions* are made explicit in the tree.\n"
         "- Constant expressions are folded where the language requires it.\n"
         "\n"
         "```cpp\n"
         "int step_" +
         n +
         "(const std::vector<int>& values) {\n"
         "  int total = 0;\n"
         "  for (int value : values) total += value * " +
         n +
         ";\n"
         "  return total;\n"
         "}\n"
         "```\n"
         "\n"
         "| Pass | Input | Output |\n"
         "|---|---|---|\n"
         "| lexer | characters | tokens |\n"
         "| parser | tokens | syntax tree |\n"
         "\n";
}

std::string make_answer(std::size_t bytes) {
  std::string answer;
  for (int number = 1; answer.size() < bytes; ++number) answer += section(number);
  return answer;
}

// The answer as stream frames of a few hundred bytes each, then the finish reason and the end marker.
std::string make_stream(const std::string& answer) {
  constexpr std::size_t kPiece = 400;
  std::string stream;
  for (std::size_t at = 0; at < answer.size(); at += kPiece) {
    const nlohmann::json frame = {{"choices", {{{"index", 0}, {"delta", {{"content", answer.substr(at, kPiece)}}}}}}};
    stream += "data: " + frame.dump() + "\n\n";
  }
  const nlohmann::json finish = {
      {"choices", {{{"index", 0}, {"delta", nlohmann::json::object()}, {"finish_reason", "stop"}}}},
      {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 100}, {"total_tokens", 200}}}};
  stream += "data: " + finish.dump() + "\n\ndata: [DONE]\n\n";
  return stream;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::atol(argv[1]) <= 0) {
    std::fprintf(stderr, "usage: answer_server <answer bytes>\n");
    return 2;
  }
  const std::string stream = make_stream(make_answer(static_cast<std::size_t>(std::atol(argv[1]))));

  httplib::Server server;
  server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
    if (request.path.ends_with("/chat/completions")) {
      std::printf("request %lld\n", epoch_ms());
      std::fflush(stdout);
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Post("/v1/chat/completions", [&stream](const httplib::Request&, httplib::Response& response) {
    response.set_content(stream, "text/event-stream");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "answer_server: could not bind a loopback port\n");
    return 1;
  }
  std::printf("port %d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
