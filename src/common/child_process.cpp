/*
 * RunChild starts a program found through PATH in a new process group, with its stdin on one end
 * of a socket pair and its stdout on the given descriptor or /dev/null. It writes the input,
 * closes the parent's end, then polls for the program's end. One deadline covers both sending and
 * waiting, and when it passes the whole group is killed. The spawn wrappers free the posix_spawn
 * structures on every return.
 */
#include "common/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace corvax {
namespace {

using Clock = std::chrono::steady_clock;

// How often the end of a program is looked for while it runs.
constexpr std::chrono::milliseconds kReapPoll{5};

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

}  // namespace

int MillisLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // The wait is capped at one second so each poll wakes at least that often to recheck the
  // deadline, and it is 0 once the deadline has passed.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

int SendWithin(int fd, std::string_view text, Clock::time_point deadline) {
  while (!text.empty()) {
    // MSG_NOSIGNAL makes a reader that has gone away return EPIPE as the error instead of raising
    // SIGPIPE. The function returns 0 when everything was sent, or ETIMEDOUT at the deadline.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    if (Clock::now() >= deadline) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, MillisLeft(deadline));
  }
  return 0;
}

void ScopedFd::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string LimitText(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  // For example, 2000 gives "2 s" and 1500 gives "1500 ms".
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

ChildRun RunChild(const std::vector<std::string>& argv, std::string_view input, int output_fd,
                  std::chrono::milliseconds limit) {
  ChildRun run;
  if (argv.empty()) {
    run.code = EINVAL;
    return run;
  }
  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    run.code = errno;
    return run;
  }
  ScopedFd ours(pair[0]);
  ScopedFd theirs(pair[1]);
  ScopedFd null(output_fd < 0 ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1);

  SpawnActions actions;
  ::posix_spawn_file_actions_adddup2(actions.get(), theirs.get(), STDIN_FILENO);
  const int out = output_fd < 0 ? null.get() : output_fd;
  // dup2 puts the child's socket end on stdin and clears its close-on-exec flag. Every descriptor
  // above stderr is closed in the child.
  if (out >= 0) ::posix_spawn_file_actions_adddup2(actions.get(), out, STDOUT_FILENO);
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  SpawnAttributes attr;
  // The child starts with no blocked signals and with SIGPIPE, SIGINT, SIGTERM and SIGHUP at their
  // default action, whatever the parent set. Process group 0 makes the child lead a new group
  // whose id is its pid, which the kill below relies on.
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

  // posix_spawnp needs non-const char*, hence the copy.
  std::vector<std::string> args = argv;
  std::vector<char*> c_args;
  for (std::string& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, c_args[0], actions.get(), attr.get(), c_args.data(), environ);
  // Dropping the parent's copy of the child's end means that once ours is closed, the child reads
  // end of input.
  theirs.Close();
  null.Close();
  if (spawned != 0) {
    run.code = spawned;
    return run;
  }

  const Clock::time_point deadline = Clock::now() + limit;
  // A failed send is only recorded, and the wait still follows.
  run.input_error = SendWithin(ours.get(), input, deadline);
  ours.Close();

  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      run.end = ChildRun::End::kWaitFailed;
      run.code = errno;
      return run;
    }
    if (Clock::now() >= deadline) {
      // The program and everything it started.
      ::kill(-pid, SIGKILL);
      // Reaping after the kill leaves no zombie behind.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      run.end = ChildRun::End::kTimedOut;
      return run;
    }
    std::this_thread::sleep_for(kReapPoll);
  }
  if (WIFEXITED(status)) {
    run.end = ChildRun::End::kExited;
    run.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.end = ChildRun::End::kSignaled;
    run.code = WTERMSIG(status);
  } else {
    run.end = ChildRun::End::kAbnormal;
  }
  return run;
}

}  // namespace corvax
