// aersys: the kernel and service control manager stand-in of one system root ($AERLO_ROOT).
#include <CLI/CLI.hpp>

#include "platform/aersys/commands.h"

int main(int argc, char** argv) {
  CLI::App app{"aersys: the Aerlo system of the root in AERLO_ROOT"};
  app.require_subcommand(1);
  int exitCode = 0;
  AddInstallCommand(app, &exitCode);
  AddRunCommand(app, &exitCode);
  AddControlCommands(app, &exitCode);
  AddEventsCommand(app, &exitCode);
  CLI11_PARSE(app, argc, argv);
  return exitCode;
}
