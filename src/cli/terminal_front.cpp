#include "cli/terminal_front.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace corvax::cli {
namespace {
constexpr int kBarWidth = 40;
constexpr int kPlainStepPercent = 10;  // without a terminal, one progress line per 10 %
}  // namespace

TerminalFront::TerminalFront(std::string path, bool is_cx3, FirmwareInfo info, SerialSnapshot serial,
                             bool allow_downgrade, std::string port, std::FILE* out)
    : path_(std::move(path)),
      is_cx3_(is_cx3),
      info_(info),
      serial_(serial),
      allow_downgrade_(allow_downgrade),
      port_(std::move(port)),
      out_(out),
      tty_(::isatty(::fileno(out)) == 1) {}

TerminalFront::~TerminalFront() {
  if (bar_visible_) std::fputc('\n', out_);
  std::fflush(out_);
}

int TerminalFront::Percent(int pos) const {
  const long long span = static_cast<long long>(upper_) - lower_;
  if (span <= 0) return 0;
  const long long p = (static_cast<long long>(std::clamp(pos, lower_, upper_)) - lower_) * 100 / span;
  return static_cast<int>(p);
}

void TerminalFront::ClearBar() {
  if (bar_visible_) {
    std::fputs("\r\033[K", out_);
    bar_visible_ = false;
  }
}

void TerminalFront::DrawBar() {
  const int percent = Percent(pos_);
  const int filled = percent * kBarWidth / 100;
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kBarWidth - filled), '.');
  std::fprintf(out_, "\r[%s] %3d%%", bar.c_str(), percent);
  std::fflush(out_);
  bar_visible_ = true;
}

void TerminalFront::AddLogLine(std::string_view text) {
  ClearBar();
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
  if (tty_ && shown_percent_ >= 0) DrawBar();
}

void TerminalFront::SetProgressRange(int lower, int upper) {
  lower_ = lower;
  upper_ = upper;
  shown_percent_ = -1;
}

void TerminalFront::SetProgressPos(int pos) {
  pos_ = pos;
  const int percent = Percent(pos);
  if (tty_) {
    if (percent != shown_percent_ || !bar_visible_) {
      shown_percent_ = percent;
      DrawBar();
    }
    return;
  }
  const int step = percent / kPlainStepPercent * kPlainStepPercent;
  if (step != shown_percent_) {
    shown_percent_ = step;
    std::fprintf(out_, "progress %d%%\n", step);
    std::fflush(out_);
  }
}

}  // namespace corvax::cli
