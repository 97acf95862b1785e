// Journal priorities and service manager notification of `aersys run`.
//
// Notification speaks the notify socket's datagram protocol itself instead of linking
// libsystemd's sd_notify: the protocol is one AF_UNIX datagram of newline-separated VAR=value
// lines to $NOTIFY_SOCKET (a path, or an abstract name after '@'), stable and documented in
// sd_notify(3); doing it here keeps libsystemd out of the package's dependencies and out of
// machines and containers that run aersys without systemd.
#include "platform/aersys/journal.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace aer {
namespace {

// Set by TakeNotifySocket before any thread starts, read afterwards only.
std::string g_notifySocket;

bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st;
  return fstat(STDERR_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

}  // namespace

void RunLine(LinePriority priority, const char* format, ...) {
  // Whether stderr is the journal does not change while the process runs.
  static const bool journal = StderrIsJournal();
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // One write per line, so that lines of several threads never mix.
  char line[1100];
  if (journal)
    std::snprintf(line, sizeof line, "<%d>aersys: %s\n", static_cast<int>(priority), text);
  else
    std::snprintf(line, sizeof line, "aersys: %s\n", text);
  [[maybe_unused]] ssize_t n = write(STDERR_FILENO, line, std::strlen(line));
}

void TakeNotifySocket() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket != nullptr) g_notifySocket = socket;
  unsetenv("NOTIFY_SOCKET");
}

void NotifyManager(const std::string& state) {
  if (g_notifySocket.empty()) return;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if ((g_notifySocket[0] != '/' && g_notifySocket[0] != '@') || g_notifySocket.size() >= sizeof address.sun_path) {
    RunLine(LinePriority::kWarning, "NOTIFY_SOCKET is not a socket address: %s", g_notifySocket.c_str());
    return;
  }
  std::memcpy(address.sun_path, g_notifySocket.data(), g_notifySocket.size());
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + g_notifySocket.size());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool sent = fd >= 0 && sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                                length) == static_cast<ssize_t>(state.size());
  int error = errno;
  if (fd >= 0) close(fd);
  if (!sent) RunLine(LinePriority::kWarning, "cannot notify %s: %s", g_notifySocket.c_str(), std::strerror(error));
}

}  // namespace aer
