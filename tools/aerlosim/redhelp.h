// Texts of --redundant for `aerlosim --help` and the control interface's `help` reply.
#pragma once

namespace aerlosim {

// A single help line in the indented listing style of the control help, starting with two spaces;
// its forms are the same ones RedCommand's usage error lists, so the two texts need changing
// together.
inline constexpr const char* kRedundantSummary =
    "  redundant P [close CH PATH | mute CH PATH on|off | dup on|off | reorder on|off | "
    "ack normal|hold|delay MS | sync auto|new|continue | seq CH N]  (--redundant; CH: data, cmd "
    "or all; PATH: 1, 2 or all)";

// The raw string starts with a newline, so when appended after kHelpFooter in the --help footer it
// begins on a line of its own. The counter names under "Control" are a subset of the keys Status
// prints (it also prints the path, in, out and conns keys per path, and bytes_in, bytes_out and
// session per channel). A renamed key or subcommand in the control code therefore needs the same
// change here.
inline constexpr const char* kRedundantHelp = R"(
REDUNDANT COM (--redundant ADDR1,ADDR2)
One device whose serial ports listen for each channel on both addresses, on the same port
numbers (the ready line adds data2= and cmd2=). A connection on ADDR1 is path 1 of its channel,
one on ADDR2 path 2, and every byte of both channels travels in frames: a 12-byte header (EF BE,
version 1, header length 12, flags SYNC 1 DATA 2 ACK 4 RESEND 8, session, sequence,
acknowledgement, length 12..1024; 16-bit fields little-endian) and the payload. The device
starts the handshake on each new path with SYNC sequence 0; the host's SYNC sequence 0 answer
makes it send SYNC sequence 1 and the path is synced. Its acknowledgement is set by
--redundant-sync: new (1: both sides count from 0 again and the channel's session starts
anew), continue (0) or auto (the default: new unless another path of the channel is synced).
DATA and RESEND frames are delivered once, by sequence number, from whichever path brings them
first, and acknowledged on the device's next DATA frame or in a pure ACK. The device's own bytes
go out as DATA frames on every synced path, at most 1024 bytes of frames unacknowledged, and
are sent again as RESEND after 2000 ms without progress; sequence numbers wrap after 0xFFFF.
A path closes when its peer sends what no sound session sends: a frame the header rules reject,
a frame before the handshake, a SYNC after it, a sequence number outside the window, or an
acknowledgement of a frame never sent. The log shows "red ch=CH path=N" open, synced
restart|continue, bad REASON, close reason=R, muted, and "red ch=CH resend frames=N".
Control: redundant P                  counters per channel and path: frames in and out, dups
                                      (delivered before), ahead (overtook a missing frame),
                                      resends_in, resends_out, acks_in, acks_out, syncs, restarts,
                                      bad, window and window_hw (bytes of frames unacknowledged,
                                      now and at most), txseq, rxseq
         redundant P close CH PATH    close the path now
         redundant P mute CH PATH on  keep the path open but take nothing from it and send
                                      nothing on it (off: as before)
         redundant P dup on|off       every DATA, RESEND and ACK frame goes twice on each path
         redundant P reorder on|off   frames go in pairs, the later one first: on path 2 when
                                      both paths are synced (the earlier one on path 1), with
                                      at most 500 payload bytes each so that a window holds two
         redundant P ack normal|hold|delay MS   acknowledge at once, never, or MS late
         redundant P sync auto|new|continue     the acknowledgement of the next handshakes
         redundant P seq CH N         the channel counts from N both ways (no frames in flight)
)";

}  // namespace aerlosim
