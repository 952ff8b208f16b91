// Saves a picture of the operator window after a finished factory-mode upload:
//   corvax_window_snapshot OUT.png FIRMWARE [--dark] [--fault NAME[=N]] [--label-printer URI]
// It starts the simulated logger (corvax_sim) for the image's generation, a fresh SQLite
// serial-number database in a temporary folder, opens the window in factory mode, selects FIRMWARE
// (shown as given: pass a relative path), presses Start and takes the picture once the result is
// in the status bar. --dark draws it in a dark palette; --fault gives the simulated logger a fault
// (corvax_sim --fault), to see a failure; --label-printer sets a label printer ("tcp://HOST:PORT"),
// to see the label's button and, with a printer that is not there, its failure. The journal is a
// fresh one in the temporary folder. Run it under a display (xvfb-run) to see the
// desktop's own style.
#include <QApplication>
#include <QElapsedTimer>
#include <QPalette>
#include <QPixmap>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "record/label.hpp"
#include "record/upload_record.hpp"
#include "support/scoped_env.hpp"
#include "support/sim_process.hpp"
#include "ui/corvax_firmdlg.hpp"

namespace {

constexpr int kJobTimeoutMs = 60000;  // the hex path waits for the logger's restart

QPalette DarkPalette() {
  QPalette p;
  p.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
  p.setColor(QPalette::WindowText, QColor(0xe6, 0xe6, 0xe6));
  p.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
  p.setColor(QPalette::AlternateBase, QColor(0x33, 0x33, 0x33));
  p.setColor(QPalette::Text, QColor(0xe6, 0xe6, 0xe6));
  p.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
  p.setColor(QPalette::ButtonText, QColor(0xe6, 0xe6, 0xe6));
  p.setColor(QPalette::Highlight, QColor(0x3d, 0x7a, 0xd6));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::ToolTipBase, QColor(0x3a, 0x3a, 0x3a));
  p.setColor(QPalette::ToolTipText, QColor(0xe6, 0xe6, 0xe6));
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, QColor(0x80, 0x80, 0x80));
  }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUT.png FIRMWARE [--dark]\n", argv[0]);
    return 2;
  }
  std::vector<std::string> faults;
  bool dark = false;
  std::string label_printer;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dark") == 0) dark = true;
    if (std::strcmp(argv[i], "--fault") == 0 && i + 1 < argc) {
      faults.push_back("--fault");
      faults.push_back(argv[++i]);
    }
    if (std::strcmp(argv[i], "--label-printer") == 0 && i + 1 < argc) label_printer = argv[++i];
  }
  if (dark) {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(DarkPalette());
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  const std::string firmware = argv[2];

  QTemporaryDir config;
  const std::string db = config.filePath(QStringLiteral("serials.db")).toStdString();
  std::ofstream(db).flush();
  {
    std::ofstream ini(config.filePath(QStringLiteral("cx_firm.ini")).toStdString());
    ini << "[database]\nfilename=" << db << "\n[records]\njournal=uploads.jsonl\n";
    if (!label_printer.empty()) {
      ini << "[label]\nprinter=" << label_printer << "\ntemplate=label.zpl\n";
      std::ofstream(config.filePath(QStringLiteral("label.zpl")).toStdString()) << "^XA^FD{serial}^FS^XZ\n";
    }
  }

  corvax::DlgEnvironment env = corvax::DefaultDlgEnvironment({"master"});
  env.config_dir = config.path().toStdString() + "/";
  env.list_serial_ports = [] { return std::vector<std::string>{"/dev/ttyS0", "/dev/ttyUSB0"}; };
  env.devices.labels = corvax::SettingsLabelPrinter(env.config_dir);
  env.devices.records = std::make_shared<corvax::JournalWriter>(corvax::JournalPath(env.config_dir));
  corvax::CCorvax_firmDlg dlg(std::move(env));
  dlg.LoadFirmware(firmware);
  dlg.RefreshControls();
  if (dlg.FirmwarePath().empty()) return 1;

  std::unique_ptr<corvax::test::SimProcess> sim;
  std::unique_ptr<corvax::test::ScopedEnv> ports;
  try {
    sim = std::make_unique<corvax::test::SimProcess>(
        [&] {
          std::vector<std::string> args{"--gen", dlg.IsCx3Image() ? "cx3" : "hex"};
          args.insert(args.end(), faults.begin(), faults.end());
          return args;
        }(),
        corvax::test::SimProcess::Recording::kOff);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot start the simulated logger: %s\n", e.what());
    return 1;
  }
  ports = std::make_unique<corvax::test::ScopedEnv>(dlg.IsCx3Image() ? "CORVAX_USB_PORTS" : "CORVAX_SERIAL_PORTS",
                                                    sim->link_path());

  dlg.show();
  dlg.OnStartUpload();
  int status = 0;
  QElapsedTimer waited;
  waited.start();
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    const bool done = dlg.State() == corvax::JobState::kSucceeded || dlg.State() == corvax::JobState::kFailed;
    if (!done && waited.elapsed() < kJobTimeoutMs) return;
    poll.stop();
    if (!done) status = 1;
    QTimer::singleShot(300, [&] {
      if (!dlg.grab().save(out, "PNG")) status = 1;
      app.quit();
    });
  });
  poll.start(50);
  app.exec();
  return status;
}
