/*
 * Runs a gang upload. GangPorts picks the ports. PrepareGang builds one lane per port, each with
 * its own serial source, and ClaimGang gives each lane its own request with a claimed number.
 * RunGangLanes runs each claimed lane on its own thread. Lanes without a request are skipped and
 * counted as failed.
 */
#include "job/gang.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "link/system_links.hpp"
#include "link/usb_port.hpp"

namespace corvax {
namespace {

void RunLane(GangLane& lane, const GangLaneHooks& hooks) {
  if (!lane.request) return;
  const std::unique_ptr<JobReport> report = hooks.make_report(lane);
  JobDevices devices = hooks.devices ? hooks.devices() : DefaultJobDevices();
  // Each lane talks through its own CComPort rather than the process's shared serial link.
  devices.serial = lane.link;
  // The lane's own follow-up runs here, on the lane's own source.
  lane.outcome = RunStartedJob(*lane.request, *report, devices, JobNumbers{lane.serial.get(), nullptr});
  if (hooks.finished) hooks.finished(lane);
}

}  // namespace

std::vector<std::string> GangPorts(const std::vector<std::string>& ports, bool is_cx3) {
  std::vector<std::string> lanes;
  for (const std::string& port : ports) {
    if (port != kAutoSelection) lanes.push_back(port);
  }
  if (!lanes.empty()) return lanes;
  return is_cx3 ? ListUsbBridges() : ListSerialPorts();
}

int PrepareGang(const std::vector<std::string>& ports, const std::string& config_dir,
                const std::function<int(SerialSource&)>& choose, GangLanes& lanes) {
  lanes.clear();
  for (const std::string& port : ports) {
    auto lane = std::make_unique<GangLane>();
    lane->number = static_cast<int>(lanes.size() + 1);
    lane->port = port;
    lane->serial = std::make_unique<SerialSource>(config_dir);
    const int refused = choose ? choose(*lane->serial) : 0;
    // The lane is stored before the refusal check, so after a refusal lanes also holds the lane
    // that was refused.
    lanes.push_back(std::move(lane));
    if (refused != 0) return refused;
  }
  return 0;
}

void ClaimGang(GangLanes& lanes, const JobRequest& request) {
  for (const auto& lane : lanes) {
    JobRequest own = request;
    own.port = lane->port;
    if (ClaimJobNumber(own, *lane->serial)) lane->request = std::move(own);
  }
}

int RunGangLanes(GangLanes& lanes, const GangLaneHooks& hooks) {
  {
    // These jthreads join when this scope ends, so every lane has finished before the outcomes are
    // counted below.
    std::vector<std::jthread> threads;
    threads.reserve(lanes.size());
    for (const auto& lane : lanes) {
      GangLane* const l = lane.get();
      try {
        threads.emplace_back([l, &hooks] { RunLane(*l, hooks); });
      } catch (const std::system_error&) {
        // No thread for this lane: it fails, the others run.
        if (l->request) AbandonJob(*l->request, *l->serial);
      }
    }
  }
  int failed = 0;
  // A lane that never ran has no outcome and so counts as failed.
  for (const auto& lane : lanes) failed += lane->Failed() ? 1 : 0;
  return failed;
}

}  // namespace corvax
