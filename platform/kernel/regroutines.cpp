// Registry routines for drivers, over the registry library: kernel paths ("\Registry\Machine\...")
// become HKLM subkeys, Win32 results become NTSTATUS values, and a key handle is a kernel handle
// (closed with ZwClose) that holds the library's HKEY.
#include <strings.h>

#include <cstring>
#include <vector>

#include "platform/kernel/internal.h"
#include "platform/registry/registry.h"

namespace aer::kernel {
namespace {

constexpr char kMachinePrefix[] = "\\Registry\\Machine\\";

NTSTATUS FromWin32(LONG error) {
  switch (error) {
    case ERROR_SUCCESS: return STATUS_SUCCESS;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_ACCESS_DENIED: return STATUS_ACCESS_DENIED;
    case ERROR_KEY_DELETED: return STATUS_KEY_DELETED;
    case ERROR_MORE_DATA: return STATUS_BUFFER_OVERFLOW;
    case ERROR_INVALID_HANDLE: return STATUS_INVALID_HANDLE;
    case ERROR_INVALID_PARAMETER: return STATUS_INVALID_PARAMETER;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return STATUS_INSUFFICIENT_RESOURCES;
    default: return STATUS_UNSUCCESSFUL;
  }
}

// The HKLM subkey of a kernel path, or false for a path outside \Registry\Machine.
bool MachineSubkey(const char* path, std::string* subkey) {
  if (path == nullptr) return false;
  // The prefix length leaves out the terminator, and the match ignores case, so
  // "\REGISTRY\MACHINE\System\Foo" gives the subkey "System\Foo".
  const size_t prefix = sizeof(kMachinePrefix) - 1;
  if (strncasecmp(path, kMachinePrefix, prefix) == 0) {
    *subkey = path + prefix;
    return true;
  }
  // The root, written without a trailing backslash, maps to an empty subkey, which stands for HKLM
  // itself.
  if (strcasecmp(path, "\\Registry\\Machine") == 0) {
    subkey->clear();
    return true;
  }
  return false;
}

// The HKLM subkey an Rtl*RegistryValue call means.
bool RelativeSubkey(ULONG relativeTo, const char* path, std::string* subkey) {
  const char* base;
  switch (relativeTo) {
    // An absolute path must still lie under \Registry\Machine; any other root is refused here.
    case RTL_REGISTRY_ABSOLUTE: return MachineSubkey(path, subkey);
    case RTL_REGISTRY_SERVICES: base = "System\\CurrentControlSet\\Services"; break;
    case RTL_REGISTRY_CONTROL: base = "System\\CurrentControlSet\\Control"; break;
    case RTL_REGISTRY_WINDOWS_NT: base = "Software\\Microsoft\\Windows NT\\CurrentVersion"; break;
    case RTL_REGISTRY_DEVICEMAP: base = "HARDWARE\\DEVICEMAP"; break;
    default: return false;
  }
  *subkey = base;
  // For example, RTL_REGISTRY_SERVICES with "Drv\Parameters" gives
  // "System\CurrentControlSet\Services\Drv\Parameters". A null or empty path leaves the base key
  // as it is.
  if (path != nullptr && path[0] != '\0') *subkey += std::string("\\") + path;
  return true;
}

// Callers treat a null result as STATUS_INVALID_HANDLE.
HKEY KeyOf(HANDLE handle) { return static_cast<HKEY>(HandleObject(handle, HandleKind::Key)); }

// Opens the key, or creates it as non-volatile if it is missing. The disposition is written even
// when the library fails, and it is then zero unless the library set it.
NTSTATUS CreateSubkey(const std::string& subkey, ULONG access, HKEY* key, ULONG* disposition) {
  DWORD created = 0;
  LONG error = RegCreateKeyExA(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               access, nullptr, key, &created);
  if (disposition != nullptr) *disposition = created;
  return FromWin32(error);
}

}  // namespace

// Releases the library key that a Key handle holds.
void RegistryCloseKeyObject(void* key) { RegCloseKey(static_cast<HKEY>(key)); }

NTSTATUS RegistryOpenHandle(const std::string& subkey, ULONG access, bool create, HANDLE* handle) {
  HKEY key;
  NTSTATUS status = create ? CreateSubkey(subkey, access, &key, nullptr)
                           : FromWin32(RegOpenKeyExA(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, access, &key));
  // The handle is written only on success, so on failure the caller's variable is left untouched.
  if (NT_SUCCESS(status)) *handle = HandleCreate(HandleKind::Key, key);
  return status;
}

}  // namespace aer::kernel

using namespace aer::kernel;

NTSTATUS ZwOpenKey(HANDLE* keyHandle, ULONG desiredAccess, const char* path) {
  std::string subkey;
  // A null path, or one outside \Registry\Machine, fails before the library is called.
  if (!MachineSubkey(path, &subkey)) return STATUS_OBJECT_NAME_INVALID;
  return RegistryOpenHandle(subkey, desiredAccess, false, keyHandle);
}

NTSTATUS ZwCreateKey(HANDLE* keyHandle, ULONG desiredAccess, const char* path, ULONG* disposition) {
  std::string subkey;
  if (!MachineSubkey(path, &subkey)) return STATUS_OBJECT_NAME_INVALID;
  HKEY key;
  NTSTATUS status = CreateSubkey(subkey, desiredAccess, &key, disposition);
  if (NT_SUCCESS(status)) *keyHandle = HandleCreate(HandleKind::Key, key);
  return status;
}

NTSTATUS ZwQueryValueKey(HANDLE keyHandle, const char* valueName,
                         KEY_VALUE_INFORMATION_CLASS informationClass, void* keyValueInformation,
                         ULONG length, ULONG* resultLength) {
  // Only KEY_VALUE_PARTIAL_INFORMATION is filled in, so every other class is refused.
  if (informationClass != KeyValuePartialInformation) return STATUS_INVALID_PARAMETER;
  HKEY key = KeyOf(keyHandle);
  if (key == nullptr) return STATUS_INVALID_HANDLE;
  const char* name = valueName != nullptr ? valueName : "";
  // kHeader is the byte count of TitleIndex, Type and DataLength, which come before the value's
  // bytes.
  constexpr ULONG kHeader = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  // The value may grow between asking for its size and reading it; ask again then.
  LONG error;
  do {
    DWORD size = 0;
    error = RegQueryValueExA(key, name, nullptr, &type, nullptr, &size);
    if (error != ERROR_SUCCESS) return FromWin32(error);
    data.resize(size);
    error = RegQueryValueExA(key, name, nullptr, &type, data.data(), &size);
    // Trims the buffer to what was actually read, because the value may have shrunk since its size
    // was asked for.
    if (error == ERROR_SUCCESS) data.resize(size);
  } while (error == ERROR_MORE_DATA);
  if (error != ERROR_SUCCESS) return FromWin32(error);
  const ULONG needed = kHeader + static_cast<ULONG>(data.size());
  *resultLength = needed;
  // With room for less than the header, only resultLength tells the caller the needed size.
  if (length < kHeader) return STATUS_BUFFER_TOO_SMALL;
  auto* info = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(keyValueInformation);
  info->TitleIndex = 0;
  info->Type = type;
  info->DataLength = static_cast<ULONG>(data.size());
  // fits is the smaller of the data room and the value size. Take a 10-byte value and a length of
  // kHeader + 4: four bytes are copied, DataLength reports 10, resultLength is kHeader + 10, and
  // the call returns STATUS_BUFFER_OVERFLOW.
  const ULONG fits = length - kHeader < data.size() ? length - kHeader : static_cast<ULONG>(data.size());
  // An empty value has no data buffer at all: memcpy must not be handed its null pointer.
  if (fits > 0) std::memcpy(info->Data, data.data(), fits);
  // STATUS_BUFFER_OVERFLOW is a warning that NT_SUCCESS counts as failure, although the header and
  // a prefix of the data were written.
  return length < needed ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// The title index is ignored, and a null name selects the key's default (empty-named) value.
NTSTATUS ZwSetValueKey(HANDLE keyHandle, const char* valueName, ULONG, ULONG type,
                       const void* data, ULONG dataSize) {
  HKEY key = KeyOf(keyHandle);
  if (key == nullptr) return STATUS_INVALID_HANDLE;
  return FromWin32(RegSetValueExA(key, valueName != nullptr ? valueName : "", 0, type,
                                  static_cast<const BYTE*>(data), dataSize));
}

NTSTATUS ZwDeleteValueKey(HANDLE keyHandle, const char* valueName) {
  HKEY key = KeyOf(keyHandle);
  if (key == nullptr) return STATUS_INVALID_HANDLE;
  return FromWin32(RegDeleteValueA(key, valueName != nullptr ? valueName : ""));
}

// Opens or creates the key for this one write and closes it again, so the caller never holds a
// handle.
NTSTATUS RtlWriteRegistryValue(ULONG relativeTo, const char* path, const char* valueName,
                               ULONG valueType, const void* valueData, ULONG valueLength) {
  std::string subkey;
  if (!RelativeSubkey(relativeTo, path, &subkey)) return STATUS_INVALID_PARAMETER;
  HKEY key;
  NTSTATUS status = CreateSubkey(subkey, KEY_SET_VALUE, &key, nullptr);
  if (!NT_SUCCESS(status)) return status;
  status = FromWin32(RegSetValueExA(key, valueName != nullptr ? valueName : "", 0, valueType,
                                    static_cast<const BYTE*>(valueData), valueLength));
  RegCloseKey(key);
  return status;
}

NTSTATUS RtlDeleteRegistryValue(ULONG relativeTo, const char* path, const char* valueName) {
  std::string subkey;
  if (!RelativeSubkey(relativeTo, path, &subkey)) return STATUS_INVALID_PARAMETER;
  HKEY key;
  // Unlike the write, a missing key is not created: the call returns STATUS_OBJECT_NAME_NOT_FOUND.
  NTSTATUS status = FromWin32(RegOpenKeyExA(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, KEY_SET_VALUE, &key));
  if (!NT_SUCCESS(status)) return status;
  status = FromWin32(RegDeleteValueA(key, valueName != nullptr ? valueName : ""));
  RegCloseKey(key);
  return status;
}
