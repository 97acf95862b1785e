// What `aersys run` tells the world beside the event log: its lines on stderr with their
// priorities when stderr is the journal, and its readiness to a service manager (systemd
// Type=notify).
#pragma once

#include <string>

namespace aer {

// Syslog priorities of the lines of `aersys run`.
enum class LinePriority { kError = 3, kWarning = 4, kInfo = 6 };

// Writes "aersys: <text>\n" to stderr. When stderr is a journal stream ($JOURNAL_STREAM holds
// the device and inode of stderr, sd-daemon(3)) the line starts with "<N>", which the journal
// takes as the line's priority and strips; anywhere else the line is plain.
void RunLine(LinePriority priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Takes the notify socket ($NOTIFY_SOCKET) out of the environment, so that the services
// `aersys run` starts do not inherit it, and keeps it for NotifyManager. Call before any thread
// starts (the environment is not safe to change beside other threads).
void TakeNotifySocket();

// Sends a state ("READY=1\nMAINPID=...") to the service manager that started this process; does
// nothing when none did. Failures are written as warnings: the system runs on either way.
void NotifyManager(const std::string& state);

}  // namespace aer
