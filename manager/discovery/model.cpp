// The process-wide model table and the ModelKey setting.
#include "manager/discovery/model.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/registry/registry.h"

namespace aer::disc {

namespace {

// Written by a load before any search starts, read-only afterwards (see model.h).
std::vector<ModelEntry> g_models;

// Directory of the running executable from /proc/self/exe; "." when the link cannot be read or has
// no slash. readlink appends no NUL, so the string is built from the returned length.
std::string ProgramDir() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string text(path, size_t(n));
  size_t slash = text.rfind('/');
  return slash == std::string::npos ? "." : text.substr(0, slash);
}

}  // namespace

bool ReadModelKey(ModelKeyMaterial* material) {
  *material = DefaultModelKey();
  HKEY key = nullptr;
  // material already holds the default, so a missing key or a missing value still returns true.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSearchSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return true;
  // One byte more than needed, so a 17-byte value is read and then rejected by the size check,
  // while longer values fail the query itself.
  uint8_t data[17] = {};
  DWORD type = 0, size = sizeof data;
  LONG rc = RegQueryValueExA(key, "ModelKey", nullptr, &type, data, &size);
  RegCloseKey(key);
  if (rc == ERROR_FILE_NOT_FOUND) return true;
  if (rc != ERROR_SUCCESS || type != REG_BINARY || size != 16) return false;
  std::copy(data, data + 16, material->bytes);
  return true;
}

int ModelLoadPath(const std::string& path) {
  // Cleared before anything else, so every failure below leaves the table empty.
  g_models.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return kModelNoFile;
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return kModelNoFile;
  ModelKeyMaterial material;
  if (!ReadModelKey(&material)) return kModelBadKey;
  return DecodeModelTable(image.data(), image.size(), material, &g_models);
}

}  // namespace aer::disc

void model_load() {
  using namespace aer::disc;
  std::string dir = ProgramDir();
  // Only a missing or unreadable file falls back; a file that is found but fails to decode is not
  // retried. Example: /usr/local/bin/aerdrvmgr tries /usr/local/bin/AerloID.dat, then
  // /usr/local/lib/aerlo/AerloID.dat.
  if (ModelLoadPath(dir + "/" + kModelFileName) == kModelNoFile) {
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos && dir.substr(slash) == "/bin")
      ModelLoadPath(dir.substr(0, slash) + "/lib/aerlo/" + kModelFileName);
  }
}

int model_find(uint32_t apid, uint16_t hwid) {
  const auto& models = aer::disc::g_models;
  // Linear scan in file order, so an apid-0 entry earlier in the file wins over a later exact
  // match.
  for (size_t i = 0; i < models.size(); ++i) {
    if (models[i].hwid == hwid && (models[i].apid == apid || models[i].apid == 0)) return int(i);
  }
  return -1;
}

uint32_t model_port_count(uint32_t apid, uint16_t hwid) {
  int i = model_find(apid, hwid);
  return i < 0 ? 0 : aer::disc::g_models[size_t(i)].portCount;
}

std::string model_name(uint32_t apid, uint16_t hwid) {
  int i = model_find(apid, hwid);
  if (i >= 0) return aer::disc::g_models[size_t(i)].name;
  char text[24];
  // Example: apid 0x1234 with hwid 0x5 gives "1234,5".
  std::snprintf(text, sizeof text, "%x,%x", apid, hwid);
  return text;
}
