// The service side: dispatcher, control handler registration and status reports.
//
// Threads: the dispatcher thread (the caller of StartServiceCtrlDispatcherA) reads control codes
// from the pipe and runs the handler for each, one at a time; the service entry runs in a thread
// the dispatcher starts. Status reports may come from any thread.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/api/api.h"
#include "platform/api/wire.h"
#include "platform/svcctl/pipe.h"
#include "platform/svcctl/winsvc.h"

namespace aer {
namespace {

struct Dispatcher {
  std::mutex mutex;
  int pipe = -1;                              // set once by the dispatcher
  int stopped_wake = -1;                      // eventfd: SERVICE_STOPPED was reported
  std::string name;                           // the installed service name
  LPHANDLER_FUNCTION* handler = nullptr;      // guarded by mutex
  LPHANDLER_FUNCTION_EX* handler_ex = nullptr;  // guarded by mutex
  void* handler_context = nullptr;            // guarded by mutex
  bool started = false;                       // guarded by mutex
};
Dispatcher gDispatcher;

// The handle RegisterServiceCtrlHandler(Ex)A gives out; a process has one service.
SERVICE_STATUS_HANDLE__* const kStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE__*>(&gDispatcher);

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The inherited end of the control pipe, or -1 when the process was not started as a service.
int InheritedPipe() {
  const char* text = std::getenv(kServicePipeVariable);
  if (text == nullptr) return -1;
  char* end = nullptr;
  long fd = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || fd < 0 || fd > 65535) return -1;
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
      type != SOCK_SEQPACKET)
    return -1;
  // Programs the service starts do not inherit the pipe, nor believe they are services.
  fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  unsetenv(kServicePipeVariable);
  return static_cast<int>(fd);
}

bool ReceiveStart(int pipe, std::string* name, std::vector<std::string>* arguments) {
  std::vector<uint8_t> message;
  if (!PipeReceive(pipe, &message)) return false;
  WireReader in(message.data(), message.size());
  uint8_t type;
  uint32_t count;
  if (!in.GetU8(&type) || type != kPipeStart || !in.GetString(name, 256) || !in.GetU32(&count) ||
      count > 64)
    return false;
  arguments->resize(count);
  for (std::string& argument : *arguments)
    if (!in.GetString(&argument, 4096)) return false;
  return in.AtEnd();
}

DWORD RunHandler(DWORD control) {
  LPHANDLER_FUNCTION* handler;
  LPHANDLER_FUNCTION_EX* handlerEx;
  void* context;
  {
    std::lock_guard<std::mutex> lock(gDispatcher.mutex);
    handler = gDispatcher.handler;
    handlerEx = gDispatcher.handler_ex;
    context = gDispatcher.handler_context;
  }
  if (handlerEx != nullptr) return handlerEx(control, 0, nullptr, context);
  if (handler != nullptr) {
    handler(control);
    return NO_ERROR;
  }
  return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;  // the entry has not registered its handler yet
}

// Serves control codes until the service reports SERVICE_STOPPED. False when the manager went
// away first.
bool DispatchControls(int pipe, int stoppedWake) {
  std::vector<uint8_t> message;
  for (;;) {
    pollfd fds[2] = {{stoppedWake, POLLIN, 0}, {pipe, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[0].revents & POLLIN) return true;
    if (!PipeReceive(pipe, &message)) return false;
    WireReader in(message.data(), message.size());
    uint8_t type;
    uint32_t control;
    if (!in.GetU8(&type) || type != kPipeControl || !in.GetU32(&control) || !in.AtEnd()) continue;
    DWORD result = RunHandler(control);
    WireWriter done;
    done.PutU8(kPipeControlDone);
    done.PutU32(result);
    if (!PipeSend(pipe, done.bytes())) return false;
  }
}

}  // namespace
}  // namespace aer

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* serviceTable) {
  using namespace aer;
  if (serviceTable == nullptr || serviceTable[0].lpServiceProc == nullptr)
    return Fail(ERROR_INVALID_PARAMETER);
  {
    std::lock_guard<std::mutex> lock(gDispatcher.mutex);
    if (gDispatcher.started) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    gDispatcher.started = true;
  }
  int pipe = InheritedPipe();
  if (pipe < 0) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  WireWriter hello;
  hello.PutU8(kPipeHello);
  std::string name;
  std::vector<std::string> arguments;
  if (!PipeSend(pipe, hello.bytes()) || !ReceiveStart(pipe, &name, &arguments)) {
    close(pipe);
    return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  }
  int stoppedWake = eventfd(0, EFD_CLOEXEC);
  if (stoppedWake < 0) {
    close(pipe);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  {
    std::lock_guard<std::mutex> lock(gDispatcher.mutex);
    gDispatcher.pipe = pipe;
    gDispatcher.stopped_wake = stoppedWake;
    gDispatcher.name = name;
  }
  // A process holds one service: the first entry runs whatever the table calls it, and its
  // entry receives the installed name.
  LPSERVICE_MAIN_FUNCTIONA* entry = serviceTable[0].lpServiceProc;
  std::thread([entry, name, arguments] {
    std::vector<std::string> texts{name};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    entry(static_cast<DWORD>(texts.size()), argv.data());
  }).detach();
  if (!DispatchControls(pipe, stoppedWake)) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(LPCSTR serviceName,
                                                    LPHANDLER_FUNCTION_EX* handler, void* context) {
  using namespace aer;
  std::lock_guard<std::mutex> lock(gDispatcher.mutex);
  if (gDispatcher.pipe < 0) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return nullptr;
  }
  // The name is not checked: an own-process service is the only one its process can register.
  if (serviceName == nullptr || handler == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  gDispatcher.handler = nullptr;
  gDispatcher.handler_ex = handler;
  gDispatcher.handler_context = context;
  return kStatusHandle;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR serviceName, LPHANDLER_FUNCTION* handler) {
  using namespace aer;
  std::lock_guard<std::mutex> lock(gDispatcher.mutex);
  if (gDispatcher.pipe < 0) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return nullptr;
  }
  if (serviceName == nullptr || handler == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  gDispatcher.handler = handler;
  gDispatcher.handler_ex = nullptr;
  gDispatcher.handler_context = nullptr;
  return kStatusHandle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS serviceStatus) {
  using namespace aer;
  if (statusHandle != kStatusHandle) return Fail(ERROR_INVALID_HANDLE);
  if (serviceStatus == nullptr || serviceStatus->dwCurrentState < SERVICE_STOPPED ||
      serviceStatus->dwCurrentState > SERVICE_PAUSED)
    return Fail(ERROR_INVALID_DATA);
  WireWriter report;
  report.PutU8(kPipeStatus);
  report.PutU32(serviceStatus->dwServiceType);
  report.PutU32(serviceStatus->dwCurrentState);
  report.PutU32(serviceStatus->dwControlsAccepted);
  report.PutU32(serviceStatus->dwWin32ExitCode);
  report.PutU32(serviceStatus->dwServiceSpecificExitCode);
  report.PutU32(serviceStatus->dwCheckPoint);
  report.PutU32(serviceStatus->dwWaitHint);
  if (!PipeSend(gDispatcher.pipe, report.bytes())) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  if (serviceStatus->dwCurrentState == SERVICE_STOPPED) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(gDispatcher.stopped_wake, &one, sizeof one);
  }
  return TRUE;
}
