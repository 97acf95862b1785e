// Thread: "connect watcher", started with the first watch and kept for the life of the process.
// It owns the epoll instance; WatchConnect and CancelConnectWatch change the interest list and the
// table of live watches from the port workers.
//
// A notification can be under way when its watch is cancelled: epoll_wait has already returned
// the socket's readiness, and the watcher has not set the event yet. Each watch therefore carries
// a ticket of its own in the epoll data, and the watcher sets an event only for a ticket that is
// still in the table, looked up and set under gWatchLock. A cancel removes the ticket under the
// same lock, so once it returns no notification of that watch follows, even one that epoll had
// already delivered. (The event itself cannot tell: a worker reuses the same event for its next
// attempt.)
#include "service/sockwatch.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace aer::svc {
namespace {

struct Watch {
  uint64_t ticket;
  int socket;
  Event* done;
};

std::mutex gWatchLock;
std::vector<Watch> gWatches;  // the live watches; under gWatchLock
uint64_t gLastTicket = 0;     // under gWatchLock
std::once_flag gWatcherStarted;
std::atomic<int> gEpoll{-1};  // written once under gWatcherStarted

// Sets the event of the watch with `ticket` and ends the watch; a cancelled ticket is ignored.
void NotifyLocked(uint64_t ticket) {
  for (size_t i = 0; i < gWatches.size(); ++i) {
    if (gWatches[i].ticket != ticket) continue;
    SetEvent(gWatches[i].done);
    gWatches[i] = gWatches.back();
    gWatches.pop_back();
    return;
  }
}

void WatcherThread() {
  epoll_event ready[32];
  for (;;) {
    int n = epoll_wait(gEpoll, ready, 32, -1);
    if (n < 0) continue;
    std::lock_guard<std::mutex> guard(gWatchLock);
    for (int i = 0; i < n; ++i) NotifyLocked(ready[i].data.u64);
  }
}

void StartWatcher() {
  gEpoll = epoll_create1(EPOLL_CLOEXEC);
  if (gEpoll >= 0) std::thread(WatcherThread).detach();
}

}  // namespace

int WatchConnect(int socket, Event* done) {
  std::call_once(gWatcherStarted, StartWatcher);
  if (gEpoll < 0) return -1;
  std::lock_guard<std::mutex> guard(gWatchLock);
  const uint64_t ticket = ++gLastTicket;
  epoll_event interest{};
  interest.events = EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLONESHOT;
  interest.data.u64 = ticket;
  if (epoll_ctl(gEpoll, EPOLL_CTL_ADD, socket, &interest) != 0) return -1;
  gWatches.push_back(Watch{ticket, socket, done});
  return 0;
}

void CancelConnectWatch(int socket) {
  if (gEpoll < 0) return;
  std::lock_guard<std::mutex> guard(gWatchLock);
  epoll_ctl(gEpoll, EPOLL_CTL_DEL, socket, nullptr);
  for (size_t i = 0; i < gWatches.size(); ++i) {
    if (gWatches[i].socket != socket) continue;
    gWatches[i] = gWatches.back();
    gWatches.pop_back();
    return;
  }
}

}  // namespace aer::svc
