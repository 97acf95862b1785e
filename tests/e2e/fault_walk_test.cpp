// Every failure of one open-transfer-close, one at a time: the failure switch fails the Nth send,
// receive, connect, pool allocation or registry write of aersys or of the relay service, for N
// from 1 until the scenario no longer reaches an Nth call. After each one the system must still
// run, the scenario's file descriptors and threads must be given back, and what the application
// read must be the bytes it wrote, in order; a failure may cost bytes only when the application
// was told (a call failed).
#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/e2e/system.h"

namespace e2etest {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBytes = 4096;

int CountEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(d)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(d);
  return count;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The process of this root with the given short name; -1 when there is none.
int FindProcess(const std::string& name, const std::string& root) {
  DIR* d = opendir("/proc");
  int found = -1;
  while (dirent* entry = readdir(d)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    if (FileText(base + "/comm") != name + "\n") continue;
    const std::string environ = FileText(base + "/environ");
    if (environ.find("AERLO_ROOT=" + root + '\0') != std::string::npos) found = pid;
  }
  closedir(d);
  return found;
}

struct Usage {
  int fds = 0;
  int threads = 0;
};

Usage UsageOf(int pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  return {CountEntries(base + "/fd"), CountEntries(base + "/task")};
}

// What a process holds: its threads by name and where its descriptors lead.
std::string Holdings(int pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::string out = "threads:";
  if (DIR* d = opendir((base + "/task").c_str())) {
    while (dirent* entry = readdir(d)) {
      if (entry->d_name[0] == '.') continue;
      std::string name = FileText(base + "/task/" + entry->d_name + "/comm");
      if (!name.empty()) name.pop_back();
      out += " " + name;
    }
    closedir(d);
  }
  out += "\ndescriptors:";
  if (DIR* d = opendir((base + "/fd").c_str())) {
    while (dirent* entry = readdir(d)) {
      if (entry->d_name[0] == '.') continue;
      char target[256] = {};
      if (readlink((base + "/fd/" + entry->d_name).c_str(), target, sizeof target - 1) > 0)
        out += std::string(" ") + target;
    }
    closedir(d);
  }
  return out;
}

bool Alive(int pid) {
  const std::string status = FileText("/proc/" + std::to_string(pid) + "/status");
  return !status.empty() && status.find("State:\tZ") == std::string::npos;
}

// What aersys and the relay service preload: the socket shim, behind the AddressSanitizer runtime
// in a build with it, which must come first in a process.
std::string Preload() {
  std::string preload = AER_LIB_DIR "/libaerfaultshim.so";
#if defined(__SANITIZE_ADDRESS__)
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const size_t path = line.find('/');
    if (path != std::string::npos && line.find("/libasan.so", path) != std::string::npos)
      return line.substr(path) + ":" + preload;
  }
#endif
  return preload;
}

// One open, transfer and close. Returns what the application read, and whether any call failed.
struct Outcome {
  bool opened = false;
  bool callFailed = false;
  std::string sent, received;
};

Outcome OpenTransferClose() {
  Outcome outcome;
  HANDLE port = OpenPort("COM5");
  if (port == INVALID_HANDLE_VALUE) return outcome;
  outcome.opened = true;
  outcome.sent = Pattern(kBytes, 5);
  if (!WriteAll(port, outcome.sent)) outcome.callFailed = true;
  // Reads until everything came back, a read fails, or nothing more comes for 8 s.
  char buffer[kBytes];
  auto quietSince = std::chrono::steady_clock::now();
  while (outcome.received.size() < kBytes && std::chrono::steady_clock::now() - quietSince < 8s) {
    DWORD got = 0;
    if (!ReadFile(port, buffer, sizeof buffer, &got, nullptr)) {
      outcome.callFailed = true;
      break;
    }
    if (got > 0) quietSince = std::chrono::steady_clock::now();
    outcome.received.append(buffer, got);
  }
  if (!CloseHandle(port)) outcome.callFailed = true;
  return outcome;
}

// A failure can cut a session while the device still holds echoes of it, which it hands to the
// next connection as a serial port would. They are read off before the next scenario, so that
// what a scenario reads comes from its own writes.
void DrainDevice() {
  HANDLE port = OpenPort("COM5");
  if (port == INVALID_HANDLE_VALUE) return;
  char buffer[kBytes];
  auto quietSince = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - quietSince < 1s) {
    DWORD got = 0;
    if (!ReadFile(port, buffer, sizeof buffer, &got, nullptr)) break;
    if (got > 0) quietSince = std::chrono::steady_clock::now();
  }
  CloseHandle(port);
}

// Whether `received` is `sent` with pieces left out, never reordered or changed.
bool InOrderFrom(const std::string& received, const std::string& sent) {
  size_t at = 0;
  for (char c : received) {
    at = sent.find(c, at);
    if (at == std::string::npos) return false;
    ++at;
  }
  return true;
}

// Where what the application read parts from what it wrote.
std::string Compared(const Outcome& outcome) {
  size_t same = 0;
  while (same < outcome.received.size() && same < outcome.sent.size() &&
         outcome.received[same] == outcome.sent[same])
    ++same;
  size_t zeros = 0;
  for (char c : outcome.received) zeros += c == 0;
  return "read " + std::to_string(outcome.received.size()) + " bytes of " +
         std::to_string(outcome.sent.size()) + " written; the first " + std::to_string(same) +
         " match; " + std::to_string(zeros) + " read bytes are zero";
}

class FaultWalkTest : public SystemTest {};

TEST_F(FaultWalkTest, EveryFailureOfAnOpenTransferCloseIsSurvived) {
  const std::string file = root->path() + "/fault";
  setenv("AER_FAULT_FILE", file.c_str(), 1);
  setenv("LD_PRELOAD", Preload().c_str(), 1);
  // A port that tells the application of every link loss: without recovery, each request after
  // the loss fails, so no byte can vanish unannounced behind a silent reconnection.
  PortSetup port = SimPort("0000", 5, 0);
  port.sessionRecovery = 0;
  port.returnError = 1;
  ProvisionPort(port);
  const bool started = StartSystem();
  unsetenv("LD_PRELOAD");
  ASSERT_TRUE(started) << Diagnostics();
  // Once through without a failure: both processes have asked the switch (so SIGUSR2 re-arms it
  // instead of ending them) and hold what they keep between opens.
  Outcome warm = OpenTransferClose();
  ASSERT_TRUE(warm.opened) << Diagnostics();
  ASSERT_TRUE(warm.received == warm.sent) << Compared(warm);
  const char* const programs[] = {"aersys", "aerdrvsvc"};
  int pids[2];
  Usage baseline[2];
  for (int p = 0; p < 2; ++p) {
    pids[p] = FindProcess(programs[p], root->path());
    ASSERT_GT(pids[p], 0) << programs[p];
  }
  for (int p = 0; p < 2; ++p) {
    baseline[p] = UsageOf(pids[p]);
    std::cout << programs[p] << " at rest\n" << Holdings(pids[p]) << "\n";
  }
  std::string summary;
  for (const char* site : {"send", "recv", "connect", "alloc", "regwrite"}) {
    for (int p = 0; p < 2; ++p) {
      int n = 1;
      for (;; ++n) {
        const std::string arming = std::string(programs[p]) + " " + site + " " + std::to_string(n);
        SCOPED_TRACE(arming);
        std::remove((file + ".log").c_str());
        std::ofstream(file) << arming << "\n";
        for (int pid : pids) kill(pid, SIGUSR2);
        const Outcome outcome = OpenTransferClose();
        const std::string injections = FileText(file + ".log");
        const bool injected = injections.find(arming + " ") != std::string::npos;
        SCOPED_TRACE("where the failure was injected:\n" + injections);
        SCOPED_TRACE(std::string("the application: ") +
                     (outcome.opened ? "opened the port" : "could not open the port") +
                     (outcome.callFailed ? ", a call failed" : "") + ", read " +
                     std::to_string(outcome.received.size()) + " of " +
                     std::to_string(outcome.sent.size()) + " bytes");
        for (int q = 0; q < 2; ++q) ASSERT_TRUE(Alive(pids[q])) << programs[q] << Diagnostics();
        EXPECT_TRUE(InOrderFrom(outcome.received, outcome.sent)) << Compared(outcome);
        if (outcome.opened && !outcome.callFailed) {
          EXPECT_EQ(outcome.received.size(), outcome.sent.size()) << "bytes lost silently";
        }
        for (int q = 0; q < 2; ++q) {
          EXPECT_TRUE(WaitUntil([&] {
            const Usage now = UsageOf(pids[q]);
            return now.fds <= baseline[q].fds && now.threads <= baseline[q].threads;
          }, 20s)) << programs[q] << " fds " << UsageOf(pids[q]).fds << " (was "
                   << baseline[q].fds << "), threads " << UsageOf(pids[q]).threads << " (was "
                   << baseline[q].threads << ")\n" << Holdings(pids[q]);
        }
        if (!injected || HasFailure()) break;
        DrainDevice();
      }
      summary += std::string(programs[p]) + " " + site + ": " + std::to_string(n - 1) + "\n";
      // The scenario reaches every site of both programs, but for the service's registry writes
      // (it writes none): a site never failed means the switch did not reach it.
      if (p == 0 || std::string(site) != "regwrite") {
        EXPECT_GT(n - 1, 0) << programs[p] << " " << site << " was never failed";
      }
      if (HasFailure()) break;
    }
    if (HasFailure()) break;
  }
  std::cout << "failures walked:\n" << summary;
  // Unarmed again, the port works as before.
  std::ofstream(file) << "none\n";
  for (int pid : pids) kill(pid, SIGUSR2);
  const Outcome after = OpenTransferClose();
  EXPECT_TRUE(after.received == after.sent) << Compared(after);
}

}  // namespace
}  // namespace e2etest
