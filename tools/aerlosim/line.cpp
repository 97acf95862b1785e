// The simulated serial line of a port. Its output direction drains the output queue one
// character time at a time (start bit, data bits, parity bit, stop bits at the set baud rate),
// so the output-queue counts the host asks for are what a real UART would leave; a held line
// (CTS or DSR flow with the line off, pretended XOFF, break) drains nothing. A source runs at
// the same pace on the input direction. With --flat-out the line moves bytes as fast as its two
// ends take them.
//
// Timing is accounted in half-bit times (1.5 stop bits) on one shared tick for all busy lines,
// so a thousand ports cost one wake-up per tick, not one per port.
#include <algorithm>
#include <cstdio>

#include "tools/aerlosim/sim.h"

namespace aerlosim {

namespace {

bool LineHeld(const SimPort& port) { return port.line.break_on || HoldReasons(port) != 0; }

bool LineBusy(const Sim& sim, const SimPort& port) {
  return !port.outq.Empty() || SourceRunning(sim, port);
}

uint64_t HalfBitsIn(const LineSettings& line, int64_t us) {
  return uint64_t(us) * line.baud * 2 / 1000000;
}

const char* ParityName(uint8_t format) {
  switch (format & 0x38) {
    case 0x00: return "none";
    case 0x10: return "odd";
    case 0x08: return "even";
    case 0x18: return "mark";
    case 0x20: return "space";
    default: return "?";
  }
}

}  // namespace

uint32_t HalfBitsPerChar(const LineSettings& line) {
  uint32_t data = 5 + (line.format & 0x03);
  uint32_t parity = (line.format & 0x38) ? 1 : 0;
  uint32_t stop_halves = (line.format & 0x04) ? (data == 5 ? 3 : 4) : 2;
  return 2 * (1 + data + parity) + stop_halves;
}

bool LineFormatValid(uint8_t format) {
  uint8_t parity = format & 0x38;
  return (format & 0xC0) == 0 && parity <= 0x20;
}

uint8_t HoldReasons(const SimPort& port) {
  uint8_t hold = 0;
  if ((port.line.out_flow & 0x01) && !(port.modem & kModemCts)) hold |= kHoldCts;
  if ((port.line.out_flow & 0x02) && !(port.modem & kModemDsr)) hold |= kHoldDsr;
  if (port.line.pretend_xoff) hold |= kHoldXon;
  return hold;
}

void LineStart(Sim& sim, SimPort& port) {
  if (sim.config.flat_out) {
    RequestService(sim, port);
    return;
  }
  if (port.line_active) return;
  int64_t now = NowUs();
  port.line_active = true;
  port.line_last_us = now;
  port.out_credit = port.in_credit = 0;
  if (sim.active_lines.empty()) sim.next_tick_us = now + kLineTickUs;
  sim.active_lines.push_back(&port);
}

bool LinePump(Sim& sim, SimPort& port, int64_t now_us, bool on_tick) {
  bool held = LineHeld(port);
  size_t moved = 0, made = 0;
  if (sim.config.flat_out) {
    if (!held) moved = SerialSideWrite(sim, port, SIZE_MAX);
    if (sim.config.mode == SerialMode::kSource) made = SerialSideRead(sim, port, SIZE_MAX);
  } else {
    // Between ticks the line only starts: pumping on every socket event would turn each
    // acknowledgement into a few characters and another send.
    if (!port.line_active && LineBusy(sim, port)) LineStart(sim, port);
    if (!on_tick) return false;
    uint64_t hpc = HalfBitsPerChar(port.line);
    uint64_t add = HalfBitsIn(port.line, now_us - port.line_last_us);
    // A line whose far end is not taking bytes does not save up time for a burst.
    uint64_t cap = std::max<uint64_t>(HalfBitsIn(port.line, 5 * kLineTickUs), hpc);
    port.line_last_us = now_us;
    if (held || port.outq.Empty()) {
      port.out_credit = 0;
    } else {
      port.out_credit = std::min(port.out_credit + add, cap);
      moved = SerialSideWrite(sim, port, port.out_credit / hpc);
      port.out_credit -= moved * hpc;
    }
    if (SourceRunning(sim, port)) {
      port.in_credit = std::min(port.in_credit + add, cap);
      made = SerialSideRead(sim, port, port.in_credit / hpc);
      port.in_credit -= made * hpc;
    }
  }
  if (moved) CmdOutQueueChanged(sim, port);
  return moved || made;
}

void LineTick(Sim& sim, int64_t now_us) {
  for (size_t i = 0; i < sim.active_lines.size();) {
    SimPort& port = *sim.active_lines[i];
    LinePump(sim, port, now_us, true);
    PortService(sim, port);
    if (LineBusy(sim, port)) {
      ++i;
    } else {
      port.line_active = false;
      sim.active_lines[i] = sim.active_lines.back();
      sim.active_lines.pop_back();
    }
  }
}

void LineSettingsChanged(Sim& sim, SimPort& port) {
  if (HoldReasons(port) != port.reported_hold) SendStatusReport(sim, port, 0);
  if (!LineHeld(port)) RequestService(sim, port);
}

std::string DescribeLine(const LineSettings& line) {
  char text[512];
  std::snprintf(text, sizeof text,
                "baud=%u baud_index=%u format=0x%02X data_bits=%u parity=%s stop=%s dtr=%u rts=%u "
                "out_flow=0x%02X in_flow=0x%02X xon_out=%u xon_in=%u xon=0x%02X xoff=0x%02X "
                "fifo=%u dsr_sensitivity=%u break=%u pretend_xoff=%u",
                line.baud, line.baud_index, line.format, 5 + (line.format & 3),
                ParityName(line.format),
                (line.format & 4) ? ((line.format & 3) == 0 ? "1.5" : "2") : "1", line.dtr, line.rts,
                line.out_flow, line.in_flow, line.xon_out, line.xon_in, line.xon_char,
                line.xoff_char, line.fifo, line.dsr_sensitivity, line.break_on ? 1 : 0,
                line.pretend_xoff ? 1 : 0);
  return text;
}

}  // namespace aerlosim
