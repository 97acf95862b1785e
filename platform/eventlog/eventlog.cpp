/*
 * Builds event log lines of five blank-separated fields (time, source, code, severity, text),
 * appends each through AppendLine under a file lock, and parses them back. SourceField strips
 * blanks from the source and TextField strips line breaks from the text, so EventLogParseLine can
 * split at the first four blanks and one line is always one entry. EventLogReadAll parses the
 * whole file. EventLogReader keeps an inode, an offset and an unfinished tail between calls, so
 * each call returns only the lines completed since the last one.
 */
#include "platform/eventlog/eventlog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

#include "platform/sysroot/sysroot.h"

namespace aer {
namespace {

std::string NowText() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // time_t drops the fraction of a second; milliseconds since the epoch modulo 1000 restore it,
  // e.g. 123, printed as .123.
  long millis = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm utc;
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

// A source is one field of the line: no blanks or control characters in it.
std::string SourceField(const char* source) {
  // Null or empty becomes unknown. Every byte up to the blank, tabs and control characters
  // included, becomes '_', so "my drv" stays one field, my_drv.
  std::string field = source != nullptr && source[0] != '\0' ? source : "unknown";
  for (char& c : field)
    if (static_cast<unsigned char>(c) <= ' ') c = '_';
  return field;
}

// The text ends the line: line breaks inside it become blanks, the trailing ones go.
std::string TextField(const std::string& text) {
  // The trailing CR LF of message texts is cut rather than turned into trailing blanks; breaks
  // inside become blanks so the entry stays one line.
  std::string field = text;
  while (!field.empty() && (field.back() == '\n' || field.back() == '\r')) field.pop_back();
  for (char& c : field)
    if (c == '\n' || c == '\r') c = ' ';
  return field;
}

std::string FormatMessage(const char* text, const char* source, const char* insert2, const char* insert3) {
  std::string out;
  // %% gives one %, and %1 to %3 give their insertion and skip the digit. With a null insertion
  // the % and then the digit are copied on, so the placeholder stays. "Port %2 at 100%%" with COM5
  // gives "Port COM5 at 100%".
  for (const char* p = text; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == '%') {
      out += '%';
      ++p;
      continue;
    }
    const char* insert = nullptr;
    if (p[0] == '%' && p[1] == '1') insert = source;
    if (p[0] == '%' && p[1] == '2') insert = insert2;
    if (p[0] == '%' && p[1] == '3') insert = insert3;
    if (insert != nullptr) {
      out += insert;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

void AppendLine(const std::string& line) {
  std::string dir = LogDir();
  mkdir(dir.c_str(), 0755);
  std::string path = SystemLogPath();
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    std::fprintf(stderr, "eventlog: cannot open %s: %s; entry: %s", path.c_str(), std::strerror(errno),
                 line.c_str());
    return;
  }
  // O_APPEND alone keeps small writes whole on a local file system; the lock also covers readers
  // and writers on file systems where it does not.
  flock(fd, LOCK_EX);
  // One write per line; a short or failed write is reported on stderr, not retried.
  ssize_t written = write(fd, line.data(), line.size());
  if (written != static_cast<ssize_t>(line.size()))
    std::fprintf(stderr, "eventlog: cannot write %s: %s; entry: %s", path.c_str(),
                 written < 0 ? std::strerror(errno) : "short write", line.c_str());
  flock(fd, LOCK_UN);
  close(fd);
}

}  // namespace

const char* EventLogSeverityName(ULONG code) {
  // The shift leaves the top two bits of a 32-bit code: 0x40070004 gives 1, Information;
  // 0xC0000001 gives 3, Error.
  switch (code >> 30) {
    case 0:
      return "Success";
    case 1:
      return "Information";
    case 2:
      return "Warning";
    default:
      return "Error";
  }
}

void EventLogWriteText(const char* source, ULONG code, const char* text) {
  char codeText[16];
  std::snprintf(codeText, sizeof codeText, "0x%08X", static_cast<unsigned>(code));
  std::string line = NowText() + " " + SourceField(source) + " " + codeText + " " + EventLogSeverityName(code) +
                     " " + TextField(text != nullptr ? text : "") + "\n";
  AppendLine(line);
}

void EventLogReport(const char* source, const MessageTableEntry* table, ULONG code, const char* insert2,
                    const char* insert3) {
  std::string sourceName = SourceField(source);
  // The scan stops at the entry with a null text, or at once for a null table; the first entry
  // with the code wins.
  for (const MessageTableEntry* entry = table; entry != nullptr && entry->text != nullptr; ++entry) {
    if (entry->code == code) {
      EventLogWriteText(source, code, FormatMessage(entry->text, sourceName.c_str(), insert2, insert3).c_str());
      return;
    }
  }
  char text[160];
  std::snprintf(text, sizeof text, "The description for event 0x%08X of %s is not in its message table.",
                static_cast<unsigned>(code), sourceName.c_str());
  std::string full = text;
  // Both insertions give " Insertion strings: A, B"; only the third gives " Insertion strings: B".
  if (insert2 != nullptr) full += std::string(" Insertion strings: ") + insert2;
  if (insert3 != nullptr) full += std::string(insert2 != nullptr ? ", " : " Insertion strings: ") + insert3;
  EventLogWriteText(source, code, full.c_str());
}

bool EventLogParseLine(const std::string& line, EventEntry* entry) {
  size_t fields[4];
  size_t pos = 0;
  // The first four blanks end time, source, code and severity; later blanks belong to the text,
  // and fewer than four means no entry.
  for (size_t& field : fields) {
    field = line.find(' ', pos);
    if (field == std::string::npos) return false;
    pos = field + 1;
  }
  entry->time = line.substr(0, fields[0]);
  entry->source = line.substr(fields[0] + 1, fields[1] - fields[0] - 1);
  std::string code = line.substr(fields[1] + 1, fields[2] - fields[1] - 1);
  entry->severity = line.substr(fields[2] + 1, fields[3] - fields[2] - 1);
  entry->text = line.substr(fields[3] + 1);
  if (!entry->text.empty() && entry->text.back() == '\n') entry->text.pop_back();
  // The fields are already stored, so a false result can leave entry partly filled. "0x4007000G"
  // fails here, as strtoul stops at G.
  if (code.size() != 10 || code.compare(0, 2, "0x") != 0) return false;
  char* end = nullptr;
  entry->code = static_cast<ULONG>(std::strtoul(code.c_str() + 2, &end, 16));
  return *end == '\0';
}

std::vector<EventEntry> EventLogReadAll() {
  std::vector<EventEntry> entries;
  std::ifstream in(SystemLogPath());
  std::string line;
  while (std::getline(in, line)) {
    EventEntry entry;
    if (EventLogParseLine(line, &entry)) entries.push_back(entry);
  }
  return entries;
}

EventLogReader::EventLogReader(std::string path) : path_(std::move(path)) {}

bool EventLogReader::ReadNew(std::vector<std::string>* lines) {
  int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return false;
  }
  // The file is reopened by path on each call, so a new inode means a replaced log and a size
  // below offset_ a truncated one; either case restarts at 0 and drops the tail.
  if (st.st_ino != inode_ || st.st_size < offset_) {
    inode_ = st.st_ino;
    offset_ = 0;
    partial_.clear();
  }
  char buffer[65536];
  for (;;) {
    ssize_t got = pread(fd, buffer, sizeof buffer, offset_);
    if (got <= 0) break;
    offset_ += got;
    partial_.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  size_t start = 0;
  // Only complete lines are returned, without their '\n', appended to lines. With partial_ "a\nb",
  // "a" is returned and "b" waits for the next call.
  for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1)
    lines->push_back(partial_.substr(start, end - start));
  partial_.erase(0, start);
  return true;
}

}  // namespace aer
