// aerdrvmgr's command line: the editing commands work on the port list model the way the dialogs
// do, with the dialogs' checks and texts, and apply at the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "manager/core/apply.h"
#include "manager/core/dslist.h"
#include "manager/core/foundlist.h"

namespace mgrcli {

// Exit codes.
enum : int { kExitOk = 0, kExitRefused = 1, kExitUsage = 2 };

// Prints "error NNN: <text>" (kind "error", "warning" or "info") on stderr; returns kExitRefused.
int Refuse(int textId, const char* kind = "error");
// The same with a text already composed (messages with arguments).
int RefuseText(int textId, const std::string& text, const char* kind = "error");
// A bad command line found after parsing: the reason on stderr; returns kExitUsage.
int Usage(const std::string& reason);

// The tab-separated line of a port: COM<n>, mode, address 1, address 2, data port, command
// port, MAC, secure, state.
std::string PortLine(const COMINFO& record);

// Options of the editing commands.
struct AddOptions {
  std::string lan, wan, reverse, autoipMac;
  bool search = false;  // from the found list instead (--search), rows `select` or those ticked
  std::string select;
  std::string dataPort = "950", cmdPort = "966", ports = "1";
};

struct SetOptions {
  std::vector<uint32_t> comNumbers;  // the ports to change, as given
  std::string com;                   // "", "auto" or a number
  std::string txMode, fifo, timeout, reconnect, returnError, fastFlush, autoipMac, serial, flow,
      secure, keepConnection;
};

// The edits: each returns kExitOk with the model edited, or the exit code of a refusal.
int EditAdd(TDsList& model, const AddOptions& options);
int EditSet(TDsList& model, const SetOptions& options);
int EditRemove(TDsList& model, const std::vector<uint32_t>& comNumbers);

// One search into the model's found-device list, with the count of devices and the countdown on
// stderr when it is a terminal. kExitOk, or kExitRefused when it could not search at all.
int SearchDevices(TDsList& model);
// The found devices as the add dialog lists them (warning 222 on stderr when two clash).
std::vector<ListedDevice> ListedDevices(const TDsList& model);

// A list of "COM5,COM7" (or "5,7") as COM numbers; false when a word is not one.
bool ParseComList(const std::string& text, std::vector<uint32_t>* numbers);

// "1,3" as row numbers of the found list (1..512); false when a word is not one.
bool ParseRowList(const std::string& text, std::vector<uint32_t>* numbers);

// Prints the pending changes of the model (--dry-run) on stdout.
void PrintPending(TDsList& model);
// Applies the model: the duplicate COM number check, then the apply with progress on a
// terminal; Ctrl-C terminates a running update tool. kExitOk, or kExitRefused after its message.
int Apply(TDsList& model);

// The directory of this program: where aerdrv.inf and vtpnpupg are.
std::string ProgramDir();

// Held by every editing command from its load to the end of its apply, so that two managers never
// interleave their registry writes: the second one waits for the first.
class ApplyLock {
 public:
  ApplyLock();
  ~ApplyLock();
  ApplyLock(const ApplyLock&) = delete;
  ApplyLock& operator=(const ApplyLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace mgrcli
