/*
 * Uploads to every bridge or serial port at once. Control runs in three stages: PrepareGang builds
 * the lanes and runs the given check on each lane's serial source, ClaimGang claims each lane's
 * number against the request, and RunGangLanes runs the jobs, each lane reporting its events
 * through one shared EventSink. A summary follows, either as one JSON event or as a table.
 */
#include "cli/cmd_gang.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/event_front.hpp"
#include "cli/json.hpp"
#include "cli/say.hpp"
#include "cli/table.hpp"
#include "common/config.hpp"
#include "job/gang.hpp"
#include "serial/serial_source.hpp"

namespace corvax::cli {
namespace {

std::string Seconds(std::int64_t ms) {
  char text[32];
  // One decimal place: 1234 ms gives "1.2 s".
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

void PrintSummary(std::FILE* out, const GangLanes& lanes) {
  std::vector<std::vector<std::string>> rows{{"lane", "bridge", "serial", "result", "time"}};
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    const GangLane& lane = *lanes[i];
    // A lane with no outcome shows an empty record and counts as failed.
    const UploadRecord record = lane.outcome ? lane.outcome->record : UploadRecord{};
    std::string result = lane.outcome ? std::string(lane.outcome->Status()) : std::string(kStatusFailed);
    // An upload whose number was not recorded is shown as that, not by its status.
    if (lane.outcome && lane.outcome->number == NumberFate::kNotRecorded) result = "number not recorded";
    // The last log line is added so the table shows why the lane failed.
    if (result == kStatusFailed && !record.last_line.empty()) result += ": " + record.last_line;
    rows.push_back({std::to_string(i + 1), lane.port, record.serial ? FormatSerial(*record.serial) : "-", result,
                    Seconds(record.duration_ms)});
  }
  PrintTable(out, rows);
}

}  // namespace

int RunGang(const UploadOptions& options, const SelectedFirmware& fw) {
  // A typed number is one number.
  if (options.serial) return Refuse(kExitRefused, "--serial: " + std::string(kTextGangOneNumber));
  const std::vector<std::string> ports = GangPorts(options.ports, fw.is_cx3);
  // CX3 images use USB bridges and HEX images use serial ports; finding none fails the command.
  if (ports.empty()) return Refuse(kExitFailed, fw.is_cx3 ? kNoUsbBridge : kNoSerialPort);

  // Each lane draws and reserves its own number, one after the other, before any job starts;
  // then each lane claims its number (a lane whose claim fails does not run).
  GangLanes lanes;
  // A nonzero status from any lane's check ends the whole command with that status before any job
  // runs.
  if (const int refused = PrepareGang(
          ports, ConfigDir(),
          [&options, &fw](SerialSource& serial) {
            if (const int status = ChooseSerial(serial, options); status != 0) return status;
            // Every lane asks the store itself, before any lane opens its port.
            if (const int status = RefuseUnapproved(serial, options, fw); status != 0) return status;
            // A preset ("sn.ini") is one number too.
            if (!GangAllowsSerialMode(serial.Mode()))
              return Refuse(kExitRefused, "--gang: " + std::string(kTextGangOneNumber));
            return 0;
          },
          lanes);
      refused != 0) {
    return refused;
  }
  // Claims happen only after every lane passed its check.
  ClaimGang(lanes, UploadRequest(options, fw));

  EventSink sink(stdout, options.json, ports);
  GangLaneHooks hooks;
  // Each lane's report tags its events with the lane number, the file path and its port.
  hooks.make_report = [&](GangLane& lane) -> std::unique_ptr<JobReport> {
    return std::make_unique<EventReport>(sink, lane.number, options.path, lane.port);
  };
  hooks.finished = [&](GangLane& lane) { sink.End(lane.number, *lane.outcome); };
  const int failed = RunGangLanes(lanes, hooks);
  int not_recorded = 0;
  for (const auto& lane : lanes) {
    // Lanes whose number was not recorded are counted on their own, apart from failed.
    not_recorded += lane->outcome && lane->outcome->number == NumberFate::kNotRecorded ? 1 : 0;
  }

  if (options.json) {
    sink.Raw(JsonObject()
                 .Add("event", "summary")
                 .Add("lanes", static_cast<std::int64_t>(lanes.size()))
                 .Add("succeeded", static_cast<std::int64_t>(lanes.size()) - failed)
                 .Add("failed", static_cast<std::int64_t>(failed))
                 .Add("not_recorded", static_cast<std::int64_t>(not_recorded))
                 .Str());
  } else {
    PrintSummary(stdout, lanes);
  }
  // Any failed lane makes the exit status 1.
  return failed == 0 ? 0 : 1;
}

}  // namespace corvax::cli
