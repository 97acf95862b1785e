// The subcommands of aersys. Each lives in its own file and adds itself to the command line;
// when it runs, its callback stores the process exit status in *exitCode.
#pragma once

#include <CLI/CLI.hpp>

void AddInstallCommand(CLI::App& app, int* exitCode);
void AddEventsCommand(CLI::App& app, int* exitCode);
// run.cpp: `run`, the system in the foreground.
void AddRunCommand(CLI::App& app, int* exitCode);
// control.cpp: `start`, `stop`, `status`, `rescan`, `devices`, `power`, `surprise-remove`,
// `restart`: the commands that talk to a running system.
void AddControlCommands(CLI::App& app, int* exitCode);
