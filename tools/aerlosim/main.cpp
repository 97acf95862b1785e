// aerlosim: one or many Aerlo devices with Pipelink serial ports, for tests, benchmarks and the
// demo. The command line becomes a Config; SimOpen binds everything and prints the ready lines;
// the event thread (SimRun) then serves all ports until SIGINT, SIGTERM or `quit`.
#include <arpa/inet.h>

#include <CLI/CLI.hpp>

#include "tools/aerlosim/controlhelp.h"
#include "tools/aerlosim/redhelp.h"
#include "tools/aerlosim/sim.h"

namespace aerlosim {
namespace {

// Checks only the syntax of a codes argument by parsing it into a throwaway bitset; an empty
// string means accepted, anything else is the error CLI11 shows. The real parse into Config
// happens after CLI11_PARSE.
const CLI::Validator kCodes(
    [](std::string& text) {
      std::bitset<256> codes;
      return ParseCodes(text, &codes) ? std::string() : "expected codes like 0x2C,0x10, all or none";
    },
    "CODES");

// Splits text on commas and ORs each name's bit into *modem; "none" alone gives 0. Any unknown
// item returns -1 with the earlier bits already set, so the caller must treat *modem as unusable
// then. An empty string or a trailing comma yields an empty item and fails too, e.g. "cts," gives
// "cts" and then "". "cts,ri" gives kModemCts | kModemRi.
int ParseModem(const std::string& text, uint8_t* modem) {
  *modem = 0;
  if (text == "none") return 0;
  std::string item;
  // The loop runs while pos <= size so that the item after the last comma is still read; pos
  // becomes size + 1 after it, which ends the loop.
  for (size_t pos = 0; pos <= text.size();) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    item = text.substr(pos, comma - pos);
    pos = comma + 1;
    if (item == "cts") *modem |= kModemCts;
    else if (item == "dsr") *modem |= kModemDsr;
    else if (item == "dcd") *modem |= kModemDcd;
    else if (item == "ri") *modem |= kModemRi;
    else return -1;
  }
  return 0;
}

// Returns 2 for a bad argument, 1 when opening or running fails, and 0 otherwise; CLI11_PARSE
// returns CLI11's own code, e.g. for --help. Options first fill Config fields or local strings,
// and the strings are converted into Config only after parsing succeeds.
int Main(int argc, char** argv) {
  Sim sim;
  Config& c = sim.config;
  CLI::App app{
      "aerlosim - Aerlo device simulator: serial ports reached by Pipelink (the host connects to "
      "each port's data and command listeners), a simulated serial line per port, and faults on "
      "request."};
  app.footer(std::string(kHelpFooter) + kRedundantHelp);
  app.get_formatter()->column_width(34);

  // Kept outside Config until after parsing, because --redundant replaces the whole list with its
  // first address.
  std::vector<std::string> addresses{"127.0.0.1"};
  // These text forms become enums, bitsets and port numbers after CLI11_PARSE; the defaults "none"
  // and "cts,dsr,dcd" must stay parseable by ParseCodes and ParseModem.
  std::string mode = "echo", modem = "cts,dsr,dcd", forward, refuse = "none", mute = "none";
  std::vector<std::string> delays;
  CLI::Option* address = app.add_option(
      "--address", addresses,
      "Listen address of a device; repeat for several devices (default 127.0.0.1)");
  app.add_option("--ports", c.ports, "Serial ports per device")->check(CLI::Range(1, 4096))
      ->capture_default_str();
  app.add_option("--data-port", c.data_base, "Data listener of port i is BASE+i; 0 = ephemeral")
      ->check(CLI::Range(0, 65535))->capture_default_str();
  app.add_option("--cmd-port", c.cmd_base, "Command listener of port i is BASE+i; 0 = ephemeral")
      ->check(CLI::Range(0, 65535))->capture_default_str();
  app.add_option("--mode", mode, "Serial side: echo, sink, source, pty or tcp")
      ->check(CLI::IsMember({"echo", "sink", "source", "pty", "tcp"}))->capture_default_str();
  app.add_flag("--flat-out", c.flat_out, "No baud-rate timing: the line moves bytes at once");
  app.add_option("--pattern", c.pattern, "Source mode: bytes to repeat (default 0..255 counter)");
  app.add_option("--source-limit", c.source_limit, "Source mode: stop after N bytes (0 = never)");
  app.add_option("--forward", forward, "Tcp mode: HOST:PORT; port i connects to PORT+i");
  app.add_flag("--extended", c.extended,
               "Device supports the extended requests 0x32-0x36 (hold byte bit 7)");
  app.add_option("--alive-interval", c.alive_interval_ms,
                 "Send a 0x27 alive check every MS milliseconds (0 = never)")
      ->capture_default_str();
  app.add_option("--queue-size", c.queue_size, "Bytes of each direction's serial buffer")
      ->check(CLI::Range(64, 1 << 24))->capture_default_str();
  app.add_option("--modem", modem, "Modem lines on at start: comma list of cts,dsr,dcd,ri or none")
      ->capture_default_str();
  app.add_option("--refuse", refuse, "Refuse settings requests with these codes")->check(kCodes);
  app.add_option("--mute", mute, "Never answer requests with these codes")->check(kCodes);
  app.add_option("--delay", delays, "Answer these codes MS late: CODES=MS (repeatable)");
  app.add_option("--drop-data-after", c.faults.drop_data_after,
                 "Close the data connection after N received bytes (once)");
  app.add_option("--drop-cmd-after", c.faults.drop_cmd_after,
                 "Close the command connection after N received bytes (once)");
  app.add_flag("--stall", c.faults.stall, "Do not read the data connection");
  app.add_flag("--split", c.faults.split, "Send command-channel bytes one per TCP segment");
  app.add_option("--split-pause", c.split_pause_ms, "Pause between split bytes, ms")
      ->capture_default_str();
  std::string autoip, mac;
  app.add_option("--autoip", autoip,
                 "Send Auto IP reports to HOST:PORT at start and after each address change");
  app.add_option("--mac", mac, "MAC of the first device, XX:XX:XX:XX:XX:XX (device d adds d)");
  std::string reverse, reverseKey, reverseFault = "none";
  app.add_option("--reverse", reverse,
                 "Reverse Pipelink: ports connect in to HOST:DATAPORT:CMDPORT instead of listening");
  app.add_option("--reverse-key", reverseKey, "--reverse: device key, 32 hex digits");
  app.add_option("--reverse-fault", reverseFault,
                 "--reverse: greeting fault: none, bad-greeting, ff-macs, short-greeting, silent")
      ->capture_default_str();
  SearchOptionText searchText;
  AddSearchOptions(app, c.search, &searchText);
  app.add_flag("--tls", c.tls, "Data listeners speak TLS (server side); commands stay plain");
  CLI::Option* cert =
      app.add_option("--cert", c.tls_cert, "--tls: certificate PEM file (default: made at start)");
  CLI::Option* key = app.add_option("--key", c.tls_key, "--tls: private key PEM file of --cert");
  // --cert and --key each require the other, so a check on --cert alone later covers both.
  cert->needs(key);
  key->needs(cert);
  std::string red_sync = "auto";
  // Exactly two comma-separated values; cannot be combined with --address, --tls or --reverse.
  CLI::Option* redundant =
      app.add_option("--redundant", c.redundant,
                     "One device with two paths, ADDR1,ADDR2: every channel listens on both and "
                     "speaks the redundant frame protocol")
          ->delimiter(',')->expected(2)->excludes(address)->excludes("--tls")->excludes("--reverse");
  app.add_option("--redundant-sync", red_sync,
                 "--redundant: acknowledgement of the SYNC on a new path: new (1, restart the "
                 "numbering), continue (0) or auto (new unless another path is synced)")
      ->check(CLI::IsMember({"auto", "new", "continue"}))->needs(redundant)->capture_default_str();
  app.add_option("--log", c.log_path, "Append the command log to FILE");
  app.add_option("--control", c.control_path, "Serve the control interface on this unix socket");
  app.add_option("--ready-file", c.ready_file, "Also write the ready lines to FILE");
  CLI11_PARSE(app, argc, argv);

  c.addresses = addresses;
  // Both entries must be IPv4 literals and must differ; the device then listens with the first as
  // its only address.
  if (!c.redundant.empty()) {
    in_addr check{};
    if (c.redundant[0] == c.redundant[1] ||
        inet_pton(AF_INET, c.redundant[0].c_str(), &check) != 1 ||
        inet_pton(AF_INET, c.redundant[1].c_str(), &check) != 1) {
      std::fprintf(stderr, "aerlosim: --redundant: expected two different IPv4 addresses\n");
      return 2;
    }
    c.addresses = {c.redundant[0]};
    // IsMember leaves only "auto" for the last branch.
    c.red_sync = red_sync == "new" ? RedSync::kNew
                 : red_sync == "continue" ? RedSync::kContinue : RedSync::kAuto;
  }
  // IsMember has already limited mode to these five names, so exactly one entry matches and sets
  // c.mode.
  const std::pair<const char*, SerialMode> modes[] = {{"echo", SerialMode::kEcho},
      {"sink", SerialMode::kSink}, {"source", SerialMode::kSource}, {"pty", SerialMode::kPty},
      {"tcp", SerialMode::kTcp}};
  for (const auto& [name, value] : modes) {
    if (mode == name) c.mode = value;
  }
  // Results are ignored because kCodes has already accepted the same text.
  ParseCodes(refuse, &c.faults.refuse);
  ParseCodes(mute, &c.faults.mute);
  if (ParseModem(modem, &c.modem) < 0) {
    std::fprintf(stderr, "aerlosim: --modem: expected a comma list of cts,dsr,dcd,ri or none\n");
    return 2;
  }
  // Each repeated --delay is added to c.faults; the first malformed one stops the program.
  for (const std::string& d : delays) {
    if (!ParseDelay(d, &c.faults)) {
      std::fprintf(stderr, "aerlosim: --delay %s: expected CODES=MS\n", d.c_str());
      return 2;
    }
  }
  // The last colon splits HOST from PORT, so HOST may itself contain colons. Port i connects to
  // PORT+i, so the last port must fit in 16 bits: with --ports 4, PORT 65533 gives 65536 and is
  // rejected. An empty --forward has no colon and fails. Outside tcp mode --forward is not read.
  if (c.mode == SerialMode::kTcp) {
    size_t colon = forward.rfind(':');
    uint64_t port = 0;
    if (colon == std::string::npos || !ParseNumber(forward.substr(colon + 1), &port) ||
        port == 0 || port + c.ports - 1 > 65535) {
      std::fprintf(stderr, "aerlosim: tcp mode needs --forward HOST:PORT\n");
      return 2;
    }
    c.forward_host = forward.substr(0, colon);
    c.forward_port = uint16_t(port);
  }

  // Unlike --forward, the host here must be an IPv4 literal.
  if (!autoip.empty()) {
    size_t colon = autoip.rfind(':');
    uint64_t port = 0;
    in_addr host{};
    if (colon == std::string::npos || !ParseNumber(autoip.substr(colon + 1), &port) ||
        port == 0 || port > 65535 ||
        inet_pton(AF_INET, autoip.substr(0, colon).c_str(), &host) != 1) {
      std::fprintf(stderr, "aerlosim: --autoip: expected IPV4:PORT\n");
      return 2;
    }
    c.autoip_host = autoip.substr(0, colon);
    c.autoip_port = uint16_t(port);
  }
  if (!mac.empty()) {
    unsigned b[6];
    char end;
    // The trailing %c only matches if text follows the sixth group, making the count 7 and
    // rejecting the input. %2x also accepts one-digit groups such as 1:2:3:4:5:6.
    if (std::sscanf(mac.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4],
                    &b[5], &end) != 6) {
      std::fprintf(stderr, "aerlosim: --mac: expected XX:XX:XX:XX:XX:XX\n");
      return 2;
    }
    for (int i = 0; i < 6; ++i) c.mac[i] = uint8_t(b[i]);
  }

  if (ParseReverseOptions(reverse, reverseKey, reverseFault, &c.reverse) < 0) return 2;
  if (FinishSearchOptions(searchText, &c.search) < 0) return 2;
  // Certificates are only read when --tls is on, so supplying them without it is an error rather
  // than silently ignored.
  if (!c.tls_cert.empty() && !c.tls) {
    std::fprintf(stderr, "aerlosim: --cert and --key need --tls\n");
    return 2;
  }

  // TLS, search and the simulator open in this order, and each step runs only if all earlier ones
  // returned 0. SearchStart runs only after SimOpen succeeded. The three close calls run whatever
  // failed, so each must cope with parts that were never opened.
  int rc = c.tls ? TlsOpen(sim) : 0;
  if (rc == 0) rc = SearchOpen(sim);
  if (rc == 0) rc = SimOpen(sim);
  if (rc == 0) {
    SearchStart(sim);
    rc = SimRun(sim);
  }
  SearchStop();
  SimClose(sim);
  TlsCloseAll(sim);
  return rc == 0 ? 0 : 1;
}

}  // namespace
}  // namespace aerlosim

int main(int argc, char** argv) { return aerlosim::Main(argc, argv); }
