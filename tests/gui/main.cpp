// Runs every window test class in one process (one QApplication).
#include <QApplication>

int RunAppTests(int argc, char** argv);
int RunMainWindowTests(int argc, char** argv);
int RunSelectionUploadTests(int argc, char** argv);
int RunSerialSnapshotTests(int argc, char** argv);
int RunGangTests(int argc, char** argv);
int RunOperatorStationTests(int argc, char** argv);

// Qt permits one QApplication per process, so it is made once here and every runner below shares
// it; it must exist before any runner creates a widget.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // Every runner is called whatever the earlier ones returned; the sum is only compared with zero.
  int failed = 0;
  failed += RunAppTests(argc, argv);
  failed += RunMainWindowTests(argc, argv);
  failed += RunSelectionUploadTests(argc, argv);
  failed += RunSerialSnapshotTests(argc, argv);
  failed += RunGangTests(argc, argv);
  failed += RunOperatorStationTests(argc, argv);
  // A sum of 2 from one suite and 1 from another still gives exit code 1.
  return failed == 0 ? 0 : 1;
}
