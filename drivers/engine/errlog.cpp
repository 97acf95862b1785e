// The drivers' event-log entries: one error-log packet with up to two text inserts (%2, %3).

#include <cstring>

#include "drivers/engine/engine.h"

// Builds one event-log packet for `code` and writes it. The packet header comes first, then, at
// StringOffset, each insert widened byte by byte to WCHAR with its terminator. NumberOfStrings is
// 2 when insert3 is given and 1 when only insert2 is.
void LibErrorLog(void* ioObject, ULONG code, const char* insert2, const char* insert3) {
  const char* inserts[2] = {insert2, insert3};
  ULONG count = insert3 != nullptr ? 2 : insert2 != nullptr ? 1 : 0;
  size_t size = sizeof(IO_ERROR_LOG_PACKET);
  // Example: one insert "COM3" adds (4 + 1) * 2 = 10 bytes after the header. The total must fit
  // ERROR_LOG_MAXIMUM_SIZE, which also keeps it within the UCHAR the allocation takes.
  for (ULONG i = 0; i < count; ++i) size += (std::strlen(inserts[i]) + 1) * sizeof(WCHAR);
  if (size > ERROR_LOG_MAXIMUM_SIZE) return;
  auto* entry = static_cast<IO_ERROR_LOG_PACKET*>(IoAllocateErrorLogEntry(ioObject, static_cast<UCHAR>(size)));
  if (entry == nullptr) return;  // nothing is retried
  entry->ErrorCode = static_cast<NTSTATUS>(code);
  entry->NumberOfStrings = static_cast<USHORT>(count);
  entry->StringOffset = sizeof(IO_ERROR_LOG_PACKET);
  UCHAR* out = reinterpret_cast<UCHAR*>(entry) + entry->StringOffset;
  for (ULONG i = 0; i < count; ++i) {
    for (const char* c = inserts[i];; ++c) {
      WCHAR w = static_cast<unsigned char>(*c);
      std::memcpy(out, &w, sizeof w);
      out += sizeof w;
      if (*c == '\0') break;
    }
  }
  IoWriteErrorLogEntry(entry);
}
