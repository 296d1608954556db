#include "support/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace tavik::testing {
namespace {

// A TCP socket bound to 127.0.0.1 on a port the kernel picks.
int bound_socket(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

LoopbackServer::LoopbackServer(std::string host) : host_(std::move(host)) {
  server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
    RecordedRequest record{request.method, request.path, request.headers, request.body, &request};
    {
      const std::scoped_lock lock(mutex_);
      requests_.push_back(std::move(record));
    }
    changed_.notify_all();
    if (raw_forms_ && request.is_multipart_form_data()) {
      // httplib reads a body as plain bytes unless its type says multipart. The request it hands over is its
      // own mutable object, so changing the header before the body is read is well defined.
      auto& headers = const_cast<httplib::Headers&>(request.headers);
      for (auto [header, end] = headers.equal_range("Content-Type"); header != end; ++header)
        header->second = "application/octet-stream";
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The body is read after routing starts; it joins the record of its request here.
  server_.set_post_routing_handler([this](const httplib::Request& request, httplib::Response&) {
    const std::scoped_lock lock(mutex_);
    for (auto record = requests_.rbegin(); record != requests_.rend(); ++record) {
      if (record->id != &request) continue;
      record->body = request.body;
      break;
    }
  });
  server_.set_keep_alive_max_count(1);
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::start() {
  port_ = server_.bind_to_any_port(host_);
  if (port_ <= 0) throw std::runtime_error("the loopback server could not bind");
  // The socket listens from here on, so a request sent before the accept loop runs simply waits.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // httplib's stop() does nothing until the accept loop has started, so a test that ends at once would
  // leave the loop running and its join waiting forever: wait (bounded) for the loop here.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_.is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!server_.is_running()) throw std::runtime_error("the loopback server did not start listening");
}

void LoopbackServer::stop() {
  stopping_.store(true);
  { const std::scoped_lock lock(mutex_); }
  changed_.notify_all();
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

std::string LoopbackServer::base_url() const { return "http://" + host_ + ":" + std::to_string(port_); }

bool LoopbackServer::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, duration, [this] { return stopping_.load(); });
  return !stopping_.load();
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  const std::scoped_lock lock(mutex_);
  return requests_;
}

bool LoopbackServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

httplib::Server::Handler drip(LoopbackServer& server, DripScript script) {
  return [&server, script = std::move(script)](const httplib::Request&, httplib::Response& response) {
    response.status = script.status;
    response.set_chunked_content_provider(script.content_type, [&server, script](std::size_t, httplib::DataSink& sink) {
      const auto gone = [&] {
        if (script.on_client_gone) script.on_client_gone();
        return false;
      };
      for (std::size_t i = 0; i < script.pieces.size(); ++i) {
        if (script.break_after && i == *script.break_after) return false;  // cut without the last chunk
        if (i > 0 && script.gap.count() > 0 && !server.pause(script.gap)) return false;
        if (!sink.write(script.pieces[i].data(), script.pieces[i].size())) return gone();
      }
      for (std::size_t round = 0; round < script.repeat_last && !script.pieces.empty(); ++round) {
        if (server.stopping()) return false;
        if (!sink.write(script.pieces.back().data(), script.pieces.back().size())) return gone();
      }
      if (script.repeat_last_until_gone && !script.pieces.empty()) {
        // Bounded: at most ten seconds of pieces, then the body is cut.
        for (int round = 0; round < 1000; ++round) {
          if (!server.pause(std::max(script.gap, std::chrono::milliseconds(10)))) return false;
          if (!sink.write(script.pieces.back().data(), script.pieces.back().size())) return gone();
        }
        return false;
      }
      if (script.break_after && *script.break_after >= script.pieces.size()) return false;
      if (script.stall_at_end.count() > 0 && !server.pause(script.stall_at_end)) return false;
      sink.done();
      return true;
    });
  };
}

RefusedPort::RefusedPort() { fd_ = bound_socket(port_); }
RefusedPort::~RefusedPort() { ::close(fd_); }

SilentServer::SilentServer() {
  fd_ = bound_socket(port_);
  if (::listen(fd_, 16) != 0) throw std::runtime_error("listen failed");
}
SilentServer::~SilentServer() { ::close(fd_); }

}  // namespace tavik::testing
