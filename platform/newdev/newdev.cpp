/*
 * Checks the arguments, loads the INF and picks its first model naming the hardware id, then
 * requires that model's service key to exist. Next it collects the present devices listing that
 * exact id, copies the INF into the store, and writes each device's instance key through
 * BindDevice. Bind outcomes decide the announcements: a single rescan when any device is newly
 * bound, and a restart for each forced rebind. Failures return FALSE with the error set through
 * SetLastError.
 */
#include "platform/newdev/newdev.h"

#include <strings.h>

#include <string>
#include <vector>

#include "platform/api/api.h"
#include "platform/devinst/devicedb.h"
#include "platform/devinst/inf.h"
#include "platform/sysroot/sysroot.h"

using namespace aer::devinst;

namespace {

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The size counts the terminating NUL of the REG_SZ text.
LONG SetText(HKEY key, const char* name, const std::string& text) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
}

// The first query asks only for the size. A failure or a type other than REG_SZ reads as "". The
// zeroed buffer is one byte longer than the size, so the text ends in NUL even if the stored value
// lacks one.
std::string QueryText(HKEY key, const char* name) {
  DWORD size = 0, type = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ)
    return "";
  std::vector<char> text(size + 1, 0);
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) != ERROR_SUCCESS)
    return "";
  return text.data();
}

// The device's hardware ids; false with the error when they cannot be read (a device without
// any has none). *error is left alone on success.
bool DeviceHardwareIds(HDEVINFO set, SP_DEVINFO_DATA* device, std::vector<std::string>* ids, DWORD* error) {
  ids->clear();
  // Starts at 64 bytes. On ERROR_INSUFFICIENT_BUFFER it grows to twice the required size plus 2
  // and retries: required 100 gives 202. ERROR_INVALID_DATA means the device has no ids, which
  // returns true with the list empty.
  std::vector<uint8_t> buffer(64);
  DWORD required = 0;
  while (!SetupDiGetDeviceRegistryPropertyA(set, device, SPDRP_HARDWAREID, nullptr, buffer.data(),
                                            static_cast<DWORD>(buffer.size()), &required)) {
    DWORD failed = GetLastError();
    if (failed == ERROR_INVALID_DATA) return true;
    if (failed != ERROR_INSUFFICIENT_BUFFER) {
      *error = failed;
      return false;
    }
    buffer.assign(required * 2 + 2, 0);
  }
  // Trimmed to the bytes actually written before the multi-string is split.
  buffer.resize(required);
  *ids = SplitMultiSz(buffer);
  return true;
}

// Points into the exported call's local driver, so a Binding is valid only while that call runs.
struct Binding {
  const InfDriver* driver;
  const InfModel* model;
};

// kNew: the device had another Service. kAgain: it already had this one and force rewrote it.
// kLeft: it already had this one and was untouched.
enum class Bound { kNew, kAgain, kLeft };

// Binds one device. The service goes last: a device is started only with every other value in
// place.
DWORD BindDevice(const DeviceEntry& entry, const Binding& binding, bool force, Bound* bound) {
  HKEY key;
  DWORD error = OpenInstanceKey(entry, KEY_ALL_ACCESS, &key);
  if (error != ERROR_SUCCESS) return error;
  // Compared in any letter case. A missing Service reads as "", and empty service names are
  // rejected before this point.
  bool already = strcasecmp(QueryText(key, "Service").c_str(), binding.model->service.c_str()) == 0;
  *bound = already ? (force ? Bound::kAgain : Bound::kLeft) : Bound::kNew;
  // Each write runs only after the previous one succeeds, so the first error is the one kept. An
  // existing FriendlyName is never overwritten.
  LONG result = ERROR_SUCCESS;
  if (*bound != Bound::kLeft) {
    result = SetText(key, "Class", binding.driver->className);
    if (result == ERROR_SUCCESS) result = SetText(key, "ClassGUID", GuidText(binding.driver->classGuid));
    if (result == ERROR_SUCCESS) result = SetText(key, "DeviceDesc", binding.model->description);
    if (result == ERROR_SUCCESS &&
        RegQueryValueExA(key, "FriendlyName", nullptr, nullptr, nullptr, nullptr) == ERROR_FILE_NOT_FOUND)
      result = SetText(key, "FriendlyName", binding.model->description);
    if (result == ERROR_SUCCESS) result = SetText(key, "Service", binding.model->service);
  }
  RegCloseKey(key);
  // The key was deleted while open, so the device is gone. The caller skips devices with
  // ERROR_NO_SUCH_DEVINST.
  if (result == ERROR_KEY_DELETED) return ERROR_NO_SUCH_DEVINST;
  return static_cast<DWORD>(result);
}

bool ServiceExists(const std::string& service) {
  HKEY key;
  std::string path = std::string(aer::kServicesKey) + "\\" + service;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

}  // namespace

BOOL UpdateDriverForPlugAndPlayDevicesA(HWND, PCSTR hardwareId, PCSTR fullInfPath,
                                        DWORD installFlags, BOOL* rebootRequired) {
  if (rebootRequired != nullptr) *rebootRequired = FALSE;
  // A leading '/' is required, which also guarantees that the rfind('/') below finds a slash.
  if (hardwareId == nullptr || hardwareId[0] == '\0' || fullInfPath == nullptr || fullInfPath[0] != '/')
    return Fail(ERROR_INVALID_PARAMETER);
  // Any bit other than INSTALLFLAG_FORCE is rejected.
  if ((installFlags & ~INSTALLFLAG_FORCE) != 0) return Fail(ERROR_INVALID_FLAGS);
  const bool force = (installFlags & INSTALLFLAG_FORCE) != 0;

  InfFile inf;
  DWORD error = InfLoad(fullInfPath, &inf);
  InfDriver driver;
  if (error == ERROR_SUCCESS) error = InfReadDriver(inf, &driver);
  if (error != ERROR_SUCCESS) return Fail(error);
  Binding binding{&driver, nullptr};
  // The first model in INF order wins; later matches never replace it.
  for (const InfModel& model : driver.models)
    for (const std::string& id : model.hardwareIds)
      if (binding.model == nullptr && InfIdMatches(id, hardwareId)) binding.model = &model;
  if (binding.model == nullptr) return Fail(ERROR_NO_DRIVER_SELECTED);
  if (binding.model->service.empty()) return Fail(ERROR_NO_ASSOCIATED_SERVICE);
  if (!ServiceExists(binding.model->service)) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);

  HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  // The last error is whatever SetupDiGetClassDevsA left.
  if (set == INVALID_HANDLE_VALUE) return FALSE;
  std::vector<const DeviceEntry*> matching;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD index = 0; error == ERROR_SUCCESS && SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    std::vector<std::string> ids;
    if (!DeviceHardwareIds(set, &device, &ids, &error)) {
      // A device removed since the set was made is not one to bind.
      if (error == ERROR_NO_SUCH_DEVINST) error = ERROR_SUCCESS;
      continue;
    }
    for (const std::string& id : ids)
      if (strcasecmp(id.c_str(), hardwareId) == 0) {
        matching.push_back(Member(set, &device));
        break;
      }
  }
  if (error == ERROR_SUCCESS && matching.empty()) error = ERROR_NO_SUCH_DEVINST;
  // The package goes into the store before any device names it.
  std::string dir = fullInfPath;
  // dir keeps the trailing slash: "/pkg/a.inf" gives "/pkg/".
  dir.resize(dir.rfind('/') + 1);
  if (error == ERROR_SUCCESS &&
      !SetupCopyOEMInfA(fullInfPath, dir.c_str(), SPOST_PATH, 0, nullptr, 0, nullptr, nullptr))
    error = GetLastError();

  std::vector<std::string> restart;
  bool bindNew = false, bound = false;
  // Stops at the first error other than a removed device. Devices handled before it stay bound.
  for (size_t i = 0; error == ERROR_SUCCESS && i < matching.size(); ++i) {
    Bound outcome = Bound::kLeft;
    error = BindDevice(*matching[i], binding, force, &outcome);
    if (error == ERROR_NO_SUCH_DEVINST) {
      error = ERROR_SUCCESS;  // removed meanwhile
      continue;
    }
    // A kLeft device also counts as bound, so the call fails only when every matching device was
    // removed.
    bound |= error == ERROR_SUCCESS;
    bindNew |= outcome == Bound::kNew;
    if (outcome == Bound::kAgain) restart.push_back(InstanceId(matching[i]->instanceKey));
  }
  SetupDiDestroyDeviceInfoList(set);
  // What was bound is announced, also when a later device failed.
  if (bindNew) AnnounceRescan();
  for (const std::string& instance : restart) AnnounceRestart(instance);
  if (error == ERROR_SUCCESS && !bound) error = ERROR_NO_SUCH_DEVINST;
  if (error != ERROR_SUCCESS) return Fail(error);
  // Success clears the last error.
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
