#include "job/job.hpp"

namespace corvax {

// Placeholder until the serial-port path lands.
int RunSerialPortJob(JobFrontEnd& front, const JobDevices&) {
  front.AddLogLine("");
  front.AddLogLine("Failed to upload new firmware");
  front.AddLogLine("If device is blinking reset it and try again");
  return 1;
}

}  // namespace corvax
