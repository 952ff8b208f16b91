/*
 * Builds the "File Info" group box: an eliding name label and value labels for date, version,
 * device code and device ID, laid out as a two-column form with right-aligned captions. A size
 * label and its "Size:" caption are also created, but they are hidden and never added to the form.
 * Show copies each text of a PanelTexts into its label through Q, size included, so the hidden
 * label still holds the current value.
 */
#include "ui/file_panel.hpp"

#include <QFormLayout>
#include <QLabel>

#include "ui/elided_label.hpp"
#include "ui/resource_ids.hpp"
#include "ui/widget_text.hpp"

namespace corvax {

FilePanel::FilePanel(QWidget* parent) : QGroupBox(QStringLiteral("File Info"), parent) {
  setStyleSheet(kGroupStyle);
  name_ = new ElidedLabel(this);
  name_->setObjectName(IdName(kIdcName));
  size_ = MakeValue(kIdcSize, parent);
  size_->hide();
  MakeStatic(QStringLiteral("Size:"), parent)->hide();
  date_ = MakeValue(kIdcDate, this);
  version_ = MakeValue(kIdcVersion, this);
  device_code_ = MakeValue(kIdcDeviceCode, this);
  device_id_ = MakeValue(kIdcDeviceId, this);
  // Word wrap lets the device ID break across lines instead of pushing the form wider.
  device_id_->setWordWrap(true);
  // Labels on the left, values beside them.
  auto* form = new QFormLayout(this);
  form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // Every value label that has no fixed size takes the width the group gives it, so long values
  // get the room beside their captions.
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  form->addRow(MakeStatic(QStringLiteral("Name:"), this), name_);
  form->addRow(MakeStatic(QStringLiteral("Date:"), this), date_);
  form->addRow(MakeStatic(QStringLiteral("Version:"), this), version_);
  form->addRow(MakeStatic(QStringLiteral("Device code:"), this), device_code_);
  form->addRow(MakeStatic(QStringLiteral("Device ID:"), this), device_id_);
}

void FilePanel::Show(const PanelTexts& texts) {
  name_->SetFullText(Q(texts.name));
  size_->setText(Q(texts.size));
  date_->setText(Q(texts.date));
  version_->setText(Q(texts.version));
  device_code_->setText(Q(texts.device_code));
  device_id_->setText(Q(texts.device_id));
}

}  // namespace corvax
