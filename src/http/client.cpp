/*
 * Carries out HTTP exchanges with libcurl on the calling thread and hands the reply body over
 * piece by piece. Client::send checks the URL, prepares a Transfer and drives it until the head of
 * the final reply is in; the Response then owns the Transfer, and reads drive it further. libcurl
 * calls on_header and on_body from within those drives, so the fields they fill need no lock. Body
 * bytes collect in pending_ up to a limit, where the transfer pauses until a read has drained
 * them. A failure after the head comes out of a later read.
 */
#include "http/client.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "http/text.hpp"
#include "libcurl/functions.hpp"

namespace tavik::http {
namespace {

using namespace std::chrono_literals;

// Body bytes held while the reader is busy; beyond this libcurl is paused, so the socket (and the sender)
// waits instead of memory growing.
constexpr std::size_t kHighWater = 64 * 1024;

// libcurl's functions. Reached only once `loaded_library` has succeeded: by a client (built only then) and
// by the URL check after its own call.
const libcurl::Functions& api() { return **libcurl::functions(); }

struct EasyCleanup {
  void operator()(CURL* handle) const { api().easy_cleanup(handle); }
};
struct MultiCleanup {
  void operator()(CURLM* handle) const { api().multi_cleanup(handle); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { api().slist_free_all(list); }
};
struct MimeFree {
  void operator()(curl_mime* mime) const { api().mime_free(mime); }
};
struct UrlCleanup {
  void operator()(CURLU* url) const { api().url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const { api().free(text); }
};

std::unexpected<Error> failure(FailureKind kind, std::string description) {
  return std::unexpected(Error{kind, std::move(description)});
}

// Opens libcurl on the first call; a machine without it gets the reason and the package to install.
Expected<void> loaded_library() {
  const auto loaded = libcurl::functions();
  if (loaded) return {};
  const auto* platform = std::get_if<errors::Platform>(&loaded.error().value());
  return failure(FailureKind::Transfer, platform != nullptr ? platform->text : loaded.error().message());
}

// libcurl's global set-up, once; only after `loaded_library` has succeeded.
bool curl_ready() {
  // A function-local static is initialised once even when threads race for it. A failure is
  // remembered: later calls answer false without another attempt.
  static const bool ready = api().global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// Connect gathers name lookup, connection, proxy and TLS failures; a code not listed becomes
// Transfer. libcurl reports a connection attempt that runs out of time as
// CURLE_OPERATION_TIMEDOUT, so that counts as TimedOut, not Connect.
FailureKind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return FailureKind::TimedOut;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_PROXY: return FailureKind::Connect;
    case CURLE_URL_MALFORMAT: return FailureKind::InvalidRequest;
    default: return FailureKind::Transfer;
  }
}

// The characters HTTP allows in a header name. Colon, space and line ends are not among them, so a
// name cannot run into its value or start another line.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// A header line that libcurl sends as given. A value holding a control character (a key with a line feed,
// say) is refused before anything leaves: it could split the request. The value is never quoted back, as it
// may be a secret.
Expected<std::string> header_line(const Header& header) {
  if (header.name.empty() || !std::all_of(header.name.begin(), header.name.end(), is_token_char))
    return failure(FailureKind::InvalidRequest, "invalid header name");
  const bool control = std::any_of(header.value.begin(), header.value.end(), [](char c) {
    // Where char is signed, a byte of 0x80 or more would be negative and look like a control
    // character; the cast lets UTF-8 values through. A tab is refused with the rest.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
  if (control) return failure(FailureKind::InvalidRequest, fmt::format("invalid value for header {}", header.name));
  // "Name:" alone would remove the header; "Name;" sends it empty.
  if (header.value.empty()) return header.name + ";";
  return header.name + ": " + header.value;
}

std::uint16_t status_of(std::string_view status_line) {
  // "HTTP/1.1 200 OK", "HTTP/2 200"
  const auto space = status_line.find(' ');
  // Three characters must follow the space: in "HTTP/2 200" the space is at 6 and the size is 10,
  // just enough. The answer 0 means no readable status, which on_header treats as interim.
  if (space == std::string_view::npos || status_line.size() < space + 4) return 0;
  std::uint16_t status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    const char c = status_line[i];
    if (c < '0' || c > '9') return 0;
    status = static_cast<std::uint16_t>(status * 10 + (c - '0'));
  }
  return status;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

Expected<std::string> check_url(const std::string& text) {
  // libcurl takes the text as a C string and would stop at the zero byte, leaving the part behind
  // it unchecked.
  if (text.find('\0') != std::string::npos) return failure(FailureKind::InvalidRequest, "invalid URL");
  if (auto loaded = loaded_library(); !loaded) return std::unexpected(std::move(loaded).error());
  std::unique_ptr<CURLU, UrlCleanup> url(api().url());
  if (!url) return failure(FailureKind::Transfer, "out of memory");
  if (const CURLUcode code = api().url_set(url.get(), CURLUPART_URL, text.c_str(), 0); code != CURLUE_OK)
    return failure(FailureKind::InvalidRequest, fmt::format("invalid URL: {}", api().url_strerror(code)));
  char* raw_scheme = nullptr;
  if (api().url_get(url.get(), CURLUPART_SCHEME, &raw_scheme, 0) != CURLUE_OK)
    return failure(FailureKind::InvalidRequest, "invalid URL: no scheme");
  const std::unique_ptr<char, CurlFree> scheme(raw_scheme);
  if (std::string_view(scheme.get()) != "http" && std::string_view(scheme.get()) != "https")
    return failure(FailureKind::InvalidRequest, fmt::format("unsupported URL scheme {}", scheme.get()));
  char* raw_full = nullptr;
  if (api().url_get(url.get(), CURLUPART_URL, &raw_full, 0) != CURLUE_OK)
    return failure(FailureKind::InvalidRequest, "invalid URL");
  const std::unique_ptr<char, CurlFree> full(raw_full);
  // The URL as libcurl puts it together again, copied before its buffer is freed. send requests
  // this text, so what was checked is what is used.
  return std::string(full.get());
}

// One exchange: its libcurl handles, the head of the final reply and the body bytes not yet read.
class Transfer {
 public:
  Transfer() = default;
  // libcurl holds `this` and the address of the error buffer, so the object must stay where it is;
  // a Response moves the pointer to it instead.
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  ~Transfer() {
    // libcurl wants the easy handle out of the multi handle before either goes, and the header list and
    // the form alive until the easy handle is gone.
    if (multi_ && easy_ && added_) api().multi_remove_handle(multi_.get(), easy_.get());
    // Left to themselves, the members would go in reverse order of declaration, freeing the form
    // and the header list before the easy handle.
    easy_.reset();
    mime_.reset();
    header_list_.reset();
    multi_.reset();
  }

  Expected<void> prepare(const ClientOptions& options, const Request& request, const std::string& url) {
    easy_.reset(api().easy_init());
    multi_.reset(api().multi_init());
    if (!easy_ || !multi_) return failure(FailureKind::Transfer, "could not start a transfer");
    CURL* easy = easy_.get();
    error_text_[0] = '\0';

    api().easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text_.data());
    // Keeps libcurl from using signals for its timeouts, which would disturb other threads.
    api().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    api().easy_setopt(easy, CURLOPT_URL, url.c_str());
    api().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // The target of a redirect does not pass check_url, so its limit to http and https is set
    // here.
    api().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    api().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    api().easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
    api().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    api().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    api().easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    api().easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    // Otherwise a proxy's "200" to CONNECT would reach on_header and pass for the final reply.
    api().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    api().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    const auto timeout = request.timeout ? request.timeout : options.timeout;
    // libcurl reads 0 as no limit, so a given timeout of 0 ms becomes 1 ms, and only an absent one
    // turns into 0. The limit spans the whole exchange, body included.
    api().easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout ? static_cast<long>(std::max(timeout->count(), 1L)) : 0L);
    if (!options.user_agent.empty()) api().easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
    api().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    api().easy_setopt(easy, CURLOPT_HEADERDATA, this);
    api().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    api().easy_setopt(easy, CURLOPT_WRITEDATA, this);

    bool has_content_type = false;
    for (const Header& header : request.headers) {
      auto line = header_line(header);
      if (!line) return std::unexpected(std::move(line).error());
      if (!append_header(*line)) return failure(FailureKind::Transfer, "out of memory");
      if (ascii_iequals(header.name, "content-type")) has_content_type = true;
    }
    // No "Expect: 100-continue" round trip for larger bodies.
    if (!append_header("Expect:")) return failure(FailureKind::Transfer, "out of memory");

    if (request.method == Method::Get) {
      api().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (const auto* form = std::get_if<FormParts>(&request.body)) {
      if (auto built = build_form(*form); !built) return built;
      api().easy_setopt(easy, CURLOPT_MIMEPOST, mime_.get());
    } else {
      const auto* bytes = std::get_if<std::string>(&request.body);
      api().easy_setopt(easy, CURLOPT_POST, 1L);
      // With the size stated, a body may contain zero bytes; libcurl would otherwise measure it as
      // a C string. A request without a body posts length 0.
      api().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes ? bytes->size() : 0));
      // libcurl keeps this pointer and copies nothing, so the request must outlive the sending of
      // its body.
      api().easy_setopt(easy, CURLOPT_POSTFIELDS, bytes ? bytes->data() : "");
      // libcurl would otherwise label the bytes as a urlencoded form.
      if (!has_content_type && !append_header("Content-Type:")) return failure(FailureKind::Transfer, "out of memory");
    }
    api().easy_setopt(easy, CURLOPT_HTTPHEADER, header_list_.get());

    if (api().multi_add_handle(multi_.get(), easy) != CURLM_OK)
      return failure(FailureKind::Transfer, "could not start a transfer");
    added_ = true;
    return {};
  }

  // Runs libcurl on this thread until `ready()` holds, the exchange ends or `stop` fires. A stop request
  // wakes the poll at once.
  template <typename Ready>
  Expected<void> drive(const std::stop_token& stop, const Ready& ready) {
    CURLM* multi = multi_.get();
    // multi_wakeup may be called from another thread while this one is in the poll. The callback
    // object goes when this function returns, waiting for a wake-up in progress, so none can reach
    // the multi handle later.
    const std::stop_callback wake(stop, [multi] { api().multi_wakeup(multi); });
    while (true) {
      // The one error this function returns itself; it leaves done_ and failure_ as they were.
      if (stop.stop_requested()) return failure(FailureKind::Cancelled, "cancelled");
      int running = 0;
      if (const CURLMcode code = api().multi_perform(multi, &running); code != CURLM_OK) {
        // A libcurl error is stored through finish and the return is still a success, so callers
        // must look at the stored state.
        finish(Error{FailureKind::Transfer, api().multi_strerror(code)});
        return {};
      }
      // Comes before the test below, so an exchange that ended in this round is noticed now
      // instead of after another poll.
      collect_done();
      if (ready() || done_) return {};
      if (const CURLMcode code = api().multi_poll(multi, nullptr, 0, 1000, nullptr); code != CURLM_OK) {
        finish(Error{FailureKind::Transfer, api().multi_strerror(code)});
        return {};
      }
    }
  }

  // Buffered bytes come first, then a stored failure, then an empty view for the end, so data
  // received before a broken connection still reaches the reader. The view stays valid until the
  // next call, which clears handed_.
  Expected<std::string_view> read_some(const std::stop_token& stop) {
    handed_.clear();
    if (pending_.empty() && paused_) {
      // Cleared before the call, because easy_pause may run on_body right there, and that may
      // pause again.
      paused_ = false;
      api().easy_pause(easy_.get(), CURLPAUSE_CONT);
    }
    if (pending_.empty() && !done_) {
      if (auto driven = drive(stop, [this] { return !pending_.empty(); }); !driven)
        return std::unexpected(driven.error());
    }
    if (!pending_.empty()) {
      std::swap(handed_, pending_);
      return std::string_view(handed_);
    }
    if (failure_) return std::unexpected(*failure_);
    return std::string_view();
  }

  bool head_done() const { return head_done_; }
  const std::optional<Error>& failure_result() const { return failure_; }
  std::uint16_t status() const { return status_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

 private:
  bool append_header(const std::string& line) {
    curl_slist* extended = api().slist_append(header_list_.get(), line.c_str());
    if (extended == nullptr) return false;
    // Appending to a non-empty list gives back the same head, so the old pointer is let go first;
    // reset alone would free the list just extended.
    header_list_.release();
    header_list_.reset(extended);
    return true;
  }

  Expected<void> build_form(const FormParts& parts) {
    mime_.reset(api().mime_init(easy_.get()));
    if (!mime_) return failure(FailureKind::Transfer, "out of memory");
    for (const FormPart& part : parts) {
      curl_mimepart* field = api().mime_addpart(mime_.get());
      if (field == nullptr) return failure(FailureKind::Transfer, "out of memory");
      // Each step runs only if the one before succeeded, so `code` keeps the first failure.
      // mime_data copies the bytes, so they need not outlive this call. A half-built form stays
      // with mime_ and is freed by the destructor.
      CURLcode code = api().mime_name(field, part.name.c_str());
      if (code == CURLE_OK) code = api().mime_data(field, part.data.data(), part.data.size());
      if (code == CURLE_OK && part.file_name) code = api().mime_filename(field, part.file_name->c_str());
      if (code == CURLE_OK && part.content_type) code = api().mime_type(field, part.content_type->c_str());
      if (code != CURLE_OK)
        return failure(FailureKind::InvalidRequest, fmt::format("invalid form part: {}", api().easy_strerror(code)));
    }
    return {};
  }

  void collect_done() {
    int queued = 0;
    while (CURLMsg* message = api().multi_info_read(multi_.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      const CURLcode code = message->data.result;
      if (code == CURLE_OK) {
        finish(std::nullopt);
        continue;
      }
      const std::string_view detail(error_text_.data());
      finish(Error{classify(code), std::string(detail.empty() ? api().easy_strerror(code) : detail)});
    }
  }

  // Without an error this marks a clean end. With one, head_done_ stays as it was, which lets send
  // tell a failure before the head from one in the body.
  void finish(std::optional<Error> error) {
    done_ = true;
    failure_ = std::move(error);
    // A reply that ended without a head of its own (a redirect libcurl chose not to follow) is final as is.
    if (!failure_ && !head_done_) {
      head_done_ = true;
      status_ = block_status_;
      headers_ = std::move(block_);
    }
  }

  // Called by libcurl for one header line at a time, line end included and without a terminating
  // zero. Returning anything but `size` would abort the transfer, so ignored lines are answered
  // with `size` too.
  static std::size_t on_header(char* data, std::size_t, std::size_t size, void* user) {
    auto& self = *static_cast<Transfer*>(user);
    std::string_view line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (self.head_done_) return size;  // trailers
    if (line.starts_with("HTTP/")) {
      // A status line opens a new reply and drops the headers of the one before. With 100, then
      // 302 with Location, then 200, the block is filled three times and only the last is kept.
      self.block_.clear();
      self.block_status_ = status_of(line);
      self.block_has_location_ = false;
      return size;
    }
    if (line.empty()) {
      // Informational replies and redirects that libcurl follows are not the reply the caller waits for.
      const bool interim = self.block_status_ < 200 ||
                           (self.block_status_ >= 300 && self.block_status_ < 400 && self.block_has_location_);
      if (!interim) {
        self.head_done_ = true;
        self.status_ = self.block_status_;
        self.headers_ = std::move(self.block_);
      }
      return size;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return size;
    const std::string_view name = trim_blanks(line.substr(0, colon));
    if (ascii_iequals(name, "location")) self.block_has_location_ = true;
    self.block_.emplace_back(std::string(name), std::string(trim_blanks(line.substr(colon + 1))));
    return size;
  }

  static std::size_t on_body(char* data, std::size_t, std::size_t size, void* user) {
    auto& self = *static_cast<Transfer*>(user);
    if (!self.head_done_) return size;  // the body of a reply that was followed elsewhere
    // The test comes before the append, so pending_ can pass the limit by one delivery: with 65535
    // bytes held, another 16384 are still taken. libcurl keeps a refused delivery and offers it
    // again after CURLPAUSE_CONT, so no byte is lost.
    if (self.pending_.size() >= kHighWater) {
      self.paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self.pending_.append(data, size);
    return size;
  }

  std::unique_ptr<CURLM, MultiCleanup> multi_;
  std::unique_ptr<CURL, EasyCleanup> easy_;
  std::unique_ptr<curl_slist, SlistFree> header_list_;
  std::unique_ptr<curl_mime, MimeFree> mime_;
  bool added_ = false;
  std::array<char, CURL_ERROR_SIZE> error_text_{};

  std::vector<std::pair<std::string, std::string>> block_;  // headers of the reply being received
  std::uint16_t block_status_ = 0;
  bool block_has_location_ = false;
  bool head_done_ = false;
  std::uint16_t status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;

  std::string pending_;  // body bytes received and not yet handed out
  std::string handed_;   // the bytes the last read_some handed out
  bool paused_ = false;
  // Set by finish, after which no more bytes come; with failure_ empty it means a clean end.
  bool done_ = false;
  std::optional<Error> failure_;
};

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::uint16_t Response::status() const { return transfer_->status(); }

// The first match wins when a header is repeated. The view points into the transfer and lasts no
// longer than it does.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [key, value] : transfer_->headers())
    if (ascii_iequals(key, name)) return std::string_view(value);
  return std::nullopt;
}

Expected<std::string_view> Response::read_some(std::stop_token stop) { return transfer_->read_some(stop); }

// Cuts the body at `limit` without an error: with a limit of 10 and chunks of 6 and 7 bytes, 4
// bytes of the second are kept. A failure discards what was gathered.
Expected<std::string> Response::read_all(std::stop_token stop, std::size_t limit) {
  std::string body;
  while (body.size() < limit) {
    auto chunk = transfer_->read_some(stop);
    if (!chunk) return std::unexpected(std::move(chunk).error());
    if (chunk->empty()) break;
    body.append(chunk->substr(0, limit - body.size()));
  }
  return body;
}

Expected<std::string> Response::read_text(std::stop_token stop, std::size_t limit) {
  auto body = read_all(std::move(stop), limit);
  if (!body) return body;
  return decode_text(*body, charset_of(header("Content-Type").value_or("")));
}

// Defined here alone, so code elsewhere cannot make one; the constructor takes it, which leaves
// build as the way to a client.
struct Client::Key {};

// Makes the URL and header checks of send and drops their results, so a bad request can be refused
// without a connection.
Expected<void> check_request(const Request& request) {
  if (auto url = check_url(request.url); !url) return std::unexpected(std::move(url).error());
  for (const Header& header : request.headers) {
    if (auto line = header_line(header); !line) return std::unexpected(std::move(line).error());
  }
  return {};
}

Expected<std::shared_ptr<const Client>> Client::build(ClientOptions options) {
  if (auto loaded = loaded_library(); !loaded) return std::unexpected(std::move(loaded).error());
  if (!curl_ready()) return failure(FailureKind::Transfer, "libcurl could not be initialised");
  const bool control = std::any_of(options.user_agent.begin(), options.user_agent.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
  // The user agent goes into the request without passing header_line, so it gets the same test
  // here.
  if (control) return failure(FailureKind::InvalidRequest, "invalid user agent");
  return std::make_shared<const Client>(Key{}, std::move(options));
}

// Returns once the head of the final reply is in; body bytes that came along wait in pending_ for
// the first read.
Expected<Response> Client::send(const Request& request, std::stop_token stop) const {
  auto url = check_url(request.url);
  if (!url) return std::unexpected(std::move(url).error());
  auto transfer = std::make_unique<Transfer>();
  if (auto prepared = transfer->prepare(options_, request, *url); !prepared)
    return std::unexpected(std::move(prepared).error());
  if (auto driven = transfer->drive(stop, [&] { return transfer->head_done(); }); !driven)
    return std::unexpected(std::move(driven).error());
  // A failure in the same round as the head is not reported here: the response is returned and a
  // read brings the error.
  if (!transfer->head_done()) {
    if (const auto& error = transfer->failure_result()) return std::unexpected(*error);
    return failure(FailureKind::Transfer, "the exchange ended without a reply");
  }
  return Response(std::move(transfer));
}

}  // namespace tavik::http
