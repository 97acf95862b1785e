// The service control manager.
//
// Threads: the callers (management requests of the API socket, aersys run and stop) start and
// control services; each running service has a pipe thread that reads its status reports and
// control acknowledgements and, when the pipe ends, reaps the process and records how it ended.
//
// State of a service record: stopped -> (start) start-pending until the dispatcher connects ->
// whatever the service reports -> stopped, by its own report or by the end of its process (a
// crash: ERROR_PROCESS_ABORTED and the exit recorded). A stopped record can be started again.
#include "platform/svcctl/scm.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/api/wire.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "platform/svcctl/pipe.h"
#include "platform/sysroot/sysroot.h"

extern char** environ;

namespace aer {
namespace {

// How long a service may take to connect, or to handle one control code.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// How long a stopping service may go without a status report before it is killed.
constexpr auto kStopQuietLimit = std::chrono::seconds(20);

constexpr ULONG kEventServiceEnded = 0xC0001B7Au;  // the service terminated unexpectedly
constexpr ULONG kEventServiceNotStarted = 0xC0001B58u;
constexpr const char* kEventSource = "Service Control Manager";

struct Service {
  std::string name;
  pid_t pid = -1;   // while the process runs
  int pipe = -1;    // our end of the control pipe, while the process runs
  bool connected = false;
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED};
  int process_exit = -1;
  bool marked_for_delete = false;
  bool control_busy = false;   // a control code is out to the handler
  bool control_done = false;   // its acknowledgement arrived
  DWORD control_result = 0;
  std::chrono::steady_clock::time_point last_report;
  std::thread pipe_thread;
};

std::mutex gMutex;
std::condition_variable gChanged;
std::map<std::string, std::unique_ptr<Service>> gServices;  // guarded by gMutex; key: lower case

std::string KeyOf(const std::string& name) {
  std::string key = name;
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  return key;
}

std::string ServiceKeyPath(const std::string& name) { return std::string(kServicesKey) + "\\" + name; }

struct ServiceConfig {
  DWORD type = 0;
  DWORD start = kStartDemand;
  std::string image;
};

DWORD ReadDword(HKEY key, const char* value, DWORD fallback) {
  DWORD data = 0, type = 0, size = sizeof data;
  if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof data)
    return fallback;
  return data;
}

DWORD ReadConfig(const std::string& name, ServiceConfig* config) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return ERROR_SERVICE_DOES_NOT_EXIST;
  config->type = ReadDword(key, "Type", 0);
  config->start = ReadDword(key, "Start", kStartDemand);
  DWORD type = 0, size = 0;
  if (RegQueryValueExA(key, "ImagePath", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    std::vector<char> data(size + 1, '\0');
    if (RegQueryValueExA(key, "ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                         &size) == ERROR_SUCCESS)
      config->image.assign(data.data());
  }
  RegCloseKey(key);
  return ERROR_SUCCESS;
}

// The program of an ImagePath: a quoted path, or the whole value. A relative path is taken from
// the system root.
std::string ProgramOf(const std::string& image) {
  std::string path = image;
  if (!path.empty() && path[0] == '"') {
    size_t end = path.find('"', 1);
    path = path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  if (!path.empty() && path[0] != '/') path = SystemRoot() + "/" + path;
  return path;
}

Service* FindLocked(const std::string& name) {
  auto it = gServices.find(KeyOf(name));
  return it == gServices.end() ? nullptr : it->second.get();
}

void DeleteServiceKey(const std::string& name) {
  HKEY services;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_ALL_ACCESS, &services) != ERROR_SUCCESS)
    return;
  RegDeleteTreeA(services, name.c_str());
  RegCloseKey(services);
}

void HandleMessageLocked(Service* s, const std::vector<uint8_t>& message) {
  WireReader in(message.data(), message.size());
  uint8_t type;
  if (!in.GetU8(&type)) return;
  if (type == kPipeHello && in.AtEnd() && !s->connected) {
    WireWriter start;
    start.PutU8(kPipeStart);
    start.PutString(s->name);
    start.PutU32(0);
    if (PipeSend(s->pipe, start.bytes())) s->connected = true;
  } else if (type == kPipeStatus) {
    SERVICE_STATUS status;
    if (in.GetU32(&status.dwServiceType) && in.GetU32(&status.dwCurrentState) &&
        in.GetU32(&status.dwControlsAccepted) && in.GetU32(&status.dwWin32ExitCode) &&
        in.GetU32(&status.dwServiceSpecificExitCode) && in.GetU32(&status.dwCheckPoint) &&
        in.GetU32(&status.dwWaitHint) && in.AtEnd()) {
      s->status = status;
      s->last_report = std::chrono::steady_clock::now();
    }
  } else if (type == kPipeControlDone) {
    uint32_t result;
    if (in.GetU32(&result) && in.AtEnd() && s->control_busy) {
      s->control_result = result;
      s->control_done = true;
    }
  }
  gChanged.notify_all();
}

// The pipe thread of one run of a service.
void PipeThread(Service* s, int pipe, pid_t pid) {
  std::vector<uint8_t> message;
  while (PipeReceive(pipe, &message)) {
    std::lock_guard<std::mutex> lock(gMutex);
    HandleMessageLocked(s, message);
  }
  int wait = 0;
  while (waitpid(pid, &wait, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> lock(gMutex);
  close(s->pipe);
  s->pipe = -1;
  s->pid = -1;
  s->connected = false;
  s->process_exit = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
  if (s->status.dwCurrentState != SERVICE_STOPPED) {
    s->status.dwCurrentState = SERVICE_STOPPED;
    s->status.dwControlsAccepted = 0;
    s->status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    s->status.dwCheckPoint = s->status.dwWaitHint = 0;
    std::string text = "The " + s->name + " service terminated unexpectedly (" +
                       (WIFEXITED(wait) ? "exit code " + std::to_string(WEXITSTATUS(wait))
                                        : "signal " + std::to_string(WTERMSIG(wait))) + ").";
    EventLogWriteText(kEventSource, kEventServiceEnded, text.c_str());
  }
  if (s->marked_for_delete) {
    DeleteServiceKey(s->name);
    s->marked_for_delete = false;
  }
  gChanged.notify_all();
}

// Starts the process with the child end of a new control pipe as descriptor 3.
DWORD SpawnLocked(Service* s, const std::string& program) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return ERROR_NO_SYSTEM_RESOURCES;
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, kServicePipeVariable, std::strlen(kServicePipeVariable)) != 0)
      envText.push_back(*e);
  envText.push_back(std::string(kServicePipeVariable) + "=3");
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string argv0 = program;
  char* argv[] = {argv0.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group: a Ctrl-C meant for `aersys run` reaches the service as a shutdown
  // control, not as a signal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  int result = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(pair[1]);
  if (result != 0) {
    close(pair[0]);
    return result == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  }
  if (s->pipe_thread.joinable()) s->pipe_thread.join();  // the previous run's, long finished
  s->pid = pid;
  s->pipe = pair[0];
  s->connected = false;
  s->process_exit = -1;
  s->status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
  s->last_report = std::chrono::steady_clock::now();
  s->pipe_thread = std::thread(PipeThread, s, pair[0], pid);
  return ERROR_SUCCESS;
}

// Sends a control code and waits for the handler's acknowledgement.
DWORD ControlLocked(std::unique_lock<std::mutex>& lock, Service* s, DWORD control) {
  gChanged.wait(lock, [&] { return !s->control_busy; });
  if (s->pid < 0 || !s->connected) return ERROR_SERVICE_NOT_ACTIVE;
  s->control_busy = true;
  s->control_done = false;
  WireWriter message;
  message.PutU8(kPipeControl);
  message.PutU32(control);
  DWORD result = ERROR_SUCCESS;
  if (!PipeSend(s->pipe, message.bytes())) {
    result = ERROR_SERVICE_NOT_ACTIVE;
  } else if (!gChanged.wait_for(lock, kRequestTimeout, [&] { return s->control_done || s->pid < 0; })) {
    result = ERROR_SERVICE_REQUEST_TIMEOUT;
  } else if (!s->control_done) {
    result = ERROR_SERVICE_NOT_ACTIVE;  // the process ended while handling it
  } else {
    result = s->control_result;
  }
  s->control_busy = false;
  gChanged.notify_all();
  return result;
}

// Whether a client may send `control` to a service in `status`: ERROR_SUCCESS or why not.
DWORD ControlAllowed(DWORD control, const SERVICE_STATUS& status) {
  if (control == SERVICE_CONTROL_SHUTDOWN) return ERROR_INVALID_SERVICE_CONTROL;  // the system's own
  if (control > 255 || (control > SERVICE_CONTROL_PARAMCHANGE && control < 128))
    return ERROR_INVALID_PARAMETER;
  if (status.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  if (status.dwCurrentState == SERVICE_START_PENDING || status.dwCurrentState == SERVICE_STOP_PENDING)
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  DWORD accepted = status.dwControlsAccepted;
  if ((control == SERVICE_CONTROL_STOP && !(accepted & SERVICE_ACCEPT_STOP)) ||
      ((control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) &&
       !(accepted & SERVICE_ACCEPT_PAUSE_CONTINUE)) ||
      (control == SERVICE_CONTROL_PARAMCHANGE && !(accepted & SERVICE_ACCEPT_PARAMCHANGE)))
    return ERROR_INVALID_SERVICE_CONTROL;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD ScmStartService(const std::string& name) {
  ServiceConfig config;
  DWORD error = ReadConfig(name, &config);
  if (error != ERROR_SUCCESS) return error;
  if (config.type != SERVICE_WIN32_OWN_PROCESS) return ERROR_NOT_SUPPORTED;
  if (config.start == kStartDisabled) return ERROR_SERVICE_DISABLED;
  std::unique_lock<std::mutex> lock(gMutex);
  auto& slot = gServices[KeyOf(name)];
  if (!slot) {
    slot = std::make_unique<Service>();
    slot->name = name;
  }
  Service* s = slot.get();
  if (s->marked_for_delete) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (s->pid >= 0) return ERROR_SERVICE_ALREADY_RUNNING;
  error = SpawnLocked(s, ProgramOf(config.image));
  if (error != ERROR_SUCCESS) return error;
  pid_t pid = s->pid;
  if (!gChanged.wait_for(lock, kRequestTimeout, [&] { return s->connected || s->pid != pid; })) {
    kill(pid, SIGKILL);
    return ERROR_SERVICE_REQUEST_TIMEOUT;
  }
  return s->connected ? ERROR_SUCCESS : ERROR_PROCESS_ABORTED;
}

void ScmStartAutoServices() {
  HKEY services;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &services) != ERROR_SUCCESS) return;
  std::vector<std::string> names;
  char name[AER_MAX_KEY_NAME + 1];
  for (DWORD index = 0;; ++index) {
    DWORD length = sizeof name;
    if (RegEnumKeyExA(services, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    names.emplace_back(name, length);
  }
  RegCloseKey(services);
  for (const std::string& service : names) {
    ServiceConfig config;
    if (ReadConfig(service, &config) != ERROR_SUCCESS || config.type != SERVICE_WIN32_OWN_PROCESS ||
        config.start != kStartAuto)
      continue;
    DWORD error = ScmStartService(service);
    if (error != ERROR_SUCCESS) {
      std::string text = "The " + service + " service failed to start: " + Win32ErrorName(error) + ".";
      EventLogWriteText(kEventSource, kEventServiceNotStarted, text.c_str());
    }
  }
}

DWORD ScmQueryService(const std::string& name, SERVICE_STATUS* status, int* processExit) {
  ServiceConfig config;
  if (ReadConfig(name, &config) != ERROR_SUCCESS) {
    std::lock_guard<std::mutex> lock(gMutex);
    Service* s = FindLocked(name);
    // A deleted service that still runs stays visible until it stops.
    if (s == nullptr || !s->marked_for_delete) return ERROR_SERVICE_DOES_NOT_EXIST;
  }
  std::lock_guard<std::mutex> lock(gMutex);
  Service* s = FindLocked(name);
  if (s != nullptr) {
    *status = s->status;
    *processExit = s->process_exit;
  } else {
    *status = SERVICE_STATUS{config.type, SERVICE_STOPPED, 0, 0, 0, 0, 0};
    *processExit = -1;
  }
  return ERROR_SUCCESS;
}

DWORD ScmControlService(const std::string& name, DWORD control, SERVICE_STATUS* status) {
  std::unique_lock<std::mutex> lock(gMutex);
  Service* s = FindLocked(name);
  if (s == nullptr) {
    lock.unlock();
    int exit;
    DWORD error = ScmQueryService(name, status, &exit);
    return error != ERROR_SUCCESS ? error : ERROR_SERVICE_NOT_ACTIVE;
  }
  DWORD error = ControlAllowed(control, s->status);
  if (error == ERROR_SUCCESS) error = ControlLocked(lock, s, control);
  *status = s->status;
  return error;
}

DWORD ScmDeleteService(const std::string& name) {
  ServiceConfig config;
  std::lock_guard<std::mutex> lock(gMutex);
  Service* s = FindLocked(name);
  if (s != nullptr && s->marked_for_delete) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (ReadConfig(name, &config) != ERROR_SUCCESS) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (s != nullptr && s->pid >= 0)
    s->marked_for_delete = true;
  else
    DeleteServiceKey(name);
  return ERROR_SUCCESS;
}

void ScmStopAll() {
  std::unique_lock<std::mutex> lock(gMutex);
  for (auto& [key, slot] : gServices) {
    Service* s = slot.get();
    if (s->pid < 0) continue;
    bool asked = s->status.dwCurrentState == SERVICE_STOP_PENDING;
    // The process is waited for as long as it keeps reporting; a quiet one is killed.
    for (;;) {
      if (s->pid < 0) break;
      // A service that is still starting accepts no control yet: it is asked as soon as it does,
      // instead of being left to run until it is killed.
      DWORD accepted = s->status.dwControlsAccepted;
      if (!asked && (accepted & SERVICE_ACCEPT_SHUTDOWN)) {
        ControlLocked(lock, s, SERVICE_CONTROL_SHUTDOWN);
        asked = true;
        continue;
      }
      if (!asked && (accepted & SERVICE_ACCEPT_STOP)) {
        ControlLocked(lock, s, SERVICE_CONTROL_STOP);
        asked = true;
        continue;
      }
      auto limit = std::max<std::chrono::steady_clock::duration>(
          kStopQuietLimit, std::chrono::milliseconds(s->status.dwWaitHint));
      auto last = s->last_report;
      if (gChanged.wait_until(lock, last + limit, [&] { return s->pid < 0 || s->last_report != last; }))
        continue;
      std::string text = "The " + s->name + " service did not stop in time and was ended.";
      EventLogWriteText(kEventSource, kEventServiceEnded, text.c_str());
      kill(s->pid, SIGKILL);
      gChanged.wait(lock, [&] { return s->pid < 0; });
    }
  }
  for (auto& [key, slot] : gServices) {
    std::thread finished = std::move(slot->pipe_thread);
    lock.unlock();
    if (finished.joinable()) finished.join();
    lock.lock();
  }
}

}  // namespace aer
