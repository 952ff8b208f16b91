/*
 * Builds the About box with fixed positions and sizes in dialog units taken from the dialog's
 * font, so the layout grows with the font. The version label starts empty. The caller sets
 * m_strVersionLabel before exec(), and showEvent copies it into the label through DoDataExchange
 * on each showing.
 */
#include "ui/about_dlg.hpp"

#include <QLabel>
#include <QPushButton>

#include "ui/dialog_units.hpp"

namespace corvax {

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("About corvax_firm"));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  const DialogUnits du(font());
  setFixedSize(du.Size(235, 55));

  auto* name = new QLabel(QStringLiteral("Corvax Firmware"), this);
  name->setTextFormat(Qt::PlainText);  // an '&' would be shown as it is
  name->setGeometry(du.Rect(17, 15, 60, 8));

  m_labelVersion = new QLabel(this);
  m_labelVersion->setObjectName(QStringLiteral("1011"));
  m_labelVersion->setGeometry(du.Rect(80, 15, 66, 13));
  m_labelVersion->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  auto* about = new QLabel(QStringLiteral("Firmware upload"), this);
  about->setGeometry(du.Rect(18, 33, 74, 8));

  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName(QStringLiteral("1"));
  ok->setGeometry(du.Rect(178, 7, 50, 14));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

CAboutDlg::~CAboutDlg() = default;

// The copy runs before the base class shows the window, so the first paint already has the text.
void CAboutDlg::showEvent(QShowEvent* event) {
  DoDataExchange();
  QDialog::showEvent(event);
}

void CAboutDlg::DoDataExchange() { m_labelVersion->setText(m_strVersionLabel); }

}  // namespace corvax
