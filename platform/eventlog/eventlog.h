// The system event log: one line per entry appended to log/system.log of the system root.
//
//   2026-12-15T11:30:00.123Z aerdrv 0x40070004 Information Success to create COM5 with high performance mode.
//
// Fields are separated by one blank: time (UTC), source, message code, severity (Success,
// Information, Warning or Error from the code's top two bits), text. Each entry is written with
// one write under an exclusive file lock, so writers in several processes never interleave.
// A failed write is reported on stderr; the caller is not failed for it, as a driver is not.
#pragma once

#include <string>
#include <vector>

#include "platform/base/wintypes.h"

namespace aer {

// A driver's message table; the last entry is {0, nullptr}. Texts end with CR LF as compiled
// message resources do.
struct MessageTableEntry {
  ULONG code;
  const char* text;
};

// Looks `code` up in `table`, puts the insertion strings in for %2 and %3 (%1 is the source) and
// appends the entry. A null insertion string leaves its placeholder as it is. A code missing from
// the table is still logged, with a text that says so.
void EventLogReport(const char* source, const MessageTableEntry* table, ULONG code, const char* insert2,
                    const char* insert3);
// Appends an entry with a text of the caller's.
void EventLogWriteText(const char* source, ULONG code, const char* text);

// "Success", "Information", "Warning" or "Error".
const char* EventLogSeverityName(ULONG code);

struct EventEntry {
  std::string time;
  std::string source;
  ULONG code = 0;
  std::string severity;
  std::string text;
};

// Splits a line of the log into its fields; false for a line that is not an entry.
bool EventLogParseLine(const std::string& line, EventEntry* entry);
// Every entry of the log of the current root, oldest first.
std::vector<EventEntry> EventLogReadAll();

// Reads the log as it grows: each call gives the complete lines appended since the last call.
// A log that was truncated or replaced is read again from its start.
class EventLogReader {
 public:
  explicit EventLogReader(std::string path);
  // False when the log cannot be read (for instance, it does not exist yet).
  bool ReadNew(std::vector<std::string>* lines);

 private:
  std::string path_;
  unsigned long long inode_ = 0;
  long long offset_ = 0;
  std::string partial_;
};

}  // namespace aer
