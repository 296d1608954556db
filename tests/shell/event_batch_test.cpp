#include "shell/gtk/event_batch.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavik::shell::gtk {
namespace {

using Texts = std::vector<std::string>;

TEST(EventBatch, EventsThatComeWhileACallIsInFlightGoTogetherInTheNextCallInOrder) {
  EventBatch batch;
  EXPECT_FALSE(batch.ready());

  // An idle page gets the first event at once, alone.
  batch.add("turn", R"({"n":1})");
  ASSERT_TRUE(batch.ready());
  EXPECT_EQ(batch.start(), (Texts{"turn", R"({"n":1})"}));

  // While that call runs, later events wait, whatever their names.
  batch.add("turn", R"({"n":2})");
  batch.add("listen", "null");
  batch.add("turn", R"({"n":3})");
  EXPECT_FALSE(batch.ready());

  // They go together, in arrival order, each name beside its own payload.
  batch.finish();
  ASSERT_TRUE(batch.ready());
  EXPECT_EQ(batch.start(), (Texts{"turn", R"({"n":2})", "listen", "null", "turn", R"({"n":3})"}));

  // Once everything went and the call ended, nothing more is due.
  batch.finish();
  EXPECT_FALSE(batch.ready());
  batch.add("turn", R"({"n":4})");
  EXPECT_EQ(batch.start(), (Texts{"turn", R"({"n":4})"}));
}

}  // namespace
}  // namespace tavik::shell::gtk
