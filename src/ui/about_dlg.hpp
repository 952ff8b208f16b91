#pragma once
// The About box: program name, version label and one line about the program.

#include <QDialog>
#include <QString>

class QLabel;

namespace corvax {

class CAboutDlg : public QDialog {
 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
  ~CAboutDlg() override;

  // Shown in control 1011 when the box opens; set it before exec().
  QString m_strVersionLabel;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void DoDataExchange();

  QLabel* m_labelVersion = nullptr;  // 1011
};

}  // namespace corvax
