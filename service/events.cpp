/*
 * Implements the events declared in the header with one process-wide mutex and a linked list of
 * sleeping waiters per event. Setting, resetting and reading each take the lock for a single flag
 * change, and SetEvent also notifies every waiter linked on the event. WaitForEvents scans its
 * array first, and returns at once when an event is signalled or the timeout is zero. Otherwise it
 * links one stack node per event, all sharing one local condition variable, and rescans after each
 * wake. It unlinks every node before returning.
 */
#include "service/events.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace aer::svc {

struct EventWaitNode {
  std::condition_variable* wake = nullptr;
  EventWaitNode* prev = nullptr;
  EventWaitNode* next = nullptr;
};

namespace {

// Guards `signalled` and `waiters` of every Event of the process.
std::mutex& EventLock() {
  static std::mutex lock;
  return lock;
}

// Room for the largest wait: the worker's table of events, which grows with the kinds of relay.
constexpr int kMaxWaitEvents = 32;

void LinkLocked(Event* event, EventWaitNode* node) {
  node->prev = nullptr;
  node->next = event->waiters;
  if (event->waiters != nullptr) event->waiters->prev = node;
  event->waiters = node;
}

void UnlinkLocked(Event* event, EventWaitNode* node) {
  // The head node has no prev, so the event's list head moves on to the next node.
  if (node->prev != nullptr) node->prev->next = node->next;
  else event->waiters = node->next;
  if (node->next != nullptr) node->next->prev = node->prev;
}

// The index of the first signalled event, consuming an automatic-reset one; -1 when none is.
int TakeFirstLocked(Event* const* events, int count) {
  for (int i = 0; i < count; ++i) {
    if (!events[i]->signalled) continue;
    if (!events[i]->manualReset) events[i]->signalled = false;
    return i;
  }
  return -1;
}

}  // namespace

void InitEvent(Event* event, bool manualReset, bool signalled) {
  std::lock_guard<std::mutex> guard(EventLock());
  event->manualReset = manualReset;
  event->signalled = signalled;
  event->waiters = nullptr;
}

void SetEvent(Event* event) {
  std::lock_guard<std::mutex> guard(EventLock());
  event->signalled = true;
  for (EventWaitNode* node = event->waiters; node != nullptr; node = node->next)
    node->wake->notify_one();
}

void ResetEvent(Event* event) {
  std::lock_guard<std::mutex> guard(EventLock());
  event->signalled = false;
}

bool EventIsSet(const Event* event) {
  std::lock_guard<std::mutex> guard(EventLock());
  return event->signalled;
}

int WaitForEvents(Event* const* events, int count, uint32_t timeoutMs) {
  if (count <= 0 || count > kMaxWaitEvents) return kWaitFailed;
  for (int i = 0; i < count; ++i)
    if (events[i] == nullptr) return kWaitFailed;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> lock(EventLock());
  int index = TakeFirstLocked(events, count);
  // A zero timeout is a poll that returns without linking any node.
  if (index >= 0 || timeoutMs == 0) return index >= 0 ? index : kWaitTimeout;

  std::condition_variable wake;
  EventWaitNode nodes[kMaxWaitEvents];
  for (int i = 0; i < count; ++i) {
    nodes[i].wake = &wake;
    LinkLocked(events[i], &nodes[i]);
  }
  for (;;) {
    // kInfinite waits with no deadline, because that many milliseconds would never be reached
    // anyway.
    if (timeoutMs == kInfinite) {
      wake.wait(lock);
    } else if (wake.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A last scan after the timeout catches an event that was set just as the deadline passed.
      index = TakeFirstLocked(events, count);
      break;
    }
    // A wake can find nothing to take, for example when another waiter has already consumed an
    // automatic-reset event, and then the loop sleeps again.
    index = TakeFirstLocked(events, count);
    if (index >= 0) break;
  }
  // The nodes live on this stack, so they are unlinked under the lock before return, or a later
  // SetEvent would use a dead frame.
  for (int i = 0; i < count; ++i) UnlinkLocked(events[i], &nodes[i]);
  return index >= 0 ? index : kWaitTimeout;
}

int WaitForEvent(Event* event, uint32_t timeoutMs) { return WaitForEvents(&event, 1, timeoutMs); }

}  // namespace aer::svc
