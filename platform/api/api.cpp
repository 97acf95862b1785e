// Handle table, last error and the file calls of the user-mode API.
#include "platform/api/api.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/api/backend.h"
#include "platform/api/protocol.h"
#include "platform/kernel/kernel.h"

namespace aer {
namespace {

thread_local DWORD tLastError = ERROR_SUCCESS;

std::atomic<ApiOpenRoutine*> gOpenRoutine{SocketOpenFile};

// Open handles. Values are never reused, so a stale handle fails instead of reaching the file
// that took its place.
std::mutex gHandleMutex;
std::map<uintptr_t, std::shared_ptr<ApiFile>> gHandles;  // guarded by gHandleMutex
uintptr_t gNextHandle = 0x1000;                          // guarded by gHandleMutex

std::shared_ptr<ApiFile> FileOf(HANDLE handle) {
  std::lock_guard<std::mutex> lock(gHandleMutex);
  auto it = gHandles.find(reinterpret_cast<uintptr_t>(handle));
  return it == gHandles.end() ? nullptr : it->second;
}

BOOL Fail(DWORD error) {
  tLastError = error;
  return FALSE;
}

// Finishes a call from the request's status: TRUE for success and informational statuses,
// otherwise FALSE with the matching Win32 error (a warning such as STATUS_BUFFER_OVERFLOW
// fails while its data is still returned).
BOOL Finish(NTSTATUS status) {
  if (NT_SUCCESS(status)) return TRUE;
  return Fail(NtStatusToWin32(status));
}

}  // namespace

void ApiSetOpenRoutine(ApiOpenRoutine* routine) { gOpenRoutine.store(routine); }

NTSTATUS ApiRequest(HANDLE handle, UCHAR majorFunction, ULONG ioControlCode, const void* input,
                    ULONG inputLength, void* output, ULONG outputLength, ULONG_PTR* information) {
  ULONG_PTR ignored;
  if (information == nullptr) information = &ignored;
  *information = 0;
  std::shared_ptr<ApiFile> file = FileOf(handle);
  if (!file) return STATUS_INVALID_HANDLE;
  if (inputLength > kApiMaxData) return STATUS_INVALID_PARAMETER;
  if ((inputLength > 0 && input == nullptr) || (outputLength > 0 && output == nullptr))
    return STATUS_INVALID_PARAMETER;
  // No single request carries more than the API socket's bound; a read asked for more simply
  // returns what fits, as a serial read may return fewer bytes than asked for.
  if (outputLength > kApiMaxData) outputLength = kApiMaxData;
  return file->Request(majorFunction, ioControlCode, input, inputLength, output, outputLength,
                       information);
}

}  // namespace aer

DWORD GetLastError() { return aer::tLastError; }
void SetLastError(DWORD error) { aer::tLastError = error; }

HANDLE CreateFileA(LPCSTR fileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD,
                   DWORD flagsAndAttributes, HANDLE) {
  if (fileName == nullptr || fileName[0] == '\0' || std::strlen(fileName) > aer::kApiMaxName) {
    aer::tLastError = ERROR_INVALID_NAME;
    return INVALID_HANDLE_VALUE;
  }
  if (flagsAndAttributes & FILE_FLAG_OVERLAPPED) {
    aer::tLastError = ERROR_INVALID_PARAMETER;
    return INVALID_HANDLE_VALUE;
  }
  std::shared_ptr<aer::ApiFile> file;
  NTSTATUS status = aer::gOpenRoutine.load()(fileName, &file);
  if (!NT_SUCCESS(status)) {
    aer::tLastError = aer::NtStatusToWin32(status);
    return INVALID_HANDLE_VALUE;
  }
  std::lock_guard<std::mutex> lock(aer::gHandleMutex);
  uintptr_t value = aer::gNextHandle;
  aer::gNextHandle += 4;
  aer::gHandles.emplace(value, std::move(file));
  aer::tLastError = ERROR_SUCCESS;
  return reinterpret_cast<HANDLE>(value);
}

BOOL CloseHandle(HANDLE object) {
  std::shared_ptr<aer::ApiFile> file;
  {
    std::lock_guard<std::mutex> lock(aer::gHandleMutex);
    auto it = aer::gHandles.find(reinterpret_cast<uintptr_t>(object));
    if (it == aer::gHandles.end()) return aer::Fail(ERROR_INVALID_HANDLE);
    file = std::move(it->second);
    aer::gHandles.erase(it);
  }
  file->Close();
  return TRUE;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped) {
  if (overlapped != nullptr) return aer::Fail(ERROR_INVALID_PARAMETER);
  if (bytesRead != nullptr) *bytesRead = 0;
  ULONG_PTR information = 0;
  NTSTATUS status = aer::ApiRequest(file, IRP_MJ_READ, 0, nullptr, 0, buffer, bytesToRead,
                                    &information);
  if (bytesRead != nullptr) *bytesRead = static_cast<DWORD>(information);
  return aer::Finish(status);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped) {
  if (overlapped != nullptr) return aer::Fail(ERROR_INVALID_PARAMETER);
  if (bytesWritten != nullptr) *bytesWritten = 0;
  // A write longer than one request may carry goes out in pieces; a piece that the device
  // takes only in part (a write time-out) ends the call with what was written.
  const uint8_t* data = static_cast<const uint8_t*>(buffer);
  DWORD total = 0;
  NTSTATUS status = STATUS_SUCCESS;
  do {
    ULONG piece = bytesToWrite - total < aer::kApiMaxData ? bytesToWrite - total : aer::kApiMaxData;
    ULONG_PTR information = 0;
    status = aer::ApiRequest(file, IRP_MJ_WRITE, 0, data + total, piece, nullptr, 0, &information);
    total += static_cast<DWORD>(information);
    if (!NT_SUCCESS(status) || information < piece) break;
  } while (total < bytesToWrite);
  if (bytesWritten != nullptr) *bytesWritten = total;
  return aer::Finish(status);
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                     LPOVERLAPPED overlapped) {
  if (overlapped != nullptr) return aer::Fail(ERROR_INVALID_PARAMETER);
  if (bytesReturned != nullptr) *bytesReturned = 0;
  ULONG_PTR information = 0;
  NTSTATUS status = aer::ApiRequest(device, IRP_MJ_DEVICE_CONTROL, ioControlCode, inBuffer,
                                    inBufferSize, outBuffer, outBufferSize, &information);
  if (bytesReturned != nullptr) *bytesReturned = static_cast<DWORD>(information);
  return aer::Finish(status);
}

BOOL FlushFileBuffers(HANDLE file) {
  return aer::Finish(aer::ApiRequest(file, IRP_MJ_FLUSH_BUFFERS, 0, nullptr, 0, nullptr, 0, nullptr));
}

BOOL CancelIo(HANDLE handle) {
  std::shared_ptr<aer::ApiFile> file = aer::FileOf(handle);
  if (!file) return aer::Fail(ERROR_INVALID_HANDLE);
  file->CancelAll();
  return TRUE;
}
