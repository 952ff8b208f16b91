#pragma once
// The application object: a Qt application that runs the main window modally and ends when it
// closes. Message boxes of every layer go to Qt message boxes while it lives.

#include <QApplication>

namespace corvax {

class CCorvax_firmApp : public QApplication {
 public:
  // argc/argv as given to main(); Qt takes out its own options (-platform, -style, ...).
  CCorvax_firmApp(int& argc, char** argv);
  ~CCorvax_firmApp() override;

  // Builds the main window from the command line, runs it modally, returns the exit status (0).
  int InitInstance();
};

// Routes ShowMessage to modal QMessageBoxes on the user-interface thread, over the active window.
void InstallMessageBoxSink();

}  // namespace corvax
