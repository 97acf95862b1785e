// vtdet2k OP FOLDER: calls CheckOldDriver of libvtdet2k.so and prints its result, for scripts and
// tests. Exit 0 after the call, 2 for a bad command line.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "setup/vtdet2k/vtdet2k.h"

int main(int argc, char** argv) {
  CLI::App app{"vtdet2k: call CheckOldDriver (1 remove, 3 update, 4 detect, other pre-install) and print its result"};
  int operation = 0;
  std::string folder;
  app.add_option("OP", operation, "operation code")->required();
  app.add_option("FOLDER", folder, "setup folder with vtpnpupg and aerdrv.inf")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  std::printf("%d\n", CheckOldDriver(operation, folder.c_str()));
  return 0;
}
