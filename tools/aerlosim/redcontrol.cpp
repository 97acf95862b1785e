// The control interface's `redundant P ...`: the counters of a port's channels and paths, and
// the faults of the redundant relay.
#include "tools/aerlosim/redundant.h"
#include "tools/aerlosim/sim.h"

namespace aerlosim {

using namespace red;

namespace {

// "data", "cmd" or "all" and "1", "2" or "all" into channel and path masks.
bool ParseLinks(const std::string& chan, const std::string& path, unsigned* channels,
                unsigned* paths) {
  *channels = chan == "data" ? 1u : chan == "cmd" ? 2u : chan == "all" ? 3u : 0u;
  *paths = path == "1" ? 1u : path == "2" ? 2u : path == "all" ? 3u : 0u;
  // Bit i of *channels selects the channel with index i, and bit i of *paths selects ch.path[i]:
  // "1" is bit 0, "all" is both bits. An unknown word gives mask 0 and fails the whole parse.
  return *channels && *paths;
}

// A closed path reports "down" even if it was muted, because the fd test comes first.
const char* StateName(const Path& p) {
  if (p.fd < 0) return "down";
  if (p.muted) return "muted";
  return p.state == PathState::kSynced ? "synced" : "syncing";
}

const char* SyncName(RedSync sync) {
  return sync == RedSync::kNew ? "new" : sync == RedSync::kContinue ? "continue" : "auto";
}

// One line of space-separated key=value pairs, each channel's keys prefixed with its name and "_",
// e.g. NAME_path1=synced NAME_in1=3. "hold" is shown over "delay" because hold leaves ack_delay_ms
// as it was, so ack=hold can still show a nonzero ack_delay.
std::string Status(const SimPort& port) {
  const Redundant& red = *port.red;
  std::string text = "ok port=" + std::to_string(port.index) + " sync=" + SyncName(red.sync) +
                     " dup=" + (red.dup ? "on" : "off") + " reorder=" +
                     (red.reorder ? "on" : "off") + " ack=" +
                     (red.ack_hold ? "hold" : red.ack_delay_ms ? "delay" : "normal") +
                     " ack_delay=" + std::to_string(red.ack_delay_ms);
  for (const Channel& ch : red.channel) {
    std::string pre = std::string(" ") + kChannelName[ch.index] + "_";
    for (int i = 0; i < 2; ++i) {
      const Path& p = ch.path[i];
      std::string n = std::to_string(i + 1);
      text += pre + "path" + n + "=" + StateName(p) + pre + "in" + n + "=" +
              std::to_string(p.frames_in) + pre + "out" + n + "=" + std::to_string(p.frames_out) +
              pre + "conns" + n + "=" + std::to_string(p.conns);
    }
    const std::pair<const char*, uint64_t> fields[] = {
        {"dups", ch.dups}, {"ahead", ch.ahead}, {"resends_in", ch.resends_in},
        {"resends_out", ch.resends_out}, {"acks_in", ch.acks_in}, {"acks_out", ch.acks_out},
        {"syncs", ch.syncs}, {"restarts", ch.restarts}, {"bad", ch.bad},
        {"bytes_in", ch.bytes_in}, {"bytes_out", ch.bytes_out}, {"window", ch.window_bytes},
        {"window_hw", ch.window_hw}, {"txseq", ch.tx_seq}, {"rxseq", ch.rx_seq},
        {"session", ch.session}};
    for (const auto& [name, value] : fields) text += pre + name + "=" + std::to_string(value);
  }
  return text;
}

// Accepts only the exact words "on" and "off"; *on is left unchanged on failure.
bool OnOff(const std::string& text, bool* on) {
  if (text != "on" && text != "off") return false;
  *on = text == "on";
  return true;
}
}  // namespace

// Every reply starts with "ok" or "error". Each subcommand needs its exact argument count; a wrong
// count or a bad word falls through to the usage error at the end, except ack and sync, which give
// their own errors.
std::string RedCommand(Sim& sim, SimPort& port, const std::vector<std::string>& args) {
  if (!port.red) return "error redundant: the device has one path (no --redundant)";
  Redundant& red = *port.red;
  if (args.empty()) return Status(port);
  const std::string& what = args[0];
  unsigned channels = 0, paths = 0;
  bool on = false;
  if (what == "close" && args.size() == 3 && ParseLinks(args[1], args[2], &channels, &paths)) {
    for (Channel& ch : red.channel) {
      for (int i = 0; i < 2; ++i) {
        // "command" is the reason the close log line shows.
        if ((channels >> ch.index & 1) && (paths >> i & 1)) ClosePath(sim, port, ch, i, "command");
      }
    }
    return "ok";
  }
  if (what == "mute" && args.size() == 4 && ParseLinks(args[1], args[2], &channels, &paths) &&
      OnOff(args[3], &on)) {
    for (Channel& ch : red.channel) {
      for (int i = 0; i < 2; ++i) {
        // Closed paths are skipped, so they are neither marked nor logged.
        if (!(channels >> ch.index & 1) || !(paths >> i & 1) || ch.path[i].fd < 0) continue;
        ch.path[i].muted = on;
        // Muting drops the partial input in rx_size and the queued output in tx, so nothing taken
        // before the mute is delivered or sent after it.
        if (on) {
          ch.path[i].rx_size = 0;
          ch.path[i].tx.clear();
        }
        LogLine(sim, port, std::string("red ch=") + kChannelName[ch.index] + " path=" +
                               std::to_string(i + 1) + (on ? " muted" : " unmuted"));
      }
      // Pump runs for every channel after the loop over its paths, even one whose mask bit is
      // clear.
      Pump(sim, port, ch);
    }
    return "ok";
  }
  if ((what == "dup" || what == "reorder") && args.size() == 2 && OnOff(args[1], &on)) {
    (what == "dup" ? red.dup : red.reorder) = on;
    for (Channel& ch : red.channel) Pump(sim, port, ch);
    return "ok";
  }
  // "normal" clears both settings, "hold" keeps the delay value, and "delay" clears hold. The
  // delay is capped at one hour (3600000 ms), which fits in uint32_t.
  if (what == "ack" && args.size() >= 2) {
    uint64_t ms = 0;
    if (args[1] == "normal" && args.size() == 2) {
      red.ack_hold = false;
      red.ack_delay_ms = 0;
    } else if (args[1] == "hold" && args.size() == 2) {
      red.ack_hold = true;
    } else if (args[1] == "delay" && args.size() == 3 && ParseNumber(args[2], &ms) &&
               ms <= 3600000) {
      red.ack_hold = false;
      red.ack_delay_ms = uint32_t(ms);
    } else {
      return "error redundant ack: expected normal, hold or delay MS";
    }
    for (Channel& ch : red.channel) Pump(sim, port, ch);
    return "ok";
  }
  if (what == "sync" && args.size() == 2) {
    const std::pair<const char*, RedSync> modes[] = {
        {"auto", RedSync::kAuto}, {"new", RedSync::kNew}, {"continue", RedSync::kContinue}};
    for (const auto& [name, mode] : modes) {
      if (args[1] == name) {
        // Only stored: it decides the acknowledgement of later handshakes, so no Pump is needed.
        red.sync = mode;
        return "ok";
      }
    }
    return "error redundant sync: expected auto, new or continue";
  }
  if (what == "seq" && args.size() == 3 && (args[1] == "data" || args[1] == "cmd")) {
    uint64_t seq = 0;
    Channel& ch = red.channel[args[1] == "data" ? kDataChannel : kCmdChannel];
    if (!ParseNumber(args[2], &seq) || seq > 0xFFFF) return "error redundant seq: expected 0..65535";
    // Changing the numbering with frames unacknowledged would leave them outside the new sequence
    // range, so the command is refused then.
    if (!ch.window.empty()) return "error redundant seq: frames are in flight";
    // tx_seq, rx_seq and sent_end all get N, so both directions count from the same number.
    ch.tx_seq = ch.rx_seq = ch.sent_end = uint16_t(seq);
    return "ok";
  }
  return "error redundant: expected close CH PATH, mute CH PATH on|off, dup on|off, "
         "reorder on|off, ack normal|hold|delay MS, sync auto|new|continue or seq CH N";
}


}  // namespace aerlosim
