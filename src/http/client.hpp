#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavik::http {

// Why an exchange ended without a reply, or why its body could not be read. The kinds are what callers
// tell apart (time-out first, then connecting); the description is libcurl's own text.
enum class FailureKind : std::uint8_t {
  TimedOut,        // the overall or the connect time-out ran out
  Connect,         // name resolution, a refused or unreachable connection, the TLS handshake, a proxy
  InvalidRequest,  // refused before anything was sent: bad URL, scheme, header name or value
  Transfer,        // anything else, including a connection that broke after the request went out
  Cancelled,       // the caller's stop token fired
};

struct Error {
  FailureKind kind = FailureKind::Transfer;
  std::string description;
  friend bool operator==(const Error&, const Error&) = default;
};

template <typename T>
using Expected = std::expected<T, Error>;

enum class Method : std::uint8_t { Get, Post };

struct Header {
  std::string name;
  std::string value;
};

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

using FormParts = std::vector<FormPart>;
using Body = std::variant<std::monostate, std::string, FormParts>;

struct Request {
  Method method = Method::Get;
  std::string url;
  std::vector<Header> headers;
  Body body;
  // Replaces the client's overall time-out for this request only.
  std::optional<std::chrono::milliseconds> timeout;
};

struct ClientOptions {
  // From the start of a request until its whole body has been read; none waits without limit.
  std::optional<std::chrono::milliseconds> timeout;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::string user_agent;
  int max_redirects = 10;
};

class Transfer;

// A reply whose head has arrived. Its body is read on demand, so an unread body holds the sender back; the
// exchange is closed when the Response is dropped.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  std::uint16_t status() const;
  // The value of the first header of the final reply with this name (letter case ignored).
  std::optional<std::string_view> header(std::string_view name) const;

  // The next bytes of the body, valid until the next call; empty once the body has ended.
  Expected<std::string_view> read_some(std::stop_token stop);
  // The rest of the body, or its first `limit` bytes when it is longer: the remainder is left unread, so a
  // body that never ends costs no more than the limit.
  Expected<std::string> read_all(std::stop_token stop, std::size_t limit = kNoLimit);
  // The same as UTF-8 text, decoded with the charset of its Content-Type (UTF-8 when none is given);
  // sequences that do not decode become U+FFFD.
  Expected<std::string> read_text(std::stop_token stop, std::size_t limit = kNoLimit);

  static constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

 private:
  friend class Client;
  explicit Response(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

// The URL in libcurl's normal form; only absolute http and https URLs pass (InvalidRequest otherwise). Every
// request's URL goes through this before anything is sent.
Expected<std::string> check_url(const std::string& text);

// Whether `send` would refuse the request before sending anything (its URL, a header name or value), with
// the error it would give; the body is not looked at.
Expected<void> check_request(const Request& request);

// The HTTP client: http and https only (redirects included), TLS verification always on, proxies from the
// environment, no cookies, no cache. Every call blocks its thread and takes a stop token that ends it within
// a few milliseconds. Safe to use from several threads at once; nothing is shared between two requests.
class Client {
 public:
  static Expected<std::shared_ptr<const Client>> build(ClientOptions options);

  // Sends the request and waits for the head of the final reply (redirects followed).
  Expected<Response> send(const Request& request, std::stop_token stop) const;

  const ClientOptions& options() const { return options_; }

  struct Key;  // only build() makes clients
  Client(const Key&, ClientOptions options) : options_(std::move(options)) {}

 private:
  ClientOptions options_;
};

}  // namespace tavik::http
