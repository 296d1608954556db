#pragma once

// A bare HTTP/1.1 server on 127.0.0.1 for benchmarks: it answers each request, one connection at a time, with
// a streamed body whose writes the benchmark controls exactly (no server library in the measured path).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace tavik::bench {

class RawStreamServer {
 public:
  // `body` gets a function that writes bytes to the client; the connection closes when it returns. `head` is
  // the status line and the headers, up to and including the blank line that ends them.
  explicit RawStreamServer(std::function<void(const std::function<bool(std::string_view)>&)> body,
                           std::string head =
                               "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                               "Connection: close\r\n\r\n") {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0)
      throw std::runtime_error("bind/listen failed");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, body = std::move(body), head = std::move(head)] {
      while (serve(body, head)) {
      }
    });
  }
  ~RawStreamServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // One connection; false once the listener has been shut down.
  bool serve(const std::function<void(const std::function<bool(std::string_view)>&)>& body, const std::string& head) {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return false;
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Read the head and the body of the one request (its length is in Content-Length).
    std::string request;
    char buffer[4096];
    std::size_t needed = std::string::npos;
    while (needed == std::string::npos || request.size() < needed) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
      const auto head_end = request.find("\r\n\r\n");
      if (head_end != std::string::npos && needed == std::string::npos) {
        std::size_t content_length = 0;
        if (const auto at = request.find("Content-Length: "); at != std::string::npos)
          content_length = std::stoul(request.substr(at + 16));
        needed = head_end + 4 + content_length;
      }
    }
    const auto write_all = [client](std::string_view bytes) {
      while (!bytes.empty()) {
        const ssize_t sent = ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
      }
      return true;
    };
    if (write_all(head)) body(write_all);
    ::close(client);
    return true;
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tavik::bench
