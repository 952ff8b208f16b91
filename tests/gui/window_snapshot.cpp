// Saves a picture of the operator window: corvax_window_snapshot out.png [firmware file].
// The window shows sample ports and log lines; with a firmware file, its panel is filled too.
#include <QApplication>
#include <QPixmap>
#include <QTimer>
#include <cstdio>

#include "ui/corvax_firmdlg.hpp"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s out.png [firmware file]\n", argv[0]);
    return 2;
  }
  corvax::DlgEnvironment env = corvax::DefaultDlgEnvironment({});
  env.list_serial_ports = [] { return std::vector<std::string>{"/dev/ttyS0", "/dev/ttyUSB0"}; };
  corvax::CCorvax_firmDlg dlg(std::move(env));
  if (argc > 2) {
    dlg.LoadFirmware(argv[2]);
    dlg.RefreshControls();
  }
  dlg.AddLogLine("trying USB port 0");
  dlg.AddLogLine("device found");
  dlg.AddLogLine("uploading...");
  dlg.AddLogLine("comparing ...");
  dlg.AddLogLine("upload succeeded");
  dlg.SetProgressRange(0, 100);
  dlg.SetProgressPos(100);
  dlg.show();
  int status = 0;
  QTimer::singleShot(300, [&] {
    if (!dlg.grab().save(QString::fromLocal8Bit(argv[1]), "PNG")) status = 1;
    app.quit();
  });
  app.exec();
  return status;
}
