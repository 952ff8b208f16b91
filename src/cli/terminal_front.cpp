/*
 * Reports an upload job on one stream. On a terminal the progress bar is redrawn in place, cleared
 * before each log line and drawn again after it. Without a terminal, progress prints one line per
 * 10 percent step. shown_percent_ holds the last value shown, or -1 when nothing has been shown
 * since a range change.
 */
#include "cli/terminal_front.hpp"

#include <unistd.h>

#include <algorithm>
#include <string>

namespace corvax::cli {
namespace {
constexpr int kBarWidth = 40;
constexpr int kPlainStepPercent = 10;  // without a terminal, one progress line per 10 %
}  // namespace

TerminalReport::TerminalReport(std::FILE* out) : out_(out), tty_(::isatty(::fileno(out)) == 1) {}

TerminalReport::~TerminalReport() {
  if (bar_visible_) std::fputc('\n', out_);
  std::fflush(out_);
}

void TerminalReport::ClearBar() {
  if (bar_visible_) {
    std::fputs("\r\033[K", out_);
    bar_visible_ = false;
  }
}

void TerminalReport::DrawBar() {
  // For example, 55 percent fills 22 of the 40 places with # and the other 18 with dots.
  const int filled = percent_ * kBarWidth / 100;
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kBarWidth - filled), '.');
  std::fprintf(out_, "\r[%s] %3d%%", bar.c_str(), percent_);
  std::fflush(out_);
  bar_visible_ = true;
}

void TerminalReport::Log(std::string_view text) {
  ClearBar();
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
  if (tty_ && shown_percent_ >= 0) DrawBar();
}

void TerminalReport::Progress(const JobProgress& progress) {
  percent_ = std::max(progress.Percent(), 0);
  if (progress.change == JobProgress::Change::kRange) {
    // Resetting makes the next value draw or print even if it is unchanged, and Log does not
    // redraw the bar until that happens.
    shown_percent_ = -1;
    return;
  }
  if (tty_) {
    if (percent_ != shown_percent_ || !bar_visible_) {
      shown_percent_ = percent_;
      DrawBar();
    }
    return;
  }
  // For example, 37 percent rounds down to step 30. The first value always prints because
  // shown_percent_ starts at -1.
  const int step = percent_ / kPlainStepPercent * kPlainStepPercent;
  if (step != shown_percent_) {
    shown_percent_ = step;
    std::fprintf(out_, "progress %d%%\n", step);
    std::fflush(out_);
  }
}

}  // namespace corvax::cli
