/*
 * Feeds event streams to the parser in pieces of chosen sizes and checks the events, the failure
 * and the amount of buffered text. The helpers follow the parser's cycle: feed a piece, call
 * next() until it has no event ready, and call end() after the last piece. Reading a stream whole
 * gives the reference result, and any way of cutting it must give the same. The later tests call
 * the parser directly, because they depend on when it is drained or on how much it holds.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/sse.hpp"

namespace tavik::http {
namespace {

// Equality covers the events and the failure together, so two readings match only if they also
// fail alike.
struct Outcome {
  std::vector<std::string> events;  // "type|data"
  std::optional<SseFailure> failure;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Feeds the stream in pieces whose sizes repeat `sizes` and collects what comes out.
Outcome read_in_pieces(std::string_view stream, const std::vector<std::size_t>& sizes,
                       std::size_t limit = SseParser::kDefaultLimit) {
  SseParser parser(limit);
  Outcome outcome;
  // Returns false once the parser has failed and true when it needs more input. next() has three
  // results: an error, success without an event, and an event whose text is copied out here before
  // the next call.
  const auto drain = [&] {
    while (true) {
      auto event = parser.next();
      if (!event) {
        outcome.failure = event.error().kind;
        return false;
      }
      if (!*event) return true;
      outcome.events.push_back(std::string((*event)->type) + "|" + std::string((*event)->data));
    }
  };
  // The sizes are used in rotation, so {3, 1, 2} cuts pieces of 3, 1, 2, 3 and so on. The last
  // step may pass the end of the stream, which is fine because substr shortens the piece and the
  // loop then stops. A size of 0 would never advance.
  for (std::size_t at = 0, piece = 0; at < stream.size(); ++piece) {
    const std::size_t size = sizes[piece % sizes.size()];
    parser.feed(stream.substr(at, size));
    at += size;
    // After a failure nothing more is fed and end() is not called.
    if (!drain()) return outcome;
  }
  // Closes a last line that has no line ending, so the drain after it can still deliver an event
  // such as "data: b".
  parser.end();
  drain();
  return outcome;
}

// Feeds the stream in pieces of `step` bytes (0: all at once).
Outcome read_stream(std::string_view stream, std::size_t step = 0, std::size_t limit = SseParser::kDefaultLimit) {
  // An empty stream with step 0 gives a size of 0, which does no harm because the loop is then
  // never entered.
  return read_in_pieces(stream, {step == 0 ? stream.size() : step}, limit);
}

TEST(SseParser, ReadsEventsWhateverTheChunkBoundaries) {
  struct Case {
    std::string name;
    std::string stream;
    std::vector<std::string> events;
  };
  // In "mixed endings" the first event closes with CRLF and a lone LF, the second with a lone CR
  // and a CRLF. In "several data lines" one blank after the colon is dropped, so "data:  three"
  // keeps its second one.
  const std::vector<Case> cases = {
      {"line feeds", "data: a\n\ndata: b\n\n", {"|a", "|b"}},
      {"CRLF", "data: a\r\n\r\ndata: b\r\n\r\n", {"|a", "|b"}},
      {"lone CR", "data: a\r\rdata: b\r\r", {"|a", "|b"}},
      {"mixed endings", "data: a\r\n\ndata: b\r\r\n", {"|a", "|b"}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "data: a\n\n",
       {"|a"}},
      {"several data lines", "data: one\ndata:two\ndata:  three\n\n", {"|one\ntwo\n three"}},
      {"comments and other fields", ": ping\nid: 7\nretry: 10\nevent: delta\ndata: x\n\n", {"delta|x"}},
      {"a field without a colon", "data\n\n", {"|"}},
      {"event type does not leak", "event: e\n\ndata: x\n\n", {"|x"}},
      {"no data, no event", ": only a comment\n\n\n", {}},
      {"UTF-8 text",
       "data: caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80\n\n",
       {"|caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80"}},
      {"last event without its blank line", "data: a\n\ndata: b", {"|a", "|b"}},
      {"last line ends in CR", "data: a\r", {"|a"}},
  };
  for (const auto& c : cases) {
    const Outcome whole = read_stream(c.stream);
    EXPECT_EQ(whole.events, c.events) << c.name;
    EXPECT_FALSE(whole.failure) << c.name;
    // Steps of 1 to 4 bytes cut the byte-order mark, the CRLF pairs and the multi-byte characters
    // at different places.
    for (std::size_t step = 1; step <= 4; ++step) EXPECT_EQ(read_stream(c.stream, step), whole) << c.name << step;
    // Single bytes between longer pieces: a CR at the end of one piece and its LF at the start of the next.
    for (const auto& sizes : {std::vector<std::size_t>{1, 40}, {40, 1}, {3, 1, 2}})
      EXPECT_EQ(read_in_pieces(c.stream, sizes), whole) << c.name << " in mixed pieces";
  }
}

TEST(SseParser, RefusesBytesThatAreNotUtf8) {
  // Worked out by their bits, ED A0 80 would be U+D800, C0 AF a two-byte spelling of "/", and F5
  // 80 80 80 U+140000.
  const std::vector<std::string> streams = {
      "data: \xFF\n\n",
      "data: \xC3\n\n",          // a sequence cut by the end of its line
      "data: \xED\xA0\x80\n\n",  // a surrogate
      "data: \xC0\xAF\n\n",      // an overlong form
      ": \xF5\x80\x80\x80\n\n",  // beyond U+10FFFF, even in a comment
  };
  for (const auto& stream : streams)
    for (std::size_t step : {0u, 1u}) EXPECT_EQ(read_stream(stream, step).failure, SseFailure::Utf8) << stream;
  // Events before the bad line are still delivered.
  const Outcome partial = read_stream("data: ok\n\ndata: \xFF\n\n");
  EXPECT_EQ(partial.events, std::vector<std::string>{"|ok"});
}

// The limit holds for a line with its field name but without its ending, and separately for the
// joined data of an event. Two lines of 12 bytes pass the first rule, yet their data counts 6 + 1
// + 5 = 12 with the joining line feed in one case and 6 + 1 + 6 = 13 in the other.
TEST(SseParser, RefusesALineOrAnEventBeyondItsLimit) {
  struct Case {
    std::string name;
    std::string stream;
    std::optional<SseFailure> failure;
  };
  // A limit of 12 bytes: "data: 123456" is exactly 12.
  const std::vector<Case> cases = {
      {"line at the limit", "data: 123456\n\n", std::nullopt},
      {"line at the limit, CRLF", "data: 123456\r\n\r\n", std::nullopt},
      {"line at the limit, unfinished", "data: 123456", std::nullopt},
      {"line over the limit", "data: 1234567\n\n", SseFailure::TooLong},
      {"line over the limit, unfinished", "data: 1234567", SseFailure::TooLong},
      {"comment over the limit", ": 12345678901\n\n", SseFailure::TooLong},
      {"event data at the limit", "data: 123456\ndata: 12345\n\n", std::nullopt},
      {"event data over the limit", "data: 123456\ndata: 123456\n\n", SseFailure::TooLong},
  };
  // The failure must not depend on the pieces, so the same stream is read whole and in steps of 1
  // to 3.
  for (const auto& c : cases)
    for (std::size_t step = 0; step <= 3; ++step)
      EXPECT_EQ(read_stream(c.stream, step, 12).failure, c.failure) << c.name << " in pieces of " << step;
}

TEST(SseParser, ReadsOnWhenFedAgainBeforeItWasDrained) {
  SseParser parser;
  parser.feed("data: a\r\n\r\n");
  auto first = parser.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->data, "a");
  // The parser was not asked again after its first event, so it may still hold the end of that
  // blank line. New text must join on without disturbing it. The colon after the two CRs shows
  // that no LF belongs to the second one.
  parser.feed("data: b\rdata: c\r\r:");
  auto second = parser.next();
  ASSERT_TRUE(second && *second) << (second ? "no event" : second.error().description);
  EXPECT_EQ((*second)->data, "b\nc");
}

TEST(SseParser, EndsAnEndlessLineWhateverItsPieces) {
  constexpr std::size_t limit = 64 * 1024;
  const std::string piece(4096, 'x');
  for (const std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SseParser parser(limit);
    parser.feed("data: ");
    std::optional<SseFailure> failure;
    std::size_t held = 0;
    // Up to four times the limit is fed without a line ending, so a parser that never refused
    // would end the loop with no failure set.
    for (std::size_t fed = 0; fed < 4 * limit && !failure; fed += size) {
      parser.feed(std::string_view(piece).substr(0, size));
      // Measured between feeding and parsing, when the buffer is at its fullest.
      held = std::max(held, parser.buffered());
      if (auto event = parser.next(); !event) failure = event.error().kind;
    }
    EXPECT_EQ(failure, SseFailure::TooLong) << size;
    EXPECT_LE(held, 2 * limit) << size;
  }
}

TEST(SseParser, HoldsOnlyTheUnfinishedLine) {
  SseParser parser;
  std::string stream;
  // The longest line, with 9999 in it, has 16 bytes, so the 32 allowed below leave room for one
  // unfinished event but not for a backlog.
  for (int i = 0; i < 10000; ++i) stream += "data: {\"n\":" + std::to_string(i) + "}\n\n";
  std::size_t events = 0;
  for (std::size_t at = 0; at < stream.size(); at += 1000) {
    parser.feed(std::string_view(stream).substr(at, 1000));
    while (auto event = parser.next()) {
      if (!*event) break;
      ++events;
    }
    EXPECT_LT(parser.buffered(), 32u);
  }
  EXPECT_EQ(events, 10000u);
}

}  // namespace
}  // namespace tavik::http
