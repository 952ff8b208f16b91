// corvax_cli upload: selects the file like the window, chooses the serial number like the window
// (typed with --serial, the database in factory mode, else the "sn.ini" preset or none), runs the
// shared upload job and, in factory mode, records the number afterwards.
#include <cstdio>

#include "cli/cmd_gang.hpp"
#include "cli/commands.hpp"
#include "cli/event_front.hpp"
#include "cli/terminal_front.hpp"
#include "common/config.hpp"
#include "job/firmware_file.hpp"
#include "job/job.hpp"
#include "serial/serial_source.hpp"

namespace corvax::cli {

int RunUpload(const UploadOptions& options) {
  const SelectedFirmware fw = ClassifyFirmware(options.path);
  if (!fw.accepted) {
    std::fprintf(stderr, "%s\n", fw.message.c_str());
    return 2;
  }
  if (options.gang) return RunGang(options, fw);

  SerialSource serial(ConfigDir());
  if (options.serial) {
    // A typed number: Manual mode, the database is not opened. The window's field holds at most
    // eight characters; a longer argument is refused rather than cut.
    if (options.serial->size() > 8) {
      std::fprintf(stderr, "Wrong serial number\n");
      return 2;
    }
    if (serial.CheckManualSerial(*options.serial) != 0) return 2;
    serial.OnSerialManual();
  } else {
    serial.StartUp(options.master);
    // Start checks a Manual number as the window's Start button does: a factory station whose
    // database failed, or an unreadable "sn.ini" preset, must not program a logger with number 0.
    if (serial.Mode() == SerialMode::Manual && serial.CheckManualSerial(serial.View().edit_text) != 0) return 2;
  }

  int result = 1;
  if (options.json) {
    EventSink sink(stdout, true, {});
    EventFront front({options.path, fw.is_cx3, fw.info, options.master, options.port}, serial, sink, 0);
    JobDevices devices = DefaultJobDevices();
    devices.on_record = [&sink](const UploadRecord& record) { sink.End(0, record); };
    sink.Start(0, options.path, options.port);
    result = RunUploadJob(front, devices);
  } else {
    TerminalFront front(options.path, fw.is_cx3, fw.info, serial, options.master, options.port, stdout);
    result = RunUploadJob(front, DefaultJobDevices());
  }
  if (options.master && !options.serial) serial.OnJobFinished(result);
  return result == 0 ? 0 : 1;
}

}  // namespace corvax::cli
