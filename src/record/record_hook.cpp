#include "record/record_hook.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/config.hpp"

extern char** environ;

namespace corvax {
namespace {

constexpr std::size_t kHookSettingMaxChars = 4096;
// How often the end of a command is looked for while it runs.
constexpr std::chrono::milliseconds kReapPoll{5};

using Clock = std::chrono::steady_clock;

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  [[nodiscard]] int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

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

int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

// Writes text to fd (non-blocking) until it is all taken, the reader goes away or the deadline
// passes. A reader that does not want its input is not a failure: only its exit status counts.
void Feed(int fd, std::string_view text, Clock::time_point deadline) {
  while (!text.empty() && Clock::now() < deadline) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, MillisLeft(deadline));
      continue;
    }
    return;  // EPIPE and the like: the command closed its input
  }
}

std::string LimitText(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

bool CommandRecordHook::Run(const UploadRecord& record, std::string& error) {
  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    error = "cannot start the command: " + ErrnoText(errno);
    return false;
  }
  Fd ours(pair[0]);
  Fd theirs(pair[1]);

  SpawnActions actions;
  // The child's input is its end of the pair, its output goes where this process's errors go (the
  // front ends' standard output carries their own results); nothing else of ours is passed on.
  ::posix_spawn_file_actions_adddup2(actions.get(), theirs.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), STDERR_FILENO, STDOUT_FILENO);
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

  std::string shell = "/bin/sh";
  std::string dash_c = "-c";
  std::string command = command_;
  char* argv[] = {shell.data(), dash_c.data(), command.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, shell.c_str(), actions.get(), attr.get(), argv, environ);
  theirs.Close();
  if (spawned != 0) {
    error = "cannot start the command: " + ErrnoText(spawned);
    return false;
  }

  const Clock::time_point deadline = Clock::now() + limit_;
  std::string line = RecordToJson(record);
  line += '\n';
  Feed(ours.get(), line, deadline);
  ours.Close();

  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      error = "cannot wait for the command: " + ErrnoText(errno);
      return false;
    }
    if (Clock::now() >= deadline) {
      // The command and everything it started.
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      error = "no end after " + LimitText(limit_) + ": killed";
      return false;
    }
    std::this_thread::sleep_for(kReapPoll);
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return true;
    error = "exit status " + std::to_string(WEXITSTATUS(status));
    return false;
  }
  if (WIFSIGNALED(status)) {
    error = "ended by signal " + std::to_string(WTERMSIG(status));
    return false;
  }
  error = "ended abnormally";
  return false;
}

std::string RecordHookCommand(const std::string& config_dir) {
  const SettingsLocation where = SettingsFileIn(config_dir, kMainSettingsFile);
  const std::string ini = where.path.empty() ? config_dir + std::string(kMainSettingsFile) : where.path;
  return ReadIniString(ini, "hooks", "on_record", "", kHookSettingMaxChars);
}

std::shared_ptr<RecordHook> SettingsRecordHook(const std::string& config_dir) {
  std::string command = RecordHookCommand(config_dir);
  if (command.empty()) return nullptr;
  return std::make_shared<CommandRecordHook>(std::move(command));
}

}  // namespace corvax
