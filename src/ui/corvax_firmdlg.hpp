#pragma once
// The operator window: firmware selection and its "File Info" panel, the operator log, the
// status bar with the job's state, its result and the progress bar, the "Serial Number" group,
// the serial-port selector, and the upload job on a worker thread. Laid out with Qt layouts:
// the window can be resized and the log takes the room it gains.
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
#include <vector>

#include "common/types.hpp"
#include "job/job.hpp"
#include "serial/serial_source.hpp"
#include "ui/cl_info.hpp"
#include "ui/job_runner.hpp"
#include "ui/job_status.hpp"
#include "ui/ui_dispatcher.hpp"

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QStatusBar;

namespace corvax {

class ElidedLabel;

// Host of the help page when "cx_firm.ini" [help] host gives none.
inline constexpr std::string_view kDefaultHelpHost = "https://help.corvax.example";
// Path and query of the help page on its host.
inline constexpr std::string_view kHelpPagePath = "/tiki-index.php?page=Corvax+Firmware+Update";

// The help page address for a configured host. A host without a scheme gets "http://"; a host
// that is empty or names any scheme other than http or https gives kDefaultHelpHost instead, so a
// settings file cannot make the help key open a local file or start another program.
[[nodiscard]] QUrl HelpPageUrl(std::string_view host);

// Everything the window takes from outside; tests replace parts of it.
struct DlgEnvironment {
  std::vector<std::string> args;  // command-line arguments after the program name
  std::string config_dir;         // folder of "cx_firm.ini" and "sn.ini", ending in '/'
  // The serial ports for the selector, in the system's order.
  std::function<std::vector<std::string>()> list_serial_ports;
  // The USB bridges for the selector while a CX3 image is selected, in index order.
  std::function<std::vector<std::string>()> list_usb_bridges;
  // Modal file-open dialog; nullopt when the operator cancels.
  std::function<std::optional<std::string>(QWidget* owner)> choose_firmware;
  // Modal file-save dialog for the log; nullopt when the operator cancels.
  std::function<std::optional<std::string>(QWidget* owner)> choose_log_file;
  // Opens an address in the desktop's browser; the outcome is not reported.
  std::function<void(const QUrl&)> open_url;
  // What the window's jobs talk to (tests put a scripted upload in).
  JobDevices devices;
};

// The real machine: ConfigDir(), ListSerialPorts(64), ListUsbBridges(), QFileDialog (open and save),
// QDesktopServices and DefaultJobDevices().
[[nodiscard]] DlgEnvironment DefaultDlgEnvironment(std::vector<std::string> args);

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
  void OnJobFinished(const JobOutcome& outcome);

  // "auto", then the USB bridges while a CX3 image is selected, else the serial ports; keeps the
  // current entry when it is still listed.
  void FillPortSelector();
  void RefreshControls();
  // True while the job thread has not ended (waits at most kJobRunningWaitMs for it).
  [[nodiscard]] bool IsJobRunning();

  // The window's progress callback: owner is the window. Hands the report to JobProgressCallback,
  // which reports into the window as a running job does.
  static int DlgProgressCallback(int type, int position, std::string_view text, void* owner);

  [[nodiscard]] bool FactoryMode() const { return m_flags.factory_mode; }
  [[nodiscard]] QUrl HelpUrl() const { return m_helpUrl; }
  [[nodiscard]] const SerialSource& Serial() const { return m_serial; }
  // What the status bar shows.
  [[nodiscard]] JobState State() const { return m_jobState; }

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
  bool eventFilter(QObject* watched, QEvent* event) override;

 public:
  // Closing the window ends the dialog through reject(), refused while a job runs. No key calls
  // either: Escape and Enter never end the window (its log would be lost with it).
  void reject() override;
  void accept() override;

 private:
  void CreateControls();
  void OnInitDialog();
  void AppendLogLineNow(const QString& text);
  // The job's progress on the bar (and in the status band while it uploads).
  void ShowProgress(const JobProgress& progress);
  // The status bar: a job is starting / has ended.
  void ShowJobStarted();
  void SetJobState(JobState state);
  // The request of a job started now: the selection and the selector's entry.
  [[nodiscard]] JobRequest MakeRequest() const;
  void UpdateStatusBar();
  // The serial field's colours and the source beside it; part of RefreshControls.
  void RefreshSerialLook();
  void AddWindowMenuEntries(QMenu& menu);

  // Widgets (owned by Qt's parent chain).
  QComboBox* m_comboPort = nullptr;         // 1020
  QLineEdit* m_editSerial = nullptr;        // 1004
  QPushButton* m_btnExit = nullptr;         // 1010
  QPlainTextEdit* m_editLog = nullptr;      // 1000
  QPushButton* m_btnStart = nullptr;        // 1003
  QPushButton* m_btnSelect = nullptr;       // 1002
  QPushButton* m_btnHelp = nullptr;         // 32
  QProgressBar* m_progress = nullptr;       // 1001
  QRadioButton* m_radioDatabase = nullptr;  // 1013
  QRadioButton* m_radioManual = nullptr;    // 1014
  QRadioButton* m_radioNone = nullptr;      // 1015
  ElidedLabel* m_editName = nullptr;        // 1006
  QLabel* m_labelSize = nullptr;            // 1007 (hidden)
  QLabel* m_labelDate = nullptr;            // 1008
  QLabel* m_labelVersion = nullptr;         // 1009
  QLabel* m_labelVersionLabel = nullptr;    // 1011
  QLabel* m_labelDeviceCode = nullptr;      // 1018
  QLabel* m_labelDeviceId = nullptr;        // 1019
  QStatusBar* m_statusBar = nullptr;        // 59393
  QLabel* m_labelStatus = nullptr;          // 104: the job's state, large
  QLabel* m_labelStatusDetail = nullptr;    // beside it
  QLabel* m_labelSerialSource = nullptr;    // where the number in 1004 comes from
  QAction* m_actSaveLog = nullptr;
  QAction* m_actGang = nullptr;

  DlgEnvironment m_env;
  QString m_strVersionLabel;
  QUrl m_helpUrl;

  // The selection; written on this thread, read by the job's worker.
  mutable std::mutex m_selectionLock;
  std::string m_strFirmwarePath;
  FirmwareInfo m_fileInfo;
  bool m_isCx3Image = false;

  CommandLineFlags m_flags;
  std::atomic<bool> m_allowDowngrade{false};
  CL_info m_cmdInfo{&m_flags};
  SerialSource m_serial;

  // The job: its runner, and the serial number of the last one started (fixed at Start).
  std::unique_ptr<JobRunner> m_runner;
  SerialSnapshot m_jobSerial;

  // The status bar's state (the number it names is m_jobSerial's); the job's last log line, or
  // why its number was not recorded: the reason shown when it fails.
  JobState m_jobState = JobState::kReady;
  QString m_lastJobLine;

  bool m_closing = false;
  bool m_checkingSerial = false;  // a check of the serial field is showing its message
  mutable UiDispatcher m_ui{this};
};

}  // namespace corvax
