// vtpnpupg: installs (updates) the driver of the Plug and Play devices with a hardware id from an
// INF, or removes the devices whose hardware id begins with a text.
//   vtpnpupg MODE HWID [INF]
// MODE 1 installs from INF; any other MODE removes. The exit code is the whole report: 0 when the
// operation succeeded, 2 when the hardware id is empty, the command line is wrong or the
// operation failed (the reason goes to stderr). A removal that would need a restart stops there
// with 2 and leaves the remaining matching devices.
//
// The driver update is UpdateDriverForPlugAndPlayDevicesA of libnewdev.so, looked up at run time
// in the directory the device installer's library was loaded from.
#include <CLI/CLI.hpp>
#include <dlfcn.h>
#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/api/api.h"
#include "platform/devinst/setupapi.h"
#include "platform/newdev/newdev.h"

namespace {

constexpr int kSucceeded = 0;
constexpr int kFailed = 2;
constexpr size_t kMaxPath = 260;

int Fail(const std::string& what, DWORD error) {
  std::fprintf(stderr, "vtpnpupg: %s: %s (0x%X)\n", what.c_str(), aer::Win32ErrorName(error),
               static_cast<unsigned>(error));
  return kFailed;
}

// The INF path made absolute against the working directory; empty when that is impossible.
std::string FullPath(const std::string& path) {
  if (path.empty()) return "";
  if (path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return "";
  return std::string(cwd) + "/" + path;
}

// libnewdev.so beside the device installer's library.
std::string NewdevPath() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&SetupDiGetClassDevsA), &info) == 0 || info.dli_fname == nullptr)
    return "libnewdev.so";
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "libnewdev.so";
}

int Install(const std::string& hardwareId, const std::string& inf) {
  std::string full = FullPath(inf);
  if (full.empty() || full.size() >= kMaxPath) return Fail("INF path \"" + inf + "\"", ERROR_BAD_PATHNAME);
  struct stat st;
  if (stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return Fail(full, ERROR_FILE_NOT_FOUND);

  std::string library = NewdevPath();
  void* newdev = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (newdev == nullptr) return Fail(dlerror(), ERROR_MOD_NOT_FOUND);
  auto* update = reinterpret_cast<UpdateDriverForPlugAndPlayDevicesAFunction*>(
      dlsym(newdev, "UpdateDriverForPlugAndPlayDevicesA"));
  if (update == nullptr) {
    dlclose(newdev);
    return Fail(library + ": UpdateDriverForPlugAndPlayDevicesA", ERROR_PROC_NOT_FOUND);
  }
  BOOL rebootRequired = FALSE;
  BOOL updated = update(nullptr, hardwareId.c_str(), full.c_str(), INSTALLFLAG_FORCE, &rebootRequired);
  DWORD error = GetLastError();
  dlclose(newdev);
  // A restart being needed does not change the outcome.
  return updated ? kSucceeded : Fail("update of " + hardwareId + " from " + full, error);
}

// The device's hardware ids, the buffer grown to twice the size asked for plus 2 until they fit.
// False with the error on a read error other than having none.
bool HardwareIds(HDEVINFO set, SP_DEVINFO_DATA* device, std::vector<std::string>* ids, DWORD* error) {
  ids->clear();
  std::vector<char> buffer(256);
  DWORD required = 0;
  while (!SetupDiGetDeviceRegistryPropertyA(set, device, SPDRP_HARDWAREID, nullptr,
                                            reinterpret_cast<BYTE*>(buffer.data()),
                                            static_cast<DWORD>(buffer.size()), &required)) {
    *error = GetLastError();
    if (*error == ERROR_INVALID_DATA) return true;
    if (*error != ERROR_INSUFFICIENT_BUFFER) return false;
    buffer.assign(static_cast<size_t>(required) * 2 + 2, 0);
  }
  buffer.resize(required);
  buffer.push_back('\0');
  buffer.push_back('\0');
  for (const char* id = buffer.data(); *id != '\0'; id += std::string(id).size() + 1) ids->push_back(id);
  return true;
}

int Remove(const std::string& prefix) {
  HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
  if (set == INVALID_HANDLE_VALUE) return Fail("device list", GetLastError());
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  DWORD index = 0;
  for (; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    std::vector<std::string> ids;
    DWORD error = ERROR_SUCCESS;
    if (!HardwareIds(set, &device, &ids, &error)) {
      SetupDiDestroyDeviceInfoList(set);
      return Fail("hardware ids of device " + std::to_string(index), error);
    }
    for (const std::string& id : ids) {
      if (strncasecmp(id.c_str(), prefix.c_str(), prefix.size()) != 0) continue;
      SP_DEVINSTALL_PARAMS_A params{};
      params.cbSize = sizeof params;
      if (!SetupDiCallClassInstaller(DIF_REMOVE, set, &device)) {
        error = GetLastError();
        SetupDiDestroyDeviceInfoList(set);
        return Fail("removal of " + id, error);
      }
      if (!SetupDiGetDeviceInstallParamsA(set, &device, &params)) {
        error = GetLastError();
        SetupDiDestroyDeviceInfoList(set);
        return Fail("install parameters of " + id, error);
      }
      if ((params.Flags & DI_NEEDREBOOT) != 0) {
        SetupDiDestroyDeviceInfoList(set);
        std::fprintf(stderr, "vtpnpupg: the removal of %s needs a restart\n", id.c_str());
        return kFailed;
      }
      break;  // the first matching id decides
    }
  }
  DWORD error = GetLastError();
  SetupDiDestroyDeviceInfoList(set);
  if (error != ERROR_NO_MORE_ITEMS) return Fail("device list", error);
  return kSucceeded;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"vtpnpupg: install (MODE 1) or remove (other MODE) Plug and Play port devices; exit 0 or 2"};
  std::string mode, hardwareId, inf;
  app.add_option("MODE", mode, "1 installs from INF, any other value removes")->required();
  app.add_option("HWID", hardwareId, "hardware id (install) or hardware-id prefix (remove)")->required();
  app.add_option("INF", inf, "install: path of the INF file");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kFailed;
  }
  if (hardwareId.empty()) return Fail("the hardware id is empty", ERROR_INVALID_PARAMETER);
  char* end = nullptr;
  errno = 0;
  long number = std::strtol(mode.c_str(), &end, 10);
  bool install = !mode.empty() && *end == '\0' && errno == 0 && number == 1;
  return install ? Install(hardwareId, inf) : Remove(hardwareId);
}
