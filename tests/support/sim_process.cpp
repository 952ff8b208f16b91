/*
 * Runs the built simulator as a child process for a test. The constructor makes a temporary
 * folder, starts the program with its link path and, if asked, a record folder, and waits until
 * the program prints exactly that link path. Stop and the destructor end the child. The readers,
 * and WaitForEvent, which polls, read files in the record folder.
 */
#include "support/sim_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvax::test {
namespace {

using Clock = std::chrono::steady_clock;

#ifndef CORVAX_SIM_PATH
#error "CORVAX_SIM_PATH must name the built corvax_sim"
#endif
constexpr const char* kSimPath = CORVAX_SIM_PATH;

// Short pause between looks at something that gives no notice (a file, a child's end).
constexpr auto kPollStep = std::chrono::milliseconds(5);

}  // namespace

SimProcess::SimProcess(std::vector<std::string> args, Recording recording) {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvax_sim_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  temp_dir_ = pattern;
  link_path_ = temp_dir_ + "/port";
  record_dir_ = temp_dir_ + "/record";

  // argv[0] is the program path, then come the caller's arguments, and the link and record options
  // go last.
  args.insert(args.begin(), kSimPath);
  args.emplace_back("--link");
  args.emplace_back(link_path_);
  if (recording == Recording::kOn) {
    args.emplace_back("--record");
    args.emplace_back(record_dir_);
  }
  std::vector<char*> argv;
  // argv points into args, so args must not change until posix_spawn returns.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int out[2];
  // O_CLOEXEC keeps the read end out of the child. The dup2 action still gives the child the write
  // end as its standard output.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const int spawned = ::posix_spawn(&pid_, kSimPath, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent's write end is already closed, so a child that ends gives end-of-file instead of a
  // read that blocks. If the spawn fails, the folder is removed before the throw.
  if (spawned != 0) {
    ::close(out[0]);
    pid_ = -1;
    std::filesystem::remove_all(temp_dir_);
    throw std::runtime_error(std::string("cannot start ") + kSimPath);
  }

  // Ready once it has printed the link path and a newline.
  std::string printed;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  while (printed.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd fd{out[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A timeout or a failed poll goes back to the loop test, which stops once the deadline has
    // passed.
    if (::poll(&fd, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;  // it ended without printing
    printed.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // Partial output, extra text or a timeout all count as a failed start, and the child is stopped
  // before the throw.
  if (printed != link_path_ + "\n") {
    Stop();
    std::filesystem::remove_all(temp_dir_);
    throw std::runtime_error("corvax_sim did not start: printed \"" + printed + "\"");
  }
}

SimProcess::~SimProcess() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(temp_dir_, ignored);
}

void SimProcess::Stop() {
  // A child that was already reaped gets no signal, because its pid may already belong to another
  // process.
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGTERM);
  // SIGTERM has kStopTimeoutMs to take effect. Only after that does SIGKILL follow, with a
  // blocking wait.
  if (WaitForExit(kStopTimeoutMs) == -1) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
  }
}

int SimProcess::WaitForExit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      // Returns the raw wait status, not the exit code. -1 means the child did not exit in time or
      // waitpid failed, which includes a child that was already reaped.
      return status;
    }
    if (done < 0 || Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(kPollStep);
  }
}

std::vector<std::string> SimProcess::Lines(const char* file) const {
  std::vector<std::string> lines;
  // A missing file gives an empty list, because the stream just fails to open.
  std::ifstream in(record_dir_ + "/" + file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> SimProcess::Records() const { return Lines("records.txt"); }
std::vector<std::string> SimProcess::Serials() const { return Lines("serials.txt"); }
std::vector<std::string> SimProcess::Events() const { return Lines("events.txt"); }

std::vector<std::uint8_t> SimProcess::Image() const {
  std::ifstream in(record_dir_ + "/image.bin", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool SimProcess::WaitForEvent(const std::string& line, int timeout_ms) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const std::vector<std::string> events = Events();
    // Reads the whole events file again on each pass and matches only complete lines.
    if (std::find(events.begin(), events.end(), line) != events.end()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

}  // namespace corvax::test
