/*
 * Carries out CheckOldDriver on the emulated system root: it deletes INFs, driver files and the
 * service, runs the vtpnpupg tool, searches the device list, or pre-installs INFs. Each call first
 * runs Tables, which classifies the emulated Windows again into g_osClass and returns the name
 * lists for that class. Every operation loops over those lists, so with empty lists no operation
 * does anything and operation 4 returns 0. RunUpdateTool spawns the tool and limits its wait with
 * a pidfd, while DeviceMatches and PrefixKnown read hardware ids through the device installer.
 */
#include "setup/vtdet2k/vtdet2k.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "platform/api/api.h"
#include "platform/devinst/setupapi.h"
#include "platform/svcctl/winsvc.h"
#include "platform/sysroot/sysroot.h"
#include "platform/version/version.h"

extern char** environ;

namespace {

constexpr int kToolWaitMs = 30000;
constexpr const char* kServiceName = "aerdrvsvc";

// The classification of the emulated Windows (see vtdet2k.h); the last one that could be made.
std::atomic<int> g_osClass{0};

// The name lists that the operations loop over; all four are empty outside classes 3 and 4.
struct DriverTables {
  std::vector<std::string> hardwareIdPrefixes;
  std::vector<std::string> updateInfs;
  std::vector<std::string> driverFiles;
  std::vector<std::string> preinstallInfs;
};

DriverTables Tables() {
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (GetVersionExA(&info)) {
    // 2 is the class for an NT major version other than 5 or 6; when GetVersionExA fails,
    // g_osClass keeps its earlier value and the lists follow that value.
    int osClass = 2;
    if (info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) osClass = 1;
    else if (info.dwMajorVersion == 5) osClass = 3;
    else if (info.dwMajorVersion == 6) osClass = 4;
    g_osClass = osClass;
  }
  if (g_osClass != 3 && g_osClass != 4) return DriverTables{};
  return DriverTables{{"AERDRVPort"}, {"aerdrv.inf"}, {"aerdrv.sys"}, {"aerdrv.inf"}};
}

std::string Join(const std::string& folder, const std::string& name) { return folder + "/" + name; }

// Runs FOLDER/vtpnpupg with its words and waits for it at most 30 s: 0 when it ended with exit
// code 0, else 2. A tool still running is left to finish on its own.
int RunUpdateTool(const std::string& folder, int mode, const std::string& hardwareId,
                  const std::string& third) {
  std::string program = Join(folder, "vtpnpupg");
  // argv points into words, so words must outlive posix_spawn; an empty third word is left out,
  // which leaves two arguments after the program.
  std::vector<std::string> words = {program, std::to_string(mode), hardwareId};
  if (!third.empty()) words.push_back(third);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return 2;
  // With a pidfd the wait is limited: a timeout or poll error returns 2 without reaping the child.
  // If pidfd_open fails, waitpid below waits with no time limit.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd ended = {pidfd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&ended, 1, kToolWaitMs);
    } while (ready < 0 && errno == EINTR);
    close(pidfd);
    if (ready <= 0) return 2;
  }
  int status = 0;
  // Only a normal exit with status 0 gives 0; a tool ended by a signal gives 2.
  if (waitpid(pid, &status, 0) != pid) return 2;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 2;
}

bool HasInfExtension(const std::string& name) {
  // At least one character must come before the suffix, so a bare ".inf" is skipped; the suffix
  // check ignores case, so "OEM3.INF" matches.
  return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".inf") == 0;
}

// Deletes the INFs of the store that hold `prefix`, each with its .pnf.
void RemoveInfs(const std::string& prefix) {
  std::string store = aer::InfDir();
  std::vector<std::string> names;
  if (DIR* dir = opendir(store.c_str())) {
    while (dirent* entry = readdir(dir))
      if (HasInfExtension(entry->d_name)) names.push_back(entry->d_name);
    closedir(dir);
  }
  // Sorting fixes the order of the scan, which matters because a file that cannot be opened ends
  // the scan at that name.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = Join(store, name);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    std::string text;
    char buffer[16384];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
    close(fd);
    if (got < 0) continue;
    if (memmem(text.data(), text.size(), prefix.data(), prefix.size()) == nullptr) continue;
    unlink(path.c_str());
    // The last four characters are replaced, so removing Windows/inf/oem3.INF also removes
    // Windows/inf/oem3.pnf.
    unlink((path.substr(0, path.size() - 4) + ".pnf").c_str());
  }
}

// Stops the service and deletes it; nothing happens when it is not there.
void StopAndDeleteService() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return;
  SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_ALL_ACCESS);
  if (service != nullptr) {
    SERVICE_STATUS status{};
    // The stop result is ignored; deletion is tried through a newly opened handle whether or not
    // the service stopped.
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    CloseServiceHandle(service);
    service = OpenServiceA(manager, kServiceName, SERVICE_ALL_ACCESS);
    if (service != nullptr) {
      DeleteService(service);
      CloseServiceHandle(service);
    }
  }
  CloseServiceHandle(manager);
}

void RemoveOldInstallation(const DriverTables& tables, const std::string& folder) {
  // INFs and driver files go before the tool removes the devices, and the service goes last.
  for (const std::string& prefix : tables.hardwareIdPrefixes) RemoveInfs(prefix);
  for (const std::string& file : tables.driverFiles) unlink(Join(aer::DriversDir(), file).c_str());
  for (const std::string& prefix : tables.hardwareIdPrefixes) RunUpdateTool(folder, 2, prefix, "");
  StopAndDeleteService();
}

// Whether one of the device's hardware ids begins with the prefix; -1 on a read error.
int DeviceMatches(HDEVINFO set, SP_DEVINFO_DATA* device, const std::string& prefix) {
  std::vector<char> buffer(256);
  DWORD required = 0;
  while (!SetupDiGetDeviceRegistryPropertyA(set, device, SPDRP_HARDWAREID, nullptr,
                                            reinterpret_cast<BYTE*>(buffer.data()),
                                            static_cast<DWORD>(buffer.size()), &required)) {
    DWORD error = GetLastError();
    if (error == ERROR_INVALID_DATA) return 0;
    if (error != ERROR_INSUFFICIENT_BUFFER) return -1;
    // The buffer grows past the size asked for: a reported 300 bytes gives a 602-byte buffer, and
    // the call repeats until the ids fit.
    buffer.assign(static_cast<size_t>(required) * 2 + 2, 0);
  }
  // The buffer is trimmed to the bytes written and two NULs are added, so the multi-string walk
  // below ends even when the stored list lacks its terminators.
  buffer.resize(required);
  buffer.push_back('\0');
  buffer.push_back('\0');
  for (const char* id = buffer.data(); *id != '\0'; id += strlen(id) + 1)
    if (strncasecmp(id, prefix.c_str(), prefix.size()) == 0) return 1;
  return 0;
}

bool PrefixKnown(const std::string& prefix) {
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
  if (set == INVALID_HANDLE_VALUE) return false;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  int found = 0;
  DWORD index = 0;
  for (; found == 0 && SetupDiEnumDeviceInfo(set, index, &device); ++index)
    found = DeviceMatches(set, &device, prefix);
  // The loop stops at the first match, at a read error (-1), or when SetupDiEnumDeviceInfo fails.
  // A search counts as finished only on a match or at the normal end of the list, and only a match
  // returns true.
  bool ended = found != 0 || GetLastError() == ERROR_NO_MORE_ITEMS;
  SetupDiDestroyDeviceInfoList(set);
  return ended && found == 1;
}

}  // namespace

extern "C" int CheckOldDriver(int operation, const char* folderArgument) {
  const DriverTables tables = Tables();
  // A null folder becomes empty, so the tool path becomes "/vtpnpupg".
  const std::string folder = folderArgument != nullptr ? folderArgument : "";
  switch (operation) {
    case 1:
      RemoveOldInstallation(tables, folder);
      return 1;
    case 3:
      for (const std::string& prefix : tables.hardwareIdPrefixes)
        for (const std::string& inf : tables.updateInfs) RunUpdateTool(folder, 1, prefix, Join(folder, inf));
      return 1;
    case 4:
      for (const std::string& prefix : tables.hardwareIdPrefixes)
        if (PrefixKnown(prefix)) return 1;
      return 0;
    default:
      for (const std::string& inf : tables.preinstallInfs)
        SetupCopyOEMInfA(Join(folder, inf).c_str(), folder.c_str(), SPOST_PATH, 0, nullptr, 0, nullptr, nullptr);
      return 1;
  }
}
