// Texts shared by `aerlosim --help` and the control interface's `help` reply.
#pragma once

namespace aerlosim {

// One line with no newline, built from adjacent string literals, because a control-interface reply
// is one line. The two spaces before the parenthesis set the legend apart from the command list.
// The legend says `all` works for every command taking P except status, and that `address` takes a
// device number, not a port.
inline constexpr const char* kControlSummary =
    "commands: status P | ports | modem P cts=0|1 dsr=0|1 dcd=0|1 ri=0|1 | "
    "error P parity|framing|overrun|queue-overrun|break ... | input P HEX | raw P HEX | "
    "alive P [INTERVAL_MS] | refuse P CODES | mute P CODES | delay P CODES=MS ...|none | "
    "drop P data|cmd [BYTES] | stall P on|off | split P on|off | address D ADDR | "
    "tls P [alert | stall on|off | cert main|other] | reverse P [again | fault NAME] | quit  "
    "(P: port number; all = every port, except for status; D: device number)";

// A raw string with an empty delimiter, so the text must never contain a closing parenthesis
// directly followed by a double quote. It starts with no blank line and ends with a newline. It
// describes behaviour implemented elsewhere and must be kept in step with it. For example, the
// hold rule matches HoldReasons and LineHeld in line.cpp. The 1.5 stop bits for 5 data bits match
// HalfBitsPerChar. The connection replacement matches DataAttach in datachan.cpp.
inline constexpr const char* kHelpFooter = R"(SERIAL-SIDE MODES (--mode)
  echo     what the host writes leaves on the line and comes back as line input (loopback plug)
  sink     line output is counted and checksummed (CRC-32 as zlib's crc32); see `status`
  source   --pattern (default: bytes 0,1,...,255,0,...) arrives as line input at the line rate,
           or as fast as the host reads with --flat-out; --source-limit stops it; line output is
           sunk as in sink mode
  pty      the serial side is a local pseudo-terminal; its path is printed in the ready line
           (pty=/dev/pts/N) and can be opened with picocom
  tcp      the serial side is a TCP connection to --forward HOST:PORT (port i uses PORT+i),
           retried every second while it is down
The line drains the output queue at the baud rate and format the host set (start, data, parity
and stop bits per character); 0x2F counts and waits follow it. A line is held (drains nothing)
while CTS or DSR output flow is set and that line is off, after 0x34 until 0x33, and during a
break. --flat-out removes the timing: bytes move as fast as both ends take them.

COMMAND CHANNEL
Every request is answered as the protocol says: "OK" answers, 0x13/0x2C with code, 3, DSR, CTS,
DCD; 0x2F when the output queue is empty or its wait time has passed (code, 2, count u16);
0x35 cleans one side and answers code, 4, output count u16, input count u16; 0x28 is accepted
silently. 0x32-0x36 are known only with --extended. A 0x26 report (line, modem, hold) follows
every 0x2C answer and every change of modem lines, line errors or hold reasons. Unknown codes and
wrong lengths are logged and skipped; a request may arrive in any number of segments.

FAULTS (command line: every port; control interface: one port or all, at run time)
  --refuse CODES        settings requests with these codes are refused: 0x13/0x2C answer with
                        status bytes 0xFF, the OK codes answer code,0xFF,0xFF; nothing changes
  --mute CODES          requests with these codes are never answered
  --delay CODES=MS      answers to these codes are sent MS later (answers keep their order)
  --drop-data-after N   close the data connection after N received bytes (once)
  --drop-cmd-after N    close the command connection after N received bytes (once)
  --stall               stop reading the data connection (control: stall P off resumes)
  --split               send command-channel bytes one per TCP segment, --split-pause apart
CODES: a comma list such as 0x2C,0x10, or all, or none.

READY LINE
When every listener is bound, one line per port goes to stdout (and to --ready-file, written
whole under a temporary name and renamed):
  ready port=0 data=127.0.0.2:41234 cmd=127.0.0.2:41235 [pty=/dev/pts/3]
Ports are numbered across devices in the order of --address. Base ports 0 bind ephemeral ports.
A new connection on a listener replaces the port's current one on that channel, as when a host
reconnects over a link it believes dead; queued serial bytes stay and go to the new connection.

COMMAND LOG (--log FILE)
One line per event, "SECONDS.MILLIS port=P TEXT". Received requests: TEXT is the code, len= and
the decoded fields, then answer=WORD, e.g.
  0.031 port=0 0x2C len=14 baud_index=6 format=0x03 dtr=1 rts=1 cts_flow=0 rts_flow=0 xon_out=0 xon_in=0 host=myhost answer=status sent
WORD is ok, refused, status, counts (followed by sent, muted or delayed=MS), later (0x2F),
alive-answered, alive-unexpected, or none (unknown code or bad length, marked unknown or
bad-length after len=). Other events: data-open, data-close, cmd-open, cmd-close (reason=),
truncated (an incomplete request when the connection closed), report 0x26, alive 0x27,
alive-missed, answer 0x2F count=N, forward-open, forward-close.

CONTROL INTERFACE (--control PATH, a unix stream socket for its owner only (mode 0600); also
stdin when it is a terminal)
One command per line, one reply line starting with "ok" or "error":
  status P                         settings, modem lines, queues and counters of port P
  modem P cts=1 dsr=0 dcd=1 ri=0   set modem lines (any subset); sends a 0x26 report
  error P KIND...                  report line errors: parity framing overrun queue-overrun break
  input P HEX                      bytes arrive on the serial line as input
  raw P HEX                        bytes sent as they are on the command channel
  alive P [INTERVAL_MS]            send an alive check now, or set the interval (0 = off)
  refuse P CODES | mute P CODES | delay P CODES=MS... | delay P none
  drop P data|cmd [BYTES]          close a channel now, or after BYTES more received bytes
  stall P on|off | split P on|off
  tls P                            --tls: handshakes finished, closure alerts received from the
                                   host, the SHA-256 of both certificates and the one presented
  tls P alert                      --tls: send a TLS closure alert on the data connection now;
                                   nothing more is written on it, the host's answer is logged
  tls P stall on|off               --tls: the handshake of new data connections is never served
  tls P cert main|other            --tls: new data connections get the main or the other
                                   certificate
  reverse P [fault NAME]           --reverse: connections made in and the greeting fault of
                                   the next ones (none, bad-greeting, ff-macs, short-greeting,
                                   silent); stale= and stale-closed= count the connections
                                   left behind by `again` and those the host has closed
  reverse P again                  --reverse: connect in anew on both channels, leaving the
                                   old connections open on the device's side
  address D ADDR                   device D (0 = first --address) listens on ADDR from now on,
                                   on the same ports, and sends its Auto IP report; connections
                                   that are open stay open
  ports | help | quit

TLS (--tls)
Every data connection is the server side of a TLS connection (any version the library allows,
TLS 1.2 or newer by default); the command channel stays plain. The certificate and key are
--cert and --key (PEM), or a P-256 key and a self-signed certificate made at start. A second
self-signed certificate is always made, for `tls P cert other`. The log shows tls-handshake
version=V, tls-handshake-failed, tls-alert-sent and tls-close-alert-received.

REVERSE PIPELINK (--reverse HOST:DATAPORT:CMDPORT)
The ports do not listen: each connects in to HOST at DATAPORT (data) and CMDPORT (command), sends
its 16-byte greeting (port index within the device, the device's MAC, AES-128 under --reverse-key
with the devices' row-wise state layout; default key "AerloReversePipe") and serves the
connection; a connection the host closes is made again after 200 ms. --tls makes the data
connection the TLS server after the greeting. --reverse-fault sends a plain (not enciphered)
greeting, one with both MACs FF:FF:FF:FF:FF:FF, 7 bytes only, or nothing. The log shows
reverse-greeting channel=data|cmd fault=F and reverse-connect-failed.

AUTO IP REPORT (--autoip HOST:PORT)
Every device sends one UDP datagram to HOST:PORT when the simulator starts and after each
`address` command: "TAVO", record 3 (length 6) with its MAC, record 5 (length 4) with its current
address. It is sent from the device's address. Device d has the MAC of --mac plus d (default
00:A0:B1:00:00:01). The log shows "autoip-report address=A sent" (or failed=REASON).
)";

}  // namespace aerlosim
