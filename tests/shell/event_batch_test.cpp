#include "shell/gtk/event_batch.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/event_backlog.hpp"

namespace tavik::shell::gtk {
namespace {

using Texts = std::vector<std::string>;

// A value of a dictionary, read in place (g_variant_lookup would first write the whole dictionary out afresh);
// null when there is none.
const char* text_at(GVariant* dictionary, const std::string& key) {
  GVariant* value = g_variant_lookup_value(dictionary, key.c_str(), G_VARIANT_TYPE_STRING);
  if (value == nullptr) return nullptr;
  const char* text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);  // the dictionary still holds it
  return text;
}

// What one delivery call carries, as the page reads it: the event names and payloads by turns; the payloads
// of a parcel taken from the batch by its address's token and cut by their sizes.
Texts delivered(EventBatch& batch, GVariant* arguments) {
  GVariant* count = g_variant_lookup_value(arguments, "count", G_VARIANT_TYPE_UINT32);
  GVariant* names = g_variant_lookup_value(arguments, "names", G_VARIANT_TYPE_VARDICT);
  GVariant* payloads = g_variant_lookup_value(arguments, "payloads", G_VARIANT_TYPE_VARDICT);
  GVariant* sizes = g_variant_lookup_value(arguments, "sizes", G_VARIANT_TYPE_VARDICT);
  const std::string parcel = text_at(arguments, "parcel") != nullptr ? text_at(arguments, "parcel") : "(none)";
  std::string body;
  if (!parcel.empty()) {
    body = "(no parcel)";
    if (parcel.starts_with(kParcelAddress)) {
      const auto parts = batch.take_parcel(parcel.substr(kParcelAddress.size()));
      if (!parts.empty()) body.clear();
      for (const auto& part : parts) body += *part;
    }
  }
  Texts texts;
  std::size_t at = 0;
  for (guint32 i = 0; count != nullptr && i < g_variant_get_uint32(count); ++i) {
    const std::string key = std::to_string(i);
    texts.emplace_back(text_at(names, key) != nullptr ? text_at(names, key) : "(no name)");
    if (parcel.empty()) {
      texts.emplace_back(text_at(payloads, key) != nullptr ? text_at(payloads, key) : "(no payload)");
      continue;
    }
    GVariant* size = g_variant_lookup_value(sizes, key.c_str(), G_VARIANT_TYPE_DOUBLE);
    const auto length = size != nullptr ? static_cast<std::size_t>(g_variant_get_double(size)) : 0;
    if (size != nullptr) g_variant_unref(size);
    texts.push_back("parcel " + body.substr(std::min(at, body.size()), length));
    at += length;
  }
  for (GVariant* value : {count, names, payloads, sizes})
    if (value != nullptr) g_variant_unref(value);
  g_variant_unref(arguments);
  return texts;
}

TEST(EventBatch, EventsThatComeWhileACallIsInFlightGoTogetherInTheNextCallInOrder) {
  EventBacklog backlog;
  EventBatch batch;
  EXPECT_FALSE(batch.ready());

  // An idle page gets the first event at once, alone.
  batch.add("turn", backlog.hold(R"({"n":1})"));
  ASSERT_TRUE(batch.ready());
  EXPECT_EQ(delivered(batch, batch.start()), (Texts{"turn", R"({"n":1})"}));

  // While that call runs, later events wait, whatever their names.
  batch.add("turn", backlog.hold(R"({"n":2})"));
  batch.add("listen", backlog.hold("null"));
  batch.add("turn", backlog.hold(R"({"n":3})"));
  EXPECT_FALSE(batch.ready());

  // They go together, in arrival order, each name beside its own payload.
  batch.finish();
  ASSERT_TRUE(batch.ready());
  EXPECT_EQ(delivered(batch, batch.start()), (Texts{"turn", R"({"n":2})", "listen", "null", "turn", R"({"n":3})"}));

  // Once everything went and the call ended, nothing more is due.
  batch.finish();
  EXPECT_FALSE(batch.ready());
  batch.add("turn", backlog.hold(R"({"n":4})"));
  EXPECT_EQ(delivered(batch, batch.start()), (Texts{"turn", R"({"n":4})"}));
}

TEST(EventBatch, ABatchOfLargePayloadsIsFetchedOnceByThePageItWentTo) {
  EventBacklog backlog;
  const std::string most(kParcelBytes - 2, 'm');
  EventBatch overlay;
  EventBatch settings;
  for (EventBatch* page : {&overlay, &settings}) {
    page->add("first", backlog.hold(most));
    page->add("second", backlog.hold("1"));
  }
  // Just under the size: in the arguments.
  EXPECT_EQ(delivered(overlay, overlay.start()), (Texts{"first", most, "second", "1"}));
  overlay.finish();

  // At the size: one body with the payloads one after another, for that page only, once.
  settings.add("third", backlog.hold("2"));
  GVariant* arguments = settings.start();
  const std::string address = text_at(arguments, "parcel") != nullptr ? text_at(arguments, "parcel") : "";
  ASSERT_TRUE(address.starts_with(kParcelAddress)) << address;
  const std::string token = address.substr(kParcelAddress.size());
  EXPECT_TRUE(overlay.take_parcel(token).empty()) << "another page's parcel";
  EXPECT_EQ(delivered(settings, arguments),
            (Texts{"first", "parcel " + most, "second", "parcel 1", "third", "parcel 2"}));
  EXPECT_TRUE(settings.take_parcel(token).empty()) << "a parcel is handed out once";

  // A parcel the page did not fetch goes with the call's end.
  settings.finish();
  EXPECT_EQ(backlog.held_bytes(), 0u);
}

TEST(ParcelBody, IsThePayloadsOneAfterAnotherWithoutCopies) {
  EventBacklog backlog;
  const std::vector<SharedPayload> payloads{backlog.hold(R"({"a":"Grüße"})"), backlog.hold("[1,2]")};
  GInputStream* body = parcel_body(payloads);
  std::string read(64, '\0');
  gsize got = 0;
  ASSERT_TRUE(g_input_stream_read_all(body, read.data(), read.size(), &got, nullptr, nullptr));
  read.resize(got);
  EXPECT_EQ(read, *payloads[0] + *payloads[1]);
  g_object_unref(body);
}

TEST(EventBatch, TheEventsOfACallStayOnTheirWayUntilTheCallEnds) {
  EventBacklog backlog;
  EventBatch batch;
  batch.add("turn", backlog.hold(std::string(100, 'x')));
  g_variant_unref(batch.start());
  EXPECT_GT(backlog.held_bytes(), 100u) << "let go before the page ran the call";
  batch.finish();
  EXPECT_EQ(backlog.held_bytes(), 0u);
}

TEST(EventBatch, DroppingLetsGoOfEveryEventWaitingOrInACall) {
  EventBacklog backlog;
  EventBatch batch;
  batch.add("turn", backlog.hold(std::string(100, 'x')));
  g_variant_unref(batch.start());
  batch.add("turn", backlog.hold(std::string(100, 'y')));  // waits for the call in flight
  batch.drop();
  EXPECT_EQ(backlog.held_bytes(), 0u);
  EXPECT_FALSE(batch.ready());
  batch.add("turn", backlog.hold("z"));
  EXPECT_TRUE(batch.ready()) << "the dropped call still counts as in flight";
}

TEST(EventBatch, EveryPageGetsTheSamePayloadTextsNotCopies) {
  EventBacklog backlog;
  const SharedPayload answer = backlog.hold(R"({"type":"completed","text":"Grüße \"dir\"\n"})");
  EventBatch overlay;
  EventBatch settings;
  for (EventBatch* page : {&overlay, &settings}) {
    page->add("tavik:listen", backlog.hold("null"));
    page->add("tavik:turn", answer);
  }

  for (EventBatch* page : {&overlay, &settings}) {
    GVariant* arguments = page->start();
    GVariant* payloads = g_variant_lookup_value(arguments, "payloads", G_VARIANT_TYPE_VARDICT);
    ASSERT_NE(payloads, nullptr);
    EXPECT_EQ(text_at(payloads, "1"), answer->c_str()) << "the payload was copied into the arguments";

    // The arguments keep their payloads alive after the page's batch has let them go.
    page->finish();
    EXPECT_STREQ(text_at(payloads, "0"), "null");
    g_variant_unref(payloads);
    g_variant_unref(arguments);
  }
  EXPECT_EQ(backlog.held_bytes(), answer->size() + EventBacklog::kEventOverhead);
}

}  // namespace
}  // namespace tavik::shell::gtk
