#pragma once
// The command line's side of an upload job: what the job reads (all fixed at start, the serial
// number as the SerialSource's snapshot) and where it reports (log lines on
// standard output, a progress bar on a terminal, plain progress lines otherwise).

#include <cstdio>
#include <string>

#include "job/job.hpp"
#include "serial/serial_source.hpp"

namespace corvax::cli {

class TerminalFront final : public JobFrontEnd {
 public:
  TerminalFront(std::string path, bool is_cx3, FirmwareInfo info, SerialSnapshot serial, bool allow_downgrade,
                std::string port, std::FILE* out);
  ~TerminalFront() override;

  std::string FirmwarePath() const override { return path_; }
  bool IsCx3Image() const override { return is_cx3_; }
  FirmwareInfo FileInfo() const override { return info_; }
  SerialSnapshot JobSerial() const override { return serial_; }
  bool AllowDowngrade() const override { return allow_downgrade_; }
  std::string SelectedPort() const override { return port_; }
  // For CX3 images --port names the bridge: a device path, "usb-serial:ID" or auto.
  std::string SelectedBridge() const override { return port_; }

  void AddLogLine(std::string_view text) override;
  void SetProgressRange(int lower, int upper) override;
  void SetProgressPos(int pos) override;
  void NoteLoggerWritten() override { logger_written_ = true; }
  // Whether the job may have written any of its image into a logger.
  [[nodiscard]] bool LoggerWritten() const { return logger_written_; }

 private:
  [[nodiscard]] int Percent(int pos) const;
  void DrawBar();
  void ClearBar();

  std::string path_;
  bool is_cx3_;
  FirmwareInfo info_;
  SerialSnapshot serial_;
  bool logger_written_ = false;
  bool allow_downgrade_;
  std::string port_;
  std::FILE* out_;
  bool tty_;
  int lower_ = 0;
  int upper_ = 100;
  int pos_ = 0;
  int shown_percent_ = -1;
  bool bar_visible_ = false;
};

}  // namespace corvax::cli
