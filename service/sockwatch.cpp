// Thread: "connect watcher", started with the first watch and kept for the life of the process.
// It owns the epoll instance; WatchConnect and CancelConnectWatch change the interest list from
// the port workers. The watcher sets an event only while holding gWatchLock, so that a cancel
// that has taken the lock after removing a socket knows no late notification follows.
#include "service/sockwatch.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace aer::svc {
namespace {

std::mutex gWatchLock;  // serialises notifications against CancelConnectWatch
std::once_flag gWatcherStarted;
int gEpoll = -1;  // written once under gWatcherStarted

void WatcherThread() {
  epoll_event ready[32];
  for (;;) {
    int n = epoll_wait(gEpoll, ready, 32, -1);
    if (n < 0) continue;
    std::lock_guard<std::mutex> guard(gWatchLock);
    for (int i = 0; i < n; ++i) SetEvent(static_cast<Event*>(ready[i].data.ptr));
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
  epoll_event interest{};
  interest.events = EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLONESHOT;
  interest.data.ptr = done;
  return epoll_ctl(gEpoll, EPOLL_CTL_ADD, socket, &interest) == 0 ? 0 : -1;
}

void CancelConnectWatch(int socket) {
  if (gEpoll < 0) return;
  epoll_ctl(gEpoll, EPOLL_CTL_DEL, socket, nullptr);
  std::lock_guard<std::mutex> guard(gWatchLock);
}

}  // namespace aer::svc
