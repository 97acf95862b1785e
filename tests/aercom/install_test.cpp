// `aersys install --windows VER` chooses which driver starts with the system: the legacy driver
// on Windows NT 4, the Plug and Play driver and its relay service elsewhere.
#include "tests/aercom/legacy_system.h"

namespace aercomtest {
namespace {

DWORD Start(const char* service) {
  HKEY key;
  std::string path = std::string(aer::kServicesKey) + "\\" + service;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return 0xFFFFFFFFu;
  DWORD value = 0xFFFFFFFFu, size = sizeof value;
  RegQueryValueExA(key, "Start", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  return value;
}

int Install(const std::vector<std::string>& options) {
  std::vector<std::string> argv = {aer::test::BinPath("aersys"), "install"};
  argv.insert(argv.end(), options.begin(), options.end());
  return aer::test::RunProgram(argv).exit_code;
}

TEST(LegacyInstall, StartValuesFollowTheWindowsVersion) {
  aer::test::TempRoot root;
  ASSERT_TRUE(root.ok());
  struct Step {
    std::vector<std::string> options;
    DWORD aercom, aerdrv, aerdrvsvc;
  };
  const Step steps[] = {
      {{"--windows", "4.0"}, aer::kStartSystem, aer::kStartDisabled, aer::kStartDemand},
      {{}, aer::kStartSystem, aer::kStartDisabled, aer::kStartDemand},
      {{"--windows", "5.1"}, aer::kStartDisabled, aer::kStartDemand, aer::kStartAuto},
      {{"--windows", "4.0"}, aer::kStartSystem, aer::kStartDisabled, aer::kStartDemand},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.options.empty() ? "again" : step.options[1]);
    ASSERT_EQ(Install(step.options), 0);
    EXPECT_EQ(Start("aercom"), step.aercom);
    EXPECT_EQ(Start("aerdrv"), step.aerdrv);
    EXPECT_EQ(Start("aerdrvsvc"), step.aerdrvsvc);
  }
  // A Start value someone changed stays while the version does.
  ASSERT_TRUE(aer::test::SetDword(std::string(aer::kServicesKey) + "\\aercom", "Start", aer::kStartDemand));
  ASSERT_EQ(Install({"--windows", "4.0"}), 0);
  EXPECT_EQ(Start("aercom"), static_cast<DWORD>(aer::kStartDemand));
}

}  // namespace
}  // namespace aercomtest
