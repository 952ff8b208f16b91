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

  std::string FirmwarePath() const override { return path; }
  bool IsCx3Image() const override { return cx3; }
  FirmwareInfo FileInfo() const override { return info; }
  SerialMode Mode() const override { return mode; }
  std::uint32_t SerialNumber() const override { return serial; }
  bool DbAvailable() const override { return db; }
  bool AllowDowngrade() const override { return downgrade; }
  std::string SelectedPort() const override { return port; }
  JobWaits Waits() const override { return waits; }
  void AddLogLine(std::string_view text) override { lines.emplace_back(text); }
  void SetProgressRange(int lower, int upper) override { ranges.emplace_back(lower, upper); }
  void SetProgressPos(int pos) override { positions.push_back(pos); }
};

}  // namespace corvax::test
