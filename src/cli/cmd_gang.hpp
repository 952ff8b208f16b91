#pragma once
// corvax_cli upload --gang: one upload job per bridge (CX3) or serial port (HEX), all at once.

#include "cli/commands.hpp"
#include "job/firmware_file.hpp"
#include "job/job.hpp"

namespace corvax::cli {

// Lanes are options.ports (every bridge or serial port found when none is given or "auto").
// Each lane has its own link, its own serial-number source (in factory mode its own database
// connection, draw, reservation and record) and its own upload record. A failing lane never stops
// the others. 0 when every lane succeeded, 1 otherwise, 2 for bad arguments.
int RunGang(const UploadOptions& options, const SelectedFirmware& fw);

// Factory mode (--master): 0 when the image may be programmed, else exit status 2 after the
// refusal (not on the list of approved images, or the list could not be read).
int RefuseUnapproved(SerialSource& serial, const UploadOptions& options, const SelectedFirmware& fw);

// The job an upload's options ask for with the selected file (port: --port).
[[nodiscard]] JobRequest UploadRequest(const UploadOptions& options, const SelectedFirmware& fw);

}  // namespace corvax::cli
