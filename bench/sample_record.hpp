#pragma once
// A typical record of a factory upload on a CX3 line, for the benchmarks that write records.

#include <chrono>
#include <string>
#include <utility>

#include "record/upload_record.hpp"

namespace corvax::bench {

inline UploadRecord SampleRecord(std::string station, std::string front_end) {
  UploadRecord r;
  r.time = std::chrono::system_clock::now();
  r.station = std::move(station);
  r.user = "operator";
  r.tool_version = ToolVersion();
  r.front_end = std::move(front_end);
  r.port = "/dev/ttyUSB0";
  r.bridge_serial = "FT4XK2AB";
  r.file = "/srv/firmware/cx3/logger-02.16.cx3";
  r.file_size = 262144;
  r.sha256 = std::string(64, 'c');
  r.version = 0x0216;
  r.device_code = 5;
  r.device_id = "CX3 logger";
  r.logger_device_code = 5;
  r.logger_version = 0x0215;
  r.serial_source = "database";
  r.result = 0;
  r.last_line = "upload succeeded";
  r.duration_ms = 41234;
  return r;
}

}  // namespace corvax::bench
