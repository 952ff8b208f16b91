#pragma once
// Runs the project's programs as a shell would, for the command-line tests: exit status and
// both output streams.

#include <filesystem>
#include <string>

namespace corvax::test {

struct CliRun {
  int status = -1;  // the exit status; -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs command (shell syntax, arguments quoted by the caller); standard error goes through a file
// in scratch. With cwd, in that folder and with a time limit of 60 s.
CliRun RunShell(const std::string& command, const std::filesystem::path& scratch,
                const std::filesystem::path& cwd = {});

// corvax_cli with args, standard output and standard error apart.
CliRun RunCli(const std::string& args, const std::filesystem::path& scratch);

// corvax_cli with args, both streams in out in the order they were written (err stays empty); with
// cwd, run in that folder.
CliRun RunCliMerged(const std::string& args, const std::filesystem::path& cwd = {});

}  // namespace corvax::test
