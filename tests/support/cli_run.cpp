/*
 * Runs shell command lines through popen and returns their exit status and output. Capture reads
 * standard output to the end of the stream before pclose reports the status. RunShell sends
 * standard error to a file in scratch and reads that file after the command ends, while
 * RunCliMerged folds standard error into standard output instead.
 */
#include "support/cli_run.hpp"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace corvax::test {
namespace {

// Standard output of cmd, and its exit status.
CliRun Capture(const std::string& cmd) {
  CliRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  // When popen fails, the result keeps status -1 and empty output.
  if (p == nullptr) return r;
  std::array<char, 4096> buf{};
  // Reads until fread returns 0, when the command has closed its output.
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) r.out.append(buf.data(), n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace

CliRun RunShell(const std::string& command, const std::filesystem::path& scratch, const std::filesystem::path& cwd) {
  const std::filesystem::path err_file = scratch / "stderr.txt";
  std::string cmd = command + " 2>'" + err_file.string() + "'";
  if (!cwd.empty()) cmd = "cd '" + cwd.string() + "' && timeout 60 " + cmd;
  CliRun r = Capture(cmd);
  std::ifstream in(err_file);
  r.err.assign(std::istreambuf_iterator<char>(in), {});
  return r;
}

CliRun RunCli(const std::string& args, const std::filesystem::path& scratch) {
  return RunShell(std::string(CORVAX_CLI_PATH) + " " + args, scratch);
}

CliRun RunCliMerged(const std::string& args, const std::filesystem::path& cwd) {
  std::string command = std::string(CORVAX_CLI_PATH) + " " + args + " 2>&1";
  if (!cwd.empty()) command = "cd '" + cwd.string() + "' && " + command;
  return Capture(command);
}

}  // namespace corvax::test
