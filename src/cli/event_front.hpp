#pragma once
// Front ends of corvax_cli beyond the plain terminal: JSON Lines events (upload --json) and the
// lanes of a gang (upload --gang), which share one output.
//
// JSON events, one object per line, each with "event" (and "lane", 1-based, in a gang):
//   start     file, port
//   log       text
//   progress  done, total (bytes or image addresses, as the job counts them)
//   end       result (0 success; non-zero when the job failed or its number could not be recorded),
//             status ("success", "failed" or "not recorded": the logger holds a number the store
//             did not record), serial ("%08X" of the number written, or tried on a failure; empty
//             when none was wanted), port, firmware_version, sha256, duration_ms; label
//             ("printed" or why not) when a label was due
//   end       when upload refuses its arguments (exit 2): status "refused", result 2, message
//
// Thread: a lane's front end is used by its lane's job thread; what they share (the output) is
// behind the EventSink's lock.

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/job.hpp"

namespace corvax::cli {

// The shared output of one corvax_cli run: JSON lines, or per-lane status lines.
class EventSink {
 public:
  // lanes: 0 for a single job (no "lane" keys); otherwise the number of gang lanes, whose status
  // lines are redrawn in place when out is a terminal.
  EventSink(std::FILE* out, bool json, std::vector<std::string> lane_ports);
  ~EventSink();
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  void Start(int lane, const std::string& file, const std::string& port);
  void Log(int lane, std::string_view text);
  void Progress(int lane, const JobProgress& progress);
  // The job's end after its follow-up: its status, result and record.
  void End(int lane, const JobOutcome& outcome);
  // The refusal of an upload (exit 2), with the message shown for it.
  void Refused(std::string_view message);
  // One JSON line (json) or the raw text lines (otherwise), under the lock.
  void Raw(const std::string& text);

  [[nodiscard]] bool Json() const { return json_; }

 private:
  struct LaneState {
    std::string port;
    std::string last_line;
    int percent = -1;
    std::string state = "waiting";
  };
  void DrawLanes();  // terminal: all lane lines again, in place
  [[nodiscard]] std::string LaneLine(std::size_t index) const;

  std::mutex mutex_;
  std::FILE* out_;
  bool json_;
  bool tty_;
  bool gang_;
  bool drawn_ = false;
  std::vector<LaneState> lanes_;
};

// One job's report into the sink: its start, log lines and one progress event per percent.
class EventReport final : public JobReport {
 public:
  // lane: 0 for a single job, else 1-based. file and port: what the start event names.
  EventReport(EventSink& sink, int lane, std::string file, std::string port);

  void Log(std::string_view text) override { sink_.Log(lane_, text); }
  void Progress(const JobProgress& progress) override;
  void Phase(JobPhase phase) override;

 private:
  EventSink& sink_;
  int lane_;
  std::string file_;
  std::string port_;
};

}  // namespace corvax::cli
