// The system root: the one directory an installation owns, and where each of its files lives.
// The root is $AERLO_ROOT, else /var/lib/aerlo for root and ${XDG_STATE_HOME:-$HOME/.local/state}/aerlo
// for everyone else. The environment is read on every call, so a test that sets AERLO_ROOT sees
// the change at once.
//
// The path helpers are inline and keep no state: the registry library needs them too, and
// InstallRoot (below) needs the registry, so they cannot live in one shared library with it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace aer {

inline std::string SystemRoot() {
  const char* root = std::getenv("AERLO_ROOT");
  if (root != nullptr && root[0] != '\0') return root;
  if (geteuid() == 0) return "/var/lib/aerlo";
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] != '\0') return std::string(state) + "/aerlo";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.local/state/aerlo";
}

// Places inside a root, relative to it.
inline constexpr const char* kDriversSubdir = "Windows/System32/drivers";
inline constexpr const char* kInfSubdir = "Windows/inf";
inline constexpr const char* kProgramSubdir = "Program";
inline constexpr const char* kRunSubdir = "run";
inline constexpr const char* kDevSubdir = "dev";
inline constexpr const char* kLogSubdir = "log";
// A link to the directory of the shared libraries of the build or installation the root was
// installed from: the copies of the driver images and programs in the root find their libraries
// through it (their run path names $ORIGIN/../lib and $ORIGIN/../../../lib).
inline constexpr const char* kLibLink = "lib";
// Where an installation (`make install`, the Debian package) keeps the shared libraries, driver
// images, the service and the setup tools, relative to its prefix; the programs a user runs are
// in <prefix>/bin. cmake/AerInstall.cmake installs to the same places.
inline constexpr const char* kInstalledLibSubdir = "lib/aerlo";

inline std::string RegistryDbPath() { return SystemRoot() + "/registry.db"; }
inline std::string PlatformIniPath() { return SystemRoot() + "/platform.ini"; }
inline std::string WinIniPath() { return SystemRoot() + "/win.ini"; }
inline std::string RunDir() { return SystemRoot() + "/" + kRunSubdir; }
inline std::string ApiSocketPath() { return RunDir() + "/aersys.sock"; }
inline std::string PidFilePath() { return RunDir() + "/aersys.pid"; }
inline std::string DevDir() { return SystemRoot() + "/" + kDevSubdir; }
inline std::string LogDir() { return SystemRoot() + "/" + kLogSubdir; }
inline std::string SystemLogPath() { return LogDir() + "/system.log"; }
inline std::string DriversDir() { return SystemRoot() + "/" + kDriversSubdir; }
inline std::string InfDir() { return SystemRoot() + "/" + kInfSubdir; }
inline std::string ProgramDir() { return SystemRoot() + "/" + kProgramSubdir; }

// Windows values of a service key.
enum : unsigned {
  kServiceKernelDriver = 0x1,
  kServiceOwnProcess = 0x10,
};
enum : unsigned {
  kStartBoot = 0,
  kStartSystem = 1,
  kStartAuto = 2,
  kStartDemand = 3,
  kStartDisabled = 4,
};

// Registry path (below HKLM) of the service keys.
inline constexpr const char* kServicesKey = "System\\CurrentControlSet\\Services";

struct InstallOptions {
  // Emulated Windows version written to platform.ini (95, 98, ME, 4.0 ... 6.1). Empty keeps the
  // version of an existing root and gives a new root 6.1.
  std::string windows_version;
  // Where this build's programs and driver images are. An empty lib_dir means the directory of
  // the library itself; an empty bin_dir means build/bin beside build/lib in a build tree, and in
  // an installation (lib_dir is <prefix>/lib/aerlo) the service and setup tools from lib_dir and
  // the user's programs from <prefix>/bin.
  std::string bin_dir;
  std::string lib_dir;
};

struct InstallResult {
  std::vector<std::string> copied;   // files copied into the root, by their path in the root
  std::vector<std::string> missing;  // files this build does not have (yet); skipped
  std::string error;                 // why the install failed
};

// Makes or updates a system root for this build: directories, platform.ini, the service keys of
// aerdrv, aercom and aerdrvsvc, copies of the driver images and programs that exist, and the
// link `lib` to lib_dir. Points
// this process's registry at `root` (RegistryUseRoot) to write the keys. A root of Windows NT 4
// starts the legacy driver aercom with the system and leaves aerdrv disabled and aerdrvsvc on
// demand; other versions leave aercom disabled. Running it again on the same root updates the files and
// ImagePath values and keeps a Start value someone changed, unless the version changes.
bool InstallRoot(const std::string& root, const InstallOptions& options, InstallResult* result);

}  // namespace aer
