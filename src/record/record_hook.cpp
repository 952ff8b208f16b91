#include "record/record_hook.hpp"

#include <unistd.h>

#include <string>

#include "common/child_process.hpp"
#include "common/config.hpp"

namespace corvax {
namespace {

constexpr std::size_t kHookSettingMaxChars = 4096;

}  // namespace

bool CommandRecordHook::Run(const UploadRecord& record, std::string& error) {
  std::string line = RecordToJson(record);
  line += '\n';
  // The command's output goes where this process's errors go (the front ends' standard output
  // carries their own results). A command that does not want its input is not a failure: only
  // its exit status counts.
  const ChildRun run = RunChild({"/bin/sh", "-c", command_}, line, STDERR_FILENO, limit_);
  switch (run.end) {
    case ChildRun::End::kNotStarted: error = "cannot start the command: " + ErrnoText(run.code); return false;
    case ChildRun::End::kWaitFailed: error = "cannot wait for the command: " + ErrnoText(run.code); return false;
    case ChildRun::End::kTimedOut: error = "no end after " + LimitText(limit_) + ": killed"; return false;
    case ChildRun::End::kExited:
      if (run.code == 0) return true;
      error = "exit status " + std::to_string(run.code);
      return false;
    case ChildRun::End::kSignaled: error = "ended by signal " + std::to_string(run.code); return false;
    case ChildRun::End::kAbnormal: break;
  }
  error = "ended abnormally";
  return false;
}

std::string RecordHookCommand(const std::string& config_dir) {
  const SettingsLocation where = SettingsFileIn(config_dir, kMainSettingsFile);
  const std::string ini = where.path.empty() ? config_dir + std::string(kMainSettingsFile) : where.path;
  return ReadIniString(ini, "hooks", "on_record", "", kHookSettingMaxChars);
}

std::shared_ptr<RecordHook> SettingsRecordHook(const std::string& config_dir) {
  std::string command = RecordHookCommand(config_dir);
  if (command.empty()) return nullptr;
  return std::make_shared<CommandRecordHook>(std::move(command));
}

}  // namespace corvax
