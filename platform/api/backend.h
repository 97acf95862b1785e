// The two ways an API handle reaches a device: over the API socket to aersys (socket_file.cpp,
// the default) or straight into the kernel instance of this process (inproc.cpp). The calls of
// api.cpp see only this interface.
#pragma once

#include <memory>

#include "platform/base/ntstatus.h"
#include "platform/base/wintypes.h"

namespace aer {

class ApiFile {
 public:
  virtual ~ApiFile() = default;
  // Sends one request and waits for its completion; may be called from several threads at once.
  // `output` receives at most outputLength bytes.
  virtual NTSTATUS Request(UCHAR majorFunction, ULONG ioControlCode, const void* input,
                           ULONG inputLength, void* output, ULONG outputLength,
                           ULONG_PTR* information) = 0;
  // Cancels every request pending on the file.
  virtual void CancelAll() = 0;
  // Cleanup and close. Requests still pending end (the driver's cleanup cancels them); calls
  // made afterwards fail with STATUS_CANCELLED. Called once.
  virtual void Close() = 0;
};

typedef NTSTATUS ApiOpenRoutine(const char* name, std::shared_ptr<ApiFile>* file);

// Opens over the API socket (socket_file.cpp).
NTSTATUS SocketOpenFile(const char* name, std::shared_ptr<ApiFile>* file);
// Selects how CreateFileA opens files in this process; SocketOpenFile until changed.
void ApiSetOpenRoutine(ApiOpenRoutine* routine);

}  // namespace aer
