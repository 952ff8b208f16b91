#pragma once
// The command line's report of an upload job: log lines on standard output, a progress bar on a
// terminal, plain progress lines otherwise.

#include <cstdio>
#include <string_view>

#include "job/job.hpp"

namespace corvax::cli {

class TerminalReport final : public JobReport {
 public:
  explicit TerminalReport(std::FILE* out);
  ~TerminalReport() override;
  TerminalReport(const TerminalReport&) = delete;
  TerminalReport& operator=(const TerminalReport&) = delete;

  void Log(std::string_view text) override;
  void Progress(const JobProgress& progress) override;

 private:
  void DrawBar();
  void ClearBar();

  std::FILE* out_;
  bool tty_;
  int percent_ = 0;
  int shown_percent_ = -1;
  bool bar_visible_ = false;
};

}  // namespace corvax::cli
