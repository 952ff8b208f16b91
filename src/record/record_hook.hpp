#pragma once
// The station's hand-off of each job's record to another program: "cx_firm.ini" [hooks]
// on_record names a command the administrator chose; after each job it runs through /bin/sh -c
// with the record's JSON line on its standard input. It has a time limit, its failure is only
// reported, and the record's contents never go into its command line.
//
// Thread: a hook keeps no state between runs and may run from several threads at once.

#include <chrono>
#include <memory>
#include <string>

#include "record/upload_record.hpp"

namespace corvax {

inline constexpr std::chrono::milliseconds kRecordHookLimit{10000};

class RecordHook {
 public:
  virtual ~RecordHook() = default;
  // Hands record over. False with the reason for the operator in error when the command could
  // not be started, ended with a status other than 0 or was stopped at the time limit.
  [[nodiscard]] virtual bool Run(const UploadRecord& record, std::string& error) = 0;
};

// Runs command through "/bin/sh -c" in a process group of its own, the record's JSON line (with
// its line break) on its standard input and its standard output going to standard error. The
// feeding and the wait together take at most limit; then the whole group is killed. Other
// descriptors of this process are not passed on; the child is always reaped.
class CommandRecordHook final : public RecordHook {
 public:
  explicit CommandRecordHook(std::string command, std::chrono::milliseconds limit = kRecordHookLimit)
      : command_(std::move(command)), limit_(limit) {}
  [[nodiscard]] bool Run(const UploadRecord& record, std::string& error) override;

 private:
  std::string command_;
  std::chrono::milliseconds limit_;
};

// The "cx_firm.ini" [hooks] on_record command in config_dir; empty when none is set.
[[nodiscard]] std::string RecordHookCommand(const std::string& config_dir);

// The hook the settings in config_dir ask for; null when there is none.
[[nodiscard]] std::shared_ptr<RecordHook> SettingsRecordHook(const std::string& config_dir);

}  // namespace corvax
