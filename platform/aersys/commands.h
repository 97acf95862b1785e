// The subcommands of aersys. Each lives in its own file and adds itself to the command line;
// when it runs, its callback stores the process exit status in *exitCode.
#pragma once

#include <CLI/CLI.hpp>

void AddInstallCommand(CLI::App& app, int* exitCode);
void AddEventsCommand(CLI::App& app, int* exitCode);
