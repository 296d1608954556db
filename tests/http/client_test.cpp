/*
 * Runs the HTTP client against servers on the loopback interface and compares what the server
 * received with what the caller got back. A LoopbackServer gets its routes first, is then started,
 * and is asked for a URL after that. A send ends either in an error with a kind or in a response
 * whose head has arrived, and the body is then pulled from that response with its own chance to
 * fail. Stop tokens go into the send and into the body reads, and an empty one means that nobody
 * will ask for a stop.
 */
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "support/loopback_server.hpp"

namespace tavik::http {
namespace {

using namespace std::chrono_literals;
using testing::DripScript;
using testing::LoopbackServer;

// The user agent is fixed here so that a test can compare the header exactly. The stall test
// passes a much shorter timeout than 10 s, so that the client gives up before its server does.
std::shared_ptr<const Client> make_client(std::optional<std::chrono::milliseconds> timeout = 10s) {
  auto client = Client::build({.timeout = timeout, .connect_timeout = 5s, .user_agent = "Tavik/0.1.0"});
  EXPECT_TRUE(client.has_value());
  return *client;
}

Request get(std::string url) { return Request{.method = Method::Get, .url = std::move(url)}; }

TEST(HttpClient, SendsTheRequestAsGivenAndReadsTheReply) {
  LoopbackServer server;
  server.routes().Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
    // A status other than the usual 200 shows that the handler's answer is what comes through.
    response.status = 201;
    response.set_content("got " + request.body, "text/plain");
  });
  server.start();

  Request request{.method = Method::Post, .url = server.url("/echo")};
  request.headers = {{"Authorization", "Bearer k-123"}, {"Content-Type", "application/json"}};
  request.body = std::string(R"({"a":1})");
  // The temporary client pointer is gone after this statement while the response is read below, so
  // reading must not rely on the caller keeping the client.
  auto response = make_client()->send(request, {});
  ASSERT_TRUE(response.has_value()) << response.error().description;
  EXPECT_EQ(response->status(), 201);
  // The handler's reply names this header Content-Type, so the lookup has to ignore case.
  EXPECT_EQ(response->header("content-type"), "text/plain");
  EXPECT_EQ(response->read_all({}), R"(got {"a":1})");

  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.header("User-Agent"), "Tavik/0.1.0");
  EXPECT_EQ(seen.header("Authorization"), "Bearer k-123");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  // A client may announce Expect: 100-continue and hold its body back for a go-ahead. The request
  // did not ask for that, so it must not appear.
  EXPECT_FALSE(seen.has_header("Expect"));
}

TEST(HttpClient, RefusesBadRequestsBeforeAnythingLeaves) {
  LoopbackServer server;
  // The route exists and would answer 200, so a bad request that slipped through would show both
  // as a response and in the server's list.
  server.routes().Get("/x", [](const httplib::Request&, httplib::Response& response) { response.status = 200; });
  server.start();

  struct Case {
    std::string name;
    Request request;
  };
  Request key_with_line_feed = get(server.url("/x"));
  // On the wire a line feed ends the header line, and "def" would be read as the start of another
  // one.
  key_with_line_feed.headers = {{"Authorization", "Bearer abc\ndef"}};
  Request key_with_delete = get(server.url("/x"));
  key_with_delete.headers = {{"Authorization", "Bearer abc\x7f"}};
  Request key_with_tab = get(server.url("/x"));
  key_with_tab.headers = {{"Authorization", "Bearer abc\tdef"}};
  Request bad_header_name = get(server.url("/x"));
  bad_header_name.headers = {{"Bad Name", "v"}};
  const std::vector<Case> cases = {
      {"line feed in a header value", key_with_line_feed},
      {"DEL in a header value", key_with_delete},
      {"tab in a header value", key_with_tab},
      {"space in a header name", bad_header_name},
      {"no URL at all", get("not a url")},
      {"no scheme", get("127.0.0.1:" + std::to_string(server.port()) + "/x")},
      {"another scheme", get("ftp://127.0.0.1:" + std::to_string(server.port()) + "/x")},
      {"file scheme", get("file:///etc/hostname")},
      {"blank inside", get(server.url("/x y"))},
  };
  for (const auto& c : cases) {
    auto response = make_client()->send(c.request, {});
    ASSERT_FALSE(response.has_value()) << c.name;
    EXPECT_EQ(response.error().kind, FailureKind::InvalidRequest) << c.name;
    // The three bad header values contain "abc", so finding it here would mean that a key can
    // travel into logs inside an error text.
    EXPECT_EQ(response.error().description.find("abc"), std::string::npos) << "a header value was quoted back";
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, TellsTimeOutsFromFailuresToConnect) {
  testing::RefusedPort refused;
  testing::SilentServer silent;
  auto no_connection = make_client()->send(get(refused.base_url() + "/models"), {});
  ASSERT_FALSE(no_connection.has_value());
  EXPECT_EQ(no_connection.error().kind, FailureKind::Connect) << no_connection.error().description;

  Request slow = get(silent.base_url() + "/models");
  // This limit is meant to take the place of the client's 10 s for one request. The connection
  // itself succeeds, so what runs out is the wait for the head.
  slow.timeout = 300ms;
  auto no_answer = make_client()->send(slow, {});
  ASSERT_FALSE(no_answer.has_value());
  EXPECT_EQ(no_answer.error().kind, FailureKind::TimedOut) << no_answer.error().description;
}

TEST(HttpClient, BodyFailuresAreReportedAfterTheBytesThatArrived) {
  LoopbackServer server;
  server.routes().Get("/broken", testing::drip(server, {.pieces = {"one ", "two "}, .break_after = 2}));
  // The server falls silent for 5 s after its piece, well beyond the 400 ms that the client below
  // allows.
  server.routes().Get("/stall", testing::drip(server, {.pieces = {"one "}, .stall_at_end = 5s}));
  server.start();

  auto broken = make_client()->send(get(server.url("/broken")), {});
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken->status(), 200);
  std::string seen;
  // Declared outside the loop because its last state is the result. An error and an empty chunk,
  // which marks the normal end of the body, both leave the loop, and the check after it demands
  // the error. The chunk is a view, so its bytes are appended before the next read.
  Expected<std::string_view> chunk;
  while ((chunk = broken->read_some({})) && !chunk->empty()) seen += *chunk;
  EXPECT_EQ(seen, "one two ");
  ASSERT_FALSE(chunk.has_value());
  EXPECT_EQ(chunk.error().kind, FailureKind::Transfer) << chunk.error().description;

  // The head arrives in time and the send succeeds. The timeout then strikes in read_all, which
  // shows that it covers the body too.
  auto stalled = make_client(400ms)->send(get(server.url("/stall")), {});
  ASSERT_TRUE(stalled.has_value());
  auto rest = stalled->read_all({});
  ASSERT_FALSE(rest.has_value());
  EXPECT_EQ(rest.error().kind, FailureKind::TimedOut);
}

TEST(HttpClient, AuthorizationDoesNotFollowARedirectToAnotherHost) {
  // Another address makes this a different host and not merely another port of the same one. It is
  // started before the first server's handler has to build a URL from it.
  LoopbackServer other("127.0.0.2");
  other.routes().Get("/v1/models", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("{}", "application/json");
  });
  other.start();
  LoopbackServer first;
  first.routes().Get("/v1/models", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(other.url("/v1/models"), 302);
  });
  first.start();

  Request request = get(first.url("/v1/models"));
  request.headers = {{"Authorization", "Bearer secret-key"}};
  auto response = make_client()->send(request, {});
  ASSERT_TRUE(response.has_value()) << response.error().description;
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->read_all({}), "{}");
  EXPECT_EQ(first.requests().at(0).header("Authorization"), "Bearer secret-key");
  // The count is asserted before the element is used, and it also shows that the redirect was
  // followed exactly once.
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].has_header("Authorization"));
}

TEST(HttpClient, StopEndsAWaitForTheHeadAndAStreamingBody) {
  testing::SilentServer silent;
  std::stop_source stop_head;
  // The send blocks until a head arrives, so it runs on its own thread. The future is declared
  // after the server and the stop source, and its destructor waits for the task, so the captured
  // references stay valid.
  auto waiting = std::async(std::launch::async,
                            [&] { return make_client()->send(get(silent.base_url() + "/x"), stop_head.get_token()); });
  // Still waiting after 50 ms proves that the stop below interrupts a running wait.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  stop_head.request_stop();
  // Five seconds is less than the client's 10 s timeout, so a send that ignored the stop would
  // fail here.
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto head = waiting.get();
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind, FailureKind::Cancelled);

  LoopbackServer server;
  std::promise<void> client_gone;
  auto gone = client_gone.get_future();
  server.routes().Get(
      "/drip",
      testing::drip(server, {.pieces = {"piece "}, .gap = 10ms, .repeat_last_until_gone = true, .on_client_gone = [&] {
                               client_gone.set_value();
                             }}));
  server.start();
  std::stop_source stop_body;
  auto sent = make_client()->send(get(server.url("/drip")), stop_body.get_token());
  ASSERT_TRUE(sent.has_value());
  // An optional lets the test destroy the response at a chosen moment and go on watching the
  // server.
  std::optional<Response> response(std::move(*sent));
  // Reading one piece first makes sure that the body is already streaming when the stop is
  // requested.
  auto first = response->read_some(stop_body.get_token());
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->empty());
  std::thread stopper([&] {
    std::this_thread::sleep_for(30ms);
    stop_body.request_stop();
  });
  // The server repeats its piece without end, so a read that never noticed the stop would keep
  // this loop going. It leaves through an error, which stays in the variable for the check below.
  Expected<std::string_view> chunk;
  while ((chunk = response->read_some(stop_body.get_token()))) ASSERT_FALSE(chunk->empty());
  stopper.join();
  EXPECT_EQ(chunk.error().kind, FailureKind::Cancelled);
  // Destroying the response has to give up the connection. The server reports that through the
  // promise, whose value may be set once only.
  response.reset();
  EXPECT_EQ(gone.wait_for(5s), std::future_status::ready) << "the server kept writing into the exchange";
}

TEST(HttpClient, SendsMultipartFormsWithTheirLength) {
  LoopbackServer server;
  server.routes().Post("/audio/transcriptions", [](const httplib::Request& request, httplib::Response& response) {
    std::string summary;
    // httplib keeps these parts in a multimap sorted by name, so "file" comes before "model" in
    // the summary whatever order they were sent in.
    for (const auto& [name, part] : request.files)
      summary += name + "=" + part.content + "|" + part.filename + "|" + part.content_type + ";";
    response.set_content(summary, "text/plain");
  });
  server.start();

  Request request{.method = Method::Post, .url = server.url("/audio/transcriptions")};
  // The explicit length of 6 keeps the zero byte: 4 letters, the zero and \x01. Without it the
  // string would end after "RIFF". The expected text below needs 11 for the same reason, 5 for
  // "file=" and 6 for the data.
  request.body = FormParts{
      {.name = "file", .data = std::string("RIFF\0\x01", 6), .file_name = "utterance.wav", .content_type = "audio/wav"},
      {.name = "model", .data = "whisper-large-v3-turbo"},
  };
  auto response = make_client()->send(request, {});
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->read_all({}),
            std::string("file=RIFF\0\x01", 11) + "|utterance.wav|audio/wav;model=whisper-large-v3-turbo||;");
  const auto seen = server.requests().at(0);
  EXPECT_TRUE(seen.header("Content-Type").starts_with("multipart/form-data; boundary="));
  // The two contents are 6 + 22 = 28 bytes, so a length above 200 must include the boundaries and
  // the part headers.
  EXPECT_GT(std::stoul(seen.header("Content-Length")), 200u);
}

TEST(HttpClient, DecodesTextInTheCharsetOfTheReply) {
  LoopbackServer server;
  server.routes().Get("/latin1", [](const httplib::Request&, httplib::Response& response) {
    // An error status does not keep the body from being read and decoded.
    response.status = 400;
    response.set_content("caf\xE9", "text/plain; charset=ISO-8859-1");
  });
  server.routes().Get("/broken-utf8", [](const httplib::Request&, httplib::Response& response) {
    // No charset is named here, so the bytes are taken as UTF-8 and \xFF becomes U+FFFD, the bytes
    // EF BF BD.
    response.set_content("ok \xFF end", "text/plain");
  });
  server.start();
  EXPECT_EQ(make_client()->send(get(server.url("/latin1")), {})->read_text({}), "caf\xC3\xA9");
  EXPECT_EQ(make_client()->send(get(server.url("/broken-utf8")), {})->read_text({}), "ok \xEF\xBF\xBD end");
}

}  // namespace
}  // namespace tavik::http
