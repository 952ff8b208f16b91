#pragma once
// A front end that hands every call on to another one. The job code wraps a front end in one to
// watch a single call (the last log line, the moment the logger may be written) and overrides
// only that call.

#include <string>
#include <string_view>

#include "job/job.hpp"

namespace corvax {

class ForwardingFront : public JobFrontEnd {
 public:
  explicit ForwardingFront(JobFrontEnd& inner) : inner_(inner) {}

  std::string FirmwarePath() const override { return inner_.FirmwarePath(); }
  bool IsCx3Image() const override { return inner_.IsCx3Image(); }
  FirmwareInfo FileInfo() const override { return inner_.FileInfo(); }
  SerialSnapshot JobSerial() const override { return inner_.JobSerial(); }
  bool AllowDowngrade() const override { return inner_.AllowDowngrade(); }
  std::string SelectedPort() const override { return inner_.SelectedPort(); }
  JobWaits Waits() const override { return inner_.Waits(); }
  std::string SelectedBridge() const override { return inner_.SelectedBridge(); }
  void AddLogLine(std::string_view text) override { inner_.AddLogLine(text); }
  void SetProgressRange(int lower, int upper) override { inner_.SetProgressRange(lower, upper); }
  void SetProgressPos(int pos) override { inner_.SetProgressPos(pos); }
  void NoteLoggerWritten() override { inner_.NoteLoggerWritten(); }
  void OnRecord(const UploadRecord& record) override { inner_.OnRecord(record); }

 private:
  JobFrontEnd& inner_;
};

}  // namespace corvax
