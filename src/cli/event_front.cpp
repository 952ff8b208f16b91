/*
 * Turns a job's events into lines on one stream: JSON Lines objects, a block of per-lane lines for
 * a gang run, or plain log lines. EventReport forwards one job's progress and phase callbacks to
 * its lane of a shared EventSink. Every write holds the sink's mutex, so concurrent lanes never
 * split each other's lines. On a terminal, a gang run redraws the whole lane block in place with
 * ANSI cursor-up. Otherwise each change prints its own line prefixed with "[lane N]". Lanes are
 * numbered from 1.
 */
#include "cli/event_front.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "cli/json.hpp"
#include "cli/say.hpp"

namespace corvax::cli {
namespace {

constexpr int kBarWidth = 20;
constexpr int kPlainStepPercent = 10;     // without a terminal, one progress line per 10 %
// A lane line shows at most this many characters of its last log text.
constexpr std::size_t kLaneTextMax = 60;  // characters of the last log line on a lane's line

std::string UpperCase(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

}  // namespace

// Gang mode means lane ports were given. Each lane starts with percent -1 and state "waiting", and
// whether out is a terminal is checked once, here.
EventSink::EventSink(std::FILE* out, bool json, std::vector<std::string> lane_ports)
    : out_(out), json_(json), tty_(::isatty(::fileno(out)) == 1), gang_(!lane_ports.empty()) {
  for (std::string& port : lane_ports) lanes_.push_back(LaneState{std::move(port), {}, -1, "waiting"});
}

EventSink::~EventSink() { std::fflush(out_); }

// Percent -1 is shown as 0. The bar fills percent * 20 / 100 cells, so 47 % gives 9 '#' and 11
// '.'.
std::string EventSink::LaneLine(std::size_t index) const {
  const LaneState& lane = lanes_[index];
  const int percent = std::max(lane.percent, 0);
  const int filled = percent * kBarWidth / 100;
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kBarWidth - filled), '.');
  char head[64];
  std::snprintf(head, sizeof head, "lane %zu ", index + 1);
  std::string line = head + lane.port + " [" + bar + "] " + std::to_string(percent) + "% " + lane.state;
  if (!lane.last_line.empty()) line += ": " + lane.last_line.substr(0, kLaneTextMax);
  return line;
}

void EventSink::DrawLanes() {
  // After the first draw, the cursor moves up one line per lane so the block overwrites itself.
  // This relies on the block being the last lanes_.size() lines written.
  if (drawn_) std::fprintf(out_, "\033[%zuA", lanes_.size());
  for (std::size_t i = 0; i < lanes_.size(); ++i) std::fprintf(out_, "\r\033[K%s\n", LaneLine(i).c_str());
  std::fflush(out_);
  drawn_ = true;
}

void EventSink::Raw(const std::string& text) {
  std::lock_guard lock(mutex_);
  std::fputs(text.c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

void EventSink::Start(int lane, const std::string& file, const std::string& port) {
  std::lock_guard lock(mutex_);
  if (json_) {
    JsonObject o;
    o.Add("event", "start");
    if (gang_) o.Add("lane", static_cast<std::int64_t>(lane));
    o.Add("file", file).Add("port", port);
    std::fprintf(out_, "%s\n", o.Str().c_str());
  } else if (gang_ && lane >= 1 && static_cast<std::size_t>(lane) <= lanes_.size()) {
    lanes_[static_cast<std::size_t>(lane - 1)].state = "running";
    if (tty_) {
      // DrawLanes flushes the stream itself, so this branch returns without the final flush.
      DrawLanes();
      return;
    }
    std::fprintf(out_, "[lane %d] %s: started\n", lane, port.c_str());
  }
  std::fflush(out_);
}

void EventSink::Log(int lane, std::string_view text) {
  std::lock_guard lock(mutex_);
  if (json_) {
    JsonObject o;
    o.Add("event", "log");
    if (gang_) o.Add("lane", static_cast<std::int64_t>(lane));
    o.Add("text", text);
    std::fprintf(out_, "%s\n", o.Str().c_str());
  } else if (gang_ && lane >= 1 && static_cast<std::size_t>(lane) <= lanes_.size()) {
    // An empty log line keeps the lane's previous text on display.
    if (!text.empty()) lanes_[static_cast<std::size_t>(lane - 1)].last_line = text;
    if (tty_) {
      DrawLanes();
      return;
    }
    std::fprintf(out_, "[lane %d] %.*s\n", lane, static_cast<int>(text.size()), text.data());
  } else {
    // A single job, or a gang event whose lane is out of range, prints the text as a plain line.
    std::fprintf(out_, "%.*s\n", static_cast<int>(text.size()), text.data());
  }
  std::fflush(out_);
}

void EventSink::Progress(int lane, const JobProgress& progress) {
  std::lock_guard lock(mutex_);
  if (json_) {
    JsonObject o;
    o.Add("event", "progress");
    if (gang_) o.Add("lane", static_cast<std::int64_t>(lane));
    o.Add("done", static_cast<std::int64_t>(progress.Done())).Add("total", static_cast<std::int64_t>(progress.Total()));
    std::fprintf(out_, "%s\n", o.Str().c_str());
    std::fflush(out_);
    return;
  }
  // Outside JSON, progress is shown only for gang lanes; a single job prints none.
  if (!gang_ || lane < 1 || static_cast<std::size_t>(lane) > lanes_.size()) return;
  LaneState& state = lanes_[static_cast<std::size_t>(lane - 1)];
  const int percent = std::max(progress.Percent(), 0);
  if (tty_) {
    state.percent = percent;
    DrawLanes();
    return;
  }
  // Progress is rounded down to tens, and a line is printed only when the step changes: 3 % and 9
  // % give one "0%" line (the initial -1 differs from 0), and 12 % then gives "10%".
  const int step = percent / kPlainStepPercent * kPlainStepPercent;
  if (step == state.percent) return;
  state.percent = step;
  std::fprintf(out_, "[lane %d] progress %d%%\n", lane, step);
  std::fflush(out_);
}

void EventSink::End(int lane, const JobOutcome& outcome) {
  const UploadRecord& r = outcome.record;
  const std::string_view status = outcome.Status();
  std::lock_guard lock(mutex_);
  if (json_) {
    JsonObject o;
    o.Add("event", "end");
    if (gang_) o.Add("lane", static_cast<std::int64_t>(lane));
    // A job without a serial number reports "serial" as an empty string.
    o.Add("result", static_cast<std::int64_t>(outcome.Result()))
        .Add("status", status)
        .Add("serial", r.serial ? FormatSerial(*r.serial) : std::string())
        .Add("port", r.port)
        .Add("firmware_version", FormatVersion(r.version))
        .Add("sha256", r.sha256)
        .Add("duration_ms", r.duration_ms);
    if (!outcome.label.empty()) o.Add("label", outcome.label);
    std::fprintf(out_, "%s\n", o.Str().c_str());
  } else if (gang_ && lane >= 1 && static_cast<std::size_t>(lane) <= lanes_.size()) {
    LaneState& state = lanes_[static_cast<std::size_t>(lane - 1)];
    // A failed status is shown in capitals so it stands out in the lane block.
    state.state = outcome.Succeeded() ? std::string(status) : UpperCase(status);
    if (!r.port.empty()) state.port = r.port;
    // Only result 0 fills the bar; any other result leaves it where progress stopped.
    if (outcome.result == 0) state.percent = 100;
    if (tty_) {
      DrawLanes();
      return;
    }
    std::fprintf(out_, "[lane %d] %.*s\n", lane, static_cast<int>(status.size()), status.data());
  }
  std::fflush(out_);
}

void EventSink::Refused(std::string_view message) {
  std::lock_guard lock(mutex_);
  // Refused writes nothing outside JSON. In JSON it writes an end event carrying kExitRefused and
  // the message.
  if (!json_) return;
  std::fprintf(out_, "%s\n",
               JsonObject()
                   .Add("event", "end")
                   .Add("status", "refused")
                   .Add("result", static_cast<std::int64_t>(kExitRefused))
                   .Add("message", message)
                   .Str()
                   .c_str());
  std::fflush(out_);
}

EventReport::EventReport(EventSink& sink, int lane, std::string file, std::string port)
    : sink_(sink), lane_(lane), file_(std::move(file)), port_(std::move(port)) {}

void EventReport::Progress(const JobProgress& progress) {
  // One event per percent: a 256 KiB image reports 512 block positions.
  if (progress.change == JobProgress::Change::kPosition && progress.new_percent) {
    sink_.Progress(lane_, progress);
  }
}

void EventReport::Phase(JobPhase phase) {
  // Only the start phase is forwarded; every other phase is ignored here.
  if (phase == JobPhase::kStarted) sink_.Start(lane_, file_, port_);
}

}  // namespace corvax::cli
