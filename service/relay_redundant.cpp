// RelayRedundant: carries one channel of a Redundant COM port between the driver's local
// connection and the channel's two paths to the device. Bytes from the driver become DATA frames
// with sequence numbers, kept in a window of 1024 bytes (headers included) until the device
// acknowledges them, and sent on every synced path; frames from the device are delivered once by
// sequence number, whichever path brings them first. Frames not acknowledged for 2000 ms go again
// as RESEND. The relay goes on while one path lasts; the worker reconnects a lost path and the
// relay takes it up once the device has synced it. With no path synced for the port's time limit
// the relay ends, and the driver's reconnection takes over.
//
// Three things keep bytes from being lost or cut:
// - every path has a backlog of whole frames, so a send that the socket takes only in part never
//   leaves a path with half a frame, and one slow path never holds up the other;
// - a frame is delivered (and acknowledged) only once the local side has room for it: the device
//   is never told that bytes arrived which the relay had to drop;
// - the frames the device had not acknowledged when the relay ended are kept with the numbering
//   and sent again by the channel's next session when the driver reconnects (continued session).
//   When the device restarts the numbering at the handshake, they are renumbered from 0.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "platform/fault/fault.h"
#include "service/redframe.h"
#include "service/service.h"

namespace aer::svc {

namespace {

constexpr size_t kWindowSize = 1024;
constexpr size_t kMaxPayload = kWindowSize - kFrameHeaderSize;
constexpr size_t kPathReceiveSize = 2048;
constexpr size_t kPathBacklogSize = 2 * kWindowSize;
constexpr size_t kToLocalSize = 4 * kMaxPayload;
constexpr int kPassWaitMs = 10;
constexpr uint64_t kResendAfterMs = 2000;
constexpr uint8_t kUnknownSession = 0xFF;

struct Path {
  int socket = -1;       // as last read from the port record; -1 while the path is down
  bool closed = false;   // end of stream, an error, or a frame that can never be taken
  bool synced = false;   // the device completed the handshake on this connection
  uint8_t in[kPathReceiveSize];
  size_t inSize = 0;
  uint8_t out[kPathBacklogSize];  // whole frames, the socket has not taken [outStart, outEnd)
  size_t outStart = 0;
  size_t outEnd = 0;
};

struct Relay {
  Service* service = nullptr;
  RelayPort* port = nullptr;
  uint32_t channel = 0;
  int local = -1;
  bool localClosed = false;
  bool stopped = false;

  // The window: whole frames back to back from offset 0 (the oldest unacknowledged one). Frames
  // before `sentUpTo` went out in the current pass over the window; frames before `sentEver` went
  // out at least once with their current number, and only those can be acknowledged.
  uint8_t window[kWindowSize];
  size_t written = 0;
  size_t sentUpTo = 0;
  size_t sentEver = 0;
  uint16_t txSeq = 0;
  uint16_t rxSeq = 0;
  uint16_t ackValue = 0;
  bool ackPending = false;
  bool resendMarking = false;
  uint64_t lastProgress = 0;
  uint8_t sessionId = kUnknownSession;
  // Since when no path has been synced (0 while one is), and whether the worker was asked for the
  // paths since the last one went.
  uint64_t unsyncedSince = 0;
  bool pathsAsked = false;

  // Delivered payload that the local socket has not taken yet.
  uint8_t toLocal[kToLocalSize];
  size_t toLocalStart = 0;
  size_t toLocalEnd = 0;

  Path paths[2];
};

void MakeNonBlocking(int s) { fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK); }

void TakePath(Path& path, int s) {
  path.socket = s;
  path.closed = false;
  path.synced = false;
  path.inSize = 0;
  path.outStart = path.outEnd = 0;
  if (s < 0) return;
  MakeNonBlocking(s);
  // Acknowledgements and the frames of a round trip are small; none waits for the one before.
  int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool CanSend(const Path& path) { return path.socket >= 0 && !path.closed && path.synced; }

bool AnySynced(const Relay& relay) { return CanSend(relay.paths[0]) || CanSend(relay.paths[1]); }

// Sends what the socket takes of the path's backlog.
void FlushPath(Path& path) {
  while (path.outStart < path.outEnd && !path.closed) {
    ssize_t n = send(path.socket, path.out + path.outStart, path.outEnd - path.outStart,
                     MSG_NOSIGNAL);
    if (n > 0) {
      path.outStart += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      path.closed = true;
    }
  }
  if (path.outStart == path.outEnd) path.outStart = path.outEnd = 0;
}

// Puts a whole frame into the path's backlog; false when the backlog has no room for it.
bool QueueFrame(Path& path, const uint8_t* frame, size_t size) {
  if (path.outStart > 0 && path.outEnd + size > kPathBacklogSize) {
    memmove(path.out, path.out + path.outStart, path.outEnd - path.outStart);
    path.outEnd -= path.outStart;
    path.outStart = 0;
  }
  if (path.outEnd + size > kPathBacklogSize) return false;
  memcpy(path.out + path.outEnd, frame, size);
  path.outEnd += size;
  FlushPath(path);
  return true;
}

void PutControlFrame(Relay& relay, uint8_t* frame, uint8_t flags, uint16_t seq, uint16_t ack) {
  FrameHeader header;
  header.flags = flags;
  header.session = relay.sessionId;
  header.seq = seq;
  header.ack = ack;
  PutFrameHeader(frame, header);
}

// Sends the frames of the window not sent in this pass, oldest first, each on every synced path
// with room; stops at a frame that no path can take.
void SendFrames(Relay& relay) {
  while (relay.sentUpTo < relay.written) {
    uint8_t* frame = relay.window + relay.sentUpTo;
    const size_t size = FrameLength(frame);
    uint8_t flags = static_cast<uint8_t>(FrameFlags(frame) | kFrameAck);
    if (relay.resendMarking) flags = static_cast<uint8_t>((flags & ~kFrameData) | kFrameResend);
    SetFrameFlags(frame, flags);
    SetFrameAck(frame, relay.ackValue);
    bool taken = false;
    for (Path& path : relay.paths) {
      if (CanSend(path) && QueueFrame(path, frame, size)) taken = true;
    }
    if (!taken) return;
    relay.ackPending = false;
    relay.sentUpTo += size;
    if (relay.sentUpTo > relay.sentEver) relay.sentEver = relay.sentUpTo;
  }
  relay.resendMarking = false;
}

void SendPureAck(Relay& relay) {
  uint8_t frame[kFrameHeaderSize];
  PutControlFrame(relay, frame, kFrameAck, 0, relay.ackValue);
  for (Path& path : relay.paths) {
    if (CanSend(path) && QueueFrame(path, frame, sizeof frame)) relay.ackPending = false;
  }
}

// The acknowledgement `ack` names the frame numbered ack - 1 and every frame before it.
void TakeAck(Relay& relay, uint16_t ack, uint64_t now) {
  const uint16_t last = static_cast<uint16_t>(ack - 1);
  for (size_t at = 0; at < relay.sentEver; at += FrameLength(relay.window + at)) {
    if (FrameSeq(relay.window + at) != last) continue;
    const size_t done = at + FrameLength(relay.window + at);
    memmove(relay.window, relay.window + done, relay.written - done);
    relay.written -= done;
    relay.sentEver -= done;
    relay.sentUpTo = relay.sentUpTo > done ? relay.sentUpTo - done : 0;
    relay.lastProgress = now;
    if (relay.written == 0) relay.resendMarking = false;
    return;
  }
}

// The device restarts the numbering of both sides: the frames still in the window are numbered
// afresh from 0 and go out again as new frames.
void RestartNumbering(Relay& relay, uint64_t now) {
  uint16_t seq = 0;
  for (size_t at = 0; at < relay.written; at += FrameLength(relay.window + at)) {
    SetFrameSeq(relay.window + at, seq++);
    SetFrameFlags(relay.window + at, kFrameData);
  }
  relay.txSeq = seq;
  relay.rxSeq = 0;
  relay.ackValue = 0;
  relay.sentUpTo = relay.sentEver = 0;
  relay.resendMarking = false;
  relay.lastProgress = now;
}

size_t ToLocalRoom(const Relay& relay) {
  return kToLocalSize - (relay.toLocalEnd - relay.toLocalStart);
}

void Deliver(Relay& relay, const uint8_t* payload, size_t size) {
  if (relay.toLocalEnd + size > kToLocalSize) {
    memmove(relay.toLocal, relay.toLocal + relay.toLocalStart,
            relay.toLocalEnd - relay.toLocalStart);
    relay.toLocalEnd -= relay.toLocalStart;
    relay.toLocalStart = 0;
  }
  memcpy(relay.toLocal + relay.toLocalEnd, payload, size);
  relay.toLocalEnd += size;
}

void HandleFrame(Relay& relay, Path& path, const FrameHeader& header, const uint8_t* frame,
                 uint64_t now) {
  if ((header.flags & kFrameAck) != 0) TakeAck(relay, header.ack, now);
  if ((header.flags & (kFrameData | kFrameResend)) != 0) {
    // Any other number is a frame delivered already, or one that overtook its predecessor and
    // comes again: this is how a frame that arrives on both paths is delivered once.
    if (header.seq == relay.rxSeq) {
      Deliver(relay, frame + kFrameHeaderSize, header.length - kFrameHeaderSize);
      relay.rxSeq = static_cast<uint16_t>(header.seq + 1);
      relay.ackValue = relay.rxSeq;
      relay.ackPending = true;
    }
    // The device sends again: our acknowledgement may have been lost.
    if ((header.flags & kFrameResend) != 0) relay.ackPending = true;
  }
  if ((header.flags & kFrameSync) != 0) {
    if (relay.sessionId == kUnknownSession) relay.sessionId = header.session;
    if (header.seq == 0) {
      uint8_t answer[kFrameHeaderSize];
      PutControlFrame(relay, answer, kFrameSync, 0, 0);
      if (!QueueFrame(path, answer, sizeof answer)) path.closed = true;
    } else if (header.seq == 1) {
      if (header.ack == 1) RestartNumbering(relay, now);
      path.synced = true;
    }
  }
}

// Takes the complete frames at the front of the path's buffer, up to the first one that would be
// delivered while the local side has no room for its payload.
void TakeFrames(Relay& relay, Path& path, uint64_t now) {
  size_t at = 0;
  while (!path.closed) {
    FrameHeader header;
    size_t used = 0;
    FrameTake take = TakeFrame(path.in + at, path.inSize - at, &header, &used);
    if (take == FrameTake::kIncomplete) break;
    if (take == FrameTake::kBad) {
      path.closed = true;
      break;
    }
    const bool delivers = (header.flags & (kFrameData | kFrameResend)) != 0 &&
                          header.seq == relay.rxSeq;
    if (delivers && header.length - kFrameHeaderSize > ToLocalRoom(relay)) break;
    HandleFrame(relay, path, header, path.in + at, now);
    at += used;
  }
  if (path.closed) {
    path.inSize = 0;
    return;
  }
  memmove(path.in, path.in + at, path.inSize - at);
  path.inSize -= at;
}

void ReadPath(Path& path) {
  for (;;) {
    ssize_t n = recv(path.socket, path.in + path.inSize, kPathReceiveSize - path.inSize, 0);
    if (n > 0) {
      path.inSize += static_cast<size_t>(n);
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    path.closed = true;
    return;
  }
}

// Reads the driver's bytes into a new DATA frame, when the window has room for one.
void ReadLocal(Relay& relay, uint64_t now) {
  const size_t room = kWindowSize - relay.written;
  if (room <= kFrameHeaderSize) return;
  const size_t most = room - kFrameHeaderSize < kMaxPayload ? room - kFrameHeaderSize : kMaxPayload;
  uint8_t* frame = relay.window + relay.written;
  ssize_t n;
  do {
    n = recv(relay.local, frame + kFrameHeaderSize, most, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    relay.localClosed = true;
    return;
  }
  FrameHeader header;
  header.flags = kFrameData;
  header.session = relay.sessionId;
  header.seq = relay.txSeq++;
  header.ack = relay.ackValue;
  header.length = static_cast<uint16_t>(kFrameHeaderSize + static_cast<size_t>(n));
  PutFrameHeader(frame, header);
  if (relay.written == 0) relay.lastProgress = now;
  relay.written += header.length;
}

void FlushLocal(Relay& relay) {
  while (relay.toLocalStart < relay.toLocalEnd) {
    ssize_t n = send(relay.local, relay.toLocal + relay.toLocalStart,
                     relay.toLocalEnd - relay.toLocalStart, MSG_NOSIGNAL);
    if (n > 0) {
      relay.toLocalStart += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    relay.localClosed = true;
    return;
  }
  relay.toLocalStart = relay.toLocalEnd = 0;
}

RequestEvent PathLostEvent(uint32_t channel, int index) {
  if (channel == kChannelData) return index == 0 ? kDataPath1Lost : kDataPath2Lost;
  return index == 0 ? kCommandPath1Lost : kCommandPath2Lost;
}

// Picks up what the worker changed in the port record, gives up the paths found closed, and tells
// whether a path is left.
bool UpdatePaths(Relay& relay) {
  bool anyLeft = false;
  for (int i = 0; i < 2; ++i) {
    Path& path = relay.paths[i];
    std::atomic<int>& slot = relay.port->pathSockets[relay.channel][i];
    if (path.closed) {
      int expected = path.socket;
      slot.compare_exchange_strong(expected, -1);
      TakePath(path, -1);
      SetEvent(&relay.port->requests[PathLostEvent(relay.channel, i)]);
    }
    const int current = slot;
    if (current != path.socket) TakePath(path, current);
    if (path.socket >= 0) anyLeft = true;
  }
  return anyLeft;
}

void LoadCarry(Relay& relay, bool newSession) {
  RelayPort::RedundantCarry& carry = relay.port->redundantCarry[relay.channel];
  if (newSession) carry = RelayPort::RedundantCarry{};
  relay.txSeq = carry.txSeq;
  relay.rxSeq = carry.rxSeq;
  relay.ackValue = carry.ackValue;
  relay.sessionId = carry.sessionId;
  memcpy(relay.window, carry.kept, carry.keptSize);
  relay.written = carry.keptSize;
}

void SaveCarry(const Relay& relay) {
  RelayPort::RedundantCarry& carry = relay.port->redundantCarry[relay.channel];
  carry.txSeq = relay.txSeq;
  carry.rxSeq = relay.rxSeq;
  carry.ackValue = relay.ackValue;
  carry.sessionId = relay.sessionId;
  memcpy(carry.kept, relay.window, relay.written);
  carry.keptSize = static_cast<uint16_t>(relay.written);
}

// The paths are gone but the driver's connection is not: what was delivered and acknowledged
// still reaches the driver, within the port's time limit.
void DrainToLocal(Relay& relay) {
  const uint64_t deadline = NowMs() + relay.port->config.netTimeout;
  while (relay.toLocalStart < relay.toLocalEnd && !relay.localClosed && NowMs() < deadline) {
    pollfd wait{relay.local, POLLOUT, 0};
    if (poll(&wait, 1, kPassWaitMs) > 0) FlushLocal(relay);
    if (EventIsSet(&relay.service->serviceStop) || EventIsSet(&relay.port->portStop)) return;
  }
}

bool PassEndsRelay(Relay& relay) {
  if (relay.stopped || relay.localClosed) return true;
  if (EventIsSet(&relay.service->serviceStop) || EventIsSet(&relay.port->portStop))
    relay.stopped = true;
  if (EventIsSet(&relay.port->redundantLocalClose[relay.channel])) relay.localClosed = true;
  return false;
}

// Both paths gone does not end the relay at once: ending it would drop what is still on its way
// between the driver and the relay, which no numbering covers. The worker is asked for the paths
// at once (and retries every 3 s); the relay ends as a device failure only when no path has been
// synced for the port's time limit, whatever the worker has heard of the losses by then.
bool PathsLastOut(Relay& relay, uint64_t now) {
  const bool anySocket = UpdatePaths(relay);
  if (anySocket) relay.pathsAsked = false;
  if (!anySocket && !relay.pathsAsked) {
    SetEvent(&relay.port->requests[relay.channel == kChannelData ? kConnectRedundantData
                                                                  : kConnectRedundantCommand]);
    relay.pathsAsked = true;
  }
  if (AnySynced(relay)) {
    relay.unsyncedSince = 0;
    return true;
  }
  if (relay.unsyncedSince == 0) relay.unsyncedSince = now;
  return now - relay.unsyncedSince < relay.port->config.netTimeout;
}

// A pass waits for its sockets and the channel's wake descriptor (a stop, the other channel's
// failed start, a path the worker has connected), and otherwise only for the nearer of its two
// deadlines: the RESEND of an unacknowledged window and the end of the port's time limit with no
// path synced. Without a wake descriptor it looks every kPassWaitMs.
int PassWaitMs(const Relay& relay, uint64_t now) {
  if (relay.port->relayWake[relay.channel].load() < 0) return kPassWaitMs;
  uint64_t due = UINT64_MAX;
  if (relay.written > 0) due = relay.lastProgress + kResendAfterMs + 1;
  if (relay.unsyncedSince != 0 && relay.unsyncedSince + relay.port->config.netTimeout < due)
    due = relay.unsyncedSince + relay.port->config.netTimeout;
  if (due == UINT64_MAX) return -1;
  return due <= now ? 0 : static_cast<int>(due - now < 0x7FFFFFFF ? due - now : 0x7FFFFFFF);
}

void RunPasses(Relay& relay) {
  while (!PassEndsRelay(relay)) {
    if (!PathsLastOut(relay, NowMs())) {
      DrainToLocal(relay);
      return;
    }
    pollfd waits[4];
    const bool deliverable = ToLocalRoom(relay) >= kMaxPayload;
    short localEvents = relay.toLocalStart < relay.toLocalEnd ? POLLOUT : 0;
    if (AnySynced(relay) && kWindowSize - relay.written > kFrameHeaderSize) localEvents |= POLLIN;
    // A socket with nothing to wait for stays out of the wait: its hang-up would end every wait
    // at once until the relay can act on it.
    waits[0] = pollfd{localEvents != 0 ? relay.local : -1, localEvents, 0};
    for (int i = 0; i < 2; ++i) {
      const Path& path = relay.paths[i];
      short events = 0;
      if (deliverable && path.inSize < kPathReceiveSize) events |= POLLIN;
      if (path.outStart < path.outEnd) events |= POLLOUT;
      waits[1 + i] = pollfd{events != 0 ? path.socket : -1, events, 0};
    }
    waits[3] = pollfd{relay.port->relayWake[relay.channel], POLLIN, 0};
    int n = poll(waits, 4, PassWaitMs(relay, NowMs()));
    if (n < 0 && errno != EINTR) {
      relay.localClosed = true;
      continue;
    }
    // The marks themselves are looked at by the next pass.
    if (waits[3].revents != 0) RelayWakeEnds(*relay.service, *relay.port, relay.channel, false);
    const uint64_t now = NowMs();
    if (n > 0) {
      if ((waits[0].revents & POLLOUT) != 0) FlushLocal(relay);
      if ((waits[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (localEvents & POLLIN) != 0)
        ReadLocal(relay, now);
      for (int i = 0; i < 2; ++i) {
        Path& path = relay.paths[i];
        if (path.socket < 0) continue;
        if ((waits[1 + i].revents & POLLOUT) != 0) FlushPath(path);
        if ((waits[1 + i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
            (waits[1 + i].events & POLLIN) != 0)
          ReadPath(path);
      }
    }
    for (Path& path : relay.paths) {
      if (path.socket >= 0 && path.inSize > 0) TakeFrames(relay, path, now);
    }
    if (relay.toLocalStart < relay.toLocalEnd) FlushLocal(relay);
    if (relay.written > 0 && now - relay.lastProgress > kResendAfterMs) {
      relay.sentUpTo = 0;
      relay.resendMarking = true;
      relay.lastProgress = now;
    }
    SendFrames(relay);
    if (relay.ackPending) SendPureAck(relay);
  }
}

}  // namespace

void RelayRedundant(Service& service, RelayPort& port, int localSocket, uint32_t channel,
                    bool newSession) {
  // Several kilobytes of buffers: on the heap, not on the relay thread's stack.
  std::unique_ptr<Relay> relay(fault::Hit(fault::kAlloc) ? nullptr : new (std::nothrow) Relay);
  if (relay) {
    relay->service = &service;
    relay->port = &port;
    relay->channel = channel;
    relay->local = localSocket;
    relay->lastProgress = NowMs();
    MakeNonBlocking(localSocket);
    LoadCarry(*relay, newSession);
    RunPasses(*relay);
  }
  close(localSocket);
  port.redundantLocal[channel] = -1;
  if (relay) SaveCarry(*relay);
  SetEvent(&port.requests[PathLostEvent(channel, 0)]);
  SetEvent(&port.requests[PathLostEvent(channel, 1)]);
}

}  // namespace aer::svc
