#pragma once

// A real HTTP server on a loopback address and a random port, started and stopped by the test that owns it.
// Routes are scripted with cpp-httplib handlers; the helpers below cover the replies the tests need (a stream
// dripped in pieces, a stall, a broken connection). Also: a port that refuses connections and a server that
// accepts connections and never answers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

namespace tavik::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string, httplib::detail::ci> headers;
  std::string body;  // filled in once the server has read it
  const void* id = nullptr;
  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

class LoopbackServer {
 public:
  explicit LoopbackServer(std::string host = "127.0.0.1");
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Register routes on this before start().
  httplib::Server& routes() { return server_; }
  // Has multipart/form-data bodies reach the handlers and the records as the bytes sent, instead of parsed
  // into files, so a test can compare a form byte for byte. Handlers then see the Content-Type
  // "application/octet-stream"; the record keeps the one sent. Call before start().
  void keep_forms_raw() { raw_forms_ = true; }
  void start();
  void stop();

  int port() const { return port_; }
  std::string base_url() const;
  std::string url(std::string_view path) const { return base_url() + std::string(path); }

  // Waits for `duration`; false as soon as the server is stopping, so handlers that drip or stall give up.
  bool pause(std::chrono::milliseconds duration);
  bool stopping() const { return stopping_.load(); }

  std::vector<RecordedRequest> requests() const;
  // Waits (bounded) until `count` requests were seen.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  std::string host_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  bool raw_forms_ = false;
  mutable std::mutex mutex_;  // guards requests_ and wakes pause()
  mutable std::condition_variable changed_;
  std::vector<RecordedRequest> requests_;
};

// A chunked reply written piece by piece, `gap` apart, each piece one write (one or more TCP segments). With
// `break_after` set, the connection is cut after that many pieces instead of ending the body properly.
// `on_client_gone` runs when a write fails because the client closed the exchange.
struct DripScript {
  std::vector<std::string> pieces;
  std::chrono::milliseconds gap{0};
  int status = 200;
  std::string content_type = "text/event-stream";
  std::optional<std::size_t> break_after;
  std::chrono::milliseconds stall_at_end{0};  // silence after the last piece, before the end of the body
  bool repeat_last_until_gone = false;        // keep writing the last piece until the client leaves
  std::size_t repeat_last = 0;                // write the last piece this many more times, back to back
  std::function<void()> on_client_gone;
};
httplib::Server::Handler drip(LoopbackServer& server, DripScript script);

// A port on 127.0.0.1 that is bound but not listening: connecting to it is refused.
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A listening socket whose connections the kernel accepts and nobody ever reads or answers.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tavik::testing
