// `aersys install`: lays out a system root for the binaries of this build.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/inifile/inifile.h"
#include "platform/registry/registry.h"
#include "platform/sysroot/sysroot.h"
#include "platform/version/version.h"

namespace aer {
namespace {

enum class From { kLib, kBin };

// What an installed root holds of this build. A file this build does not produce (yet) is
// skipped; the list grows as the components arrive.
struct InstallFile {
  From from;
  const char* name;
  const char* subdir;
};
const InstallFile kInstallFiles[] = {
    {From::kLib, "aerdrv.sys", kDriversSubdir},  {From::kLib, "aercom.sys", kDriversSubdir},
    {From::kBin, "aerdrvsvc", kProgramSubdir},   {From::kBin, "aerdrvmgr", kProgramSubdir},
    {From::kBin, "vtpnpupg", kProgramSubdir},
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
// aercom is the legacy (NT 4) driver: present but disabled until someone enables it.
const ServiceDef kServices[] = {
    {"aerdrv", kServiceKernelDriver, kStartDemand, "Aerlo Virtual Serial Port Driver", kDriversSubdir,
     "aerdrv.sys", true},
    {"aercom", kServiceKernelDriver, kStartDisabled, "Aerlo Legacy Serial Port Driver", kDriversSubdir,
     "aercom.sys", false},
    {"aerdrvsvc", kServiceOwnProcess, kStartAuto, "Aerlo Driver Service", kProgramSubdir, "aerdrvsvc", false},
};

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

bool WritePlatformIni(const std::string& root, const std::string& version, std::string* error) {
  std::string path = root + "/platform.ini";
  IniFile ini;
  if (!ini.LoadFromFile(path)) {
    *error = "cannot read " + path;
    return false;
  }
  std::string name = version;
  if (name.empty()) name = ini.ReadString("System", "Version", kDefaultWindowsVersion);
  OSVERSIONINFOA info;
  if (!WindowsVersionFromName(name, &info)) {
    *error = "unknown Windows version \"" + name + "\" (known: " + WindowsVersionNames() + ")";
    return false;
  }
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ini.WriteString("System", "Version", name);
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

bool WriteServiceKey(const std::string& root, const ServiceDef& def, std::string* error) {
  std::string path = std::string(kServicesKey) + "\\" + def.name;
  HKEY key;
  LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status == ERROR_SUCCESS) {
    std::string image = root + "/" + def.subdir + "/" + def.image;
    status = SetDword(key, "Type", def.type, false);
    if (status == ERROR_SUCCESS) status = SetDword(key, "Start", def.start, true);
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
  if (!WritePlatformIni(root, options.windows_version, &result->error)) return false;

  std::string libDir = options.lib_dir.empty() ? ThisLibraryDir() : options.lib_dir;
  std::string binDir = options.bin_dir.empty() ? libDir + "/../bin" : options.bin_dir;
  for (const InstallFile& file : kInstallFiles) {
    std::string source = (file.from == From::kLib ? libDir : binDir) + "/" + file.name;
    std::string target = root + "/" + file.subdir + "/" + file.name;
    if (access(source.c_str(), R_OK) != 0) {
      result->missing.push_back(std::string(file.subdir) + "/" + file.name);
      continue;
    }
    if (!CopyFile(source, target, &result->error)) return false;
    result->copied.push_back(std::string(file.subdir) + "/" + file.name);
  }

  RegistryUseRoot(root);
  for (const ServiceDef& def : kServices)
    if (!WriteServiceKey(root, def, &result->error)) return false;
  return true;
}

}  // namespace aer
