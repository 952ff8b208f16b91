#pragma once
// The command line's side of an upload job: what the job reads (fixed at start, except the
// serial-number state, which lives in the SerialSource) and where it reports (log lines on
// standard output, a progress bar on a terminal, plain progress lines otherwise).

#include <cstdio>
#include <string>

#include "job/job.hpp"
#include "serial/serial_source.hpp"

namespace corvax::cli {

class TerminalFront final : public JobFrontEnd {
 public:
  TerminalFront(std::string path, bool is_cx3, FirmwareInfo info, const SerialSource& serial,
                bool allow_downgrade, std::string port, std::FILE* out);
  ~TerminalFront() override;

  std::string FirmwarePath() const override { return path_; }
  bool IsCx3Image() const override { return is_cx3_; }
  FirmwareInfo FileInfo() const override { return info_; }
  SerialMode Mode() const override { return serial_.Mode(); }
  std::uint32_t SerialNumber() const override { return serial_.Number(); }
  bool DbAvailable() const override { return serial_.DbAvailable(); }
  bool AllowDowngrade() const override { return allow_downgrade_; }
  std::string SelectedPort() const override { return port_; }
  // For CX3 images --port names the bridge: a device path, "usb-serial:ID" or auto.
  std::string SelectedBridge() const override { return port_; }

  void AddLogLine(std::string_view text) override;
  void SetProgressRange(int lower, int upper) override;
  void SetProgressPos(int pos) override;

 private:
  [[nodiscard]] int Percent(int pos) const;
  void DrawBar();
  void ClearBar();

  std::string path_;
  bool is_cx3_;
  FirmwareInfo info_;
  const SerialSource& serial_;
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
