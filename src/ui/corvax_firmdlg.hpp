#pragma once
// The operator window: a wiring of small parts. The buttons, the port selector and the version
// label are its own; the "File Info" panel (FilePanel), the "Serial Number" group (SerialGroup),
// the operator log (OperatorLog), the status band with the progress bar (StatusBand) and the job
// runner (JobRunner) are parts with files of their own; the desktop comes in through
// DlgEnvironment. Laid out with Qt layouts: the window can be resized and the log takes the room
// it gains.
//
// Threads: every member function runs on the window's (user-interface) thread, except AddLogLine,
// which any thread may call. The job runs on the JobRunner's worker with a JobRequest fixed at
// Start; the window shows what the runner signals and the job's outcome.

#include <QDialog>
#include <QString>
#include <QUrl>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/types.hpp"
#include "job/job.hpp"
#include "serial/serial_source.hpp"
#include "ui/cl_info.hpp"
#include "ui/dlg_environment.hpp"
#include "ui/job_runner.hpp"
#include "ui/job_status.hpp"
#include "ui/serial_worker.hpp"
#include "ui/ui_dispatcher.hpp"

class QAction;
class QComboBox;
class QLabel;
class QMenu;
class QPushButton;

namespace corvax {

class ShiftView;

class FilePanel;
class OperatorLog;
class SerialGroup;
class StatusBand;

class CCorvax_firmDlg : public QDialog {
 public:
  // Builds and initialises the window: command line, serial-number source (which may show
  // message boxes in factory mode), port selector, controls. Not shown yet.
  explicit CCorvax_firmDlg(DlgEnvironment env, QWidget* parent = nullptr);
  // Releases a running job's worker from the window and waits for the job to end.
  ~CCorvax_firmDlg() override;
  CCorvax_firmDlg(const CCorvax_firmDlg&) = delete;
  CCorvax_firmDlg& operator=(const CCorvax_firmDlg&) = delete;

  // Handlers.
  void OnSelectFirmware();
  void LoadFirmware(const std::string& path);
  // In factory mode: shows on the band when the store's approved list refuses the selection.
  void CheckImageApproved(const std::string& path, const FirmwareInfo& info);
  // The last numbered logger's label once more.
  void OnPrintLabelAgain();
  void OnStartUpload();
  void OnExit();
  void OpenHelpPage();
  void OnSerialFromDatabase();
  void OnSerialManual();
  void OnSerialNone();
  void OnKillFocusSerial();
  void OnSysCommand(unsigned id);
  // "Save Log...": asks for a file and writes the log into it.
  void OnSaveLog();
  // Writes the log's lines to path as UTF-8 text, one line feed after each; the log's empty first
  // line is left out. False (after a message box) when the file cannot be written.
  bool SaveLog(const QString& path);
  // "Gang...": the gang view for the selected image, one lane per bridge (CX3) or serial port
  // (HEX); modal. Nothing while a job runs or no file is selected.
  void OnGang();
  // The runner's job has ended: the window shows its outcome.
  void ShowOutcome(const JobOutcome& outcome);

  // "auto", then the USB bridges while a CX3 image is selected, else the serial ports; keeps the
  // current entry when it is still listed.
  void FillPortSelector();
  void RefreshControls();
  // True while the job thread has not ended (waits at most kJobRunningWaitMs for it).
  [[nodiscard]] bool IsJobRunning();
  // True while the serial-number source has work of the window's queued or running on its
  // thread (the store opening, a draw), the job's claim aside.
  [[nodiscard]] bool SerialBusy() const { return m_serialPending > 0; }
  // The shift view's texts (tests): "3 passed, 1 failed" since the window opened, the same for
  // today (the journal's jobs before the window opened included), the last number written.
  [[nodiscard]] QString ShiftText() const;
  [[nodiscard]] QString TodayText() const;
  // "Retry": opens the store again (factory mode) and draws a number.
  void OnRetryStore();

  // The window's progress callback: owner is the window. Hands the report to JobProgressCallback,
  // which reports into the window as a running job does.
  static int DlgProgressCallback(int type, int position, std::string_view text, void* owner);

  [[nodiscard]] bool FactoryMode() const { return m_flags.factory_mode; }
  [[nodiscard]] QUrl HelpUrl() const { return m_helpUrl; }
  [[nodiscard]] const SerialSource& Serial() const { return m_serial; }
  // What the status bar shows.
  [[nodiscard]] JobState State() const;

  // The selection.
  [[nodiscard]] std::string FirmwarePath() const;
  [[nodiscard]] bool IsCx3Image() const;
  [[nodiscard]] FirmwareInfo FileInfo() const;
  [[nodiscard]] bool AllowDowngrade() const { return m_allowDowngrade.load(); }
  // The selector's entry on the path it serves ("auto" for the other path).
  [[nodiscard]] std::string SelectedPort() const;
  [[nodiscard]] std::string SelectedBridge() const;
  // Appends one line below everything in the log (each text starts a new line, the first line
  // stays empty). Safe from any thread; never fails towards its caller.
  void AddLogLine(std::string_view text);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 public:
  // Closing the window ends the dialog through reject(), refused while a job runs. No key calls
  // either: Escape and Enter never end the window (its log would be lost with it).
  void reject() override;
  void accept() override;

 private:
  void CreateControls();
  void WireControls();
  void OnInitDialog();
  void AppendLogLineNow(const QString& text);
  // The request of a job started now: the selection and the selector's entry.
  [[nodiscard]] JobRequest MakeRequest() const;
  void AddWindowMenuEntries(QMenu& menu);
  // Runs work on the serial-number source's thread; then, here, done and a refresh.
  void RunOnSerialThread(std::function<void()> work, std::function<void()> done = {});
  // The job's number could not be fixed: no job; the band says why.
  void ShowRefused(const QString& problem);
  // Opens the window's menu at the focused control (Shift+F10, the Menu key).
  void OpenMenuAtFocus();

  // Widgets and parts (owned by Qt's parent chain).
  QPushButton* m_btnSelect = nullptr;     // 1002
  QPushButton* m_btnStart = nullptr;      // 1003
  QPushButton* m_btnHelp = nullptr;       // 32
  QPushButton* m_btnExit = nullptr;       // 1010
  QPushButton* m_btnRetry = nullptr;      // "Retry" the store, on the status band
  QPushButton* m_btnReprint = nullptr;    // "Print label again", when a label printer is set
  QComboBox* m_comboPort = nullptr;       // 1020
  QLabel* m_labelVersionLabel = nullptr;  // 1011
  FilePanel* m_filePanel = nullptr;
  SerialGroup* m_serialGroup = nullptr;
  OperatorLog* m_log = nullptr;
  StatusBand* m_status = nullptr;
  QAction* m_actSaveLog = nullptr;
  QAction* m_actGang = nullptr;

  DlgEnvironment m_env;
  QString m_strVersionLabel;
  QUrl m_helpUrl;

  // The selection.
  mutable std::mutex m_selectionLock;
  std::string m_strFirmwarePath;
  FirmwareInfo m_fileInfo;
  bool m_isCx3Image = false;

  CommandLineFlags m_flags;
  std::atomic<bool> m_allowDowngrade{false};
  CL_info m_cmdInfo{&m_flags};
  SerialSource m_serial;
  // Owns m_serial's store work; declared after it and before the runner, whose job may wait on it.
  std::unique_ptr<SerialWorker> m_serialWorker;
  int m_serialPending = 0;
  std::optional<UploadRecord> m_labelRecord;  // the record of the last logger whose label was due
  bool m_printingLabel = false;
  int m_jobCount = 0;                  // jobs started since the window opened
  std::unique_ptr<ShiftView> m_shift;  // results since the window opened and today's
  bool m_sound = true;                 // "cx_firm.ini" [window] sound
  void SignalResult(bool passed);      // window work queued on the serial worker and not yet done here

  std::unique_ptr<JobRunner> m_runner;

  bool m_closing = false;
  bool m_checkingSerial = false;  // a check of the serial field is showing its message
  mutable UiDispatcher m_ui{this};
};

}  // namespace corvax
