// Connect notification: a socket whose connection attempt is still running when its requester
// gave up is handed to the watcher, which sets the given event once the attempt has finished
// (connected or failed). One watcher thread serves the whole process (epoll, one-shot).
#pragma once

#include "service/events.h"

namespace aer::svc {

// Starts watching `socket` for the end of its connection attempt. Returns 0, or -1 when the
// socket cannot be watched (the caller then treats the attempt as finished).
int WatchConnect(int socket, Event* done);
// Stops watching `socket`; once it returns, the watcher no longer touches the socket's event, even
// when the attempt finished just before. A watched socket is cancelled before it is closed.
void CancelConnectWatch(int socket);

}  // namespace aer::svc
