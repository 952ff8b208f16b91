#pragma once
// The shift view beside the controls: the results since the window opened, today's (the journal's
// jobs before the window included) and the last number written. User-interface thread only, but
// for CountToday.

#include <QString>
#include <cstdint>
#include <optional>
#include <string>

class QFormLayout;
class QLabel;
class QWidget;

namespace corvax {

class ShiftView {
 public:
  struct Counts {
    int passed = 0;
    int failed = 0;
  };

  // Adds its rows to form; the labels belong to parent.
  ShiftView(QFormLayout& form, QWidget* parent);

  // Today's results (local date) in the journal at path; reads the whole file: call it off the
  // window's thread. A missing or unreadable journal counts nothing.
  [[nodiscard]] static Counts CountToday(const std::string& journal);
  // Adds today's results from before the window opened.
  void AddEarlier(Counts earlier);
  // A job's result; written: the number it wrote, if any.
  void AddResult(bool passed, std::optional<std::uint32_t> written);

  // "N passed, M failed" since the window opened, and for today.
  [[nodiscard]] QString WindowText() const;
  [[nodiscard]] QString TodayText() const;

 private:
  void Show();

  Counts window_;
  Counts today_;
  QString last_written_;
  QLabel* window_label_;
  QLabel* today_label_;
  QLabel* last_written_label_;
};

}  // namespace corvax
