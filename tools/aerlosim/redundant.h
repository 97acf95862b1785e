// The records of the redundant relay (redundant.cpp) and what its control commands
// (redcontrol.cpp) use of it. Everything here lives on the event thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "tools/aerlosim/redframe.h"
#include "tools/aerlosim/sim.h"

namespace aerlosim {
namespace red {

constexpr size_t kRxBuffer = 2048;              // per path: room for two largest frames
constexpr size_t kWindow = 1024;                // bytes of unacknowledged frames, headers included
constexpr int kWindowFrames = int(kWindow / kRedHeader);   // most frames a window can hold
constexpr size_t kPathBacklog = 4 * kWindow;    // a path holding more takes no new frames
constexpr size_t kLocalBacklog = 4096;          // delivered bytes the local socket may owe
constexpr int64_t kResendUs = 2000000;
constexpr int64_t kReorderHoldUs = 50000;       // reorder fault: longest wait for a frame's pair
constexpr size_t kReorderPayload = kWindow / 2 - kRedHeader;   // reorder fault: a window holds two
constexpr int kPumpRounds = 64;
enum { kDataChannel, kCmdChannel };
const char* const kChannelName[2] = {"data", "cmd"};

// kDown -> kSyncing (accepted; our SYNC 0 sent) -> kSynced (peer's SYNC 0 answer; our SYNC 1
// sent) -> kDown (end of stream, error, bad frame or a control command closed it).
enum class PathState { kDown, kSyncing, kSynced };

struct Path {
  int listen_fd = -1;                   // address 1: the port's own listener, re-tagged
  FdTag listen_tag{FdKind::kRedListen};
  int fd = -1;
  FdTag tag{FdKind::kRedPath};
  PathState state = PathState::kDown;
  bool readable = false, writable = false;
  bool muted = false;                   // fault: open, but nothing is taken from it or sent on it
  uint8_t rx[kRxBuffer];                // bytes of frames not yet taken
  size_t rx_size = 0;
  std::string tx;                       // whole frames the socket has not taken yet
  uint64_t frames_in = 0, frames_out = 0, conns = 0;
};

struct WindowFrame {
  uint16_t seq;
  std::string payload;
  bool sent = false;                    // handed to at least one path in the current pass
};

struct Channel {
  int index = 0;
  Path path[2];
  int local_fd = -1;                    // the relay's end of the local session
  FdTag local_tag{FdKind::kRedLocal};
  bool local_readable = false, local_writable = false;
  std::string to_local;                 // delivered payload the local socket has not taken
  std::deque<WindowFrame> window;       // unacknowledged frames, oldest first
  size_t window_bytes = 0;              // their size, headers included
  uint16_t tx_seq = 0;                  // sequence number of the next new frame
  uint16_t rx_seq = 0;                  // sequence number expected next from the peer
  uint16_t sent_end = 0;                // one past the newest frame ever sent this numbering
  bool ack_pending = false;
  int64_t ack_since_us = 0;             // when the pending acknowledgement became due
  uint8_t session = 1;                  // session byte of our frames; changes at every restart
  int64_t last_progress_us = 0;         // new frame into an empty window, or window moved
  bool resend_pass = false;             // frames sent in this pass go out as RESEND
  int64_t held_since_us = 0;            // reorder fault: an unsent frame waits for its pair
  uint64_t dups = 0, ahead = 0, resends_in = 0, resends_out = 0, acks_in = 0, acks_out = 0;
  uint64_t syncs = 0, restarts = 0, bad = 0, bytes_in = 0, bytes_out = 0;
  size_t window_hw = 0;                 // most bytes the window ever held
};

// Closes path i of the channel (if open) and logs why.
void ClosePath(Sim& sim, SimPort& port, Channel& ch, int i, const char* why);
// Moves whatever can move on the channel and sets the timer for what waits.
void Pump(Sim& sim, SimPort& port, Channel& ch);

}  // namespace red

struct Redundant {
  red::Channel channel[2];
  int listen2[2] = {-1, -1};            // address 2 listeners of data and command
  std::string bound2[2];
  RedSync sync = RedSync::kAuto;
  bool dup = false;                     // fault: every frame but SYNC goes out twice on a path
  bool reorder = false;                 // fault: frames go out in swapped pairs, across paths
  bool ack_hold = false;                // fault: acknowledge nothing
  uint32_t ack_delay_ms = 0;            // fault: acknowledgements go out this late
};

}  // namespace aerlosim
