#include "cli/cmd_gang.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "cli/event_front.hpp"
#include "cli/json.hpp"
#include "cli/say.hpp"
#include "common/config.hpp"
#include "link/com_port.hpp"
#include "link/system_links.hpp"
#include "link/usb_port.hpp"
#include "serial/serial_source.hpp"

namespace corvax::cli {
namespace {

struct Lane {
  std::string port;
  std::unique_ptr<SerialSource> serial;
  std::optional<SerialSnapshot> job_serial;  // fixed (and a drawn number claimed) before any lane runs
  CComPort link;  // HEX lanes: each its own serial link, never the process's shared one
  UploadRecord record;
  int result = 1;
  bool record_failed = false;  // its number went into the logger but could not be recorded
};

std::vector<std::string> LanePorts(const UploadOptions& options, bool is_cx3) {
  std::vector<std::string> ports;
  for (const std::string& port : options.ports) {
    if (port != kAutoSelection) ports.push_back(port);
  }
  if (!ports.empty()) return ports;
  return is_cx3 ? ListUsbBridges() : ListSerialPorts();
}

std::string Seconds(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

void PrintSummary(std::FILE* out, const std::vector<std::unique_ptr<Lane>>& lanes) {
  std::vector<std::vector<std::string>> rows{{"lane", "bridge", "serial", "result", "time"}};
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    const Lane& lane = *lanes[i];
    std::string result = lane.result == 0 ? "success" : "failed";
    if (lane.result != 0 && !lane.record.last_line.empty()) result += ": " + lane.record.last_line;
    rows.push_back({std::to_string(i + 1), lane.port, lane.record.serial ? FormatSerial(*lane.record.serial) : "-",
                    result, Seconds(lane.record.duration_ms)});
  }
  std::vector<std::size_t> width(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      if (c + 1 < row.size()) line.append(width[c] - row[c].size() + 2, ' ');
    }
    std::fprintf(out, "%s\n", line.c_str());
  }
  std::fflush(out);
}

}  // namespace

int RunGang(const UploadOptions& options, const SelectedFirmware& fw) {
  if (options.serial) return Refuse(kExitRefused, kGangTypedSerial);
  const std::vector<std::string> ports = LanePorts(options, fw.is_cx3);
  if (ports.empty()) return Refuse(kExitFailed, fw.is_cx3 ? kNoUsbBridge : kNoSerialPort);

  // Each lane draws and reserves its own number, one after the other, before any job starts.
  std::vector<std::unique_ptr<Lane>> lanes;
  for (const std::string& port : ports) {
    auto lane = std::make_unique<Lane>();
    lane->port = port;
    lane->serial = std::make_unique<SerialSource>(ConfigDir());
    if (const int refused = ChooseSerial(*lane->serial, options); refused != 0) return refused;
    lanes.push_back(std::move(lane));
  }

  // Then each lane claims its number; a lane whose claim fails does not run.
  for (const auto& lane : lanes) lane->job_serial = lane->serial->StartJob();

  EventSink sink(stdout, options.json, ports);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      threads.emplace_back([&, i] {
        Lane& lane = *lanes[i];
        const int number = static_cast<int>(i + 1);
        if (!lane.job_serial) return;
        EventFront front({options.path, fw.is_cx3, fw.info, options.master, lane.port}, *lane.job_serial, sink, number);
        JobDevices devices = DefaultJobDevices();
        devices.serial = lane.link;
        devices.on_record = [&](const UploadRecord& record) {
          lane.record = record;
          sink.End(number, record);
        };
        sink.Start(number, options.path, lane.port);
        lane.result = RunUploadJob(front, devices);
        // The lane's own follow-up: record its number and end its claim.
        lane.record_failed = lane.serial->OnJobFinished(*lane.job_serial, lane.result, front.LoggerWritten()) != 0;
      });
    }
  }

  int failed = 0;
  for (const auto& lane : lanes) failed += lane->result != 0 || lane->record_failed ? 1 : 0;
  if (options.json) {
    sink.Raw(JsonObject()
                 .Add("event", "summary")
                 .Add("lanes", static_cast<std::int64_t>(lanes.size()))
                 .Add("succeeded", static_cast<std::int64_t>(lanes.size()) - failed)
                 .Add("failed", static_cast<std::int64_t>(failed))
                 .Str());
  } else {
    PrintSummary(stdout, lanes);
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace corvax::cli
