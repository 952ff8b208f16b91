#include "job/gang.hpp"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "job/forwarding_front.hpp"
#include "link/system_links.hpp"
#include "link/usb_port.hpp"

namespace corvax {
namespace {

// The lane's front end as the job sees it: the moment the logger may be written is kept for the
// lane's follow-up.
class LaneFront final : public ForwardingFront {
 public:
  using ForwardingFront::ForwardingFront;
  void NoteLoggerWritten() override {
    written_ = true;
    ForwardingFront::NoteLoggerWritten();
  }
  [[nodiscard]] bool LoggerWritten() const { return written_; }

 private:
  bool written_ = false;
};

void RunLane(GangLane& lane, const GangLaneHooks& hooks) {
  if (!lane.job_serial) return;
  std::unique_ptr<JobFrontEnd> front = hooks.make_front(lane);
  LaneFront lane_front(*front);
  JobDevices devices = hooks.devices ? hooks.devices() : DefaultJobDevices();
  devices.serial = lane.link;
  devices.on_record = [&lane, &hooks](const UploadRecord& record) {
    lane.record = record;
    if (hooks.recorded) hooks.recorded(lane, record);
  };
  if (hooks.started) hooks.started(lane);
  lane.ran = true;
  try {
    lane.result = RunUploadJob(lane_front, devices);
  } catch (const std::exception&) {
    lane.result = 1;  // a lane that throws has failed; the others go on
  }
  // The lane's own follow-up: record its number, end its claim and store its upload record (a job
  // that threw has none).
  const bool have_record = !lane.record.file.empty();
  lane.record_failed = lane.serial->OnJobFinished(*lane.job_serial, lane.result, lane_front.LoggerWritten(),
                                                  have_record ? &lane.record : nullptr) != 0;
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
    lanes.push_back(std::move(lane));
    if (refused != 0) return refused;
  }
  return 0;
}

void ClaimGang(GangLanes& lanes) {
  for (const auto& lane : lanes) lane->job_serial = lane->serial->StartJob();
}

int RunGangLanes(GangLanes& lanes, const GangLaneHooks& hooks) {
  {
    std::vector<std::jthread> threads;
    threads.reserve(lanes.size());
    for (const auto& lane : lanes) {
      GangLane* const l = lane.get();
      try {
        threads.emplace_back([l, &hooks] { RunLane(*l, hooks); });
      } catch (const std::system_error&) {
        // No thread for this lane: it fails, the others run.
        if (l->job_serial) (void)l->serial->OnJobFinished(*l->job_serial, 1, false);
      }
    }
  }
  int failed = 0;
  for (const auto& lane : lanes) failed += lane->Failed() ? 1 : 0;
  return failed;
}

}  // namespace corvax
