/*
 * Carries the port list model's edits out on the system and supplies the helpers that step needs.
 * RunApplyWorker purges removed rows, then ApplyChanges compares the snapshot against the current
 * records. Pairs with the same COM index and device endpoint are updated, unpaired old records are
 * removed, and unpaired current records are installed, reusing the hardware instance number of a
 * former record of the same device when there is one. How each step reaches the system depends on
 * the model's OS class: the legacy class uses the administrative device, Plug and Play classes use
 * the update tool and the device installer, and Win9x uses only the key rewrite. After any change
 * the worker rewrites keys, reloads the model, and then calls FreshPort or notifies the service.
 */
#include "manager/core/apply.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "manager/core/regstore.h"
#include "manager/core/texts.h"
#include "platform/api/api.h"
#include "platform/svcctl/winsvc.h"
#include "platform/sysroot/sysroot.h"

namespace {

// A null callback turns every progress report into a no-op.
void Progress(ApplyEnv& env, int percent) {
  if (env.progress) env.progress(percent);
}

// The instance number after the AERDRVPort prefix of a hardware id; -1 when there is none.
int InstanceOf(const char* hardwareId) {
  size_t prefix = strlen(kHardwareIdPrefix);
  // The prefix match ignores case, and at least one digit must follow it; reading stops at the
  // first non-digit, so the prefix followed by "12" or by "12-x" gives 12.
  if (strncasecmp(hardwareId, kHardwareIdPrefix, prefix) != 0) return -1;
  const char* digits = hardwareId + prefix;
  if (*digits < '0' || *digits > '9') return -1;
  long number = 0;
  // Accumulation stops once the value passes 100000, so a long digit run cannot overflow, and such
  // an id yields -1.
  for (; *digits >= '0' && *digits <= '9' && number <= 100000; ++digits) number = number * 10 + (*digits - '0');
  return number <= 100000 ? static_cast<int>(number) : -1;
}

// Two records match when they reach the same device endpoint: the binary address, both address
// texts and both TCP ports are equal. COM index and MAC are not compared, so a port whose COM
// number changed still matches its old record.
bool SameDevicePort(const COMINFO& a, const COMINFO& b) {
  return a.ipAddress == b.ipAddress && strcmp(a.ipAddress1, b.ipAddress1) == 0 &&
         strcmp(a.ipAddress2, b.ipAddress2) == 0 && a.dataPort == b.dataPort && a.cmdPort == b.cmdPort;
}

// Writes little-endian regardless of host order: 0x00000103 becomes 03 01 00 00.
void PutLe32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

// The descriptor is non-blocking, so a read of an already drained counter fails instead of
// hanging; if eventfd fails, fd is -1 and both Set and the destructor do nothing.
CancelEvent::CancelEvent() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelEvent::~CancelEvent() {
  if (fd >= 0) close(fd);
}

// Each write adds to the counter and makes the fd readable; a single read resets it to 0, so
// several Sets before one wait cancel only once.
void CancelEvent::Set() {
  uint64_t one = 1;
  if (fd >= 0) {
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
  }
}

// Returns -1 at the first failure, leaving later records unprocessed; otherwise 1 when something
// changed and 0 when nothing did. With dryRun the same walk only reports whether an apply would
// change anything.
int TDsList::ApplyChanges(bool dryRun, ApplyEnv& env) {
  uint32_t s = static_cast<uint32_t>(snapshot_.size());
  uint32_t c = static_cast<uint32_t>(current_.size());
  // There is one progress slot per old record and one per current record, plus three for the end.
  // With 2 old and 3 current records the total is 8: the passes report 12, 25, 37, 50 and 62, and
  // the worker finishes with 100.
  uint32_t total = s + c + 3;
  bool changed = false;
  for (uint32_t i = 0; i < s; ++i) {
    Progress(env, static_cast<int>((i * 100 + 100) / total));
    const COMINFO& old = *snapshot_[i];
    uint32_t j = 0;
    for (; j < c; ++j)
      if (current_[j]->comIndex == old.comIndex && SameDevicePort(*current_[j], old)) break;
    // A port the system refused to let go (it is open) fails the apply, so the user is told and
    // the list is reloaded from what the system holds, rather than reported as removed.
    if (j < c) {
      // UpdatePort returns -1 when a legacy replace fails, 1 for a changed pair and 0 for an
      // identical one.
      int updated = UpdatePort(i, j, dryRun, env);
      if (updated < 0) return -1;
      changed |= updated == 1;
    } else {
      if (!dryRun && !RemovePort(i, env)) return -1;
      changed = true;
    }
  }
  // All removals finish before this pause and all installs come after it; a dry run skips the
  // pause.
  if (!dryRun) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (uint32_t i = 0; i < c; ++i) {
    Progress(env, static_cast<int>(((s + i) * 100 + 100) / total));
    const COMINFO& now = *current_[i];
    bool handled = false;
    int instance = -1;
    // When the same endpoint was listed under another COM index, that old record's instance number
    // is kept for the reinstall. If several such records exist, the last one wins; a same-index
    // match marks the record handled and stops the search.
    for (const auto& old : snapshot_) {
      if (!SameDevicePort(*old, now)) continue;
      if (old->comIndex == now.comIndex) {
        handled = true;
        break;
      }
      instance = InstanceOf(old->hardwareId);
    }
    if (handled) continue;
    if (dryRun) {
      changed = true;
    } else if (InstallPort(i, instance, env)) {
      changed = true;
    } else {
      return -1;
    }
  }
  return changed ? 1 : 0;
}

// Callers in ApplyChanges pair records that already share address and ports, so identity there
// comes down to the MAC text; identity decides whether the Plug and Play device is restarted.
int TDsList::UpdatePort(uint32_t snapshotIndex, uint32_t currentIndex, bool dryRun, ApplyEnv&) {
  const COMINFO& r = *snapshot_[snapshotIndex];
  COMINFO& s = *current_[currentIndex];
  bool identity = r.ipAddress != s.ipAddress || r.dataPort != s.dataPort || r.cmdPort != s.cmdPort ||
                  strcmp(r.macAddress, s.macAddress) != 0;
  bool changed = identity || r.txMode != s.txMode || r.fifo != s.fifo || r.fastFlush != s.fastFlush ||
                 r.sessionRecovery != s.sessionRecovery || r.returnError != s.returnError ||
                 r.netTimeout != s.netTimeout || r.enableSecure != s.enableSecure ||
                 r.keepSecureConn != s.keepSecureConn || r.addrMode != s.addrMode ||
                 r.baudIndex != s.baudIndex || r.parity != s.parity || r.dataBits != s.dataBits ||
                 r.stopBits != s.stopBits || r.flowControl != s.flowControl;
  if (dryRun || !changed) return changed ? 1 : 0;
  // The legacy driver has no modify request, so the old record is removed and the edited one
  // added, and either failure fails the apply. Any other non-Plug-and-Play class changes nothing
  // here.
  if (cls_ == kOsWinNT4) {
    if (!LegacyPortControl(r, false) || !LegacyPortControl(s, true)) return -1;
  } else if (IsPnpClass(cls_)) {
    ModifyPnpPort(&s, identity);
  }
  return 1;
}

bool TDsList::RemovePort(uint32_t snapshotIndex, ApplyEnv& env) {
  const COMINFO& p = *snapshot_[snapshotIndex];
  if (cls_ == kOsWinNT4) return LegacyPortControl(p, false);
  if (!IsPnpClass(cls_)) return true;
  // The tool's exit status is not used; success is judged by rebuilding the COM map and checking
  // that the COM index is free again.
  RunUpdateTool(2, p.hardwareId, "", env);
  RebuildComMap();
  return !IsComInUse(p.comIndex);
}

bool TDsList::InstallPort(uint32_t currentIndex, int instance, ApplyEnv& env) {
  COMINFO* p = current_[currentIndex].get();
  // Win9x ports get no device here; the key rewrite in RunApplyWorker writes them.
  if (cls_ == kOsWin9x) return true;
  if (cls_ == kOsWinNT4) return LegacyPortControl(*p, true);
  if (instance >= 0) return CreatePnpPort(p, instance, false, env);
  InstanceTable table;
  ScanUsedInstances(&table);
  // A new device takes the lowest unused instance from 1 upward, for example 3 when 1 and 2 are
  // taken, and asks for a generated name; 0 means all 4096 instances are used.
  int n = FirstFreeInstance(table, 0);
  if (n == 0) return false;
  return CreatePnpPort(p, n, true, env);
}

void ScanUsedInstances(InstanceTable* table) {
  // The table is cleared first, so a missing ports key leaves every instance free. Subkeys that
  // cannot be opened are skipped, and ids without the prefix or above 4096 are not marked.
  memset(table->used, 0, sizeof table->used);
  HKEY ports;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPnpPortsKey, 0, KEY_READ, &ports) != ERROR_SUCCESS) return;
  for (DWORD index = 0;; ++index) {
    char name[AER_MAX_KEY_NAME + 1];
    DWORD chars = sizeof name;
    if (RegEnumKeyExA(ports, index, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    HKEY instance;
    if (RegOpenKeyExA(ports, name, 0, KEY_READ, &instance) != ERROR_SUCCESS) continue;
    std::string hardwareId;
    if (RegReadFirstString(instance, "HardwareID", 64, &hardwareId)) {
      int n = InstanceOf(hardwareId.c_str());
      if (n >= 0 && n <= 4096) table->used[n] = true;
    }
    RegCloseKey(instance);
  }
  RegCloseKey(ports);
}

int FirstFreeInstance(const InstanceTable& table, int start) {
  // Instance 0 is never returned, which lets 0 mean none free; a start of 2 begins the search at
  // 3.
  for (int n = (start > 0 ? start : 0) + 1; n <= 4096; ++n)
    if (!table.used[n]) return n;
  return 0;
}

int RunUpdateTool(int mode, const std::string& hardwareId, const std::string& third, ApplyEnv& env) {
  std::string program = env.startDir + "/vtpnpupg";
  std::string modeText = std::to_string(mode);
  std::vector<char*> argv = {program.data(), modeText.data(), const_cast<char*>(hardwareId.c_str())};
  if (!third.empty()) argv.push_back(const_cast<char*>(third.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  // A failed fork counts as a tool failure.
  if (pid < 0) return 2;
  if (pid == 0) {
    // Only the three standard descriptors go to the tool.
    syscall(SYS_close_range, 3u, ~0u, 0u);
    execv(program.c_str(), argv.data());
    // _exit skips the parent's atexit handlers and buffer flushes in the child; the 127 status
    // makes the result 2.
    _exit(127);
  }
  // The pidfd becomes readable when the child exits, so one poll can wait for both exit and
  // cancel. A -1 cancel entry is ignored by poll; if pidfd_open fails, the wait below runs with no
  // cancel.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool cancelled = false;
  if (pidfd >= 0) {
    for (;;) {
      pollfd fds[2] = {{pidfd, POLLIN, 0}, {env.cancel != nullptr ? env.cancel->fd : -1, POLLIN, 0}};
      // poll is retried on any error, such as EINTR.
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents != 0) break;
      uint64_t count;
      // Reading the eventfd resets it to 0, which makes the event auto-reset; if the counter was
      // already drained, the read fails and the wait continues.
      if (fds[1].revents != 0 && read(fds[1].fd, &count, sizeof count) == sizeof count) {
        cancelled = true;
        kill(pid, SIGKILL);
        break;
      }
    }
    close(pidfd);
  }
  int status = 0;
  // The child is reaped in every case, including after SIGKILL, and the wait is retried on EINTR;
  // a killed child or a nonzero exit gives 2.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (cancelled) return 2;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 2;
}

void BuildAdmRecord(const COMINFO& record, uint8_t out[kAdmRecordSize]) {
  memset(out, 0, kAdmRecordSize);
  uint32_t address = ntohl(record.ipAddress);
  // With no binary address, the second address text is used only when it consists entirely of
  // digits and dots; anything else gives 0, and so does inet_addr's 0xFFFFFFFF result, including
  // for 255.255.255.255.
  if (address == 0) {
    const char* text = record.ipAddress2;
    bool dotted = text[0] != '\0' && strspn(text, "0123456789.") == strlen(text);
    uint32_t parsed = dotted ? inet_addr(text) : 0;
    address = parsed == 0xFFFFFFFFu ? 0 : ntohl(parsed);
  }
  PutLe32(out + 0, address);
  // Ports are stored in network order and sent in host order; the COM field is 1-based, so index 2
  // is sent as 3.
  PutLe32(out + 4, ntohs(record.dataPort));
  PutLe32(out + 8, ntohs(record.cmdPort));
  PutLe32(out + 12, record.comIndex + 1u);
  PutLe32(out + 16, record.txMode);
  PutLe32(out + 20, record.fifo);
  PutLe32(out + 24, record.fastFlush);
  PutLe32(out + 28, record.netTimeout);
  out[32] = record.sessionRecovery;
  out[33] = record.returnError;
}

bool LegacyPortControl(const COMINFO& record, bool add) {
  // With share mode 0 the open fails while another handle holds the device.
  HANDLE device = CreateFileA("\\\\.\\Aercomadm", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) return false;
  uint8_t request[kAdmRecordSize];
  BuildAdmRecord(record, request);
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(device, add ? kAdmAddPort : kAdmRemovePort, request, kAdmRecordSize,
                            nullptr, 0, &returned, nullptr);
  CloseHandle(device);
  return ok != FALSE;
}

bool NotifyService(uint32_t code) {
  // Both handles are closed on every path; the result is false if the manager, the service or the
  // control call fails.
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;
  bool sent = false;
  SC_HANDLE service = OpenServiceA(manager, "aerdrvsvc", SERVICE_ALL_ACCESS);
  if (service != nullptr) {
    SERVICE_STATUS status;
    sent = ControlService(service, code, &status) != FALSE;
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return sent;
}

bool CallFreshPort() {
  std::string path = aer::SystemRoot() + "/Windows/System/Hostlib32.so";
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  auto fresh = reinterpret_cast<void (*)()>(dlsym(library, "FreshPort"));
  if (fresh != nullptr) fresh();
  dlclose(library);
  return fresh != nullptr;
}

bool FindDuplicateCom(const TDsList& model, std::string* message) {
  const auto& records = model.current();
  // Every ordered pair is checked, so the first record that has a duplicate is named first,
  // followed by its lowest-indexed twin: for COM indexes 4, 7, 4 the message names records 0 and
  // 2.
  for (size_t i = 0; i < records.size(); ++i)
    for (size_t j = 0; j < records.size(); ++j) {
      if (i == j || records[i]->comIndex != records[j]->comIndex) continue;
      const COMINFO& a = *records[i];
      const COMINFO& b = *records[j];
      *message = std::string(MgrText(212)) + " " + DottedAddress(a.ipAddress, true) + " " + MgrText(111) +
                 std::to_string(static_cast<int>(ntohs(a.dataPort)) - 949) + " , " +
                 DottedAddress(b.ipAddress, true) + " " + MgrText(111) +
                 std::to_string(static_cast<int>(ntohs(b.dataPort)) - 949);
      return true;
    }
  return false;
}

int RunApplyWorker(TDsList& model, ApplyEnv& env) {
  model.PurgeRemoved();
  int rc = model.ApplyChanges(false, env);
  // A failed apply still reports 100 percent; rc 0 means nothing changed, so the rewrite and
  // reload are skipped.
  if (rc == -1) {
    Progress(env, 100);
    return 0;
  }
  if (rc == 1) {
    // The rewrite functions take contiguous arrays, so the owned current records and the loaded
    // records are copied out first.
    std::vector<COMINFO> records;
    for (const auto& record : model.current()) records.push_back(*record);
    std::vector<COMINFO> loaded(model.loadedRecords(), model.loadedRecords() + model.loadedCount());
    if (model.osClass() == kOsWin9x)
      RewriteWin9xPorts(records.data(), static_cast<uint32_t>(records.size()), loaded.data(),
                        static_cast<uint32_t>(loaded.size()));
    else if (model.osClass() == kOsWinNT4)
      RewriteLegacyPorts(records.data(), static_cast<uint32_t>(records.size()));
    model.Reload();
    if (model.osClass() == kOsWin9x) {
      CallFreshPort();
    } else if (IsPnpClass(model.osClass())) {
      NotifyService(129);
    }
  }
  Progress(env, 100);
  return 1;
}
