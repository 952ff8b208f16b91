#pragma once
// A job front end for tests: what the job reads is set in plain members, what it reports is kept.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/job.hpp"

namespace corvax::test {

struct RecordingFront : JobFrontEnd {
  // Read by the job.
  std::string path;
  bool cx3 = false;
  FirmwareInfo info;
  SerialMode mode = SerialMode::None;
  std::uint32_t serial = 0;
  bool db = false;
  bool downgrade = false;
  std::string port = "auto";
  JobWaits waits;

  // Reported by the job.
  std::vector<std::string> lines;
  std::vector<int> positions;
  std::vector<std::pair<int, int>> ranges;
  bool logger_written = false;

  std::string FirmwarePath() const override { return path; }
  bool IsCx3Image() const override { return cx3; }
  FirmwareInfo FileInfo() const override { return info; }
  // The snapshot the job would get at Start from mode, serial and db.
  SerialSnapshot JobSerial() const override {
    const bool wanted = SerialNumberWanted(mode, db);
    return {serial, wanted,
            wanted ? (mode == SerialMode::Database ? SerialOrigin::Draw : SerialOrigin::Typed) : SerialOrigin::None};
  }
  bool AllowDowngrade() const override { return downgrade; }
  std::string SelectedPort() const override { return port; }
  JobWaits Waits() const override { return waits; }
  void AddLogLine(std::string_view text) override { lines.emplace_back(text); }
  void SetProgressRange(int lower, int upper) override { ranges.emplace_back(lower, upper); }
  void SetProgressPos(int pos) override { positions.push_back(pos); }
  void NoteLoggerWritten() override { logger_written = true; }
};

}  // namespace corvax::test
