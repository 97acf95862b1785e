// Events of the service: the request and reply events of every port, the port stop events and
// ServiceStop. They behave like Windows events (automatic or manual reset) and a wait over several
// of them serves the first signalled one in the order given, so that a table of events is also a
// table of priorities.
//
// All events of the process share one lock (EventLock below): setting, resetting and the scan of
// a wait are a few instructions each, and one lock lets a wait watch any number of events without
// a lock order between them. A waiting thread sleeps on a condition of its own, which the events
// it watches notify when they are set.
#pragma once

#include <cstdint>

namespace aer::svc {

// One watched event of a waiting thread, linked into that event's list while the thread sleeps.
struct EventWaitNode;

struct Event {
  bool manualReset = false;
  bool signalled = false;
  EventWaitNode* waiters = nullptr;  // threads sleeping in WaitForEvents on it; under the event lock
};

// Results of WaitForEvents besides the index of the event that ended the wait.
inline constexpr int kWaitTimeout = -1;
inline constexpr int kWaitFailed = -2;
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

void InitEvent(Event* event, bool manualReset, bool signalled);
void SetEvent(Event* event);
void ResetEvent(Event* event);
// Reads the state without consuming it, even for an automatic-reset event.
bool EventIsSet(const Event* event);

// Waits until one of `events` is signalled or `timeoutMs` has passed. Returns the index of the
// first signalled event in array order (an automatic-reset event is cleared by the wait that
// returns it), kWaitTimeout, or kWaitFailed for a bad call (no events, a null entry).
int WaitForEvents(Event* const* events, int count, uint32_t timeoutMs);
int WaitForEvent(Event* event, uint32_t timeoutMs);

}  // namespace aer::svc
