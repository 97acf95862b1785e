// The commands that start, stop and ask a running system.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/aersys/commands.h"
#include "platform/aersys/system.h"
#include "platform/api/api.h"
#include "platform/api/protocol.h"
#include "platform/sysroot/sysroot.h"

// The child's environment in StartCommand is copied from environ, with the ready-descriptor
// variable appended.
extern char** environ;

namespace aer {
namespace {

// kStartLimit bounds the wait for the ready line in StartCommand. kStopLimit bounds the wait for
// the lock and the process to go in StopCommand.
constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kStopLimit = std::chrono::seconds(120);

// Whether an aersys holds the root; its pid then.
bool RootRunning(pid_t* pid) {
  // A running aersys holds a lock on the pid file. A non-blocking shared lock that fails with
  // EWOULDBLOCK therefore means running; a missing file or a granted lock means not. The pid is
  // read either way, so *pid may be stale or 0 when false is returned.
  int fd = open(PidFilePath().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool running = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  char text[32] = {};
  // At most 31 bytes are read, so text stays NUL-terminated. strtol stops at the first non-digit,
  // so a trailing newline is harmless, and an empty file gives pid 0.
  [[maybe_unused]] ssize_t n = pread(fd, text, sizeof text - 1, 0);
  *pid = static_cast<pid_t>(std::strtol(text, nullptr, 10));
  close(fd);
  return running;
}

// Whether the process has ended: gone, or a zombie that its new parent has not reaped yet.
bool ProcessEnded(pid_t pid) {
  // Signal 0 only checks whether the process exists: ESRCH means it is gone, and any other error
  // counts as still alive. An unreadable stat file counts as ended.
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::string stat;
  int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buffer[256];
  ssize_t n = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (n <= 0) return true;
  stat.assign(buffer, static_cast<size_t>(n));
  // The state letter is two characters after the last ')', because the command name in parentheses
  // may itself contain ')' or spaces. For example, "12 (a) b) Z 1" finds the final ')' and reads
  // 'Z'.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

int NotRunning() {
  std::fprintf(stderr, "aersys: not running on %s\n", SystemRoot().c_str());
  return 1;
}

// One management request; prints the failure and returns the exit status.
int Manage(uint8_t op, const std::string& name, const char* what, std::vector<uint8_t>* payload) {
  // ERROR_NOT_READY is reported as "not running" rather than as a failed request; every other
  // error prints its name.
  DWORD error = ApiManage(op, name, 0, payload);
  if (error == ERROR_NOT_READY) return NotRunning();
  if (error != ERROR_SUCCESS) {
    std::fprintf(stderr, "aersys: %s failed: %s\n", what, Win32ErrorName(error));
    return 1;
  }
  return 0;
}

// Reads from offset to the end of the file. A file that cannot be opened gives an empty text.
std::string ReadFrom(const std::string& path, off_t offset) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t n;
  while ((n = pread(fd, buffer, sizeof buffer, offset)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  close(fd);
  return text;
}

int StartCommand() {
  std::string root = SystemRoot();
  pid_t pid = 0;
  // A second system is refused on a root whose pid file is still locked.
  if (RootRunning(&pid)) {
    std::fprintf(stderr, "aersys: already running on %s (pid %d)\n", root.c_str(), static_cast<int>(pid));
    return 1;
  }
  // The background system writes to log/aersys.log; what it writes while starting is shown if
  // it does not come up.
  mkdir(LogDir().c_str(), 0755);
  std::string logPath = LogDir() + "/aersys.log";
  int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) {
    std::fprintf(stderr, "aersys: cannot open %s: %s\n", logPath.c_str(), std::strerror(errno));
    return 1;
  }
  struct stat info;
  // The log's size before the child writes is recorded, so that a failure shows only this start's
  // output.
  off_t logStart = fstat(log, &info) == 0 ? info.st_size : 0;
  int ready[2];
  // Both ends are close-on-exec, so only the copy placed at descriptor 3 by adddup2 survives into
  // the child.
  if (pipe2(ready, O_CLOEXEC) != 0) {
    close(log);
    return 1;
  }
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) envText.push_back(*e);
  // The child finds its ready pipe at descriptor 3 through this variable, which matches the
  // adddup2 below.
  envText.push_back(std::string(kReadyFdVariable) + "=3");
  std::vector<char*> envp;
  // envp points into envText's strings, so envText must outlive posix_spawn.
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  std::string program = "aersys", run = "run";
  // The child is this same executable, re-run as "aersys run".
  char* argv[] = {program.data(), run.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log, 1);
  posix_spawn_file_actions_adddup2(&actions, log, 2);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // POSIX_SPAWN_SETSID puts the child in a new session, apart from the caller's terminal session.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t child = -1;
  int result = posix_spawn(&child, self, &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's write end is closed so that reads see end-of-file once the child exits or closes
  // descriptor 3; without this, read would never return 0.
  close(ready[1]);
  close(log);
  if (result != 0) {
    close(ready[0]);
    std::fprintf(stderr, "aersys: cannot start: %s\n", std::strerror(result));
    return 1;
  }

  std::string said;
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  // Reading continues until a newline arrives, the deadline passes, or the pipe closes. The 200 ms
  // poll timeout lets the deadline be rechecked.
  while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd fd = {ready[0], POLLIN, 0};
    if (poll(&fd, 1, 200) <= 0) continue;
    char buffer[64];
    ssize_t n = read(ready[0], buffer, sizeof buffer);
    if (n <= 0) break;  // it ended without being ready
    said.append(buffer, static_cast<size_t>(n));
  }
  close(ready[0]);
  // Success needs the text received to begin with "ready"; any other text counts as a failed
  // start.
  if (said.rfind("ready", 0) == 0) {
    std::printf("aersys: started on %s (pid %d)\n", root.c_str(), static_cast<int>(child));
    return 0;
  }
  // Only a child that said nothing and has not exited is killed as timed out. On every failure
  // path it is then reaped, and the log text written since logStart is shown.
  if (said.empty() && waitpid(child, nullptr, WNOHANG) == 0) {
    kill(child, SIGTERM);
    std::fprintf(stderr, "aersys: not ready after %lld s; stopped it\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kStartLimit).count()));
  }
  waitpid(child, nullptr, 0);
  std::fprintf(stderr, "aersys: did not start:\n%s", ReadFrom(logPath, logStart).c_str());
  return 1;
}

int StopCommand() {
  std::string root = SystemRoot();
  pid_t pid = 0;
  if (!RootRunning(&pid)) {
    std::printf("aersys: not running on %s\n", root.c_str());
    return 0;
  }
  // A second descriptor on the pid file lets the loop below retry the lock after the stop request.
  int fd = open(PidFilePath().c_str(), O_RDONLY | O_CLOEXEC);
  // A system that does not answer on its socket still takes the signal.
  if (ApiManage(kManageStop, "", 0, nullptr) != ERROR_SUCCESS && pid > 0) kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  // If the pid file cannot be opened there is nothing to wait on, and the stop counts as done.
  bool stopped = fd < 0;
  // The lock goes with the process's last descriptors; the process itself is gone a moment later.
  while (!stopped && std::chrono::steady_clock::now() < deadline) {
    // The loop retries every 20 ms until a shared lock is granted and the process is gone or a
    // zombie. With no known pid, the lock alone decides.
    if (flock(fd, LOCK_SH | LOCK_NB) == 0 && (pid <= 0 || ProcessEnded(pid))) {
      stopped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (fd >= 0) close(fd);
  if (!stopped) {
    std::fprintf(stderr, "aersys: pid %d on %s did not stop\n", static_cast<int>(pid), root.c_str());
    return 1;
  }
  std::printf("aersys: stopped on %s\n", root.c_str());
  return 0;
}

int StatusCommand() {
  std::string root = SystemRoot();
  pid_t pid = 0;
  if (!RootRunning(&pid)) {
    std::printf("aersys: not running on %s\n", root.c_str());
    // Exit status 3 means not running, 1 means locked but not answering (for example, still
    // starting), and 0 means answering.
    return 3;
  }
  if (ApiManage(kManageStatus, "", 0, nullptr) != ERROR_SUCCESS) {
    std::printf("aersys: starting or not answering on %s (pid %d)\n", root.c_str(), static_cast<int>(pid));
    return 1;
  }
  std::printf("aersys: running on %s (pid %d)\n", root.c_str(), static_cast<int>(pid));
  return 0;
}

int RescanCommand() { return Manage(kManageRescan, "", "rescan", nullptr); }

int DevicesCommand() {
  std::vector<uint8_t> payload;
  int result = Manage(kManageDevices, "", "devices", &payload);
  // On success, the payload is the system's device text, copied to stdout byte for byte.
  if (result == 0) std::fwrite(payload.data(), 1, payload.size(), stdout);
  return result;
}

int PowerCommand(const std::string& action) {
  // The IsMember check lets only "suspend" and "resume" through, so anything other than suspend is
  // resume.
  return Manage(action == "suspend" ? kManageSuspend : kManageResume, "", action.c_str(), nullptr);
}

int SurpriseRemoveCommand(const std::string& instanceId) {
  return Manage(kManageSurpriseRemove, instanceId, "surprise removal", nullptr);
}

int RestartCommand(const std::string& instanceId) {
  return Manage(kManageRestart, instanceId, "restart", nullptr);
}

}  // namespace
}  // namespace aer

void AddControlCommands(CLI::App& app, int* exitCode) {
  app.add_subcommand("start", "start the system in the background; returns when it is ready")
      ->callback([exitCode] { *exitCode = aer::StartCommand(); });
  app.add_subcommand("stop", "stop the running system: clients, services, then drivers")
      ->callback([exitCode] { *exitCode = aer::StopCommand(); });
  app.add_subcommand("status", "whether the system runs (exit 0) or not (exit 3)")
      ->callback([exitCode] { *exitCode = aer::StatusCommand(); });
  app.add_subcommand("rescan", "re-enumerate root devices: bound new ones start, vanished ones go")
      ->callback([exitCode] { *exitCode = aer::RescanCommand(); });
  app.add_subcommand("devices", "one line per device: instance id, hardware id, service, state, port, power")
      ->callback([exitCode] { *exitCode = aer::DevicesCommand(); });

  // These are static because the callbacks read them after this function has returned;
  // surprise-remove and restart share instanceId.
  static std::string action, instanceId;
  CLI::App* power = app.add_subcommand("power", "simulated system sleep and wake");
  power->add_option("action", action, "suspend or resume")->required()->check(CLI::IsMember({"suspend", "resume"}));
  power->callback([exitCode] { *exitCode = aer::PowerCommand(action); });
  CLI::App* surprise = app.add_subcommand("surprise-remove", "let a device disappear without asking its driver");
  surprise->add_option("instance", instanceId, "instance id, e.g. ROOT\\PORTS\\0000")->required();
  surprise->callback([exitCode] { *exitCode = aer::SurpriseRemoveCommand(instanceId); });
  CLI::App* restart = app.add_subcommand("restart", "stop and start a device, as after a property change");
  restart->add_option("instance", instanceId, "instance id, e.g. ROOT\\PORTS\\0000")->required();
  restart->callback([exitCode] { *exitCode = aer::RestartCommand(instanceId); });
}
