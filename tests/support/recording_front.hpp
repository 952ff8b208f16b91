#pragma once
// A job's report for tests: what the job's request holds is set in plain members, what the job
// reports is kept.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/job.hpp"

namespace corvax::test {

struct RecordingFront : JobReport {
  // The request.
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

  // The snapshot the job would get at Start from mode, serial and db.
  virtual SerialSnapshot JobSerial() const {
    const bool wanted = SerialNumberWanted(mode, db);
    return {serial, wanted,
            wanted ? (mode == SerialMode::Database ? SerialOrigin::Draw : SerialOrigin::Typed) : SerialOrigin::None};
  }
  [[nodiscard]] JobRequest Request() const {
    JobRequest r;
    r.path = path;
    r.is_cx3 = cx3;
    r.info = info;
    r.serial = JobSerial();
    r.allow_downgrade = downgrade;
    r.port = port;
    r.waits = waits;
    return r;
  }
  // A job session on the request as it is now, reporting here (one per front at a time).
  JobSession& Session() {
    request_ = std::make_unique<JobRequest>(Request());
    session_ = std::make_unique<JobSession>(*request_, *this);
    return *session_;
  }

  virtual void AddLogLine(std::string_view text) { lines.emplace_back(text); }
  virtual void SetProgressRange(int lower, int upper) { ranges.emplace_back(lower, upper); }
  virtual void SetProgressPos(int pos) { positions.push_back(pos); }

  void Log(std::string_view text) override { AddLogLine(text); }
  void Progress(const JobProgress& p) override {
    if (p.change == JobProgress::Change::kRange) {
      SetProgressRange(p.lower, p.upper);
    } else {
      SetProgressPos(p.pos);
    }
  }
  void Phase(JobPhase phase) override {
    if (phase == JobPhase::kWriting) logger_written = true;
  }

 private:
  std::unique_ptr<JobRequest> request_;
  std::unique_ptr<JobSession> session_;
};

}  // namespace corvax::test
