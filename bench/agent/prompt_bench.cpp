#include "agent/prompt.hpp"

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

using tavik::ChatMessage;
using tavik::Mode;
using tavik::ResponseStyle;
using tavik::Role;

// Prose with some non-ASCII, cut to about `characters` bytes.
std::string prose(std::size_t characters) {
  static const std::string sentence =
      "The build fails after the upgrade — the linker cannot find the symbol, and the log says “undefined "
      "reference”. ";
  std::string text;
  while (text.size() < characters) text += sentence;
  text.resize(characters);
  return text;
}

// A full history as the turn runner loads it: 40 messages, short questions and longer answers.
std::vector<ChatMessage> history_of(std::size_t question_size, std::size_t answer_size) {
  std::vector<ChatMessage> history;
  for (int i = 0; i < 20; ++i) {
    history.push_back({Role::User, prose(question_size)});
    history.push_back({Role::Assistant, prose(answer_size)});
  }
  return history;
}

// The copy of the history is part of each iteration: the runner hands over a freshly built list.
void BM_AssemblePrompt40MessagesWithinBudget(benchmark::State& state) {
  const std::vector<ChatMessage> history = history_of(160, 1200);
  const std::string question = prose(300);
  const std::string context = prose(1500);
  for (auto _ : state) {
    auto prompt = tavik::agent::assemble_prompt(Mode::Coding, ResponseStyle::Normal, question, context, history);
    benchmark::DoNotOptimize(prompt);
  }
}
BENCHMARK(BM_AssemblePrompt40MessagesWithinBudget)->Unit(benchmark::kMicrosecond);

// Long answers: the walk stops part way; a pasted log makes the question the part that is cut.
void BM_AssemblePrompt40MessagesOverBudget(benchmark::State& state) {
  const std::vector<ChatMessage> history = history_of(400, 6000);
  const std::string question = prose(120'000);
  const std::string context = prose(4000);
  for (auto _ : state) {
    auto prompt = tavik::agent::assemble_prompt(Mode::Coding, ResponseStyle::Normal, question, context, history);
    benchmark::DoNotOptimize(prompt);
  }
}
BENCHMARK(BM_AssemblePrompt40MessagesOverBudget)->Unit(benchmark::kMicrosecond);

}  // namespace
