// Applying the edits of the port list model to the system: Plug and Play devices through the
// device installer and the update tool, the legacy driver through its administrative device and
// its key, the Win9x keys, and the service's rescan.
#pragma once

#include <cstdint>
#include <string>

#include "manager/core/cominfo.h"
#include "manager/core/dslist.h"

// An auto-reset event that cancels a running update tool. Set may be called from a signal
// handler; the tool wait consumes it.
struct CancelEvent {
  CancelEvent();
  ~CancelEvent();
  CancelEvent(const CancelEvent&) = delete;
  CancelEvent& operator=(const CancelEvent&) = delete;
  void Set();
  int fd;  // eventfd, readable while set
};

// The used instance numbers of AERDRVPort hardware ids under Root\PORTS, and the lowest free one
// above `start` (0 when none is free).
struct InstanceTable {
  bool used[4097];
};
void ScanUsedInstances(InstanceTable* table);
int FirstFreeInstance(const InstanceTable& table, int start);

// Runs <startDir>/vtpnpupg MODE HWID [INF] and waits for it or for the cancel event (which
// terminates it): 0 when it exited with 0, else 2.
int RunUpdateTool(int mode, const std::string& hardwareId, const std::string& third, ApplyEnv& env);

bool CreatePnpPort(COMINFO* record, int instance, bool generateName, ApplyEnv& env);
bool ModifyPnpPort(COMINFO* record, bool restart);

// The 36-byte request of the legacy driver's administrative device.
inline constexpr uint32_t kAdmAddPort = 0x1B2190;
inline constexpr uint32_t kAdmRemovePort = 0x1B2194;
inline constexpr uint32_t kAdmRecordSize = 36;
void BuildAdmRecord(const COMINFO& record, uint8_t out[kAdmRecordSize]);
bool LegacyPortControl(const COMINFO& record, bool add);

// Sends a user control code to aerdrvsvc; false when it could not be delivered.
bool NotifyService(uint32_t code);

// Looks up FreshPort in the maker's library of the root and calls it; false when the library or
// the routine is missing, which is the normal case on this system.
bool CallFreshPort();

// The duplicate COM number check that precedes an apply: true and the 212 message when two current
// records share a COM number.
bool FindDuplicateCom(const TDsList& model, std::string* message);

// The apply worker's run: purge, apply, rewrite the class's keys, reload, tell the service.
// 1 success, 0 failure (the model is reloaded in both cases when anything was attempted).
int RunApplyWorker(TDsList& model, ApplyEnv& env);
