/*
 * Tests the event primitives. The second InitEvent argument sets the initial state. WaitForEvents
 * returns the table index of the first signalled event, or kWaitTimeout, or kWaitFailed. A wait
 * consumes the signal of an event set up like a, b and c, while stop stays set until ResetEvent.
 */
#include "service/events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace aer::svc {
namespace {

TEST(Events, WaitServesTheFirstSignalledInTableOrder) {
  Event a, b, c;
  InitEvent(&a, false, false);
  InitEvent(&b, false, true);
  InitEvent(&c, false, true);
  Event* table[] = {&a, &b, &c};
  // Only b and c start signalled, so the first zero-timeout wait reports b's index 1, and the
  // third finds nothing left.
  EXPECT_EQ(WaitForEvents(table, 3, 0), 1);
  EXPECT_EQ(WaitForEvents(table, 3, 0), 2);  // b was consumed by the first wait
  EXPECT_EQ(WaitForEvents(table, 3, 0), kWaitTimeout);
}

TEST(Events, ManualResetStaysSetUntilReset) {
  Event stop;
  InitEvent(&stop, true, false);
  EXPECT_EQ(WaitForEvent(&stop, 20), kWaitTimeout);
  SetEvent(&stop);
  EXPECT_EQ(WaitForEvent(&stop, 0), 0);
  EXPECT_EQ(WaitForEvent(&stop, 0), 0);
  EXPECT_TRUE(EventIsSet(&stop));
  ResetEvent(&stop);
  EXPECT_FALSE(EventIsSet(&stop));
}

TEST(Events, SetFromAnotherThreadWakesTheWaiterOnce) {
  Event a, b;
  InitEvent(&a, false, false);
  InitEvent(&b, false, false);
  Event* table[] = {&a, &b};
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SetEvent(&b);
  });
  // The 10 s limit only bounds a hang; the setter fires after about 50 ms, and b sits at index 1.
  EXPECT_EQ(WaitForEvents(table, 2, 10000), 1);
  setter.join();
  // The wake took b's signal, so b reads unset and another wait on both times out.
  EXPECT_FALSE(EventIsSet(&b));
  EXPECT_EQ(WaitForEvents(table, 2, 30), kWaitTimeout);
}

TEST(Events, BadCallsFail) {
  Event a;
  InitEvent(&a, false, false);
  Event* table[] = {&a, nullptr};
  // A null slot or a count of zero is an error, not a time-out.
  EXPECT_EQ(WaitForEvents(table, 2, 0), kWaitFailed);
  EXPECT_EQ(WaitForEvents(table, 0, 0), kWaitFailed);
}

}  // namespace
}  // namespace aer::svc
