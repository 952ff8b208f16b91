#pragma once
// Runs a helper program with a text on its standard input and a time limit: the record hook's
// command and a print queue's `lp`. The program runs in a process group of its own with default
// signal handling and nothing of ours but its standard streams; at the limit the whole group is
// killed. Nothing here prints.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace corvax {

struct ChildRun {
  enum class End {
    kNotStarted,  // the program could not be started (code: errno)
    kWaitFailed,  // its end could not be waited for (code: errno)
    kTimedOut,    // no end within the limit: killed
    kExited,      // code: its exit status
    kSignaled,    // code: the signal that ended it
    kAbnormal,
  };
  End end = End::kNotStarted;
  int code = 0;
  // 0 when the program took all of the input, else errno of the write that failed (EPIPE: it
  // closed its input; ETIMEDOUT: the limit passed first).
  int input_error = 0;
};

// Runs argv (argv[0] a path, or a name searched on PATH) with input on its standard input and its
// standard output on output_fd (-1: /dev/null), standard error shared with this process.
[[nodiscard]] ChildRun RunChild(const std::vector<std::string>& argv, std::string_view input, int output_fd,
                                std::chrono::milliseconds limit);

// Owns one file descriptor; closes it when destroyed.
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() { Close(); }
  [[nodiscard]] int get() const { return fd_; }
  void Close();

 private:
  int fd_;
};

// Milliseconds to the deadline for one poll(), 0 .. 1000.
[[nodiscard]] int MillisLeft(std::chrono::steady_clock::time_point deadline);

// Writes all of text to the non-blocking socket fd before the deadline: 0, or the errno that
// stopped it (EPIPE: the reader went away; ETIMEDOUT: the deadline passed first). No SIGPIPE.
[[nodiscard]] int SendWithin(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline);

// errno's text.
[[nodiscard]] std::string ErrnoText(int err);
// "5 s" or "1500 ms".
[[nodiscard]] std::string LimitText(std::chrono::milliseconds limit);

}  // namespace corvax
