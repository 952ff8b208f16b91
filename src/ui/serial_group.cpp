#include "ui/serial_group.hpp"

#include <QFocusEvent>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

#include "serial/serial_source.hpp"
#include "ui/job_status.hpp"
#include "ui/resource_ids.hpp"
#include "ui/widget_text.hpp"

namespace corvax {
namespace {

constexpr int kSerialDigits = 8;  // the field takes at most 8 characters

// Font of the field: the one value the operator must check.
QFont SerialFont(const QFont& base) {
  QFont f = base;
  if (f.pointSizeF() > 0) {
    f.setPointSizeF(f.pointSizeF() * 1.3);
  } else {
    f.setPixelSize(f.pixelSize() * 13 / 10);
  }
  f.setBold(true);
  f.setStyleHint(QFont::TypeWriter);
  return f;
}

}  // namespace

SerialGroup::SerialGroup(const SerialSource& source, QWidget* parent)
    : QGroupBox(QStringLiteral("Serial Number"), parent), source_(source) {
  setStyleSheet(kGroupStyle);
  const auto make_radio = [this](int id, const QString& text) {
    auto* radio = new QRadioButton(text, this);
    radio->setObjectName(IdName(id));
    return radio;
  };
  database_ = make_radio(kIdcSerialDatabase, QStringLiteral("From &database"));
  manual_ = make_radio(kIdcSerialManual, QStringLiteral("&Manual"));
  none_ = make_radio(kIdcSerialNone, QStringLiteral("Do&n't use"));

  field_ = new QLineEdit(this);
  field_->setObjectName(IdName(kIdcSerial));
  field_->setFont(SerialFont(parent->font()));
  const QFontMetrics fm(field_->font());
  field_->setMinimumWidth(fm.horizontalAdvance(QStringLiteral("DDDDDDDD")) + fm.averageCharWidth() * 3);
  field_->setMaxLength(kSerialDigits);
  field_->installEventFilter(this);
  origin_ = MakeStatic(QString(), this);
  origin_->setObjectName(QStringLiteral("serialSource"));

  // The three sources; the number beside "Manual", where it came from below it.
  auto* grid = new QGridLayout(this);
  grid->addWidget(database_, 0, 0);
  grid->addWidget(manual_, 1, 0);
  grid->addWidget(field_, 1, 1);
  grid->addWidget(none_, 2, 0);
  grid->addWidget(origin_, 2, 1);
  grid->setColumnStretch(1, 1);
}

void SerialGroup::Show() {
  const SerialView view = source_.View();
  switch (view.checked) {
    case SerialMode::Database: database_->setChecked(true); break;
    case SerialMode::Manual: manual_->setChecked(true); break;
    case SerialMode::None: none_->setChecked(true); break;
  }
  database_->setEnabled(view.database_enabled);
  manual_->setEnabled(view.manual_enabled);
  none_->setEnabled(view.none_enabled);
  field_->setText(Q(view.edit_text));
  field_->setEnabled(view.edit_enabled);
  RefreshLook();
}

void SerialGroup::RefreshLook() {
  const SerialMode mode = source_.Mode();
  const bool wanted = SerialNumberWanted(mode, source_.DbAvailable());
  QString origin = QStringLiteral("\u2191 ");  // points at the number above it
  if (waiting_) {
    origin += Q(kStrWaitingForDatabase);
  } else if (source_.FactoryMode() && !source_.DbAvailable() && !source_.StoreProblem().empty()) {
    origin += QStringLiteral("database failed");
  } else if (!wanted) {
    origin += mode == SerialMode::Database ? QStringLiteral("not written: no database") : QStringLiteral("not written");
  } else if (mode == SerialMode::Database) {
    origin += QStringLiteral("from the database");
  } else if (source_.PresetSerial()) {
    origin += QStringLiteral("preset in sn.ini");
  } else {
    origin += QStringLiteral("typed in");
  }
  origin_->setText(origin);
  origin_->setToolTip(Q(source_.StoreProblem()));

  // A locked field whose number will be written is drawn in the normal text colour on the
  // window's background: read-only, but as legible as any value. A number that will not be
  // written stays greyed.
  QPalette look = window()->palette();
  if (wanted && !field_->isEnabled()) {
    look.setColor(QPalette::Disabled, QPalette::Text, look.color(QPalette::Active, QPalette::Text));
    look.setColor(QPalette::Disabled, QPalette::Base, look.color(QPalette::Active, QPalette::Window));
  }
  field_->setPalette(look);
}

void SerialGroup::SetWaiting(bool waiting) {
  if (waiting_ == waiting) return;
  waiting_ = waiting;
  RefreshLook();
}

bool SerialGroup::eventFilter(QObject* watched, QEvent* event) {
  if (watched == field_ && event->type() == QEvent::FocusOut) {
    const auto* focus = static_cast<QFocusEvent*>(event);
    // The field's own context menu takes the focus for a moment: no check then.
    if (focus->reason() != Qt::PopupFocusReason && on_field_left) on_field_left();
  }
  if (watched == field_ && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // Enter confirms the typed number as leaving the field would; the focus stays in the field.
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      if (on_field_enter) on_field_enter();
      field_->selectAll();
      return true;
    }
  }
  return QGroupBox::eventFilter(watched, event);
}

}  // namespace corvax
