#include "job/job.hpp"

namespace corvax {

// Placeholder until the USB path lands.
int RunUsbJob(JobFrontEnd& front, const JobDevices&) {
  front.AddLogLine("corvax not found");
  return 1;
}

}  // namespace corvax
