// Runs a program of this build to completion and collects its exit status and output, for tests
// that drive the command-line tools or need a second process.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace aer::test {

struct ProgramResult {
  int exit_code = -1;  // -1 when the program could not be started or did not exit normally
  std::string out;
  std::string err;
};

// The path of a program built into build/bin.
inline std::string BinPath(const std::string& name) { return std::string(AER_BIN_DIR) + "/" + name; }

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts the program; its output goes to temporary files so that a chatty child never blocks.
inline pid_t StartProgram(const std::vector<std::string>& argv, const std::string& outPath,
                          const std::string& errPath) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

inline int WaitProgram(pid_t pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline ProgramResult RunProgram(const std::vector<std::string>& argv) {
  char outPath[] = "/tmp/aerlo-out-XXXXXX";
  char errPath[] = "/tmp/aerlo-err-XXXXXX";
  int outFd = mkstemp(outPath);
  int errFd = mkstemp(errPath);
  ProgramResult result;
  if (outFd >= 0 && errFd >= 0) {
    result.exit_code = WaitProgram(StartProgram(argv, outPath, errPath));
    result.out = ReadWholeFile(outPath);
    result.err = ReadWholeFile(errPath);
  }
  if (outFd >= 0) {
    close(outFd);
    unlink(outPath);
  }
  if (errFd >= 0) {
    close(errFd);
    unlink(errPath);
  }
  return result;
}

}  // namespace aer::test
