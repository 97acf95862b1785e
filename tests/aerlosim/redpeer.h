// The host's side of the redundant frame protocol for the simulator's tests, written here apart
// from the simulator's codec: frames are built and read byte by byte from the header layout
// (magic EF BE, version 1, header length 12, flags, session, sequence, acknowledgement, length;
// 16-bit fields little-endian). A Peer plays the service's relay for one channel over up to two
// paths: it delivers once by sequence number, acknowledges, and keeps its own window.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <deque>
#include <memory>
#include <optional>

#include "tests/aerlosim/simproc.h"

namespace simtest {

enum : uint8_t { kSync = 1, kData = 2, kAck = 4, kResend = 8 };

inline Bytes Frame(uint8_t flags, uint16_t seq, uint16_t ack, const Bytes& payload = {},
                   uint8_t session = 0xFF) {
  size_t length = 12 + payload.size();
  Bytes out{0xEF, 0xBE, 1, 12, flags, session, uint8_t(seq), uint8_t(seq >> 8), uint8_t(ack),
            uint8_t(ack >> 8), uint8_t(length), uint8_t(length >> 8)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

struct Frm {
  uint8_t flags = 0, session = 0;
  uint16_t seq = 0, ack = 0, length = 0;
  Bytes payload;
  int path = 0;
};

// One TCP connection to one of the device's addresses, read as frames.
class PeerPath {
 public:
  PeerPath(const std::string& host, uint16_t port) : client_(host, port) {}
  bool connected() const { return client_.connected(); }
  Client& client() { return client_; }
  bool Send(const Bytes& b) { return client_.Send(b); }

  // A frame already received, without waiting.
  std::optional<Frm> Take() {
    if (buf_.size() < 12) return std::nullopt;
    EXPECT_EQ(buf_[0], 0xEF);
    EXPECT_EQ(buf_[1], 0xBE);
    EXPECT_EQ(buf_[2], 1);
    EXPECT_EQ(buf_[3], 12);
    Frm f;
    f.flags = buf_[4];
    f.session = buf_[5];
    f.seq = uint16_t(buf_[6] | buf_[7] << 8);
    f.ack = uint16_t(buf_[8] | buf_[9] << 8);
    f.length = uint16_t(buf_[10] | buf_[11] << 8);
    EXPECT_GE(f.length, 12);
    EXPECT_LE(f.length, 1024);
    if (f.length < 12 || buf_.size() < f.length) return std::nullopt;
    f.payload.assign(buf_.begin() + 12, buf_.begin() + f.length);
    buf_.erase(buf_.begin(), buf_.begin() + f.length);
    return f;
  }

  // Reads what the socket has; false when the device closed it.
  bool Fill() {
    uint8_t tmp[65536];
    ssize_t n = recv(client_.fd(), tmp, sizeof tmp, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      closed_ = true;
      return false;
    }
    if (n > 0) buf_.insert(buf_.end(), tmp, tmp + n);
    return true;
  }

  // The next frame within the timeout.
  std::optional<Frm> Next(int timeout_ms = 5000) {
    int64_t deadline = NowMs() + timeout_ms;
    for (;;) {
      if (auto f = Take()) return f;
      int64_t left = deadline - NowMs();
      if (left <= 0 || closed_) return std::nullopt;
      pollfd p{client_.fd(), POLLIN, 0};
      if (poll(&p, 1, int(left)) > 0 && !Fill()) return Take();
    }
  }

  bool closed() const { return closed_; }

 private:
  Client client_;
  Bytes buf_;
  bool closed_ = false;
};

class Peer {
 public:
  // Connects path i (0 or 1) and runs the handshake the device starts; returns the
  // acknowledgement of the device's SYNC sequence 1 (1: numbering restarts), or -1.
  int Join(int i, const std::string& host, uint16_t port) {
    path[i] = std::make_unique<PeerPath>(host, port);
    if (!path[i]->connected()) return -1;
    auto s0 = path[i]->Next();
    if (!s0 || s0->flags != kSync || s0->seq != 0 || s0->length != 12) return -1;
    if (!path[i]->Send(Frame(kSync, 0, 0))) return -1;
    auto s1 = path[i]->Next();
    if (!s1 || s1->flags != kSync || s1->seq != 1) return -1;
    if (s1->ack == 1) {
      tx = rx = 0;
      unacked.clear();
      unacked_bytes = 0;
    }
    session = s1->session;
    return s1->ack;
  }

  void Drop(int i) { path[i].reset(); }

  // A new DATA frame on the paths of mask (bit i = path i).
  void SendData(const Bytes& payload, unsigned mask = 3) {
    Bytes f = Frame(kData, tx, rx, payload);
    unacked.push_back({tx, payload});
    unacked_bytes += f.size();
    ++tx;
    SendOn(f, mask);
  }

  void SendOn(const Bytes& f, unsigned mask = 3) {
    for (int i = 0; i < 2; ++i) {
      if ((mask >> i & 1) && path[i]) {
        EXPECT_TRUE(path[i]->Send(f)) << "path " << i + 1;
      }
    }
  }

  // Takes every frame that arrives within timeout_ms (or until `until` holds); handles each as
  // the service does and records it in `frames`.
  template <typename Until>
  bool Poll(int timeout_ms, Until until) {
    int64_t deadline = NowMs() + timeout_ms;
    while (!until()) {
      bool took = false;
      for (int i = 0; i < 2; ++i) {
        if (!path[i]) continue;
        while (auto f = path[i]->Take()) {
          f->path = i;
          Handle(*f);
          took = true;
        }
      }
      if (took) continue;
      int64_t left = deadline - NowMs();
      if (left <= 0) return false;
      pollfd p[2];
      int n = 0, which[2];
      for (int i = 0; i < 2; ++i) {
        if (path[i] && !path[i]->closed()) {
          p[n] = {path[i]->client().fd(), POLLIN, 0};
          which[n++] = i;
        }
      }
      if (n == 0) return false;
      if (poll(p, nfds_t(n), int(std::min<int64_t>(left, 50))) <= 0) continue;
      for (int k = 0; k < n; ++k) {
        if (p[k].revents) path[which[k]]->Fill();
      }
    }
    return true;
  }

  void Handle(const Frm& f) {
    frames.push_back(f);
    if (f.flags & kAck) {
      ++acks_seen;
      while (!unacked.empty() && int16_t(uint16_t(f.ack - unacked.front().first)) > 0) {
        unacked_bytes -= 12 + unacked.front().second.size();
        unacked.pop_front();
      }
    }
    if (f.flags & kResend) ++resends_seen;
    if (!(f.flags & (kData | kResend))) return;
    if (f.seq == rx) {
      received.insert(received.end(), f.payload.begin(), f.payload.end());
      ++rx;
      if (auto_ack) SendOn(Frame(kAck, 0, rx));
    } else {
      ++dups;
      if (auto_ack && (f.flags & kResend)) SendOn(Frame(kAck, 0, rx));
    }
  }

  // Sends `out` in frames of at most `chunk` payload bytes within a 1024-byte window, on the
  // paths of mask, and takes frames until `expect` bytes have arrived and all is acknowledged.
  bool Transfer(const Bytes& out, size_t expect, unsigned mask = 3, size_t chunk = 1000,
                int timeout_ms = 20000) {
    size_t pos = 0, goal = received.size() + expect;
    int64_t deadline = NowMs() + timeout_ms;
    while (NowMs() < deadline) {
      while (pos < out.size() && unacked_bytes + 12 + std::min(chunk, out.size() - pos) <= 1024) {
        size_t n = std::min(chunk, out.size() - pos);
        SendData(Bytes(out.begin() + long(pos), out.begin() + long(pos + n)), mask);
        pos += n;
      }
      if (pos == out.size() && unacked.empty() && received.size() >= goal) return true;
      size_t waiting = unacked.size(), had = received.size();
      Poll(50, [&] { return unacked.size() != waiting || received.size() != had; });
    }
    return false;
  }

  std::unique_ptr<PeerPath> path[2];
  uint16_t tx = 0, rx = 0;
  uint8_t session = 0xFF;
  std::deque<std::pair<uint16_t, Bytes>> unacked;
  size_t unacked_bytes = 0;
  Bytes received;
  std::vector<Frm> frames;
  uint64_t acks_seen = 0, resends_seen = 0, dups = 0;
  bool auto_ack = true;
};

// Bytes 0..255 repeated, offset so that two streams differ.
inline Bytes Pattern(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + i * 7 + i / 251);
  return b;
}

inline std::string Hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(digits[x >> 4]);
    s.push_back(digits[x & 15]);
  }
  return s;
}

}  // namespace simtest
