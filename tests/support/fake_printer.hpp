#pragma once
// A label printer for tests, on a loopback port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvax::test {

// A label printer on a loopback port: takes every connection and keeps what it was sent, or (a
// stuck printer) takes connections and never reads from them.
class FakePrinter {
 public:
  enum class Mode { kReads, kNeverReads };
  explicit FakePrinter(Mode mode = Mode::kReads) : mode_(mode) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mode_ == Mode::kNeverReads) {
      // A small window: the sender's data soon stops at this printer.
      int small = 4096;
      ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      listening_ = false;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakePrinter() {
    stop_ = true;
    thread_.join();
    for (const int fd : held_) ::close(fd);
    ::close(listen_fd_);
  }
  FakePrinter(const FakePrinter&) = delete;
  FakePrinter& operator=(const FakePrinter&) = delete;

  // False when no loopback port could be had (a test then fails on it).
  [[nodiscard]] bool Listening() const { return listening_; }
  [[nodiscard]] std::string Uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  // The labels received so far, one per connection that has ended.
  [[nodiscard]] std::vector<std::string> Labels() {
    std::lock_guard lock(mutex_);
    return labels_;
  }
  // Waits (bounded) until count labels have arrived.
  std::vector<std::string> WaitForLabels(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Labels().size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Labels();
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (mode_ == Mode::kNeverReads) {
        held_.push_back(fd);
        continue;
      }
      std::string label;
      char buf[4096];
      for (;;) {
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 100) <= 0) {
          if (stop_) break;
          continue;
        }
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        label.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
      std::lock_guard lock(mutex_);
      labels_.push_back(std::move(label));
    }
  }

  Mode mode_;
  bool listening_ = true;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::mutex mutex_;
  std::vector<std::string> labels_;
  std::thread thread_;
};

}  // namespace corvax::test
