#pragma once
// Gang uploads: one upload job per bridge (CX3) or serial port (HEX), all at once. The lane logic
// that corvax_cli and the window share: each lane has its own link, its own serial-number source
// (in factory mode its own database connection, draw, claim and record), its own report and its
// own job (RunStartedJob, with its follow-up). A failing lane never stops the others.
//
// Threads: PrepareGang and ClaimGang run on the front end's main thread, before any lane runs.
// RunGangLanes runs each lane on a thread of its own and returns when every lane has ended; a
// lane's report is called only from its lane's thread, its follow-up (the number recorded or
// its claim ended) runs there too, on the lane's own SerialSource.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/job.hpp"
#include "link/com_port.hpp"
#include "serial/serial_source.hpp"

namespace corvax {

// The gang's rule for serial numbers: each lane writes its own number from the store, or none. A
// typed or preset number (Manual) is one number and cannot go into several loggers.
inline constexpr std::string_view kTextGangOneNumber = "one serial number cannot go into several loggers";
[[nodiscard]] constexpr bool GangAllowsSerialMode(SerialMode mode) { return mode != SerialMode::Manual; }

struct GangLane {
  int number = 0;  // 1-based
  std::string port;
  std::unique_ptr<SerialSource> serial;
  std::optional<JobRequest> request;  // fixed (and a drawn number claimed) before any lane runs;
                                      // nothing: its claim failed, the lane does not run
  CComPort link;                      // HEX lanes: each its own serial link, never the process's shared one
  std::optional<JobOutcome> outcome;  // once the lane's job has ended

  [[nodiscard]] bool Failed() const { return !outcome || !outcome->Succeeded(); }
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

// Each lane's request: `request` on the lane's port, with the lane's number claimed. A lane whose
// claim fails does not run.
void ClaimGang(GangLanes& lanes, const JobRequest& request);

// What a front end gives the gang for one lane, on that lane's thread.
struct GangLaneHooks {
  // The lane's report (its log, progress and phases). Required.
  std::function<std::unique_ptr<JobReport>(GangLane&)> make_report;
  // After the lane's job and its follow-up; lane.outcome is set.
  std::function<void(GangLane&)> finished;
  // The devices each lane starts from (DefaultJobDevices() when empty); the lane's own serial
  // link replaces their serial link.
  std::function<JobDevices()> devices;
};

// Runs every claimed lane at once and waits for all of them. Returns how many lanes failed
// (including lanes that could not run).
int RunGangLanes(GangLanes& lanes, const GangLaneHooks& hooks);

}  // namespace corvax
