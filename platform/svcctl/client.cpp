// The control side: service handles and the calls that go to the service control manager in
// aersys over the API socket.
#include <cstring>
#include <string>
#include <vector>

#include "platform/api/api.h"
#include "platform/api/protocol.h"
#include "platform/api/wire.h"
#include "platform/svcctl/winsvc.h"

// One type serves both the manager and services: manager tells them apart, and name is empty for
// the manager and the service name otherwise. Each call checks magic before it uses a handle.
struct SC_HANDLE__ {
  uint32_t magic;
  bool manager;
  std::string name;
};

namespace aer {
namespace {

constexpr uint32_t kHandleMagic = 0x53434831;  // "SCH1"

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// A manager handle, or one whose magic CloseServiceHandle cleared, fails this check.
bool IsService(SC_HANDLE handle) {
  return handle != nullptr && handle->magic == kHandleMagic && !handle->manager;
}

// Expects exactly seven u32 status fields followed by an i32 process exit; AtEnd rejects any extra
// bytes. processExit is written only when the whole payload decodes.
bool DecodeStatus(const std::vector<uint8_t>& payload, SERVICE_STATUS* status, int* processExit) {
  WireReader in(payload.data(), payload.size());
  int32_t exit;
  bool ok = in.GetU32(&status->dwServiceType) && in.GetU32(&status->dwCurrentState) &&
            in.GetU32(&status->dwControlsAccepted) && in.GetU32(&status->dwWin32ExitCode) &&
            in.GetU32(&status->dwServiceSpecificExitCode) && in.GetU32(&status->dwCheckPoint) &&
            in.GetU32(&status->dwWaitHint) && in.GetI32(&exit) && in.AtEnd();
  if (ok && processExit != nullptr) *processExit = exit;
  return ok;
}

// A call that answers with the service's status.
BOOL StatusCall(SC_HANDLE service, uint8_t op, DWORD argument, SERVICE_STATUS* status,
                int* processExit) {
  if (!IsService(service)) return Fail(ERROR_INVALID_HANDLE);
  std::vector<uint8_t> payload;
  DWORD error = ApiManage(op, service->name, argument, &payload);
  // Lets ControlService and QueryServiceProcessExit pass a null status while DecodeStatus still
  // has somewhere to write.
  SERVICE_STATUS ignored;
  if (status == nullptr) status = &ignored;
  // A control that failed still reports the status when the manager gave it.
  bool decoded = !payload.empty() && DecodeStatus(payload, status, processExit);
  // An error from the manager takes precedence over a payload that did not decode, though status
  // was already filled when it did.
  if (error != ERROR_SUCCESS) return Fail(error);
  if (!decoded) return Fail(ERROR_INVALID_DATA);
  return TRUE;
}

}  // namespace

BOOL QueryServiceProcessExit(SC_HANDLE service, int* processExit) {
  return StatusCall(service, kServiceQuery, 0, nullptr, processExit);
}

}  // namespace aer

SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR, DWORD) {
  // Only the local machine has a service control manager.
  if (machineName != nullptr && machineName[0] != '\0') {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  return new SC_HANDLE__{aer::kHandleMagic, true, ""};
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD) {
  if (manager == nullptr || manager->magic != aer::kHandleMagic || !manager->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // A name must be 1 to 256 characters with no backslash, because the manager appends the name
  // after a backslash to build its registry path.
  if (serviceName == nullptr || serviceName[0] == '\0' ||
      std::strlen(serviceName) > 256 || std::strchr(serviceName, '\\') != nullptr) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  std::vector<uint8_t> payload;
  // The query checks that the service exists now; the handle keeps only the name, so a later call
  // can still find the service deleted.
  DWORD error = aer::ApiManage(aer::kServiceQuery, serviceName, 0, &payload);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return nullptr;
  }
  return new SC_HANDLE__{aer::kHandleMagic, false, serviceName};
}

BOOL StartServiceA(SC_HANDLE service, DWORD, LPCSTR*) {
  if (!aer::IsService(service)) return aer::Fail(ERROR_INVALID_HANDLE);
  DWORD error = aer::ApiManage(aer::kServiceStart, service->name, 0, nullptr);
  if (error != ERROR_SUCCESS) return aer::Fail(error);
  return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
  return aer::StatusCall(service, aer::kServiceControl, control, status, nullptr);
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
  // Unlike ControlService, which accepts a null status, a query with nowhere to put its result is
  // rejected.
  if (status == nullptr) return aer::Fail(ERROR_INVALID_PARAMETER);
  return aer::StatusCall(service, aer::kServiceQuery, 0, status, nullptr);
}

BOOL DeleteService(SC_HANDLE service) {
  if (!aer::IsService(service)) return aer::Fail(ERROR_INVALID_HANDLE);
  DWORD error = aer::ApiManage(aer::kServiceDelete, service->name, 0, nullptr);
  if (error != ERROR_SUCCESS) return aer::Fail(error);
  return TRUE;
}

// Closes handles of either kind.
BOOL CloseServiceHandle(SC_HANDLE object) {
  if (object == nullptr || object->magic != aer::kHandleMagic) return aer::Fail(ERROR_INVALID_HANDLE);
  object->magic = 0;
  delete object;
  return TRUE;
}
