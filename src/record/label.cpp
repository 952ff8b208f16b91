#include "record/label.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

#include "common/config.hpp"

extern char** environ;

namespace corvax {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kLabelSettingMaxChars = 499;
// A label template larger than this is no label (a ZPL label with graphics stays far below it).
constexpr std::uintmax_t kTemplateMaxBytes = 64U << 20;
constexpr std::string_view kTcpScheme = "tcp://";
constexpr std::string_view kLpScheme = "lp:";
constexpr std::chrono::milliseconds kReapPoll{5};

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string LimitText(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

int MillisLeft(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  [[nodiscard]] int get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct AddrInfoFree {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};

// Sends all of text on the non-blocking socket fd before the deadline. Empty, or the reason.
std::string SendAll(int fd, std::string_view text, SteadyClock::time_point deadline, const std::string& who,
                    std::chrono::milliseconds limit) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return who + ": " + ErrnoText(errno);
    if (SteadyClock::now() >= deadline) return who + " took no label within " + LimitText(limit);
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, MillisLeft(deadline));
  }
  return {};
}

// One name lookup, shared by the caller and the thread that does it: a lookup that outlasts the
// caller's limit finishes on its own and frees what it found.
struct PendingLookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  int rc = 0;
  std::unique_ptr<addrinfo, AddrInfoFree> found;
};

// Looks host and port up before the deadline (getaddrinfo itself knows no time limit: a slow name
// server would hold the label, and the job, far past its limit). Empty with the addresses, or
// the end of the reason (": ..." or " within ...").
std::string LookUp(const std::string& host, const std::string& port, SteadyClock::time_point deadline,
                   std::chrono::milliseconds limit, std::unique_ptr<addrinfo, AddrInfoFree>& addresses) {
  auto pending = std::make_shared<PendingLookup>();
  try {
    std::thread([pending, host, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICSERV;
      addrinfo* found = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
      const std::lock_guard lock(pending->mutex);
      pending->rc = rc;
      pending->found.reset(found);
      pending->done = true;
      pending->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return std::string(": ") + e.what();
  }
  std::unique_lock lock(pending->mutex);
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
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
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
  std::string reason = who + ": no address";
  for (const addrinfo* ai = addresses.get(); ai != nullptr; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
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
      while ((ready = ::poll(&p, 1, MillisLeft(deadline))) == 0 || (ready < 0 && errno == EINTR)) {
        if (SteadyClock::now() >= deadline) break;
      }
      if (ready <= 0) return who + ": no connection within " + LimitText(limit);
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        reason = who + ": " + ErrnoText(err);
        continue;
      }
    }
    return SendAll(fd.get(), text, deadline, who, limit);
  }
  return reason;
}

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
};

// `lp -d QUEUE -o raw`, found on PATH, without a shell; the label on its standard input.
std::string SendLp(const std::string& queue, std::string_view text, std::chrono::milliseconds limit) {
  // A queue name is never an option of lp.
  if (queue.empty() || queue.starts_with('-')) return "print queue name not usable: \"" + queue + "\"";
  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return "cannot start lp: " + ErrnoText(errno);
  Fd ours(pair[0]);
  Fd theirs(pair[1]);
  Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));

  SpawnActions actions;
  // lp's input is its end of the pair; what it says (the request id) is of no use to a front end
  // whose standard output carries its own results.
  ::posix_spawn_file_actions_adddup2(actions.get(), theirs.get(), STDIN_FILENO);
  if (null.get() >= 0) ::posix_spawn_file_actions_adddup2(actions.get(), null.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  SpawnAttributes attr;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  ::posix_spawnattr_setsigmask(attr.get(), &none);
  ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
  ::posix_spawnattr_setpgroup(attr.get(), 0);
  ::posix_spawnattr_setflags(
      attr.get(), static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

  std::string lp = "lp";
  std::string dash_d = "-d";
  std::string name = queue;
  std::string dash_o = "-o";
  std::string raw = "raw";
  char* argv[] = {lp.data(), dash_d.data(), name.data(), dash_o.data(), raw.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, lp.c_str(), actions.get(), attr.get(), argv, environ);
  theirs.Close();
  null.Close();
  if (spawned != 0) return "cannot start lp: " + ErrnoText(spawned);

  const SteadyClock::time_point deadline = SteadyClock::now() + limit;
  std::string fed = SendAll(ours.get(), text, deadline, "lp", limit);
  ours.Close();
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return "cannot wait for lp: " + ErrnoText(errno);
    if (SteadyClock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return "lp did not end within " + LimitText(limit);
    }
    std::this_thread::sleep_for(kReapPoll);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return fed;
  if (WIFEXITED(status)) return "lp exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "lp ended by signal " + std::to_string(WTERMSIG(status));
  return "lp ended abnormally";
}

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
  text.assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

}  // namespace

LabelSettings ReadLabelSettings(const std::string& config_dir) {
  const SettingsLocation where = SettingsFileIn(config_dir, kMainSettingsFile);
  const std::string ini = where.path.empty() ? config_dir + std::string(kMainSettingsFile) : where.path;
  LabelSettings s;
  s.printer = ReadIniString(ini, "label", "printer", "", kLabelSettingMaxChars);
  s.template_path = PathBesideSettingsFile(ini, ReadIniString(ini, "label", "template", "", kLabelSettingMaxChars));
  return s;
}

std::string FillLabelTemplate(std::string_view tmpl, const UploadRecord& record) {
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
    out.append(tmpl.substr(0, open));
    if (open == std::string_view::npos) break;
    tmpl.remove_prefix(open);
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
  if (p.starts_with(kTcpScheme)) return SendTcp(p.substr(kTcpScheme.size()), text, limit);
  if (p.starts_with(kLpScheme)) return SendLp(std::string(p.substr(kLpScheme.size())), text, limit);
  return "label printer not understood: \"" + printer + "\" (tcp://HOST:PORT or lp:QUEUE)";
}

std::string LabelPrinter::Print(const UploadRecord& record) const {
  if (settings_.printer.empty()) return "no label printer is set ([label] printer in cx_firm.ini)";
  std::string tmpl;
  std::string reason;
  if (!ReadTemplate(settings_.template_path, tmpl, reason)) return reason;
  reason = SendLabel(settings_.printer, FillLabelTemplate(tmpl, record), limit_);
  return reason.empty() ? std::string(kLabelPrinted) : reason;
}

std::shared_ptr<LabelPrinter> SettingsLabelPrinter(const std::string& config_dir) {
  LabelSettings settings = ReadLabelSettings(config_dir);
  if (settings.printer.empty()) return nullptr;
  return std::make_shared<LabelPrinter>(std::move(settings));
}

std::string PrintRecordLabel(const std::string& config_dir, const UploadRecord& record) {
  return LabelPrinter(ReadLabelSettings(config_dir)).Print(record);
}

}  // namespace corvax
