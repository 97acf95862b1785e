// The device side of Redundant COM (--redundant ADDR1,ADDR2). Each serial port listens for its
// data and its command channel on both addresses; a connection on address N is path N of that
// channel, and every byte of the channel travels on its paths in frames (redframe.h).
//
// A channel's frames are relayed to and from a local socket pair whose other end is the port's
// ordinary data or command connection (DataAttach / CmdAttach), so the serial side, the command
// channel and their faults work as they do over plain TCP. That local session starts with the
// first synced path and ends when the numbering restarts or the port's side closes it.
//
// Protocol, per channel: on each new path the device sends SYNC sequence 0; the peer's SYNC
// sequence 0 answer makes the device send SYNC sequence 1 (acknowledgement 1 restarts the
// numbering of both sides, 0 continues it; see RedSync) and the path is synced. Payload read from
// the local socket becomes DATA frames, kept in a window of at most 1024 bytes (headers included)
// until acknowledged, sent on every synced path and sent again as RESEND after 2000 ms without
// progress. Received DATA and RESEND frames are delivered once, by sequence number, whichever
// path brings them first, and acknowledged piggy-backed on a DATA frame or in a pure ACK.
// Anything a peer cannot send in a sound session closes the path it came on (counted as bad):
// a frame the parser rejects, a frame other than SYNC before the handshake, a SYNC after it, a
// sequence number outside the window and an acknowledgement of a frame never sent.
//
// The records are in redundant.h; the control commands and counters in redcontrol.cpp.
//
// Threads: none of its own; everything runs on the event thread, edge-triggered like the plain
// channels. A path's bytes go out in whole frames through the path's own backlog, so a short
// write never cuts a frame.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <deque>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tools/aerlosim/redframe.h"
#include "tools/aerlosim/redundant.h"
#include "tools/aerlosim/sim.h"

namespace aerlosim {

using namespace red;

void RedundantFree::operator()(Redundant* record) const { delete record; }

namespace {

std::string PeerName(int fd) {
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&sin), &len) < 0) return "?";
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(sin.sin_port));
}

void Log(Sim& sim, SimPort& port, const Channel& ch, int path, const std::string& text) {
  std::string where = std::string("red ch=") + kChannelName[ch.index];
  if (path >= 0) where += " path=" + std::to_string(path + 1);
  LogLine(sim, port, where + " " + text);
}

bool Usable(const Path& p) { return p.fd >= 0 && p.state == PathState::kSynced && !p.muted; }

bool CanTake(const Path& p) { return Usable(p) && p.tx.size() < kPathBacklog; }

bool AnyCanTake(const Channel& ch) { return CanTake(ch.path[0]) || CanTake(ch.path[1]); }

bool AnySynced(const Channel& ch, int except) {
  for (int i = 0; i < 2; ++i) {
    if (i != except && ch.path[i].fd >= 0 && ch.path[i].state == PathState::kSynced) return true;
  }
  return false;
}

// Queues a frame on a path; the dup fault queues it twice.
void Queue(const Redundant& red, Path& p, const std::string& frame, bool may_dup) {
  p.tx += frame;
  ++p.frames_out;
  if (may_dup && red.dup) {
    p.tx += frame;
    ++p.frames_out;
  }
}

}  // namespace

void red::ClosePath(Sim& sim, SimPort& port, Channel& ch, int i, const char* why) {
  Path& p = ch.path[i];
  if (p.fd < 0) return;
  CloseFd(sim, p.fd);
  p.state = PathState::kDown;
  p.readable = p.writable = false;
  p.rx_size = 0;
  p.tx.clear();
  Log(sim, port, ch, i, std::string("close reason=") + why);
}

namespace {

void BadInput(Sim& sim, SimPort& port, Channel& ch, int i, const char* why) {
  ++ch.bad;
  Log(sim, port, ch, i, std::string("bad ") + why);
  ClosePath(sim, port, ch, i, "bad-input");
}

void CloseLocal(Sim& sim, SimPort& port, Channel& ch, const char* why) {
  if (ch.local_fd < 0) return;
  if (ch.index == kDataChannel) DataClose(sim, port, why);
  else CmdClose(sim, port, why);
  CloseFd(sim, ch.local_fd);
  ch.local_readable = ch.local_writable = false;
  ch.to_local.clear();
}

void OpenLocal(Sim& sim, SimPort& port, Channel& ch) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) < 0) {
    Log(sim, port, ch, -1, std::string("local-failed ") + std::strerror(errno));
    return;
  }
  ch.local_fd = fds[0];
  ch.local_readable = false;
  ch.local_writable = true;
  AddFd(sim, ch.local_fd, &ch.local_tag, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
  if (ch.index == kDataChannel) DataAttach(sim, port, fds[1], "redundant");
  else CmdAttach(sim, port, fds[1], "redundant");
}

// A new numbering: the old session's frames and its local session go; the peer has been told by
// the SYNC that carries acknowledgement 1.
void Restart(Sim& sim, SimPort& port, Channel& ch) {
  CloseLocal(sim, port, ch, "redundant-restart");
  ch.window.clear();
  ch.window_bytes = 0;
  ch.tx_seq = ch.rx_seq = ch.sent_end = 0;
  ch.ack_pending = false;
  ch.resend_pass = false;
  ch.held_since_us = 0;
  ch.session = uint8_t(ch.session % 0xFE + 1);   // 1..0xFE: never the peer's "unknown" 0xFF
  ++ch.restarts;
}

void StartResendPass(Channel& ch, int64_t now) {
  for (WindowFrame& f : ch.window) f.sent = false;
  ch.resend_pass = !ch.window.empty();
  ch.last_progress_us = now;
}

void CompleteSync(Sim& sim, SimPort& port, Redundant& red, Channel& ch, int i) {
  bool others = AnySynced(ch, i);
  bool restart = red.sync == RedSync::kNew || (red.sync == RedSync::kAuto && !others);
  if (restart) Restart(sim, port, ch);
  std::string frame;
  PutRedFrame(frame, kRedSync, ch.session, 1, restart ? 1 : 0, nullptr, 0);
  Queue(red, ch.path[i], frame, false);
  ch.path[i].state = PathState::kSynced;
  ++ch.syncs;
  Log(sim, port, ch, i, std::string("synced ") + (restart ? "restart" : "continue"));
  if (ch.local_fd < 0) OpenLocal(sim, port, ch);
  // Frames that were out when every path was lost go again at once.
  if (!restart && !others && !ch.window.empty()) StartResendPass(ch, NowUs());
}

void SetAckPending(Channel& ch) {
  if (ch.ack_pending) return;
  ch.ack_pending = true;
  ch.ack_since_us = NowUs();
}

bool AckDue(const Redundant& red, const Channel& ch, int64_t now) {
  return ch.ack_pending && !red.ack_hold &&
         now >= ch.ack_since_us + int64_t(red.ack_delay_ms) * 1000;
}

// False when the acknowledgement names a frame never sent (the path is then closed).
bool TakeAck(Channel& ch, uint16_t ack) {
  if (int16_t(uint16_t(ack - ch.sent_end)) > 0) return false;
  uint16_t last = uint16_t(ack - 1);
  for (size_t k = 0; k < ch.window.size(); ++k) {
    if (ch.window[k].seq != last) continue;
    for (size_t n = 0; n <= k; ++n) {
      ch.window_bytes -= kRedHeader + ch.window.front().payload.size();
      ch.window.pop_front();
    }
    ch.last_progress_us = NowUs();
    ++ch.acks_in;
    if (ch.window.empty()) ch.resend_pass = false;
    return true;
  }
  return true;   // an older acknowledgement, overtaken by a later one
}

// One frame from path i; false when it closed the path.
bool HandleFrame(Sim& sim, SimPort& port, Redundant& red, Channel& ch, int i, const RedFrame& f) {
  Path& p = ch.path[i];
  ++p.frames_in;
  if (f.flags == kRedSync) {
    if (p.state != PathState::kSyncing || f.seq != 0) {
      BadInput(sim, port, ch, i, "sync-out-of-place");
      return false;
    }
    CompleteSync(sim, port, red, ch, i);
    return true;
  }
  if (p.state != PathState::kSynced) {
    BadInput(sim, port, ch, i, "frame-before-sync");
    return false;
  }
  if ((f.flags & kRedAck) && !TakeAck(ch, f.ack)) {
    BadInput(sim, port, ch, i, "ack-never-sent");
    return false;
  }
  if (!(f.flags & (kRedData | kRedResend))) return true;
  if (f.flags & kRedResend) {
    ++ch.resends_in;
    SetAckPending(ch);   // the peer sends again: our acknowledgement may have been lost
  }
  int distance = int16_t(uint16_t(f.seq - ch.rx_seq));
  if (distance == 0) {
    ch.to_local.append(reinterpret_cast<const char*>(f.payload), f.payload_size);
    ch.bytes_in += f.payload_size;
    ++ch.rx_seq;
    SetAckPending(ch);
  } else if (distance < 0 && distance >= -kWindowFrames) {
    ++ch.dups;
  } else if (distance > 0 && distance <= kWindowFrames) {
    ++ch.ahead;   // overtook its predecessor on another path; it comes again
  } else {
    BadInput(sim, port, ch, i, "sequence-out-of-window");
    return false;
  }
  return true;
}

// Takes the complete frames at the front of path i's buffer while the local socket keeps up.
bool TakeFrames(Sim& sim, SimPort& port, Redundant& red, Channel& ch, int i) {
  Path& p = ch.path[i];
  size_t pos = 0;
  bool progress = false;
  while (p.fd >= 0 && ch.to_local.size() < kLocalBacklog) {
    RedFrame f;
    const char* why = "";
    RedParse r = ParseRedFrame(p.rx + pos, p.rx_size - pos, &f, &why);
    if (r == RedParse::kNeedMore) break;
    if (r == RedParse::kBad) {
      BadInput(sim, port, ch, i, why);
      return true;
    }
    pos += f.size;
    progress = true;
    if (!HandleFrame(sim, port, red, ch, i, f)) return true;
  }
  if (p.fd >= 0 && pos > 0) {
    std::memmove(p.rx, p.rx + pos, p.rx_size - pos);
    p.rx_size -= pos;
  }
  return progress;
}

bool ReadPath(Sim& sim, SimPort& port, Channel& ch, int i) {
  Path& p = ch.path[i];
  bool progress = false;
  while (p.fd >= 0 && p.readable) {
    uint8_t scratch[kRxBuffer];
    uint8_t* into = p.muted ? scratch : p.rx + p.rx_size;
    size_t room = p.muted ? sizeof scratch : kRxBuffer - p.rx_size;
    if (room == 0) break;
    ssize_t n = recv(p.fd, into, room, 0);
    if (n > 0) {
      if (!p.muted) p.rx_size += size_t(n);
      progress = true;
    } else if (n == 0) {
      ClosePath(sim, port, ch, i, "peer-closed");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      p.readable = false;
    } else if (errno != EINTR) {
      ClosePath(sim, port, ch, i, std::strerror(errno));
    }
  }
  return progress;
}

bool FlushPath(Sim& sim, SimPort& port, Channel& ch, int i) {
  Path& p = ch.path[i];
  bool progress = false;
  while (p.fd >= 0 && p.writable && !p.tx.empty()) {
    ssize_t n = send(p.fd, p.tx.data(), p.tx.size(), MSG_NOSIGNAL);
    if (n > 0) {
      p.tx.erase(0, size_t(n));
      progress = true;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      p.writable = false;
    } else if (n < 0 && errno != EINTR) {
      ClosePath(sim, port, ch, i, std::strerror(errno));
    }
  }
  return progress;
}

// The local session ended on the port's side: the device drops the channel, as a device does
// whose own connection closed.
void LocalClosed(Sim& sim, SimPort& port, Channel& ch, const char* why) {
  Log(sim, port, ch, -1, std::string("local-closed reason=") + why);
  CloseFd(sim, ch.local_fd);
  ch.local_readable = ch.local_writable = false;
  ch.to_local.clear();
  for (int i = 0; i < 2; ++i) ClosePath(sim, port, ch, i, "local-closed");
}

bool FlushLocal(Sim& sim, SimPort& port, Channel& ch) {
  bool progress = false;
  while (ch.local_fd >= 0 && ch.local_writable && !ch.to_local.empty()) {
    ssize_t n = send(ch.local_fd, ch.to_local.data(), ch.to_local.size(), MSG_NOSIGNAL);
    if (n > 0) {
      ch.to_local.erase(0, size_t(n));
      progress = true;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ch.local_writable = false;
    } else if (n < 0 && errno != EINTR) {
      LocalClosed(sim, port, ch, std::strerror(errno));
    }
  }
  return progress;
}

// New DATA frames from the local socket while the window has room and a path can carry them.
bool ReadLocal(Sim& sim, SimPort& port, Channel& ch) {
  bool progress = false;
  while (ch.local_fd >= 0 && ch.local_readable && AnySynced(ch, -1) &&
         ch.window_bytes + kRedHeader < kWindow) {
    uint8_t buf[kRedMaxFrame - kRedHeader];
    size_t room = std::min(sizeof buf, kWindow - ch.window_bytes - kRedHeader);
    if (port.red->reorder) room = std::min(room, kReorderPayload);
    ssize_t n = recv(ch.local_fd, buf, room, 0);
    if (n > 0) {
      if (ch.window.empty()) ch.last_progress_us = NowUs();
      ch.window.push_back(WindowFrame{ch.tx_seq++, std::string(reinterpret_cast<char*>(buf),
                                                                size_t(n))});
      ch.window_bytes += kRedHeader + size_t(n);
      ch.window_hw = std::max(ch.window_hw, ch.window_bytes);
      ch.bytes_out += uint64_t(n);
      progress = true;
    } else if (n == 0) {
      LocalClosed(sim, port, ch, "port-closed");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ch.local_readable = false;
    } else if (errno != EINTR) {
      LocalClosed(sim, port, ch, std::strerror(errno));
    }
  }
  return progress;
}

// Sends window frame k on the paths of `mask` (bit i = path i) that can take it; false when
// none could.
bool SendFrame(Redundant& red, Channel& ch, size_t k, unsigned mask) {
  WindowFrame& f = ch.window[k];
  std::string frame;
  uint8_t flags = ch.resend_pass ? kRedResend : kRedData;
  bool ack = AckDue(red, ch, NowUs());
  if (ack) flags |= kRedAck;
  PutRedFrame(frame, flags, ch.session, f.seq, ch.rx_seq,
              reinterpret_cast<const uint8_t*>(f.payload.data()), f.payload.size());
  bool taken = false;
  for (int i = 0; i < 2; ++i) {
    Path& p = ch.path[i];
    if (!(mask & (1u << i)) || !CanTake(p)) continue;
    Queue(red, p, frame, true);
    taken = true;
  }
  if (!taken) return false;
  f.sent = true;
  if (ack) {
    ch.ack_pending = false;
    ++ch.acks_out;
  }
  if (ch.resend_pass) ++ch.resends_out;
  if (int16_t(uint16_t(f.seq + 1 - ch.sent_end)) > 0) ch.sent_end = uint16_t(f.seq + 1);
  return true;
}

// The reorder fault: frames go in pairs, the later one first (on path 2 when both are usable),
// the earlier one after it (on path 1); a frame without a pair waits kReorderHoldUs for one.
bool SendReordered(Redundant& red, Channel& ch, size_t k, int64_t now) {
  if (k + 1 >= ch.window.size()) {
    if (ch.held_since_us == 0) ch.held_since_us = now;
    if (now < ch.held_since_us + kReorderHoldUs) return false;
    ch.held_since_us = 0;
    return SendFrame(red, ch, k, 3u);
  }
  ch.held_since_us = 0;
  bool both = Usable(ch.path[0]) && Usable(ch.path[1]);
  if (!SendFrame(red, ch, k + 1, both ? 2u : 3u)) return false;
  SendFrame(red, ch, k, both ? 1u : 3u);
  return true;
}

bool SendFrames(Redundant& red, Channel& ch) {
  bool progress = false;
  int64_t now = NowUs();
  size_t k = 0;
  while (k < ch.window.size() && ch.window[k].sent) ++k;
  while (k < ch.window.size()) {
    bool reorder = red.reorder && !ch.resend_pass;
    if (!(reorder ? SendReordered(red, ch, k, now) : SendFrame(red, ch, k, 3u))) break;
    progress = true;
    while (k < ch.window.size() && ch.window[k].sent) ++k;
  }
  if (k == ch.window.size()) {
    ch.resend_pass = false;
    ch.held_since_us = 0;
  }
  return progress;
}

void SendPureAck(Redundant& red, Channel& ch) {
  if (!AckDue(red, ch, NowUs())) return;
  std::string frame;
  PutRedFrame(frame, kRedAck, ch.session, 0, ch.rx_seq, nullptr, 0);
  bool sent = false;
  for (Path& p : ch.path) {
    if (!CanTake(p)) continue;
    Queue(red, p, frame, true);
    sent = true;
  }
  if (!sent) return;
  ch.ack_pending = false;
  ++ch.acks_out;
}

int64_t NextDue(const Redundant& red, const Channel& ch) {
  int64_t due = INT64_MAX;
  if (!ch.window.empty()) due = ch.last_progress_us + kResendUs;
  // An acknowledgement no path can take waits for a path's next event, not for the clock.
  if (ch.ack_pending && !red.ack_hold && AnyCanTake(ch)) {
    due = std::min(due, ch.ack_since_us + int64_t(red.ack_delay_ms) * 1000);
  }
  if (ch.held_since_us) due = std::min(due, ch.held_since_us + kReorderHoldUs);
  return due;
}

}  // namespace

void red::Pump(Sim& sim, SimPort& port, Channel& ch) {
  Redundant& red = *port.red;
  bool progress = true;
  int round = 0;
  for (; progress && round < kPumpRounds; ++round) {
    progress = false;
    for (int i = 0; i < 2; ++i) progress |= FlushPath(sim, port, ch, i);
    for (int i = 0; i < 2; ++i) {
      progress |= ReadPath(sim, port, ch, i);
      progress |= TakeFrames(sim, port, red, ch, i);
    }
    progress |= FlushLocal(sim, port, ch);
    progress |= ReadLocal(sim, port, ch);
    progress |= SendFrames(red, ch);
    SendPureAck(red, ch);
    for (int i = 0; i < 2; ++i) progress |= FlushPath(sim, port, ch, i);
  }
  int64_t due = NextDue(red, ch);
  if (round == kPumpRounds && progress) due = NowUs();   // more to do: the next turn goes on
  if (due != INT64_MAX) ScheduleTimer(sim, port, kTimerRedundant, due);
}

namespace {

void Accept(Sim& sim, SimPort& port, Channel& ch, int i) {
  Path& p = ch.path[i];
  int fd = accept4(p.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  ClosePath(sim, port, ch, i, "replaced");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  p.fd = fd;
  p.state = PathState::kSyncing;
  p.readable = false;
  p.writable = true;
  p.muted = false;
  ++p.conns;
  AddFd(sim, fd, &p.tag, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
  Log(sim, port, ch, i, "open peer=" + PeerName(fd));
  std::string frame;
  PutRedFrame(frame, kRedSync, ch.session, 0, 0, nullptr, 0);
  Queue(*port.red, p, frame, false);
}

int Port(const std::string& bound) { return std::atoi(bound.c_str() + bound.rfind(':') + 1); }

}  // namespace

int RedOpen(Sim& sim, SimPort& port) {
  port.red.reset(new Redundant);
  Redundant& red = *port.red;
  red.sync = sim.config.red_sync;
  const std::string& second = sim.config.redundant.at(1);
  int first_listen[2] = {port.data_listen, port.cmd_listen};
  const std::string* first_bound[2] = {&port.data_bound, &port.cmd_bound};
  for (int c = 0; c < 2; ++c) {
    Channel& ch = red.channel[c];
    ch.index = c;
    ch.local_tag.port = &port;
    ch.local_tag.red_link = unsigned(c);
    for (int i = 0; i < 2; ++i) {
      for (FdTag* tag : {&ch.path[i].listen_tag, &ch.path[i].tag}) {
        tag->port = &port;
        tag->red_link = unsigned(c * 2 + i);
      }
    }
    // The same port number on both addresses: the host has one data and one command port.
    red.listen2[c] = BindListener(second, unsigned(Port(*first_bound[c])), &red.bound2[c]);
    if (red.listen2[c] < 0) return -1;
    ch.path[0].listen_fd = first_listen[c];
    ch.path[1].listen_fd = red.listen2[c];
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &ch.path[0].listen_tag;
    epoll_ctl(sim.epoll_fd, EPOLL_CTL_MOD, first_listen[c], &ev);
    AddFd(sim, red.listen2[c], &ch.path[1].listen_tag, EPOLLIN);
  }
  return 0;
}

void RedClose(Sim& sim, SimPort& port) {
  if (!port.red) return;
  Redundant& red = *port.red;
  for (Channel& ch : red.channel) {
    for (int i = 0; i < 2; ++i) ClosePath(sim, port, ch, i, "exit");
    CloseFd(sim, ch.local_fd);
  }
  for (int& fd : red.listen2) CloseFd(sim, fd);
}

void RedEvent(Sim& sim, const FdTag& tag, uint32_t events) {
  SimPort& port = *tag.port;
  if (tag.kind == FdKind::kRedLocal) {
    Channel& ch = port.red->channel[tag.red_link];
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ch.local_readable = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) ch.local_writable = true;
    Pump(sim, port, ch);
    return;
  }
  Channel& ch = port.red->channel[tag.red_link / 2];
  int i = int(tag.red_link % 2);
  if (tag.kind == FdKind::kRedListen) {
    Accept(sim, port, ch, i);
  } else {
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ch.path[i].readable = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) ch.path[i].writable = true;
  }
  Pump(sim, port, ch);
}

void RedTimer(Sim& sim, SimPort& port) {
  int64_t now = NowUs();
  for (Channel& ch : port.red->channel) {
    if (!ch.window.empty() && now >= ch.last_progress_us + kResendUs) {
      Log(sim, port, ch, -1, "resend frames=" + std::to_string(ch.window.size()));
      StartResendPass(ch, now);
    }
    Pump(sim, port, ch);
  }
}

std::string RedReady(const SimPort& port) {
  if (!port.red) return "";
  return " data2=" + port.red->bound2[kDataChannel] + " cmd2=" + port.red->bound2[kCmdChannel];
}

}  // namespace aerlosim
