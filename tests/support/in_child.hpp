#pragma once
// Runs a piece of a test in a forked child process with a time limit, for calls that could hang
// the whole test (opening a FIFO nobody reads) or that need process-wide settings of their own
// (a file-size limit, another user). The child hands a text back to the test.

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <string>

namespace corvax::test {

struct ChildRun {
  bool finished = false;  // exited on its own within the time limit (not killed by a signal)
  int status = -1;        // its exit status
  std::string text;       // what it handed back
};

// fn runs in the child and returns its exit status; what it puts in its argument comes back in
// text. A child still running after `seconds` is killed (finished false).
inline ChildRun RunInChild(const std::function<int(std::string&)>& fn, unsigned seconds = 10) {
  ChildRun run;
  int fds[2];
  if (::pipe(fds) != 0) return run;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return run;
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(seconds);
    std::string text;
    const int status = fn(text);
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(fds[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(status);
  }
  ::close(fds[1]);
  std::array<char, 4096> buf{};
  for (ssize_t n; (n = ::read(fds[0], buf.data(), buf.size())) > 0;)
    run.text.append(buf.data(), static_cast<std::size_t>(n));
  ::close(fds[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  run.finished = WIFEXITED(st);
  run.status = run.finished ? WEXITSTATUS(st) : -1;
  return run;
}

}  // namespace corvax::test
