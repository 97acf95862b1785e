// aer_testsvc: a service that walks every path of the dispatcher for the tests. It appends one
// line per event to $AERLO_ROOT/testsvc.log:
//   main NAME                    the service entry ran with argv[0] NAME
//   control CODE THREAD          a control code reached the handler; THREAD is "dispatcher" when
//                                it ran on the thread that called the dispatcher
//   dispatcher-failed ERROR      StartServiceCtrlDispatcherA failed (started by hand)
//   dispatcher-returned          the dispatcher returned after the service stopped
// Controls: 1 and 5 stop (report stop-pending, then stopped); 4 reports running; 129 and 130
// report running with the code as checkpoint; 131 makes the next stop slow (three stop-pending
// reports 300 ms apart); 200 aborts the process; 201 exits it with code 7; 202 answers
// ERROR_CALL_NOT_IMPLEMENTED. When $AERLO_ROOT/testsvc.slowstart exists the service reports
// start-pending three times 200 ms apart before it runs.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/api/api.h"
#include "platform/svcctl/winsvc.h"

namespace {

std::thread::id gDispatcherThread;
std::atomic<SERVICE_STATUS_HANDLE> gStatusHandle{nullptr};  // the handler runs in another thread
// Never destroyed: a detached stop thread may still be leaving them when the process exits.
std::mutex& gMutex = *new std::mutex;
std::condition_variable& gStopped = *new std::condition_variable;
bool gStop = false;        // guarded by gMutex
bool gSlowStop = false;    // guarded by gMutex

void Log(const std::string& line) {
  const char* root = std::getenv("AERLO_ROOT");
  std::string path = std::string(root != nullptr ? root : ".") + "/testsvc.log";
  FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) return;
  std::fprintf(file, "%s\n", line.c_str());
  std::fclose(file);
}

void Report(DWORD state, DWORD checkPoint = 0, DWORD waitHint = 0) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwCheckPoint = checkPoint;
  status.dwWaitHint = waitHint;
  SetServiceStatus(gStatusHandle, &status);
}

void RequestStop() {
  std::lock_guard<std::mutex> lock(gMutex);
  gStop = true;
  gStopped.notify_all();
}

DWORD Handler(DWORD control, DWORD, void*, void*) {
  bool onDispatcher = std::this_thread::get_id() == gDispatcherThread;
  Log("control " + std::to_string(control) + (onDispatcher ? " dispatcher" : " other"));
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      Report(SERVICE_STOP_PENDING, 1, 2000);
      bool slow;
      {
        std::lock_guard<std::mutex> lock(gMutex);
        slow = gSlowStop;
      }
      if (!slow) {
        RequestStop();
        break;
      }
      std::thread([] {
        for (DWORD checkPoint = 2; checkPoint <= 4; ++checkPoint) {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          Report(SERVICE_STOP_PENDING, checkPoint, 2000);
        }
        RequestStop();
      }).detach();
      break;
    }
    case 129:
    case 130:
      Report(SERVICE_RUNNING, control);
      break;
    case 131: {
      std::lock_guard<std::mutex> lock(gMutex);
      gSlowStop = true;
      Report(SERVICE_RUNNING);
      break;
    }
    case 200:
      std::abort();
    case 201:
      _exit(7);
    case 202:
      return ERROR_CALL_NOT_IMPLEMENTED;
    default:
      Report(SERVICE_RUNNING);
      break;
  }
  return NO_ERROR;
}

void ServiceMain(DWORD argc, LPSTR* argv) {
  Log(std::string("main ") + (argc > 0 ? argv[0] : "?"));
  gStatusHandle = RegisterServiceCtrlHandlerExA(argv[0], Handler, nullptr);
  if (gStatusHandle == nullptr) return;
  const char* root = std::getenv("AERLO_ROOT");
  if (root != nullptr && access((std::string(root) + "/testsvc.slowstart").c_str(), F_OK) == 0) {
    for (DWORD checkPoint = 1; checkPoint <= 3; ++checkPoint) {
      Report(SERVICE_START_PENDING, checkPoint, 1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  Report(SERVICE_RUNNING);
  std::unique_lock<std::mutex> lock(gMutex);
  gStopped.wait(lock, [] { return gStop; });
  lock.unlock();
  Report(SERVICE_STOPPED);
}

}  // namespace

int main() {
  gDispatcherThread = std::this_thread::get_id();
  char name[] = "AerloTestService";
  SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) {
    DWORD error = GetLastError();
    Log("dispatcher-failed " + std::to_string(error));
    std::fprintf(stderr, "aer_testsvc: not started as a service (%s)\n", aer::Win32ErrorName(error));
    return 2;
  }
  Log("dispatcher-returned");
  return 0;
}
