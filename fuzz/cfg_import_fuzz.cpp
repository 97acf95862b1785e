// libFuzzer target of the COM mapping import: any file text, read as the manager's import does
// (the INI parser, every [Port<n>] section up to Total_Ports, the fix-ups) into an empty port
// list. Every imported record must hold a COM index inside the class's limit, no two the same,
// and texts that end inside their fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "manager/core/cfgfile.h"

namespace {

template <size_t N>
void CheckText(const char (&field)[N]) {
  if (memchr(field, '\0', N) == nullptr) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the class, whose port limit the import checks against.
  static const OsClass kClasses[] = {kOsWin9x, kOsWinNT4, kOsWin2000, kOsWinVista};
  OsClass cls = kClasses[data[0] % 4];
  TCfgFile file;
  file.LoadFromString(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  TDsList model(cls);
  ImportReport report;
  ImportMapping(model, file, &report);
  if (report.formatError && !report.lines.empty()) abort();
  size_t added = 0;
  for (const ImportReport::Line& line : report.lines) {
    if (line.result == kImportAdded) {
      if (line.comNumber < 1 || line.comNumber > int64_t(model.portLimit())) abort();
      ++added;
    }
  }
  if (added != model.current().size()) abort();
  std::set<uint32_t> taken;
  for (const auto& r : model.current()) {
    if (r->comIndex >= model.portLimit() || !taken.insert(r->comIndex).second) abort();
    CheckText(r->ipAddress1);
    CheckText(r->ipAddress2);
    CheckText(r->macAddress);
  }
  for (uint32_t com : report.refusedComNumbers)
    if (!taken.count(com - 1)) abort();
  return 0;
}
