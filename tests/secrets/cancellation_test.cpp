// How a call to the keyring daemon is cut short, and how its failure is told apart: the daemon out of time is
// "did not answer", the caller's stop is a cancel, and every other failure keeps the store's own words.
#include "secrets/cancellation.hpp"

#include <libsecret/secret.h>

#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "secrets/glib_handles.hpp"
#include "secrets/key_store.hpp"

namespace tavik::secrets::detail {
namespace {

using namespace std::chrono_literals;

// Waits, at most `limit`, until the cancellable is cancelled; whether it was.
bool cut_short_within(const Cancellation& cancellation, std::chrono::seconds limit) {
  std::promise<void> cut;
  std::future<void> done = cut.get_future();
  const auto on_cancel =
      +[](GCancellable*, gpointer promise) { static_cast<std::promise<void>*>(promise)->set_value(); };
  const gulong handler = g_cancellable_connect(cancellation.get(), G_CALLBACK(on_cancel), &cut, nullptr);
  const bool in_time = done.wait_for(limit) == std::future_status::ready;
  g_cancellable_disconnect(cancellation.get(), handler);
  return in_time;
}

Error cancelled_call() {
  return Error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled"));
}

TEST(Cancellation, ADeadlineThatPassedIsNoAnswerAndAStopIsACancel) {
  const struct {
    const char* name;
    std::chrono::milliseconds deadline;
    bool stop;
    bool ran_out;
    TavikError failure;
  } cases[] = {
      {"the daemon did not answer in time", 20ms, false, true, TavikError::secret(std::string(kKeyringNotAnswering))},
      {"the caller stopped", std::chrono::hours(1), true, false, TavikError::cancelled()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    const Cancellation cancellation(stop.get_token(), c.deadline);
    if (c.stop) stop.request_stop();
    ASSERT_TRUE(cut_short_within(cancellation, 10s));
    EXPECT_EQ(cancellation.ran_out(), c.ran_out);
    EXPECT_EQ(failure_of(cancelled_call().get(), cancellation), c.failure);
  }
}

TEST(Cancellation, OtherFailuresKeepTheirMeaning) {
  const Cancellation cancellation(std::stop_token(), std::chrono::hours(1));
  const struct {
    Error error;
    TavikError failure;
  } cases[] = {
      {Error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Timeout was reached")),
       TavikError::secret(std::string(kKeyringNotAnswering))},
      {Error(g_error_new_literal(SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "Cannot get secret of a locked object")),
       TavikError::secret(std::string(kKeyringLocked))},
      {Error(g_error_new_literal(G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, "The name is not activatable")),
       TavikError::secret("The name is not activatable")},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.error.get(), cancellation), c.failure) << c.error->message;
  EXPECT_FALSE(cancellation.cancelled());
}

}  // namespace
}  // namespace tavik::secrets::detail
