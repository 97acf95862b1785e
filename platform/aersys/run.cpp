// `aersys run`: the system of one root in the foreground.
//
// Threads: the main thread starts everything in order, then waits for SIGTERM or SIGINT (also
// raised by a `stop` management request) and stops everything in the reverse order. The kernel,
// the API server, the tty front and the service control manager run threads of their own; the
// signals are blocked in all of them so that only the main thread takes them.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/aersys/commands.h"
#include "platform/aersys/journal.h"
#include "platform/aersys/messages.h"
#include "platform/aersys/system.h"
#include "platform/api/server.h"
#include "platform/eventlog/eventlog.h"
#include "platform/kernel/host.h"
#include "platform/registry/registry.h"
#include "platform/svcctl/scm.h"
#include "platform/sysroot/sysroot.h"
#include "platform/tty/tty.h"

namespace aer {
namespace {

// Takes the root: the pid file, locked for as long as this process lives. -1 (with the message
// printed) when another aersys has it.
int LockRoot(const std::string& root) {
  std::string pidPath = PidFilePath();
  int fd = open(pidPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    RunLine(LinePriority::kError, "cannot open %s: %s", pidPath.c_str(), std::strerror(errno));
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    char text[32] = {};
    [[maybe_unused]] ssize_t n = pread(fd, text, sizeof text - 1, 0);
    RunLine(LinePriority::kError, "already running on %s (pid %ld)", root.c_str(), std::strtol(text, nullptr, 10));
    close(fd);
    return -1;
  }
  std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    RunLine(LinePriority::kError, "cannot write %s: %s", pidPath.c_str(), std::strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

void TellReady() {
  const char* text = std::getenv(kReadyFdVariable);
  if (text == nullptr) return;
  int fd = std::atoi(text);
  unsetenv(kReadyFdVariable);
  [[maybe_unused]] ssize_t n = write(fd, "ready\n", 6);
  close(fd);
}

int RunSystem() {
  TakeNotifySocket();
  std::string root = SystemRoot();
  struct stat info;
  if (stat(RegistryDbPath().c_str(), &info) != 0) {
    RunLine(LinePriority::kError, "no system at %s (make one with `aersys install`)", root.c_str());
    return 1;
  }
  if (mkdir(RunDir().c_str(), 0755) != 0 && errno != EEXIST) {
    RunLine(LinePriority::kError, "cannot create %s: %s", RunDir().c_str(), std::strerror(errno));
    return 1;
  }
  int lock = LockRoot(root);
  if (lock < 0) return 1;

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  RegistryClearVolatile();
  NTSTATUS status = kernel::KernelStart();
  if (!NT_SUCCESS(status)) {
    RunLine(LinePriority::kError, "the kernel does not start: %s", NtStatusName(status));
    unlink(PidFilePath().c_str());
    return 1;
  }
  // Devices that fail to start are in the event log and in `aersys devices`; the system runs.
  kernel::KernelPnpStart();
  std::string error;
  if (!ApiServerStart(ApiSocketPath(), HandleManagement, &error)) {
    RunLine(LinePriority::kError, "%s", error.c_str());
    kernel::KernelStop();
    unlink(PidFilePath().c_str());
    return 1;
  }
  if (!TtyFrontStart(&error)) {
    RunLine(LinePriority::kError, "%s", error.c_str());
    ApiServerStop();
    kernel::KernelStop();
    unlink(PidFilePath().c_str());
    return 1;
  }
  ScmStartAutoServices();
  EventLogReport("aersys", kAersysMessages, MSG_AERSYS_STARTED, std::to_string(getpid()).c_str(), nullptr);
  RunLine(LinePriority::kInfo, "running on %s (pid %d)", root.c_str(), static_cast<int>(getpid()));
  TellReady();
  NotifyManager("READY=1\nMAINPID=" + std::to_string(getpid()) + "\nSTATUS=running on " + root);

  int signal = 0;
  while (sigwait(&signals, &signal) != 0) {
  }
  NotifyManager("STOPPING=1");
  RunLine(LinePriority::kInfo, "stopping");
  // Clients first (their handles close the ports, the ttys hang up), then the services, then
  // the drivers.
  ApiServerStop();
  TtyFrontStop();
  ScmStopAll();
  kernel::KernelStop();
  EventLogReport("aersys", kAersysMessages, MSG_AERSYS_STOPPED, nullptr, nullptr);
  // The lock on the pid file ends with the process.
  unlink(PidFilePath().c_str());
  return 0;
}

}  // namespace
}  // namespace aer

void AddRunCommand(CLI::App& app, int* exitCode) {
  app.add_subcommand("run", "run the system in the foreground until SIGTERM, SIGINT or `aersys stop`")
      ->callback([exitCode] { *exitCode = aer::RunSystem(); });
}
