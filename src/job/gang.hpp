#pragma once
// Gang uploads: one upload job per bridge (CX3) or serial port (HEX), all at once. The lane logic
// that corvax_cli and the window share: each lane has its own link, its own serial-number source
// (in factory mode its own database connection, draw, claim and record), its own front end and
// its own upload record. A failing lane never stops the others.
//
// Threads: PrepareGang and ClaimGang run on the front end's main thread, before any lane runs.
// RunGangLanes runs each lane on a thread of its own and returns when every lane has ended; a
// lane's front end is called only from its lane's thread, its follow-up (the number recorded or
// its claim ended) runs there too, on the lane's own SerialSource.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "job/job.hpp"
#include "record/upload_record.hpp"
#include "link/com_port.hpp"
#include "serial/serial_snapshot.hpp"
#include "serial/serial_source.hpp"

namespace corvax {

struct GangLane {
  int number = 0;  // 1-based
  std::string port;
  std::unique_ptr<SerialSource> serial;
  std::optional<SerialSnapshot> job_serial;  // fixed (and a drawn number claimed) before any lane runs
  CComPort link;                             // HEX lanes: each its own serial link, never the process's shared one
  UploadRecord record;
  bool ran = false;  // false: its claim failed, the lane did not run
  int result = 1;
  bool record_failed = false;  // its number went into the logger but could not be recorded

  [[nodiscard]] bool Failed() const { return result != 0 || record_failed; }
};

using GangLanes = std::vector<std::unique_ptr<GangLane>>;

// The lanes' ports: the given ones ("auto" left out), or else every bridge (CX3) or serial port
// (HEX) found.
[[nodiscard]] std::vector<std::string> GangPorts(const std::vector<std::string>& ports, bool is_cx3);

// One lane per port, each with its own SerialSource on config_dir whose number choose picks, one
// lane after the other (in factory mode each draws and reserves its own). 0, or the first
// refusal that choose returned (lanes then holds the lanes made so far).
[[nodiscard]] int PrepareGang(const std::vector<std::string>& ports, const std::string& config_dir,
                              const std::function<int(SerialSource&)>& choose, GangLanes& lanes);

// Each lane claims its number; a lane whose claim fails does not run.
void ClaimGang(GangLanes& lanes);

// What a front end gives the gang for one lane, on that lane's thread.
struct GangLaneHooks {
  // The lane's front end (its snapshot is the lane's job_serial). Required.
  std::function<std::unique_ptr<JobFrontEnd>(GangLane&)> make_front;
  // Before the lane's job starts.
  std::function<void(GangLane&)> started;
  // The lane's record, after it was written.
  std::function<void(GangLane&, const UploadRecord&)> recorded;
  // After the lane's follow-up.
  std::function<void(GangLane&)> finished;
  // The devices each lane starts from (DefaultJobDevices() when empty); the lane's own serial
  // link replaces their serial link.
  std::function<JobDevices()> devices;
};

// Runs every claimed lane at once and waits for all of them. Returns how many lanes failed
// (including lanes that could not run).
int RunGangLanes(GangLanes& lanes, const GangLaneHooks& hooks);

}  // namespace corvax
