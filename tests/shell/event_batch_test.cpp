#include "shell/gtk/event_batch.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/event_backlog.hpp"

namespace tavik::shell::gtk {
namespace {

using Texts = std::vector<std::string>;

// Event names and payload texts by turns.
Texts texts_of(const std::vector<BatchedEvent>& events) {
  Texts texts;
  for (const auto& event : events) {
    texts.push_back(event.name);
    texts.push_back(*event.payload);
  }
  return texts;
}

TEST(EventBatch, EventsThatComeWhileACallIsInFlightGoTogetherInTheNextCallInOrder) {
  EventBacklog backlog;
  EventBatch batch;
  EXPECT_FALSE(batch.ready());

  // An idle page gets the first event at once, alone.
  batch.add("turn", backlog.hold(R"({"n":1})"));
  ASSERT_TRUE(batch.ready());
  EXPECT_EQ(texts_of(batch.start()), (Texts{"turn", R"({"n":1})"}));

  // While that call runs, later events wait, whatever their names.
  batch.add("turn", backlog.hold(R"({"n":2})"));
  batch.add("listen", backlog.hold("null"));
  batch.add("turn", backlog.hold(R"({"n":3})"));
  EXPECT_FALSE(batch.ready());

  // They go together, in arrival order, each name beside its own payload.
  batch.finish();
  ASSERT_TRUE(batch.ready());
  EXPECT_EQ(texts_of(batch.start()), (Texts{"turn", R"({"n":2})", "listen", "null", "turn", R"({"n":3})"}));

  // Once everything went and the call ended, nothing more is due.
  batch.finish();
  EXPECT_FALSE(batch.ready());
  batch.add("turn", backlog.hold(R"({"n":4})"));
  EXPECT_EQ(texts_of(batch.start()), (Texts{"turn", R"({"n":4})"}));
}

TEST(EventBatch, TheEventsOfACallStayOnTheirWayUntilTheCallEnds) {
  EventBacklog backlog;
  EventBatch batch;
  batch.add("turn", backlog.hold(std::string(100, 'x')));
  (void)batch.start();
  EXPECT_GT(backlog.held_bytes(), 100u) << "let go before the page ran the call";
  batch.finish();
  EXPECT_EQ(backlog.held_bytes(), 0u);
}

TEST(DeliveryArguments, CarryEveryPageTheSamePayloadTextsNotCopies) {
  EventBacklog backlog;
  const SharedPayload answer = backlog.hold(R"({"type":"completed","text":"Grüße \"dir\"\n"})");
  EventBatch overlay;
  EventBatch settings;
  for (EventBatch* page : {&overlay, &settings}) {
    page->add("tavik:listen", backlog.hold("null"));
    page->add("tavik:turn", answer);
  }

  // The values are read in place: g_variant_lookup would first write the whole dictionary out afresh.
  const auto text_at = [](GVariant* dictionary, const char* key) {
    GVariant* value = g_variant_lookup_value(dictionary, key, G_VARIANT_TYPE_STRING);
    const char* text = value != nullptr ? g_variant_get_string(value, nullptr) : nullptr;
    if (value != nullptr) g_variant_unref(value);  // the dictionary still holds it
    return text;
  };
  for (EventBatch* page : {&overlay, &settings}) {
    GVariant* arguments = delivery_arguments(page->start());
    ASSERT_TRUE(g_variant_is_of_type(arguments, G_VARIANT_TYPE_VARDICT));
    GVariant* count = g_variant_lookup_value(arguments, "count", G_VARIANT_TYPE_UINT32);
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(g_variant_get_uint32(count), 4u);
    g_variant_unref(count);
    GVariant* events = g_variant_lookup_value(arguments, "events", G_VARIANT_TYPE_VARDICT);
    ASSERT_NE(events, nullptr);
    EXPECT_STREQ(text_at(events, "2"), "tavik:turn");
    EXPECT_EQ(text_at(events, "3"), answer->c_str()) << "the payload was copied into the arguments";

    // The arguments keep their payloads alive after the page's batch has let them go.
    page->finish();
    EXPECT_STREQ(text_at(events, "1"), "null");
    g_variant_unref(events);
    g_variant_unref(arguments);
  }
  EXPECT_EQ(backlog.held_bytes(), answer->size() + EventBacklog::kEventOverhead);
}

}  // namespace
}  // namespace tavik::shell::gtk
