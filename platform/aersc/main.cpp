// aersc: service control from the command line, after Windows' sc.exe.
//   aersc query NAME | start NAME | stop NAME | control NAME CODE
// Prints the service's status as sc does; errors go to stderr with exit status 1.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "platform/api/api.h"
#include "platform/svcctl/winsvc.h"

namespace {

const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
    default: return "UNKNOWN";
  }
}

// Only exact type values are named; a type with any other bit ORed in prints as UNKNOWN, while the
// hex number before it still shows the whole value.
const char* TypeName(DWORD type) {
  switch (type) {
    case SERVICE_KERNEL_DRIVER: return "KERNEL_DRIVER";
    case SERVICE_FILE_SYSTEM_DRIVER: return "FILE_SYSTEM_DRIVER";
    case SERVICE_WIN32_OWN_PROCESS: return "WIN32_OWN_PROCESS";
    case SERVICE_WIN32_SHARE_PROCESS: return "WIN32_SHARE_PROCESS";
    default: return "UNKNOWN";
  }
}

// processExit uses shell conventions: a negative value prints no PROCESS_EXIT line, 0 to 127 is an
// exit code, and 128 or more is 128 plus a signal number, so 137 prints "signal 9".
void PrintStatus(const std::string& name, const SERVICE_STATUS& s, int processExit) {
  DWORD a = s.dwControlsAccepted;
  std::printf("SERVICE_NAME: %s\n", name.c_str());
  std::printf("        TYPE               : %x  %s\n", s.dwServiceType, TypeName(s.dwServiceType));
  std::printf("        STATE              : %u  %s\n", s.dwCurrentState, StateName(s.dwCurrentState));
  // The three words come from the bits of dwControlsAccepted; a value with only
  // SERVICE_ACCEPT_STOP set prints "(STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN)".
  std::printf("                                (%s, %s, %s)\n",
              a & SERVICE_ACCEPT_STOP ? "STOPPABLE" : "NOT_STOPPABLE",
              a & SERVICE_ACCEPT_PAUSE_CONTINUE ? "PAUSABLE" : "NOT_PAUSABLE",
              a & SERVICE_ACCEPT_SHUTDOWN ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN");
  std::printf("        WIN32_EXIT_CODE    : %u  (0x%x)\n", s.dwWin32ExitCode, s.dwWin32ExitCode);
  std::printf("        SERVICE_EXIT_CODE  : %u  (0x%x)\n", s.dwServiceSpecificExitCode,
              s.dwServiceSpecificExitCode);
  std::printf("        CHECKPOINT         : 0x%x\n", s.dwCheckPoint);
  std::printf("        WAIT_HINT          : 0x%x\n", s.dwWaitHint);
  if (processExit >= 128)
    std::printf("        PROCESS_EXIT       : signal %d\n", processExit - 128);
  else if (processExit >= 0)
    std::printf("        PROCESS_EXIT       : exit code %d\n", processExit);
}

// Prints the symbolic error name and its number to stderr and returns 1, so callers can return its
// result directly as the exit status.
int Fail(const std::string& what, DWORD error) {
  std::fprintf(stderr, "aersc: %s: %s (%u)\n", what.c_str(), aer::Win32ErrorName(error), error);
  return 1;
}

// Runs one command on the service; control < 0 means query, 0 start, otherwise a control code.
int Command(const std::string& name, long control) {
  // If the manager cannot be opened, this is the only early return, and no service handle exists
  // yet that would need closing.
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return Fail("service control manager", GetLastError());
  // Full access covers start, control and query alike, so one open serves every command.
  SC_HANDLE service = OpenServiceA(manager, name.c_str(), SERVICE_ALL_ACCESS);
  int result = 0;
  SERVICE_STATUS status{};
  int processExit = -1;
  // The branches run in order and stop at the first failure. A start or control that succeeds
  // still falls into the query branch, so each successful command prints the status as it stands
  // afterwards; the status from ControlService is overwritten by the fresh query.
  if (service == nullptr) {
    result = Fail(name, GetLastError());
  } else if (control == 0 && !StartServiceA(service, 0, nullptr)) {
    result = Fail(name, GetLastError());
  } else if (control > 0 && !ControlService(service, static_cast<DWORD>(control), &status)) {
    result = Fail(name, GetLastError());
  } else if (!QueryServiceStatus(service, &status) || !aer::QueryServiceProcessExit(service, &processExit)) {
    result = Fail(name, GetLastError());
  } else {
    PrintStatus(name, status, processExit);
  }
  // The service handle is closed only if it was opened; the manager handle is always open at this
  // point.
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return result;
}

}  // namespace

// Each subcommand's callback runs Command with its own control argument: -1 for query, 0 for
// start, SERVICE_CONTROL_STOP for stop, or the user's code.
int main(int argc, char** argv) {
  CLI::App app{"aersc: query, start, stop and control the services of the running system"};
  app.require_subcommand(1);
  std::string name;
  long code = 0;
  int result = 0;
  CLI::App* query = app.add_subcommand("query", "show a service's status");
  query->add_option("name", name, "service name")->required();
  query->callback([&] { result = Command(name, -1); });
  CLI::App* start = app.add_subcommand("start", "start a service");
  start->add_option("name", name, "service name")->required();
  start->callback([&] { result = Command(name, 0); });
  CLI::App* stop = app.add_subcommand("stop", "send the stop control");
  stop->add_option("name", name, "service name")->required();
  stop->callback([&] { result = Command(name, SERVICE_CONTROL_STOP); });
  CLI::App* control = app.add_subcommand("control", "send a control code (4 interrogate, 128-255 user)");
  control->add_option("name", name, "service name")->required();
  // The range 1 to 255 keeps a user code away from 0, which Command treats as start, and from
  // negatives, which it treats as query.
  control->add_option("code", code, "control code")->required()->check(CLI::Range(1, 255));
  control->callback([&] { result = Command(name, code); });
  // CLI11_PARSE returns from main on a parse error or a help request; otherwise the chosen
  // callback has already stored result by the time it is returned.
  CLI11_PARSE(app, argc, argv);
  return result;
}
