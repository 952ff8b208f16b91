#pragma once
// The simulator's side of the line: a pseudo-terminal whose slave it keeps open for its whole
// life (so that the tool may close and reopen the slave without the master seeing a hang-up), a
// symlink at a stable path naming the slave, and a watch that reports the tool's opens and closes.

#include <optional>
#include <string>
#include <utility>

namespace corvax_sim {

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  void Reset();

 private:
  int fd_ = -1;
};

class PtyPort {
 public:
  // Opens the pty (master non-blocking, slave raw and held open), watches the slave for opens and
  // closes, and points link_path at it, replacing an older symlink there (never another kind of
  // file). nullopt with *error set on failure.
  [[nodiscard]] static std::optional<PtyPort> Open(const std::string& link_path, std::string* error);

  PtyPort(PtyPort&& other) noexcept;
  PtyPort& operator=(PtyPort&&) noexcept = delete;
  // Removes the symlink if it still names this pty.
  ~PtyPort();

  [[nodiscard]] int master() const { return master_.get(); }
  [[nodiscard]] int slave() const { return slave_.get(); }
  // Readable when the tool opened or closed the slave; see TakeOpenCloseEvents.
  [[nodiscard]] int watch() const { return watch_.get(); }

  // The baud rate the tool last set on the slave, in bits per second (0 if unknown).
  [[nodiscard]] int CurrentBaud() const;

  // Reads the pending notifications without blocking: one '+' per open and one '-' per close
  // of the slave by another process, in the order they happened.
  [[nodiscard]] std::string TakeOpenCloseEvents() const;

  // The tool has closed its last handle: forget its exclusive claim, which our own open handle
  // would otherwise keep alive and which would then refuse the tool's next open.
  void ReleaseExclusive() const;
  // Drops answers the tool did not read before it closed the port, as a real port's close would.
  void DropUnread() const;
  // Holds the tool's writes back (they wait, or fail with EAGAIN on a non-blocking handle, as on
  // a device whose buffer is full) or lets them through again. The hold is kept by the slave
  // itself, so it outlasts the tool's close; the caller lifts it when it is no longer wanted.
  void HoldWrites(bool hold) const;

  // Closes the master (the tool sees the device vanish) and removes the symlink.
  void Vanish();

 private:
  PtyPort() = default;

  UniqueFd master_;
  UniqueFd slave_;
  UniqueFd watch_;
  std::string slave_name_;
  std::string link_path_;
};

}  // namespace corvax_sim
