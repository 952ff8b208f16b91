/*
 * Builds the simulator's pseudo-terminal and serves the event loop's queries on it. Open creates
 * the master, then the raw slave, then the inotify watch, and only then the symlink; any failure
 * returns nullopt with an error text, and the descriptors already opened are closed by their
 * UniqueFd owners. link_path_ is set only once the symlink is in place and is emptied by a move or
 * by Vanish, so at most one object removes the link, and only when it still names this slave.
 */
#include "pty_port.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace corvax_sim {
namespace {

// Reads errno at the moment of the call, so it must come straight after the failing call, before
// anything else can change errno.
std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Maps a termios speed constant to bits per second, e.g. B57600 to 57600; a speed missing from the
// table gives 0, which CurrentBaud passes on as unknown.
int SpeedToBaud(speed_t speed) {
  struct Entry {
    speed_t speed;
    int baud;
  };
  static constexpr Entry kSpeeds[] = {
      {B300, 300},       {B600, 600},       {B1200, 1200},     {B2400, 2400},   {B4800, 4800},
      {B9600, 9600},     {B19200, 19200},   {B38400, 38400},   {B57600, 57600}, {B115200, 115200},
      {B230400, 230400}, {B460800, 460800}, {B921600, 921600},
  };
  for (const Entry& entry : kSpeeds) {
    if (entry.speed == speed) return entry.baud;
  }
  return 0;
}

}  // namespace

// The self-move check keeps the fd from being closed under itself; otherwise the old fd is closed
// first and other is left at -1, so exactly one owner closes the taken one.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Any negative value means no descriptor, so calling Reset again, or after a move, does nothing.
void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<PtyPort> PtyPort::Open(const std::string& link_path, std::string* error) {
  PtyPort port;
  // Non-blocking, so reads and writes in the event loop return EAGAIN instead of waiting.
  port.master_ = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!port.master_.valid()) {
    *error = ErrnoText("posix_openpt");
    return std::nullopt;
  }
  if (::grantpt(port.master()) != 0 || ::unlockpt(port.master()) != 0) {
    *error = ErrnoText("grantpt/unlockpt");
    return std::nullopt;
  }
  // If the slave's name does not fit in these 128 bytes, ptsname_r fails and Open reports it
  // rather than truncating.
  char name[128];
  if (::ptsname_r(port.master(), name, sizeof name) != 0) {
    *error = ErrnoText("ptsname_r");
    return std::nullopt;
  }
  port.slave_name_ = name;
  // O_NOCTTY keeps the slave from becoming this process's controlling terminal.
  port.slave_ = UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!port.slave_.valid()) {
    *error = ErrnoText("open pty slave");
    return std::nullopt;
  }
  termios tio{};
  if (::tcgetattr(port.slave(), &tio) != 0) {
    *error = ErrnoText("tcgetattr");
    return std::nullopt;
  }
  ::cfmakeraw(&tio);
  // Raw mode on the slave: no echo, no line editing and no character translation, so every byte
  // crosses unchanged in both directions.
  if (::tcsetattr(port.slave(), TCSANOW, &tio) != 0) {
    *error = ErrnoText("tcsetattr");
    return std::nullopt;
  }

  // Added after our own open, so only the tool's opens and closes are reported.
  port.watch_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // Both kinds of close count as one close; which mode the tool opened with does not matter.
  if (!port.watch_.valid() ||
      ::inotify_add_watch(port.watch(), name, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
    *error = ErrnoText("inotify");
    return std::nullopt;
  }

  struct stat st {};
  // An lstat failure, as when nothing exists at the path yet, lets Open go on; an existing symlink
  // is replaced below, and any other kind of file is refused.
  if (::lstat(link_path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    *error = link_path + " exists and is not a symlink";
    return std::nullopt;
  }
  // Made aside and renamed into place, so the path never names nothing or something stale.
  const std::string temp = link_path + ".tmp" + std::to_string(::getpid());
  // A symlink left at this temporary name by an earlier process with the same pid is removed; if
  // something else is there, symlink fails and Open stops.
  if (::lstat(temp.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(temp.c_str());
  if (::symlink(name, temp.c_str()) != 0) {
    *error = ErrnoText(("symlink " + temp).c_str());
    return std::nullopt;
  }
  // rename replaces an existing link in one step, so the path names either the old target or the
  // new one.
  if (::rename(temp.c_str(), link_path.c_str()) != 0) {
    *error = ErrnoText(("rename to " + link_path).c_str());
    ::unlink(temp.c_str());
    return std::nullopt;
  }
  port.link_path_ = link_path;
  return port;
}

// std::exchange leaves the source's link_path_ empty rather than in an unspecified moved-from
// state, so the source's destructor removes nothing.
PtyPort::PtyPort(PtyPort&& other) noexcept
    : master_(std::move(other.master_)),
      slave_(std::move(other.slave_)),
      watch_(std::move(other.watch_)),
      slave_name_(std::move(other.slave_name_)),
      link_path_(std::exchange(other.link_path_, std::string())) {}

PtyPort::~PtyPort() {
  if (link_path_.empty()) return;
  char target[256];
  // readlink does not add a terminator, so only the n bytes it returns are compared; a target
  // longer than 255 bytes comes back truncated and fails the comparison.
  const ssize_t n = ::readlink(link_path_.c_str(), target, sizeof target - 1);
  if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == slave_name_) {
    ::unlink(link_path_.c_str());
  }
}

int PtyPort::CurrentBaud() const {
  termios tio{};
  // On Linux the master reports the slave's settings.
  if (::tcgetattr(master(), &tio) != 0) return 0;
  return SpeedToBaud(::cfgetospeed(&tio));
}

std::string PtyPort::TakeOpenCloseEvents() const {
  std::string events;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    // The watch is non-blocking: reading stops at the first read that returns no data.
    const ssize_t n = ::read(watch(), buffer, sizeof buffer);
    if (n <= 0) break;
    // Each record is a header followed by event.len name bytes; memcpy takes the header out
    // without relying on its alignment inside the buffer, and the loop stops once no whole header
    // is left.
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event{};
      std::memcpy(&event, buffer + at, sizeof event);
      if (event.mask & IN_OPEN) events += '+';
      if (event.mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) events += '-';
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
    }
  }
  return events;
}

// Clears the exclusive mode a TIOCEXCL on the slave set.
void PtyPort::ReleaseExclusive() const { ::ioctl(slave(), TIOCNXCL); }

// TCIFLUSH on the slave discards what the master wrote that the slave side has not read yet.
void PtyPort::DropUnread() const { ::tcflush(slave(), TCIFLUSH); }

// Output flow control on the slave, as a terminal's stop key would apply it: the pty then takes
// nothing from any writer of the slave and reports it not writable.
void PtyPort::HoldWrites(bool hold) const { ::tcflow(slave(), hold ? TCOOFF : TCOON); }

// Closing the master is what the tool sees as the device vanishing; clearing link_path_ keeps the
// destructor from touching the path again.
void PtyPort::Vanish() {
  master_.Reset();
  slave_.Reset();
  if (!link_path_.empty()) ::unlink(link_path_.c_str());
  link_path_.clear();
}

}  // namespace corvax_sim
