// Registry value writes per second: one RegSetValueExA per value (each its own transaction), by
// one process and by several processes writing into one fresh root at once.
//
//   registry_bench [VALUES_PER_PROCESS] [MAX_PROCESSES]     defaults 5000 and 2
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry/registry.h"

namespace {

// Runs in a child: waits for the start signal, then writes `count` DWORD values.
int WriteValues(int startFd, int index, int count) {
  char go;
  if (read(startFd, &go, 1) < 0) return 2;
  std::string path = "Bench\\Writer" + std::to_string(index);
  HKEY key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return 1;
  for (int i = 0; i < count; ++i) {
    DWORD value = static_cast<DWORD>(i);
    std::string name = "Value" + std::to_string(i);
    if (RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4) != ERROR_SUCCESS)
      return 1;
  }
  RegCloseKey(key);
  return 0;
}

// One round: `processes` writers on a fresh root. Returns false when a writer failed or a value
// is missing afterwards.
bool Round(int processes, int count, double* seconds) {
  std::string pattern = (std::filesystem::temp_directory_path() / "aerlo-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return false;
  setenv("AERLO_ROOT", pattern.c_str(), 1);
  aer::RegistryUseRoot(pattern);

  int start[2];
  if (pipe(start) != 0) return false;
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      close(start[1]);
      _exit(WriteValues(start[0], p, count));
    }
    children.push_back(pid);
  }
  close(start[0]);
  auto begin = std::chrono::steady_clock::now();
  close(start[1]);  // every child's read returns now
  bool ok = true;
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

  for (int p = 0; ok && p < processes; ++p) {
    HKEY key;
    DWORD values = 0;
    std::string path = "Bench\\Writer" + std::to_string(p);
    ok = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS;
    if (ok) {
      RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                       nullptr);
      RegCloseKey(key);
      ok = values == static_cast<DWORD>(count);
    }
  }
  aer::RegistryUseRoot("");
  std::filesystem::remove_all(pattern);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 5000;
  int maxProcesses = argc > 2 ? std::atoi(argv[2]) : 2;
  if (count <= 0 || maxProcesses <= 0) {
    std::fprintf(stderr, "usage: registry_bench [VALUES_PER_PROCESS] [MAX_PROCESSES]\n");
    return 2;
  }
  int status = 0;
  for (int processes = 1; processes <= maxProcesses; ++processes) {
    double seconds = 0;
    if (!Round(processes, count, &seconds)) {
      std::fprintf(stderr, "registry_bench: %d process(es): a write failed or a value is missing\n", processes);
      status = 1;
      continue;
    }
    double total = static_cast<double>(count) * processes;
    std::printf("registry writes: %d process(es) x %d values: %.2f s, %.0f writes/s in total, %.0f per process\n",
                processes, count, seconds, total / seconds, total / seconds / processes);
  }
  return status;
}
