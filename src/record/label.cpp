/*
 * Prints a label for an upload record. The [label] section of the main settings file gives a
 * printer and a template path; the template's {placeholders} are filled from the record in one
 * pass, and the text goes either to a TCP printer or through lp. Each step reports failure as a
 * readable reason string, with an empty string for success at the lower levels, which
 * LabelPrinter::Print turns into kLabelPrinted. A TCP send works against one deadline taken from
 * the limit, shared by the name lookup, the connect and the send.
 */
#include "record/label.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/child_process.hpp"
#include "common/config.hpp"

namespace corvax {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kLabelSettingMaxChars = 499;
// A label template larger than this is no label (a ZPL label with graphics stays far below it).
constexpr std::uintmax_t kTemplateMaxBytes = 64U << 20;
constexpr std::string_view kTcpScheme = "tcp://";
constexpr std::string_view kLpScheme = "lp:";

struct AddrInfoFree {
  // Lets unique_ptr give a getaddrinfo result list back with freeaddrinfo.
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};

// Sends all of text on the non-blocking socket fd before the deadline. Empty, or the reason.
std::string SendAll(int fd, std::string_view text, SteadyClock::time_point deadline, const std::string& who,
                    std::chrono::milliseconds limit) {
  const int err = SendWithin(fd, text, deadline);
  // SendWithin's ETIMEDOUT becomes a time-limit message; any other errno is reported with the
  // printer's name.
  if (err == ETIMEDOUT) return who + " took no label within " + LimitText(limit);
  return err == 0 ? std::string() : who + ": " + ErrnoText(err);
}

// One name lookup, shared by the caller and the thread that does it: a lookup that outlasts the
// caller's limit finishes on its own and frees what it found.
struct PendingLookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  int rc = 0;
  // The addresses stay in the shared struct, so whichever side drops the last shared_ptr frees
  // them, even after a time-out.
  std::unique_ptr<addrinfo, AddrInfoFree> found;
};

// Looks host and port up before the deadline (getaddrinfo itself knows no time limit: a slow name
// server would hold the label, and the job, far past its limit). Empty with the addresses, or
// the end of the reason (": ..." or " within ...").
std::string LookUp(const std::string& host, const std::string& port, SteadyClock::time_point deadline,
                   std::chrono::milliseconds limit, std::unique_ptr<addrinfo, AddrInfoFree>& addresses) {
  // Shared ownership lets the detached thread outlive this call: on a time-out the caller returns
  // and the thread still writes into pending, which lives until both are done.
  auto pending = std::make_shared<PendingLookup>();
  try {
    std::thread([pending, host, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      // AI_NUMERICSERV: the port is a number already checked by SplitHostPort, so no service name
      // is looked up.
      hints.ai_flags = AI_NUMERICSERV;
      addrinfo* found = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
      // The result is stored under the lock before notify_all, so the waiting caller sees done, rc
      // and found together.
      const std::lock_guard lock(pending->mutex);
      pending->rc = rc;
      pending->found.reset(found);
      pending->done = true;
      pending->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // When the thread cannot be started, the constructor's std::system_error becomes the reason
    // and no lookup runs.
    return std::string(": ") + e.what();
  }
  std::unique_lock lock(pending->mutex);
  // The predicate covers spurious wakeups; false means the deadline passed with done still unset.
  if (!pending->done_cv.wait_until(lock, deadline, [&] { return pending->done; })) {
    return " within " + LimitText(limit);
  }
  if (pending->rc != 0) return std::string(": ") + ::gai_strerror(pending->rc);
  addresses = std::move(pending->found);
  return {};
}

// "HOST:PORT" or "[V6ADDR]:PORT".
bool SplitHostPort(std::string_view text, std::string& host, std::string& port) {
  std::string_view h;
  std::string_view p;
  // Bracketed form: "[::1]:9100" gives host "::1" and port "9100"; the closing bracket must be
  // followed by a colon and at least one more character.
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    // Otherwise the last colon splits, so "host:9100" gives "host" and "9100", and an unbracketed
    // "::1:9100" gives host "::1".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  // The port must be all digits and from 1 to 65535: "9100x" fails on end, "0" and "70000" on
  // range, and an empty host fails too.
  if (h.empty() || p.empty() || ec != std::errc() || end != p.data() + p.size() || value == 0 || value > 65535) {
    return false;
  }
  host = h;
  port = p;
  return true;
}

std::string SendTcp(std::string_view address, std::string_view text, std::chrono::milliseconds limit) {
  std::string host;
  std::string port;
  if (!SplitHostPort(address, host, port)) return "printer address not understood: " + std::string(address);
  const std::string who = "printer " + std::string(address);
  const SteadyClock::time_point deadline = SteadyClock::now() + limit;
  std::unique_ptr<addrinfo, AddrInfoFree> addresses;
  if (std::string error = LookUp(host, port, deadline, limit, addresses); !error.empty()) {
    return "cannot find printer " + host + error;
  }
  // reason keeps the failure of the last address tried; with no addresses the initial "no address"
  // stands.
  std::string reason = who + ": no address";
  for (const addrinfo* ai = addresses.get(); ai != nullptr; ai = ai->ai_next) {
    // Each address gets its own non-blocking socket, so the connect can be bounded by poll against
    // the deadline.
    ScopedFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) {
      reason = who + ": " + ErrnoText(errno);
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        reason = who + ": " + ErrnoText(errno);
        continue;
      }
      pollfd p{fd.get(), POLLOUT, 0};
      int ready = 0;
      // poll is repeated after EINTR or a zero result while time is left; MillisLeft gives the
      // time remaining.
      while ((ready = ::poll(&p, 1, MillisLeft(deadline))) == 0 || (ready < 0 && errno == EINTR)) {
        if (SteadyClock::now() >= deadline) break;
      }
      // A connect that runs out of time ends the whole send instead of trying the next address,
      // since every later address would share the spent deadline.
      if (ready <= 0) return who + ": no connection within " + LimitText(limit);
      int err = 0;
      socklen_t len = sizeof err;
      // SO_ERROR gives the outcome of the non-blocking connect; a non-zero value moves on to the
      // next address.
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        reason = who + ": " + ErrnoText(err);
        continue;
      }
    }
    // Only the first connected address is written to; a send failure is returned without trying
    // the others.
    return SendAll(fd.get(), text, deadline, who, limit);
  }
  return reason;
}

// `lp -d QUEUE -o raw`, found on PATH, without a shell; the label on its standard input. What lp
// says (the request id) is of no use to a front end whose standard output carries its own results.
std::string SendLp(const std::string& queue, std::string_view text, std::chrono::milliseconds limit) {
  // A queue name is never an option of lp.
  if (queue.empty() || queue.starts_with('-')) return "print queue name not usable: \"" + queue + "\"";
  const ChildRun run = RunChild({"lp", "-d", queue, "-o", "raw"}, text, -1, limit);
  switch (run.end) {
    case ChildRun::End::kNotStarted: return "cannot start lp: " + ErrnoText(run.code);
    case ChildRun::End::kWaitFailed: return "cannot wait for lp: " + ErrnoText(run.code);
    case ChildRun::End::kTimedOut: return "lp did not end within " + LimitText(limit);
    case ChildRun::End::kExited:
      // A non-zero exit status is reported before any error writing the label to lp's input, so
      // lp's own failure comes first.
      if (run.code != 0) return "lp exit status " + std::to_string(run.code);
      if (run.input_error == ETIMEDOUT) return "lp took no label within " + LimitText(limit);
      if (run.input_error != 0) return "lp: " + ErrnoText(run.input_error);
      return {};
    case ChildRun::End::kSignaled: return "lp ended by signal " + std::to_string(run.code);
    case ChildRun::End::kAbnormal: break;
  }
  return "lp ended abnormally";
}

// The record's day in UTC as "%Y-%m-%d"; if gmtime_r fails the day stays empty.
std::string UtcDay(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  char text[32] = "";
  if (::gmtime_r(&tt, &utc) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return text;
}

bool ReadTemplate(const std::string& path, std::string& text, std::string& reason) {
  if (path.empty()) {
    reason = "no label template is set ([label] template in cx_firm.ini)";
    return false;
  }
  struct stat st {};
  // stat comes first so a directory, device or file over 64 MiB (64U << 20) is refused before it
  // is opened.
  if (::stat(path.c_str(), &st) != 0) {
    reason = "cannot read the label template " + path + ": " + ErrnoText(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kTemplateMaxBytes) {
    reason = "the label template " + path + " is not a regular file of at most 64 MiB";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    reason = "cannot read the label template " + path;
    return false;
  }
  // Reads the whole file in binary mode, so its bytes, line ends included, reach FillLabelTemplate
  // unchanged.
  text.assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

}  // namespace

LabelSettings ReadLabelSettings(const std::string& config_dir) {
  const SettingsLocation where = SettingsFileIn(config_dir, kMainSettingsFile);
  // When SettingsFileIn finds no file, config_dir and the file name are concatenated as they are.
  const std::string ini = where.path.empty() ? config_dir + std::string(kMainSettingsFile) : where.path;
  LabelSettings s;
  s.printer = ReadIniString(ini, "label", "printer", "", kLabelSettingMaxChars);
  s.template_path = PathBesideSettingsFile(ini, ReadIniString(ini, "label", "template", "", kLabelSettingMaxChars));
  return s;
}

std::string FillLabelTemplate(std::string_view tmpl, const UploadRecord& record) {
  // {serial} is empty when the record has no serial; {sha256_8} is the first 8 characters of the
  // hash, or all of a shorter one.
  const std::pair<std::string_view, std::string> fields[] = {
      {"{serial}", record.serial ? FormatSerial(*record.serial) : std::string()},
      {"{version}", FormatVersion(record.version)},
      {"{device_id}", record.device_id},
      {"{date}", UtcDay(record.time)},
      {"{sha256_8}", record.sha256.substr(0, std::min<std::size_t>(8, record.sha256.size()))},
  };
  std::string out;
  out.reserve(tmpl.size());
  // One pass: a value that holds a placeholder's text is never replaced again.
  while (!tmpl.empty()) {
    const std::size_t open = tmpl.find('{');
    // With no brace left, substr(0, npos) copies the rest of the template before the loop ends.
    out.append(tmpl.substr(0, open));
    if (open == std::string_view::npos) break;
    tmpl.remove_prefix(open);
    // Placeholders match as prefixes at the brace, first in table order; an unknown one keeps its
    // brace and scanning resumes one character on, so "{{date}" gives "{" followed by the day.
    const auto field =
        std::find_if(std::begin(fields), std::end(fields), [&](const auto& f) { return tmpl.starts_with(f.first); });
    if (field == std::end(fields)) {
      out += '{';
      tmpl.remove_prefix(1);
      continue;
    }
    out += field->second;
    tmpl.remove_prefix(field->first.size());
  }
  return out;
}

std::string SendLabel(const std::string& printer, std::string_view text, std::chrono::milliseconds limit) {
  const std::string_view p(printer);
  // The scheme prefix is matched case-sensitively and stripped before dispatch; anything else is
  // refused with the accepted forms.
  if (p.starts_with(kTcpScheme)) return SendTcp(p.substr(kTcpScheme.size()), text, limit);
  if (p.starts_with(kLpScheme)) return SendLp(std::string(p.substr(kLpScheme.size())), text, limit);
  return "label printer not understood: \"" + printer + "\" (tcp://HOST:PORT or lp:QUEUE)";
}

std::string LabelPrinter::Print(const UploadRecord& record) const {
  // The printer is checked before the template is read, so this reason wins when both settings are
  // missing.
  if (settings_.printer.empty()) return "no label printer is set ([label] printer in cx_firm.ini)";
  std::string tmpl;
  std::string reason;
  if (!ReadTemplate(settings_.template_path, tmpl, reason)) return reason;
  reason = SendLabel(settings_.printer, FillLabelTemplate(tmpl, record), limit_);
  // An empty reason from SendLabel means the label went out, and the caller gets kLabelPrinted
  // instead of an empty string.
  return reason.empty() ? std::string(kLabelPrinted) : reason;
}

std::shared_ptr<LabelPrinter> SettingsLabelPrinter(const std::string& config_dir) {
  LabelSettings settings = ReadLabelSettings(config_dir);
  // Gives nullptr when no printer is set, rather than a printer whose every Print would return the
  // not-set reason.
  if (settings.printer.empty()) return nullptr;
  return std::make_shared<LabelPrinter>(std::move(settings));
}

std::string PrintRecordLabel(const std::string& config_dir, const UploadRecord& record) {
  // Settings are read afresh on each call, and a temporary LabelPrinter prints just this one
  // record.
  return LabelPrinter(ReadLabelSettings(config_dir)).Print(record);
}

}  // namespace corvax
