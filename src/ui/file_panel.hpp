#pragma once
// The "File Info" group: name (1006), date (1008), version (1009), device code (1018) and device
// identifier (1019) of the selected image; the size (1007) is kept but hidden.

#include <QGroupBox>

#include "job/firmware_file.hpp"

class QLabel;

namespace corvax {

class ElidedLabel;

class FilePanel final : public QGroupBox {
 public:
  explicit FilePanel(QWidget* parent);
  void Show(const PanelTexts& texts);

 private:
  ElidedLabel* name_ = nullptr;
  QLabel* size_ = nullptr;
  QLabel* date_ = nullptr;
  QLabel* version_ = nullptr;
  QLabel* device_code_ = nullptr;
  QLabel* device_id_ = nullptr;
};

}  // namespace corvax
