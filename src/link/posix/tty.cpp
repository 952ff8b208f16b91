/*
 * Wraps POSIX terminal calls into helpers that return 0 or a non-zero errno, LastError turning an
 * unset errno into EIO. The termios editors (MakeRaw, SetSpeed, SetFormat, SetFlow) change only
 * the caller's copy; nothing reaches the driver until SetSettings applies it and reads the speed
 * back. Since the descriptor is non-blocking and raw reads return at once, reading is WaitReadable
 * followed by ReadAvailable, and WriteAll polls for room itself. OpenExclusive and CloseExclusive
 * pair the flock and TIOCEXCL locks around a UniqueFd.
 */
#include "link/posix/tty.hpp"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace corvax::posix {
namespace {

// errno, never 0: a failed call that left errno unset must not read as success.
int LastError() { return errno != 0 ? errno : EIO; }

// Pairs a numeric rate with its termios speed constant, since cfsetispeed takes the constant, not
// the number.
struct SpeedEntry {
  std::uint32_t baud;
  speed_t code;
};

// Searched linearly by SetSpeed; a rate that is not listed, such as 14400, gives EINVAL.
constexpr SpeedEntry kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// Milliseconds left until deadline, rounded up so that a wait never ends just short of it.
timespec TimeLeft(Deadline deadline) {
  using namespace std::chrono;
  // Measured on steady_clock, the clock of Deadline; the rest is split into seconds and
  // nanoseconds, so 1.5 s left gives {1, 500000000}, and a passed deadline gives zero so ppoll
  // only checks.
  const auto left = deadline - steady_clock::now();
  if (left <= steady_clock::duration::zero()) return timespec{0, 0};
  const auto ns = duration_cast<nanoseconds>(left).count();
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without the check, a self-move would close the descriptor and then keep its stale number.
  if (this != &other) Reset(other.Release());
  return *this;
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int OpenExclusive(const std::string& path, UniqueFd* out) {
  // Emptied first so that any failure below leaves *out invalid; each early return closes the
  // local fd through its destructor.
  out->Reset();
  // O_NOCTTY keeps the port from becoming the controlling terminal; O_NONBLOCK keeps open from
  // waiting on modem lines.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) return LastError();
  if (!::isatty(fd.Get())) return ENOTTY;
  // TIOCEXCL alone does not stop a privileged process, and flock alone does not stop programs
  // that ignore advisory locks; together they cover both. Both refusals read as "busy".
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? EBUSY : LastError();
  if (::ioctl(fd.Get(), TIOCEXCL) != 0) return LastError();
  *out = std::move(fd);
  return 0;
}

void CloseExclusive(UniqueFd* fd) {
  if (!fd->Valid()) return;
  (void)::ioctl(fd->Get(), TIOCNXCL);
  fd->Reset();
}

void MakeRaw(termios* settings) {
  ::cfmakeraw(settings);
  // Clears what cfmakeraw leaves, turning off software flow control and parity checking and
  // marking.
  settings->c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | PARMRK | IGNPAR);
  settings->c_iflag |= IGNBRK;
  // HUPCL off keeps a close from dropping the modem lines; CLOCAL ignores them.
  settings->c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | HUPCL);
  settings->c_cflag |= CLOCAL | CREAD;
  // With VMIN and VTIME at 0, read returns at once with whatever is waiting; all waiting goes
  // through poll.
  settings->c_cc[VMIN] = 0;
  settings->c_cc[VTIME] = 0;
}

int SetSpeed(termios* settings, std::uint32_t baud) {
  const auto* it =
      std::find_if(std::begin(kSpeeds), std::end(kSpeeds), [baud](const SpeedEntry& e) { return e.baud == baud; });
  if (it == std::end(kSpeeds)) return EINVAL;
  if (::cfsetispeed(settings, it->code) != 0 || ::cfsetospeed(settings, it->code) != 0) return LastError();
  return 0;
}

int SetFormat(termios* settings, std::uint8_t data_bits, std::uint8_t stop_bits, std::uint8_t parity) {
  tcflag_t size = 0;
  switch (data_bits) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: return EINVAL;
  }
  tcflag_t stop = 0;
  switch (stop_bits) {
    // Code 0 is one stop bit: CSTOPB stays clear.
    case 0: stop = 0; break;
    case 1:
      // 8 data bits with stop code 1 gives EINVAL.
      if (data_bits != 5) return EINVAL;
      stop = CSTOPB;
      break;
    case 2: stop = CSTOPB; break;
    default: return EINVAL;
  }
  tcflag_t par = 0;
  switch (parity) {
    case 0: par = 0; break;
    case 1: par = PARENB | PARODD; break;
    case 2: par = PARENB; break;
    // Mark and space use stick parity (CMSPAR); PARODD picks mark.
    case 3: par = PARENB | PARODD | CMSPAR; break;
    case 4: par = PARENB | CMSPAR; break;
    default: return EINVAL;
  }
  // Reached only after all three codes are valid; clearing every format bit first means switching
  // from 7E2 to 8N1 leaves no parity or stop bit behind.
  settings->c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
  settings->c_cflag |= size | stop | par;
  return 0;
}

// kFlowDtrDsr reaches default and gives EINVAL.
int SetFlow(termios* settings, std::uint16_t mode, std::uint8_t xon, std::uint8_t xoff) {
  switch (mode) {
    case kFlowNone:
      settings->c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
      settings->c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
      return 0;
    case kFlowRtsCts:
      settings->c_cflag |= CRTSCTS;
      settings->c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
      return 0;
    case kFlowXonXoff:
      settings->c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
      // IXANY cleared so that only the XON character resumes output.
      settings->c_iflag |= IXON | IXOFF;
      settings->c_iflag &= ~static_cast<tcflag_t>(IXANY);
      settings->c_cc[VSTART] = static_cast<cc_t>(xon);
      settings->c_cc[VSTOP] = static_cast<cc_t>(xoff);
      return 0;
    default: return EINVAL;
  }
}

int GetSettings(int fd, termios* settings) {
  if (::tcgetattr(fd, settings) != 0) return LastError();
  return 0;
}

int SetSettings(int fd, const termios& settings) {
  // TCSANOW applies at once without draining queued output.
  if (::tcsetattr(fd, TCSANOW, &settings) != 0) return LastError();
  termios applied{};
  if (::tcgetattr(fd, &applied) != 0) return LastError();
  // Only the output speed is compared: asking for 3000000 on a driver that keeps 9600 gives EINVAL
  // though tcsetattr returned 0.
  if (::cfgetospeed(&applied) != ::cfgetospeed(&settings)) return EINVAL;
  return 0;
}

int QueuedBytes(int fd, std::size_t* count) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) {
    *count = 0;
    return LastError();
  }
  *count = n > 0 ? static_cast<std::size_t>(n) : 0;
  return 0;
}

int ReadAvailable(int fd, std::uint8_t* buffer, std::size_t max, std::size_t* got) {
  *got = 0;
  if (max == 0) return 0;
  for (;;) {
    // Clamped so the size fits read's ssize_t result.
    const ssize_t n = ::read(fd, buffer, std::min<std::size_t>(max, SSIZE_MAX));
    // n == 0 is also success: with VMIN 0, nothing was waiting.
    if (n >= 0) {
      *got = static_cast<std::size_t>(n);
      return 0;
    }
    if (errno == EINTR) continue;
    // On a non-blocking descriptor this means nothing is waiting, not a failure.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return LastError();
  }
}

WaitResult WaitReadable(int fd, Deadline deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const timespec left = TimeLeft(deadline);
    // The time left is recomputed each pass, so a wait cut short by a signal resumes with only the
    // remainder.
    const int r = ::ppoll(&p, 1, &left, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      return WaitResult::kFailed;
    }
    if (r == 0) return WaitResult::kTimedOut;
    // errno is set because kFailed promises it holds the reason.
    if (p.revents & POLLNVAL) {
      errno = EBADF;
      return WaitResult::kFailed;
    }
    if (p.revents & POLLIN) {
      // A hung-up terminal also reports POLLIN; only data actually waiting counts as readable.
      if (!(p.revents & (POLLHUP | POLLERR))) return WaitResult::kReadable;
      std::size_t waiting = 0;
      // A hung-up line with bytes still queued reads as readable so they are drained first;
      // kHungUp comes only once the queue is empty.
      if (QueuedBytes(fd, &waiting) == 0 && waiting > 0) return WaitResult::kReadable;
      return WaitResult::kHungUp;
    }
    // POLLHUP, POLLERR or anything else unasked for: the line is gone, do not spin on it.
    return WaitResult::kHungUp;
  }
}

// stall_ms limits each stall, not the whole write: every poll starts it afresh, so a slow line
// that keeps taking bytes never times out.
int WriteAll(int fd, const std::uint8_t* data, std::size_t length, std::size_t* written, int stall_ms) {
  *written = 0;
  while (*written < length) {
    const ssize_t n = ::write(fd, data + *written, std::min<std::size_t>(length - *written, SSIZE_MAX));
    if (n > 0) {
      *written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes, like EAGAIN, falls through to the poll.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return LastError();
    // The driver's queue is full: sleep until it takes more, but not forever.
    pollfd p{fd, POLLOUT, 0};
    int r = 0;
    do {
      r = ::poll(&p, 1, stall_ms);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return LastError();
    if (r == 0) return ETIMEDOUT;
    if (p.revents & POLLNVAL) return EBADF;
    // A hang-up reported together with POLLOUT retries the write instead.
    if ((p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLOUT)) return EIO;
  }
  return 0;
}

int SetLowLatency(int fd) {
  serial_struct serial{};
  // A driver without TIOCGSERIAL, such as a pty, fails here with its errno.
  if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) return LastError();
  // The flag is an unsigned bit (1U << 13) in a field of type int.
  constexpr int kLowLatency = static_cast<int>(ASYNC_LOW_LATENCY);
  // Already set: no write-back needed.
  if (serial.flags & kLowLatency) return 0;
  serial.flags |= kLowLatency;
  if (::ioctl(fd, TIOCSSERIAL, &serial) != 0) return LastError();
  return 0;
}

}  // namespace corvax::posix
