// aermode: a port's settings from the command line, after Windows' `mode COMn`.
//   aermode COMn [KEY=VALUE ...] [--hold SECONDS] [--save]
// Opens the port through the user-mode API (the port is exclusive, so nothing else may have it
// open), sets what the arguments ask, prints the port's state and closes it. Every argument is
// checked before the port is opened. Errors go to stderr with exit status 1.
#include <strings.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/aermode/modeargs.h"
#include "platform/api/api.h"
#include "platform/api/protocol.h"
#include "platform/profile/portsentry.h"
#include "platform/sysroot/sysroot.h"

namespace {

using aer::mode::ModeChanges;
using aer::mode::PortReport;

// Prints the message with the program's prefix and returns exit status 1, so callers can write
// `return Fail(...)`.
int Fail(const std::string& message) {
  std::fprintf(stderr, "aermode: %s\n", message.c_str());
  return 1;
}

std::string ErrorText(DWORD error) { return aer::Win32ErrorName(error); }

// "COM5", "com5" or "COM5:" (as `mode` writes it) gives 5; 0 for anything else.
ULONG PortNumber(const std::string& name) {
  std::string text = name;
  if (!text.empty() && text.back() == ':') text.pop_back();
  // With a trailing colon dropped, the name must be 4 to 7 characters, so 1 to 4 digits follow
  // "COM": "com12:" becomes "com12", its digits are "12", and the result is 12.
  if (text.size() < 4 || text.size() > 7 || strncasecmp(text.c_str(), "COM", 3) != 0) return 0;
  std::string digits = text.substr(3);
  // The size check above guarantees at least one digit, so digits[0] exists; a leading zero is
  // refused so that "COM05" is not taken as port 5, and four digits at most keep stoul far from
  // overflow.
  if (digits.find_first_not_of("0123456789") != std::string::npos || digits[0] == '0') return 0;
  return static_cast<ULONG>(std::stoul(digits));
}

// Turns the error from opening the port into a message; the system is asked for its status only
// when the port was not found, to tell a missing port from a system that is not running.
std::string OpenFailure(const std::string& port, DWORD error) {
  // Without a running system no port exists; say which of the two it is.
  if (error == ERROR_FILE_NOT_FOUND && aer::ApiManage(aer::kManageStatus, "", 0, nullptr) == ERROR_NOT_READY)
    error = ERROR_NOT_READY;
  switch (error) {
    case ERROR_FILE_NOT_FOUND: return port + ": no such port";
    case ERROR_ACCESS_DENIED: return port + " is in use (a port is open to one program at a time)";
    case ERROR_NOT_READY: return "no system is running on " + aer::SystemRoot() + " (start it with `aersys start`)";
    default: return "cannot open " + port + ": " + ErrorText(error);
  }
}

// Fills the report in a fixed order and stops at the first call that fails; `failed` names that
// part, and GetLastError is read at once, before any other call can change it.
bool ReadReport(HANDLE port, PortReport* report, std::string* error) {
  *report = PortReport{};
  // GetCommState needs DCBlength set; the reset just above left it zero.
  report->dcb.DCBlength = sizeof(DCB);
  DWORD returned = 0;
  const char* failed = nullptr;
  if (!GetCommState(port, &report->dcb)) failed = "the settings";
  else if (!GetCommTimeouts(port, &report->timeouts)) failed = "the time-outs";
  else if (!GetCommModemStatus(port, &report->modemStatus)) failed = "the modem status";
  else if (!ClearCommError(port, &report->errors, &report->comStat)) failed = "the errors and queues";
  else if (!DeviceIoControl(port, IOCTL_SERIAL_GET_STATS, nullptr, 0, &report->stats, sizeof report->stats,
                            &returned, nullptr))
    failed = "the statistics";
  if (failed == nullptr) return true;
  *error = std::string("cannot read ") + failed + ": " + ErrorText(GetLastError());
  return false;
}

aer::PortsEntry EntryOf(const DCB& dcb) {
  // CTS output flow takes precedence over XON/XOFF, and XON/XOFF counts when either direction is
  // on: fOutX=1 with fOutxCtsFlow=0 gives kFlowXonXoff, while fOutxCtsFlow=1 gives kFlowRtsCts
  // whatever fOutX is.
  UCHAR flow = dcb.fOutxCtsFlow ? aer::kFlowRtsCts : (dcb.fOutX || dcb.fInX) ? aer::kFlowXonXoff : aer::kFlowNone;
  return {dcb.BaudRate, dcb.Parity, dcb.ByteSize, dcb.StopBits, flow};
}

// The port name and every setting are checked before CreateFileA, so a bad argument fails without
// the port ever being opened.
int RunMode(const std::string& portArgument, const std::vector<std::string>& settings, unsigned holdSeconds,
            bool save) {
  ULONG number = PortNumber(portArgument);
  if (number == 0) return Fail("\"" + portArgument + "\" is not a port name (COM1, COM2, ...)");
  // Rebuilds the name from the number, so "com5:" is opened and shown as "COM5".
  std::string port = "COM" + std::to_string(number);
  ModeChanges changes;
  for (const std::string& setting : settings) {
    std::string error;
    if (!aer::mode::ParseModeArgument(setting, &changes, &error)) return Fail(error);
  }

  // Share mode 0 asks for the port exclusively; the "\\.\" prefix opens it by its device name.
  HANDLE handle = CreateFileA(("\\\\.\\" + port).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Fail(OpenFailure(port, GetLastError()));

  int result = 0;
  std::string error;
  // Without settings the port is only read and shown.
  if (!settings.empty()) {
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    COMMTIMEOUTS timeouts = {};
    // The changes are applied on top of the port's current state, so fields not named on the
    // command line keep their values.
    if (!GetCommState(handle, &dcb) || !GetCommTimeouts(handle, &timeouts)) {
      error = "cannot read the settings of " + port + ": " + ErrorText(GetLastError());
    } else {
      aer::mode::ApplyModeChanges(changes, &dcb, &timeouts);
      // Time-outs are written only when TO= was given; if SetCommState refuses, the time-outs are
      // not tried either.
      if (!SetCommState(handle, &dcb))
        error = port + " refused the settings (" + ErrorText(GetLastError()) + "); it keeps the ones shown";
      else if (changes.timeout && !SetCommTimeouts(handle, &timeouts))
        error = port + " refused the time-outs (" + ErrorText(GetLastError()) + ")";
    }
    // A failure sets the exit status but does not stop the run, so the report below still shows
    // what the port actually holds.
    if (!error.empty()) result = Fail(error);
  }

  PortReport report;
  // The handle is closed before returning, because this path skips the close at the end.
  if (!ReadReport(handle, &report, &error)) {
    CloseHandle(handle);
    return Fail(error);
  }
  std::fputs(aer::mode::FormatPortReport(port, report).c_str(), stdout);
  // Saving happens only when the settings applied, and it saves the state read back from the port
  // rather than the requested changes.
  if (save && result == 0) {
    aer::PortsEntry entry = EntryOf(report.dcb);
    if (aer::WritePortsEntry(number, entry))
      std::printf("Saved as the defaults of %s: %s\n", port.c_str(), aer::FormatPortsEntry(entry).c_str());
    else
      result = Fail("cannot write the defaults of " + port + " to " + aer::WinIniPath());
  }
  std::fflush(stdout);
  // Output is flushed first so the report appears before the wait; the port stays open, and so
  // unavailable to others, during --hold.
  if (holdSeconds > 0) sleep(holdSeconds);
  CloseHandle(handle);
  return result;
}

}  // namespace

// CLI11_PARSE returns from main itself on --help or bad options, so RunMode runs only after a
// successful parse.
int main(int argc, char** argv) {
  CLI::App app{"Shows or sets a COM port's settings, modem status, errors, queues and statistics."};
  app.footer(
      "Settings (as Windows `mode` takes them): BAUD=rate (96 is 9600), PARITY=N|E|O|M|S, DATA=5..8,\n"
      "STOP=1|1.5|2, XON=ON|OFF, OCTS=ON|OFF, ODSR=ON|OFF, IDSR=ON|OFF, DTR=ON|OFF|HS,\n"
      "RTS=ON|OFF|HS|TG, TO=ON|OFF (ON: a write gives up after 60 s; OFF: no time-outs).\n"
      "The port must not be open elsewhere (a tty of it included). The system root is $AERLO_ROOT.");
  std::string port;
  std::vector<std::string> settings;
  unsigned holdSeconds = 0;
  bool save = false;
  app.add_option("port", port, "the port, e.g. COM5")->required();
  app.add_option("settings", settings, "KEY=VALUE settings to change");
  app.add_option("--hold", holdSeconds, "keep the port open this many seconds before closing it");
  app.add_flag("--save", save, "also write the settings as the port's defaults for the next tty open");
  CLI11_PARSE(app, argc, argv);
  return RunMode(port, settings, holdSeconds, save);
}
