#pragma once
// Front ends of corvax_cli beyond the plain terminal: JSON Lines events (upload --json) and the
// lanes of a gang (upload --gang), which share one output.
//
// JSON events, one object per line, each with "event" (and "lane", 1-based, in a gang):
//   start     file, port
//   log       text
//   progress  done, total (bytes or image addresses, as the job counts them)
//   end       result (the job's, 0 success), status ("success"/"failed"), serial ("%08X" of the
//             number written, or tried on a failure; empty when none was wanted), port, firmware_version, sha256,
//             duration_ms
//
// Thread: a lane's front end is used by its lane's job thread; what they share (the output) is
// behind the EventSink's lock.

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "job/job.hpp"
#include "serial/serial_source.hpp"

namespace corvax::cli {

// What every corvax_cli job reads, all fixed at start.
struct CliJobSettings {
  std::string path;
  bool is_cx3 = false;
  FirmwareInfo info;
  bool allow_downgrade = false;
  std::string port = "auto";  // HEX: the serial port; CX3: the bridge
};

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
  void Progress(int lane, long long done, long long total);
  void End(int lane, const UploadRecord& record);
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

class EventFront final : public JobFrontEnd {
 public:
  // lane: 0 for a single job, else 1-based.
  EventFront(CliJobSettings settings, SerialSnapshot serial, EventSink& sink, int lane);

  std::string FirmwarePath() const override { return s_.path; }
  bool IsCx3Image() const override { return s_.is_cx3; }
  FirmwareInfo FileInfo() const override { return s_.info; }
  SerialSnapshot JobSerial() const override { return serial_; }
  bool AllowDowngrade() const override { return s_.allow_downgrade; }
  std::string SelectedPort() const override { return s_.is_cx3 ? std::string("auto") : s_.port; }
  std::string SelectedBridge() const override { return s_.is_cx3 ? s_.port : std::string("auto"); }

  void AddLogLine(std::string_view text) override { sink_.Log(lane_, text); }
  void SetProgressRange(int lower, int upper) override;
  void SetProgressPos(int pos) override;
  void NoteLoggerWritten() override { logger_written_ = true; }
  // Whether the job may have written any of its image into a logger.
  [[nodiscard]] bool LoggerWritten() const { return logger_written_; }

 private:
  CliJobSettings s_;
  SerialSnapshot serial_;
  bool logger_written_ = false;
  EventSink& sink_;
  int lane_;
  int lower_ = 0;
  int upper_ = 0;
  int last_percent_ = -1;
};

}  // namespace corvax::cli
