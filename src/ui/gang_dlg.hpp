#pragma once
// The gang view: one row per bridge (CX3) or serial port (HEX) with the lane's state, progress,
// serial number and result, and one button that starts every lane at once. The lanes are the
// shared gang lanes (job/gang.hpp): each its own job thread, front end, link and serial-number
// source. The view refuses to close while lanes run; results stay until the next start.
//
// Threads: every member function runs on the user-interface thread. The lanes' front ends reach
// the rows only through m_ui; the lanes run under one runner thread that the view joins after
// its finished message, and on destruction after releasing it.

#include <QDialog>
#include <QString>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/types.hpp"
#include "job/gang.hpp"
#include "ui/ui_dispatcher.hpp"

class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace corvax {

// What the gang view takes from the window when it opens.
struct GangSetup {
  std::string path;
  bool is_cx3 = false;
  FirmwareInfo info;
  bool allow_downgrade = false;
  std::string config_dir;
  bool factory_mode = false;
  SerialMode mode = SerialMode::None;       // the window's "Serial Number" choice
  std::vector<std::string> ports;           // one lane each
  std::function<void(const QString&)> log;  // the window's log (each lane's lines, named by lane)
  std::optional<JobDevices> devices;        // what the lanes talk to; nothing: DefaultJobDevices()
  // Asks the operator to confirm (a question with Yes and No); null: a message box.
  std::function<bool(const QString& question)> confirm;
  // The bridge's USB serial number of a lane's device path, where known (empty: unknown); null:
  // the system's.
  std::function<std::string(const std::string& path)> bridge_serial;
};

class CGangDlg : public QDialog {
 public:
  // Table columns.
  enum Column { kColPort, kColState, kColProgress, kColSerial, kColResult, kColumns };

  explicit CGangDlg(GangSetup setup, QWidget* parent = nullptr);
  ~CGangDlg() override;
  CGangDlg(const CGangDlg&) = delete;
  CGangDlg& operator=(const CGangDlg&) = delete;

  // "Start &All" (then "Retry &failed"): every lane that has not passed, at once. A lane that
  // passed stays passed: programming it again takes OnProgramAgain on that lane.
  void OnStartAll();
  // Programs one lane that passed again, after the operator confirmed it (the question names the
  // lane and the number its logger holds). False: not confirmed, or not possible now.
  bool OnProgramAgain(int row);
  void SetConfirmForTest(std::function<bool(const QString&)> confirm) { m_setup.confirm = std::move(confirm); }
  [[nodiscard]] bool Passed(int row) const { return m_passed.at(static_cast<std::size_t>(row)); }
  [[nodiscard]] bool IsRunning() const { return m_runner.joinable(); }
  // A cell's text (tests).
  [[nodiscard]] QString CellText(int row, Column column) const;
  [[nodiscard]] int Rows() const;

  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  friend class GangLaneReport;
  void SetCell(int row, Column column, const QString& text);
  void OnLaneLog(int row, const QString& text);
  void OnLaneStarted(int row);
  void OnLaneFinished(int row, const GangLane& lane);
  void OnGangFinished();
  void RefreshButtons();
  // Starts the lanes of these rows.
  void StartRows(const std::vector<int>& rows);
  // On the runner thread: the image check, each lane's store work, then the lanes.
  void RunGang(const std::vector<std::string>& ports);
  [[nodiscard]] int RowOfLane(const GangLane& lane) const {
    return m_laneRows.at(static_cast<std::size_t>(lane.number - 1));
  }

  GangSetup m_setup;
  QTableWidget* m_table = nullptr;
  std::vector<QProgressBar*> m_bars;
  std::vector<bool> m_passed;      // per row: its logger passed (numbered and verified)
  std::vector<QString> m_written;  // per row: the number its logger holds after passing
  std::vector<int> m_laneRows;     // per lane of the current run (its number - 1): its row
  QPushButton* m_btnStart = nullptr;
  QPushButton* m_btnClose = nullptr;
  QLabel* m_summary = nullptr;

  GangLanes m_lanes;
  GangLaneHooks m_hooks;
  std::thread m_runner;
  std::atomic<int> m_failed{0};
  QString m_notStarted;  // why the last start ran no lane (set on the view's thread)
  mutable UiDispatcher m_ui{this};
};

}  // namespace corvax
