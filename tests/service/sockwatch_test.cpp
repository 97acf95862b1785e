// The connect watcher: a notification reaches its event once, and none reaches it after the watch
// was cancelled, even when the attempt finished while the cancel was under way.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "service/events.h"
#include "service/sockwatch.h"

namespace aer::svc {
namespace {

// Both ends of a socket pair are writable from the start: a watch on one is notified at once.
struct WritablePair {
  int ends[2] = {-1, -1};
  WritablePair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends); }
  ~WritablePair() {
    close(ends[0]);
    close(ends[1]);
  }
};

void SpinFor(std::chrono::nanoseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
  }
}

TEST(ConnectWatch, FinishedAttemptIsNotifiedOnce) {
  WritablePair pair;
  Event done;
  InitEvent(&done, false, false);
  ASSERT_EQ(WatchConnect(pair.ends[0], &done), 0);
  EXPECT_EQ(WaitForEvent(&done, 20000), 0);
  // One-shot: a second readiness report of the same socket does not set the event again. The
  // watch of a second socket, notified after it, shows the watcher has moved on.
  WritablePair later;
  Event laterDone;
  InitEvent(&laterDone, false, false);
  ASSERT_EQ(WatchConnect(later.ends[0], &laterDone), 0);
  ASSERT_EQ(WaitForEvent(&laterDone, 20000), 0);
  EXPECT_FALSE(EventIsSet(&done));
  CancelConnectWatch(pair.ends[0]);
  CancelConnectWatch(later.ends[0]);
}

// The cancel lands at varying points of the notification: before the watcher has seen the
// socket, while it is setting the event, after it. Whatever the watcher had already taken from
// epoll, it must not set the event once the cancel has returned: the worker reuses that event for
// its next attempt, whose live connection a late notification would close.
TEST(ConnectWatch, NoNotificationAfterTheCancelHasReturned) {
  constexpr int kCycles = 40000;
  std::mt19937 random(11);
  std::uniform_int_distribution<int> delayNs(0, 20000);
  int lateNotifications = 0;
  int notifiedBeforeCancel = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    WritablePair pair;
    Event done;
    InitEvent(&done, false, false);
    ASSERT_EQ(WatchConnect(pair.ends[0], &done), 0);
    SpinFor(std::chrono::nanoseconds(delayNs(random)));
    CancelConnectWatch(pair.ends[0]);
    if (EventIsSet(&done)) ++notifiedBeforeCancel;
    ResetEvent(&done);
    // A notification the watcher took from epoll before the cancel is set before it goes back to
    // epoll for this sentinel's.
    WritablePair sentinel;
    Event sentinelDone;
    InitEvent(&sentinelDone, false, false);
    ASSERT_EQ(WatchConnect(sentinel.ends[0], &sentinelDone), 0);
    ASSERT_EQ(WaitForEvent(&sentinelDone, 20000), 0) << "cycle " << cycle;
    CancelConnectWatch(sentinel.ends[0]);
    if (EventIsSet(&done)) ++lateNotifications;
  }
  EXPECT_EQ(lateNotifications, 0);
  RecordProperty("notified_before_cancel", notifiedBeforeCancel);
}

}  // namespace
}  // namespace aer::svc
