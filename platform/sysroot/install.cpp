// `aersys install`: lays out a system root for the binaries of this build.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/inifile/inifile.h"
#include "platform/registry/registry.h"
#include "platform/sysroot/sysroot.h"
#include "platform/version/version.h"

namespace aer {
namespace {

// Where a file of the build comes from. In a build tree, images are in build/lib and every
// program is in build/bin; an installation keeps the service and the setup tools with the
// libraries (<prefix>/lib/aerlo) and only the user's programs in <prefix>/bin.
enum class From { kLib, kPrivate, kBin };

// What an installed root holds of this build. A file this build does not produce (yet) is
// skipped; the list grows as the components arrive.
struct InstallFile {
  From from;
  const char* name;
  const char* subdir;
};
const InstallFile kInstallFiles[] = {
    {From::kLib, "aerdrv.sys", kDriversSubdir},     {From::kLib, "aercom.sys", kDriversSubdir},
    {From::kPrivate, "aerdrvsvc", kProgramSubdir},  {From::kBin, "aerdrvmgr", kProgramSubdir},
    {From::kPrivate, "vtpnpupg", kProgramSubdir},   {From::kPrivate, "aerdrv.inf", kProgramSubdir},
    {From::kPrivate, "AerloID.dat", kProgramSubdir},
    {From::kPrivate, "help/content.htm", kProgramSubdir},
    {From::kPrivate, "help/aerdrvmgr_add_port.htm", kProgramSubdir},
    {From::kPrivate, "help/aerdrvmgr_com_set.htm", kProgramSubdir},
};

// The directories the files of kInstallFiles come from.
struct SourceDirs {
  std::string lib;
  std::string privateBin;
  std::string bin;
};

struct ServiceDef {
  const char* name;
  DWORD type;
  DWORD start;
  const char* display;
  const char* subdir;  // where ImagePath points
  const char* image;
  bool parameters;  // has a Parameters subkey
};
// aercom is the legacy (NT 4) driver: present but disabled until someone enables it; a root of
// Windows NT 4 starts it with the system instead, and has no use for the Plug and Play driver
// and its relay service (StartFor).
const ServiceDef kServices[] = {
    {"aerdrv", kServiceKernelDriver, kStartDemand, "Aerlo Virtual Serial Port Driver", kDriversSubdir,
     "aerdrv.sys", true},
    {"aercom", kServiceKernelDriver, kStartDisabled, "Aerlo Legacy Serial Port Driver", kDriversSubdir,
     "aercom.sys", false},
    {"aerdrvsvc", kServiceOwnProcess, kStartAuto, "Aerlo Driver Service", kProgramSubdir, "aerdrvsvc", false},
};

// The Start value of a service on a root of `version` (the name of platform.ini).
DWORD StartFor(const ServiceDef& def, const std::string& version) {
  if (version != "4.0") return def.start;
  if (std::strcmp(def.name, "aercom") == 0) return kStartSystem;
  if (std::strcmp(def.name, "aerdrv") == 0) return kStartDisabled;
  if (std::strcmp(def.name, "aerdrvsvc") == 0) return kStartDemand;
  return def.start;
}

std::string ThisLibraryDir() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&InstallRoot), &info) == 0 || info.dli_fname == nullptr) return "";
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool MakeDirs(const std::string& path, std::string* error) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty() || partial == "/") continue;
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = "cannot create " + partial + ": " + std::strerror(errno);
      return false;
    }
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = path + " is not a directory";
    return false;
  }
  return true;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

SourceDirs FindSources(const InstallOptions& options) {
  SourceDirs dirs;
  dirs.lib = options.lib_dir.empty() ? ThisLibraryDir() : options.lib_dir;
  char resolved[PATH_MAX];
  if (realpath(dirs.lib.c_str(), resolved) != nullptr) dirs.lib = resolved;
  if (!options.bin_dir.empty()) {
    dirs.privateBin = dirs.bin = options.bin_dir;
  } else if (EndsWith(dirs.lib, std::string("/") + kInstalledLibSubdir)) {
    dirs.privateBin = dirs.lib;
    dirs.bin = dirs.lib.substr(0, dirs.lib.size() - std::strlen(kInstalledLibSubdir)) + "bin";
  } else {
    dirs.privateBin = dirs.bin = dirs.lib + "/../bin";
  }
  return dirs;
}

const std::string& SourceDir(const SourceDirs& dirs, From from) {
  switch (from) {
    case From::kLib:
      return dirs.lib;
    case From::kPrivate:
      return dirs.privateBin;
    case From::kBin:
      break;
  }
  return dirs.bin;
}

// Points root/lib at the library directory, replacing an older link in one step. Anything else
// by that name is not ours to replace, unless it is the library directory itself.
bool LinkLibraries(const std::string& root, const std::string& libDir, std::string* error) {
  std::string link = root + "/" + kLibLink;
  struct stat st;
  char resolved[PATH_MAX];
  if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    if (realpath(link.c_str(), resolved) != nullptr && libDir == resolved) return true;
    *error = link + " exists and is not a link";
    return false;
  }
  std::string temp = link + ".new";
  unlink(temp.c_str());
  if (symlink(libDir.c_str(), temp.c_str()) != 0 || rename(temp.c_str(), link.c_str()) != 0) {
    *error = "cannot link " + link + " to " + libDir + ": " + std::strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

// Copies beside the target and renames over it: a running system keeps the image it loaded.
bool CopyFile(const std::string& source, const std::string& target, std::string* error) {
  int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *error = "cannot read " + source + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  fstat(in, &st);
  std::string temp = target + ".new";
  int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  bool ok = out >= 0;
  char buffer[65536];
  ssize_t got = 0;
  while (ok && (got = read(in, buffer, sizeof buffer)) > 0) ok = write(out, buffer, got) == got;
  ok = ok && got == 0;
  if (out >= 0) {
    fchmod(out, st.st_mode & 0777);
    ok = close(out) == 0 && ok;
  }
  close(in);
  if (ok) ok = rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    *error = "cannot write " + target + ": " + std::strerror(errno);
    unlink(temp.c_str());
  }
  return ok;
}

// Writes the version: `written` gets it, `changed` whether the root had another one (or none).
bool WritePlatformIni(const std::string& root, const std::string& version, std::string* written, bool* changed,
                      std::string* error) {
  std::string path = root + "/platform.ini";
  IniFile ini;
  if (!ini.LoadFromFile(path)) {
    *error = "cannot read " + path;
    return false;
  }
  std::string previous = ini.ReadString("System", "Version", "");
  std::string name = version;
  if (name.empty()) name = ini.ReadString("System", "Version", kDefaultWindowsVersion);
  OSVERSIONINFOA info;
  if (!WindowsVersionFromName(name, &info)) {
    *error = "unknown Windows version \"" + name + "\" (known: " + WindowsVersionNames() + ")";
    return false;
  }
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ini.WriteString("System", "Version", name);
  *written = name;
  *changed = name != previous;
  if (!ini.SaveToFile(path)) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

LONG SetText(HKEY key, const char* name, DWORD type, const std::string& text) {
  // Service values carry their terminating NUL, as the system writes them.
  return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
}

LONG SetDword(HKEY key, const char* name, DWORD value, bool keepExisting) {
  if (keepExisting && RegQueryValueExA(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS)
    return ERROR_SUCCESS;
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// The Start value follows the root's version when that changes (or the key is new); otherwise a
// value someone changed is kept.
bool WriteServiceKey(const std::string& root, const ServiceDef& def, DWORD start, bool resetStart,
                     std::string* error) {
  std::string path = std::string(kServicesKey) + "\\" + def.name;
  HKEY key;
  LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status == ERROR_SUCCESS) {
    std::string image = root + "/" + def.subdir + "/" + def.image;
    status = SetDword(key, "Type", def.type, false);
    if (status == ERROR_SUCCESS) status = SetDword(key, "Start", start, !resetStart);
    if (status == ERROR_SUCCESS) status = SetDword(key, "ErrorControl", 1, true);
    if (status == ERROR_SUCCESS) status = SetText(key, "ImagePath", REG_EXPAND_SZ, image);
    if (status == ERROR_SUCCESS) status = SetText(key, "DisplayName", REG_SZ, def.display);
    if (status == ERROR_SUCCESS && def.parameters) {
      HKEY parameters;
      status = RegCreateKeyExA(key, "Parameters", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                               &parameters, nullptr);
      if (status == ERROR_SUCCESS) RegCloseKey(parameters);
    }
    RegCloseKey(key);
  }
  if (status != ERROR_SUCCESS) {
    std::string reason = RegistryLastError();
    *error = "cannot write the service key " + path + ": error " + std::to_string(status) +
             (reason.empty() ? "" : " (" + reason + ")");
    return false;
  }
  return true;
}

}  // namespace

bool InstallRoot(const std::string& rootPath, const InstallOptions& options, InstallResult* result) {
  *result = InstallResult();
  if (rootPath.empty() || rootPath[0] != '/') {
    result->error = "the system root must be an absolute path, not \"" + rootPath + "\"";
    return false;
  }
  std::string root = rootPath;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  OSVERSIONINFOA info;
  if (!options.windows_version.empty() && !WindowsVersionFromName(options.windows_version, &info)) {
    result->error = "unknown Windows version \"" + options.windows_version + "\" (known: " +
                    WindowsVersionNames() + ")";
    return false;
  }
  for (const char* subdir : {"", kInfSubdir, kDriversSubdir, kProgramSubdir, kRunSubdir, kDevSubdir, kLogSubdir}) {
    std::string dir = subdir[0] != '\0' ? root + "/" + subdir : root;
    if (!MakeDirs(dir, &result->error)) return false;
  }
  std::string version;
  bool versionChanged = false;
  if (!WritePlatformIni(root, options.windows_version, &version, &versionChanged, &result->error)) return false;

  SourceDirs sources = FindSources(options);
  for (const InstallFile& file : kInstallFiles) {
    std::string source = SourceDir(sources, file.from) + "/" + file.name;
    std::string target = root + "/" + file.subdir + "/" + file.name;
    if (access(source.c_str(), R_OK) != 0) {
      result->missing.push_back(std::string(file.subdir) + "/" + file.name);
      continue;
    }
    // The manager's help pages are in a directory of their own (help/ beside the program).
    if (!MakeDirs(target.substr(0, target.rfind('/')), &result->error)) return false;
    if (!CopyFile(source, target, &result->error)) return false;
    result->copied.push_back(std::string(file.subdir) + "/" + file.name);
  }
  if (!LinkLibraries(root, sources.lib, &result->error)) return false;

  RegistryUseRoot(root);
  for (const ServiceDef& def : kServices)
    if (!WriteServiceKey(root, def, StartFor(def, version), versionChanged, &result->error)) return false;
  return true;
}

}  // namespace aer
