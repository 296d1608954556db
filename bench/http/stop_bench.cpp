// How long a stop request takes to end a transfer: while waiting for a reply that never comes, and while
// reading a body that trickles. The time runs from request_stop() to the blocked call's return.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>

#include "http/client.hpp"
#include "support/raw_stream_server.hpp"

namespace tavik::http {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::shared_ptr<const Client> client() {
  return *Client::build({.timeout = std::chrono::seconds(60), .user_agent = "Tavik/0.1.0"});
}

void BM_StopWhileWaitingForTheHead(benchmark::State& state) {
  // A listening socket nobody accepts from: the connection is made and no reply ever comes.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 64);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/models";
  for (auto _ : state) {
    std::stop_source stop;
    auto call = std::async(std::launch::async, [&] { return client()->send({.url = url}, stop.get_token()); });
    std::this_thread::sleep_for(20ms);
    const auto start = Clock::now();
    stop.request_stop();
    call.wait();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  ::close(listener);
}
BENCHMARK(BM_StopWhileWaitingForTheHead)->UseManualTime()->Iterations(30)->Unit(benchmark::kMicrosecond);

void BM_StopWhileReadingABody(benchmark::State& state) {
  for (auto _ : state) {
    std::promise<void> release;
    auto released = release.get_future();
    bench::RawStreamServer server([&](const auto& write) {
      write("data: first\n\n");
      released.wait_for(5s);
    });
    std::stop_source stop;
    auto response = client()->send({.url = server.base_url() + "/stream"}, stop.get_token());
    auto reading = std::async(std::launch::async, [&] {
      while (true) {
        auto chunk = response->read_some(stop.get_token());
        if (!chunk || chunk->empty()) return;
      }
    });
    std::this_thread::sleep_for(20ms);
    const auto start = Clock::now();
    stop.request_stop();
    reading.wait();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    release.set_value();
  }
}
BENCHMARK(BM_StopWhileReadingABody)->UseManualTime()->Iterations(30)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavik::http
