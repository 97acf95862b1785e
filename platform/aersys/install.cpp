// aersys install [--windows VER]: makes or updates the system root for this build.
#include <cstdio>
#include <string>

#include "platform/aersys/commands.h"
#include "platform/aersys/messages.h"
#include "platform/inifile/inifile.h"
#include "platform/sysroot/sysroot.h"
#include "platform/version/version.h"

namespace {

// Filled in during parsing, before the callback reads it; it stays empty when --windows is not
// given.
std::string g_windowsVersion;  // --windows, set by the command-line parser

// InstallRoot makes or updates the root and lists the copied and missing files in result; on
// failure only result.error is printed.
int RunInstall(const std::string& windowsVersion) {
  std::string root = aer::SystemRoot();
  aer::InstallOptions options;
  options.windows_version = windowsVersion;
  aer::InstallResult result;
  if (!aer::InstallRoot(root, options, &result)) {
    std::fprintf(stderr, "aersys install: %s\n", result.error.c_str());
    return 1;
  }
  aer::IniFile ini;
  // The version is read back from the platform ini after installing, falling back to
  // kDefaultWindowsVersion. The event and the message therefore show what the root holds, not the
  // option as typed.
  ini.LoadFromFile(aer::PlatformIniPath());
  std::string version = ini.ReadString("System", "Version", aer::kDefaultWindowsVersion);
  // The install is recorded in the event log before the summary is printed.
  aer::EventLogReport("aersys", kAersysMessages, MSG_AERSYS_INSTALLED, version.c_str(), nullptr);

  std::printf("aersys: system root %s installed (Windows %s)\n", root.c_str(), version.c_str());
  for (const std::string& file : result.copied) std::printf("  copied %s\n", file.c_str());
  for (const std::string& file : result.missing) std::printf("  not in this build: %s\n", file.c_str());
  return 0;
}

}  // namespace

void AddInstallCommand(CLI::App& app, int* exitCode) {
  CLI::App* command = app.add_subcommand("install", "make or update the root at $AERLO_ROOT for this build");
  command->add_option("--windows", g_windowsVersion,
                      std::string("emulated Windows version: ") + aer::WindowsVersionNames());
  command->callback([exitCode] { *exitCode = RunInstall(g_windowsVersion); });
}
