// Error log entries: a driver fills an IO_ERROR_LOG_PACKET with its message code and UTF-16
// insertion strings; writing it becomes one event-log line whose text comes from the message
// table of the driver, with the driver's service name as source.
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/eventlog/eventlog.h"
#include "platform/kernel/internal.h"

namespace aer::kernel {
namespace {

// What the kernel keeps in front of each packet it hands out.
struct alignas(16) EntryHeader {
  KDriver* driver;
  ULONG size;  // of the packet, fixed part and strings
};

const MessageTableEntry kNoMessages[] = {{0, nullptr}};

void AppendUtf8(std::string* out, uint32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Reads one zero-terminated UTF-16 string at `offset`, never past `end`; advances `offset`
// past its terminator. An unterminated string ends at the end of the entry.
std::string TakeString(const UCHAR* packet, ULONG* offset, ULONG end) {
  std::string text;
  while (*offset + 2 <= end) {
    WCHAR unit;
    std::memcpy(&unit, packet + *offset, 2);
    *offset += 2;
    if (unit == 0) break;
    uint32_t c = unit;
    if (unit >= 0xD800 && unit < 0xDC00 && *offset + 2 <= end) {
      WCHAR low;
      std::memcpy(&low, packet + *offset, 2);
      if (low >= 0xDC00 && low < 0xE000) {
        *offset += 2;
        c = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) + (low - 0xDC00);
      }
    }
    AppendUtf8(&text, c);
  }
  return text;
}

}  // namespace

const MessageTableEntry kKernelMessages[] = {
    {kMsgDriverNotLoaded, "The driver %2 could not be loaded: %3.\r\n"},
    {kMsgDriverEntryFailed, "The driver %2 failed to initialize: %3.\r\n"},
    {kMsgDeviceNotStarted, "The device %2 could not be started: %3.\r\n"},
    {0, nullptr},
};

void KernelEventLog(ULONG code, const char* insert2, const char* insert3) {
  EventLogReport("kernel", kKernelMessages, code, insert2, insert3);
}

}  // namespace aer::kernel

using namespace aer::kernel;

void* IoAllocateErrorLogEntry(void* ioObject, UCHAR entrySize) {
  if (ioObject == nullptr || entrySize < sizeof(IO_ERROR_LOG_PACKET) || entrySize > ERROR_LOG_MAXIMUM_SIZE)
    return nullptr;
  KDriver* driver = DriverOfIoObject(ioObject);
  if (driver == nullptr) return nullptr;
  auto* header = static_cast<EntryHeader*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(EntryHeader) + entrySize, 0));
  if (header == nullptr) return nullptr;
  header->driver = driver;
  header->size = entrySize;
  return header + 1;
}

void IoWriteErrorLogEntry(void* elEntry) {
  auto* header = static_cast<EntryHeader*>(elEntry) - 1;
  auto* packet = static_cast<IO_ERROR_LOG_PACKET*>(elEntry);
  const auto* bytes = static_cast<const UCHAR*>(elEntry);
  std::string inserts[2];
  bool present[2] = {false, false};
  ULONG offset = packet->StringOffset;
  for (USHORT i = 0; i < packet->NumberOfStrings && i < 2 && offset < header->size; ++i) {
    inserts[i] = TakeString(bytes, &offset, header->size);
    present[i] = true;
  }
  KDriver* driver = header->driver;
  EventLogReport(driver->service.c_str(), driver->messages != nullptr ? driver->messages : kNoMessages,
                 static_cast<ULONG>(packet->ErrorCode), present[0] ? inserts[0].c_str() : nullptr,
                 present[1] ? inserts[1].c_str() : nullptr);
  ExFreePool(header);
}
