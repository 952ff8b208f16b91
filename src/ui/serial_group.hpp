#pragma once
// The "Serial Number" group: the three sources (From database 1013, Manual 1014, Don't use
// 1015), the number (1004) and, below it, where the number comes from. It shows the
// SerialSource's view; the window handles the clicks. User-interface thread only.

#include <QGroupBox>
#include <functional>

class QLabel;
class QLineEdit;
class QRadioButton;

namespace corvax {

class SerialSource;

class SerialGroup final : public QGroupBox {
 public:
  // source: what the group shows; not owned, must outlive the group.
  SerialGroup(const SerialSource& source, QWidget* parent);

  [[nodiscard]] QRadioButton* DatabaseRadio() const { return database_; }
  [[nodiscard]] QRadioButton* ManualRadio() const { return manual_; }
  [[nodiscard]] QRadioButton* NoneRadio() const { return none_; }
  [[nodiscard]] QLineEdit* Field() const { return field_; }

  // The typed number is to be checked: the field lost the focus (not to its own menu) or Enter
  // was pressed in it (the focus then stays in the field).
  std::function<void()> on_field_left;
  std::function<void()> on_field_enter;

  // The source's state now: radios, field and the text below it.
  void Show();
  // The field's colours for the window's palette now (called again when the palette changes).
  void RefreshLook();
  // The source's store work is still running (opening, drawing): says so below the number.
  void SetWaiting(bool waiting);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  const SerialSource& source_;
  QRadioButton* database_ = nullptr;
  QRadioButton* manual_ = nullptr;
  QRadioButton* none_ = nullptr;
  QLineEdit* field_ = nullptr;
  QLabel* origin_ = nullptr;
  bool waiting_ = false;
};

}  // namespace corvax
