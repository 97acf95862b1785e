// The port list model: the records as loaded from the registry (snapshot), the records as edited
// (current list) with one view row each, the map of taken COM numbers, the Reverse Pipelink
// listen ports, the duplicate rules for new ports, and the list of devices found by the search.
// One instance serves the whole program. Nothing here reports to the user.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "manager/core/cominfo.h"
#include "manager/discovery/dsinfo.h"

struct SVRPORTLIST {
  uint32_t rowIndex;     // position of the row when it was made
  uint32_t recordIndex;  // its record in the current list
  uint32_t subIndex;     // always 0
  uint8_t removed, unchanged, modified, added;  // the record's flags when the row was made
};

enum ComMapBits : uint8_t { kComInUse = 1, kComAssigned = 2 };

enum ImportResult { kImportAdded = 0, kImportDuplicate = 1, kImportAboveLimit = 2, kImportComTaken = 3 };

// Where an apply reports its progress (0..100) and what it needs from the program around it.
struct CancelEvent;
struct ApplyEnv {
  std::string startDir;                 // holds aerdrv.inf and vtpnpupg
  CancelEvent* cancel = nullptr;        // terminates a running update tool when set
  std::function<void(int)> progress;    // may be empty
};

class TDsList {
 public:
  explicit TDsList(OsClass cls);

  OsClass osClass() const { return cls_; }
  uint32_t portLimit() const { return PortLimit(cls_); }

  uint32_t reverseDataPort = 63950;
  uint32_t reverseCmdPort = 63966;

  // Empties the model and loads it again from the registry.
  void Reload();
  void AddLoaded(const COMINFO& record);
  void BuildCurrent();
  void AddRow(const COMINFO& record, uint32_t recordIndex);
  enum Which { kSnapshot, kCurrent };
  void ClearRecords(Which which);
  void ClearRows();
  void RebuildComMap();
  void MarkAssigned();
  void ClearAssigned();
  bool IsComInUse(uint32_t comIndex) const;
  bool IsComAssigned(uint32_t comIndex) const;
  uint32_t FirstFreeCom() const;
  void MarkRemoved(uint32_t row);
  void MarkModified(COMINFO* record, uint32_t row);
  void PurgeRemoved();
  ImportResult AddImportedPort(std::unique_ptr<COMINFO> record);
  bool IsMapped(uint32_t address, uint16_t dataPort, uint16_t cmdPort) const;
  bool IsDuplicatePort(uint32_t address1, uint32_t address2, const char* text1, const char* text2,
                       uint32_t addrMode, uint16_t dataPort, uint16_t cmdPort) const;
  bool IsDuplicateReverse(const char* mac, uint32_t portIndex) const;
  void AddNewPort(uint32_t address1, const char* text1, const char* text2, const char* mac,
                  uint16_t dataPort, uint16_t cmdPort, uint32_t addrMode, uint32_t isReverse);

  // Applying (the apply unit): -1 failure, 0 nothing to do, 1 changes made (also UpdatePort).
  // A removal the system refuses is a failure.
  int ApplyChanges(bool dryRun, ApplyEnv& env);
  int UpdatePort(uint32_t snapshotIndex, uint32_t currentIndex, bool dryRun, ApplyEnv& env);
  bool RemovePort(uint32_t snapshotIndex, ApplyEnv& env);
  bool InstallPort(uint32_t currentIndex, int instance, ApplyEnv& env);

  // The found-device list, shared with the search thread (its own lock).
  void ClearFound();
  void AddFound(const DS_INFO_EX& record);
  size_t FoundCount() const;
  DS_INFO_EX FoundAt(size_t index) const;

  const std::vector<std::unique_ptr<COMINFO>>& current() const { return current_; }
  const std::vector<std::unique_ptr<COMINFO>>& snapshot() const { return snapshot_; }
  const std::vector<SVRPORTLIST>& rows() const { return rows_; }
  COMINFO* RecordOfRow(uint32_t row) { return current_[rows_[row].recordIndex].get(); }
  // The flat load buffer of the last Reload, handed to the Win9x rewrite.
  const COMINFO* loadedRecords() const { return loaded_.data(); }
  uint32_t loadedCount() const { return loadedCount_; }

 private:
  void AppendCurrent(std::unique_ptr<COMINFO> record);

  OsClass cls_;
  std::vector<SVRPORTLIST> rows_;
  // lock_ guards the appends to current_ and snapshot_: the model is edited on one thread, but an
  // append may come while another thread reads the lists for an apply.
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<COMINFO>> current_;
  std::vector<std::unique_ptr<COMINFO>> snapshot_;
  uint8_t comMap_[kMaxComNumbers] = {};
  std::vector<COMINFO> loaded_;
  uint32_t loadedCount_ = 0;

  // foundLock_ guards found_: the search thread appends, the dialogs read.
  mutable std::mutex foundLock_;
  std::vector<DS_INFO_EX> found_;
};

// The found-device duplicate rule; may copy a LAN MAC from one record into the other.
bool is_duplicated(DS_INFO_EX* incoming, DS_INFO_EX* entry);
