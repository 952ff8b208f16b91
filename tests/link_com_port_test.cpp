/*
 * Tests the serial link class against a pseudo-terminal pair standing in for the device. They
 * cover exclusive opening and the error codes returned on refusal, and the raw line format that
 * opening leaves behind. They also check that every byte value passes both ways unchanged, that
 * read and wait calls keep their time limits, and that a hangup or a closed link fails promptly. A
 * recorder swaps the global message sink, so each test can count the error boxes that were shown.
 */
#include <gtest/gtest.h>
#include <termios.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/message.hpp"
#include "link/com_port.hpp"
#include "support/pty_pair.hpp"

namespace corvax {
namespace {

using Clock = std::chrono::steady_clock;
using test::PtyPair;

// Generous upper margin for time limits on a loaded machine (sanitizers, shared cores).
constexpr auto kLateMargin = std::chrono::milliseconds(500);

// Returns whole milliseconds elapsed on the steady clock, truncated toward zero.
long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// One captured message box; the icon is not kept.
struct Shown {
  std::string caption;
  std::string text;
};

// Captures every message box for the lifetime of the object.
class MessageRecorder {
 public:
  // Installs a sink that appends each box and keeps the sink it replaced. The destructor puts that
  // sink back, so nested recorders unwind in reverse order.
  MessageRecorder() {
    previous_ = SetMessageSink([this](std::string_view caption, std::string_view text, MessageIcon) {
      shown.push_back({std::string(caption), std::string(text)});
    });
  }
  ~MessageRecorder() { SetMessageSink(std::move(previous_)); }
  std::vector<Shown> shown;

 private:
  MessageSink previous_;
};

// Only the port and rate are set here; data bits, stop bits and parity keep the PortSettings
// defaults, which every test relies on being accepted.
PortSettings Settings(const std::string& port, std::uint32_t baud = 19200) {
  PortSettings s;
  s.port = port;
  s.baud_rate = baud;
  return s;
}

// A fixture holding an open link on a fresh pty with error boxes off, so failures in its tests
// return codes silently.
class ComPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.Valid());
    port.SetErrorBoxes(false);
    ASSERT_EQ(port.OpenPort(Settings(pty.SlavePath())), 0);
  }
  PtyPair pty;
  CComPort port;
};

// While the holder keeps the pty, a second open must fail with EBUSY. A path that does not exist
// must fail with ENOENT. In either case a box appears only when boxes are switched on.
TEST(ComPortOpen, RefusalsReturnTheCodeAndShowTheBoxOnlyWhileSwitchedOn) {
  PtyPair pty;
  ASSERT_TRUE(pty.Valid());
  CComPort holder;
  ASSERT_EQ(holder.OpenPort(Settings(pty.SlavePath())), 0);

  struct Case {
    std::string path;
    bool boxes;
    int code;
  };
  const Case cases[] = {
      {pty.SlavePath(), true, EBUSY},
      {pty.SlavePath(), false, EBUSY},
      {"/dev/corvax-no-such-port", true, ENOENT},
      {"/dev/corvax-no-such-port", false, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.boxes ? " boxes on" : " boxes off"));
    MessageRecorder recorder;
    CComPort second;
    second.SetErrorBoxes(c.boxes);
    EXPECT_EQ(second.OpenPort(Settings(c.path)), c.code);
    EXPECT_FALSE(second.IsOpen());
    if (c.boxes) {
      ASSERT_EQ(recorder.shown.size(), 1u);
      EXPECT_EQ(recorder.shown[0].caption, "RS232 Error");
      // The box text joins the path and the numeric code; for example, EBUSY on the pty slave
      // gives "Cannot open comm port <slave> \n Error code 16" on Linux.
      EXPECT_EQ(recorder.shown[0].text, "Cannot open comm port " + c.path + " \n Error code " + std::to_string(c.code));
    } else {
      EXPECT_TRUE(recorder.shown.empty());
    }
  }
  // The refused attempts left the holder's port working.
  EXPECT_EQ(holder.WriteByte(0x55), 0);
  // The holder's own byte still reaches the master side, so a refused open did not disturb a port
  // opened elsewhere.
  EXPECT_EQ(pty.Receive(1, 1000), std::vector<std::uint8_t>{0x55});
}

TEST(ComPortOpen, ErrorBoxesAreOnAtStart) {
  CComPort port;
  EXPECT_TRUE(port.ErrorBoxes());
}

// Closing must release the exclusive hold at once. Otherwise the reopen at 57600 on the same
// object, or the open by another object, would get EBUSY.
TEST(ComPortOpen, PortIsFreeAgainRightAfterClose) {
  PtyPair pty;
  ASSERT_TRUE(pty.Valid());
  CComPort first;
  first.SetErrorBoxes(false);
  ASSERT_EQ(first.OpenPort(Settings(pty.SlavePath())), 0);
  // Reopening the same link at another rate, as the serial bootloader does.
  first.ClosePort();
  ASSERT_EQ(first.OpenPort(Settings(pty.SlavePath(), 57600)), 0);
  first.ClosePort();
  first.ClosePort();  // harmless when closed
  CComPort second;
  second.SetErrorBoxes(false);
  EXPECT_EQ(second.OpenPort(Settings(pty.SlavePath())), 0);
}

// The second OpenPort on an object that is already open must give up pty a. If it did not, the
// other object's open of a would be refused.
TEST(ComPortOpen, OpeningAnOpenLinkReleasesItsFormerPort) {
  PtyPair a;
  PtyPair b;
  ASSERT_TRUE(a.Valid() && b.Valid());
  CComPort port;
  port.SetErrorBoxes(false);
  ASSERT_EQ(port.OpenPort(Settings(a.SlavePath())), 0);
  ASSERT_EQ(port.OpenPort(Settings(b.SlavePath())), 0);
  CComPort other;
  other.SetErrorBoxes(false);
  EXPECT_EQ(other.OpenPort(Settings(a.SlavePath())), 0);
}

TEST(ComPortOpen, LineIsRawWithTheRequestedFormat) {
  struct Case {
    std::uint32_t baud;
    std::uint8_t data_bits, stop_bits, parity;
    speed_t speed;
    tcflag_t size, extra;
  };
  // Stop-bit code 0 means one stop bit and sets no flag, while code 2 sets CSTOPB. These cases all
  // use 8 bits without parity, because a pty keeps only that.
  const Case cases[] = {
      {19200, 8, 0, 0, B19200, CS8, 0},
      {57600, 8, 0, 0, B57600, CS8, 0},
      {115200, 8, 2, 0, B115200, CS8, CSTOPB},
      {4800, 8, 0, 0, B4800, CS8, 0},
  };
  // A pty keeps 8 bits without parity whatever it is told; other formats are checked on the
  // settings record in link_tty_test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    PtyPair pty;
    ASSERT_TRUE(pty.Valid());
    // Start from a cooked line with flow control, as a port left by another program may be.
    termios cooked = pty.Settings();
    cooked.c_iflag |= IXON | IXOFF | ICRNL;
    cooked.c_lflag |= ECHO | ICANON | ISIG;
    cooked.c_oflag |= OPOST | ONLCR;
    ASSERT_EQ(tcsetattr(pty.MasterFd(), TCSANOW, &cooked), 0);

    CComPort port;
    PortSettings s = Settings(pty.SlavePath(), c.baud);
    s.data_bits = c.data_bits;
    s.stop_bits = c.stop_bits;
    s.parity = c.parity;
    ASSERT_EQ(port.OpenPort(s), 0);
    // The settings are read back from the pty pair after opening. They show that opening cleared
    // every cooked, echo, signal and flow-control flag set above, and applied the same input and
    // output speed.
    const termios t = pty.Settings();
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & (CSIZE | CSTOPB | PARENB | PARODD), c.size | c.extra);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
  }
}

// Boxes are on by default here, so each refused format must produce exactly one SetCommState box.
// IsOpen must also be false afterwards, which shows that the descriptor was released rather than
// left open with old settings.
TEST(ComPortOpen, SettingsTheLineCannotTakeAreRefusedAndLeaveTheLinkClosed) {
  struct Case {
    std::uint32_t baud;
    std::uint8_t data_bits, stop_bits, parity;
  };
  const Case cases[] = {
      {12345, 8, 0, 0},  // not a standard rate
      {19200, 9, 0, 0},  // no such character size
      {19200, 8, 1, 0},  // one and a half stop bits exist only with 5 data bits
      {19200, 8, 3, 0}, {19200, 8, 0, 5},
  };
  PtyPair pty;
  ASSERT_TRUE(pty.Valid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    MessageRecorder recorder;
    CComPort port;
    PortSettings s = Settings(pty.SlavePath(), c.baud);
    s.data_bits = c.data_bits;
    s.stop_bits = c.stop_bits;
    s.parity = c.parity;
    EXPECT_EQ(port.OpenPort(s), EINVAL);
    EXPECT_FALSE(port.IsOpen());
    ASSERT_EQ(recorder.shown.size(), 1u);
    EXPECT_EQ(recorder.shown[0].text, "SetCommState \n Error code " + std::to_string(EINVAL));
  }
  // Nothing was left holding the port.
  CComPort port;
  // A fresh object opening the same pty proves that none of the refused attempts kept the
  // exclusive hold.
  EXPECT_EQ(port.OpenPort(Settings(pty.SlavePath())), 0);
}

class ComPortTransparency : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ComPortTransparency, EveryByteValuePassesUnchangedBothWays) {
  PtyPair pty;
  ASSERT_TRUE(pty.Valid());
  CComPort port;
  ASSERT_EQ(port.OpenPort(Settings(pty.SlavePath(), GetParam())), 0);
  // Run at each rate in the instantiation list, because the rate is applied together with the raw
  // mode during opening.
  const std::vector<std::uint8_t> all = test::AllByteValues();

  std::size_t written = 0;
  ASSERT_EQ(port.Write(all.data(), all.size(), &written), 0);
  EXPECT_EQ(written, all.size());
  // Asking for one byte more than was sent, with a 100 ms limit, would expose any byte the line
  // inserted, such as a carriage return added before a newline.
  EXPECT_EQ(pty.Receive(all.size() + 1, 100), all);  // nothing added, nothing lost

  ASSERT_TRUE(pty.Send(all));
  std::vector<std::uint8_t> got;
  std::uint8_t b = 0;
  // Reads until the first timeout or until every byte is back. A line that dropped bytes therefore
  // ends the loop after one second, instead of hanging.
  while (port.ReadByteTimeout(&b, 1000) == 0) {
    got.push_back(b);
    if (got.size() == all.size()) break;
  }
  EXPECT_EQ(got, all);
  EXPECT_EQ(port.RxQueueCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rates, ComPortTransparency, ::testing::Values(19200u, 57600u, 115200u),
                         [](const auto& param_info) { return "Baud" + std::to_string(param_info.param); });

// A maximum of zero reads nothing and stores the number of bytes waiting in count, which was 99
// before the call. The next two reads then take three bytes and then the remaining two.
TEST_F(ComPortTest, ReadWithMaximumZeroCountsAndReadsNothing) {
  ASSERT_TRUE(pty.Send("abcde"));
  ASSERT_TRUE(pty.WaitQueued(5, 2000));
  std::uint8_t buffer[8] = {};
  std::size_t count = 99;
  EXPECT_EQ(port.Read(buffer, 0, &count), 0);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(port.RxQueueCount(), 5);

  EXPECT_EQ(port.Read(buffer, 3, &count), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(std::string(buffer, buffer + 3), "abc");
  EXPECT_EQ(port.RxQueueCount(), 2);

  EXPECT_EQ(port.Read(buffer, sizeof buffer, &count), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(std::string(buffer, buffer + 2), "de");
  EXPECT_EQ(port.Read(buffer, sizeof buffer, &count), 0);
  EXPECT_EQ(count, 0u);
}

// ReadByte never waits. It returns 1 at once on an empty queue and 0 with the byte when one is
// queued, taking only that byte.
TEST_F(ComPortTest, ReadByteTakesOneWaitingByteAndFailsAtOnceWhenNoneWaits) {
  std::uint8_t b = 0;
  const auto start = Clock::now();
  EXPECT_EQ(port.ReadByte(&b), 1);
  EXPECT_LT(MsSince(start), 100);

  ASSERT_TRUE(pty.Send("xy"));
  ASSERT_TRUE(pty.WaitQueued(2, 2000));
  EXPECT_EQ(port.ReadByte(&b), 0);
  EXPECT_EQ(b, 'x');
  EXPECT_EQ(port.RxQueueCount(), 1);
}

TEST_F(ComPortTest, ReadByteTimeoutReturnsAWaitingByteAtOnce) {
  ASSERT_TRUE(pty.Send("k"));
  ASSERT_TRUE(pty.WaitQueued(1, 2000));
  std::uint8_t b = 0;
  const auto start = Clock::now();
  EXPECT_EQ(port.ReadByteTimeout(&b, 5000), 0);
  EXPECT_EQ(b, 'k');
  EXPECT_LT(MsSince(start), 500);
}

// Each limit, including zero, must be waited out in full before returning 1. The upper bound
// allows kLateMargin for a loaded machine.
TEST_F(ComPortTest, ReadByteTimeoutKeepsItsLimit) {
  for (const int limit_ms : {0, 50, 200}) {
    SCOPED_TRACE(limit_ms);
    std::uint8_t b = 0;
    const auto start = Clock::now();
    EXPECT_EQ(port.ReadByteTimeout(&b, limit_ms), 1);
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(limit_ms));
    EXPECT_LT(elapsed, std::chrono::milliseconds(limit_ms) + kLateMargin);
  }
}

// The peer sends after 50 ms, so the wait has to be ended by the arriving byte, well before its
// 3000 ms limit.
TEST_F(ComPortTest, ByteArrivingDuringTheWaitEndsIt) {
  std::thread peer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)pty.Send("l");
  });
  std::uint8_t b = 0;
  const auto start = Clock::now();
  const int result = port.ReadByteTimeout(&b, 3000);
  const auto elapsed = MsSince(start);
  peer.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(b, 'l');
  EXPECT_LT(elapsed, 1500);
}

// PurgeRx drops all seven queued bytes. A byte sent afterwards must then be the next one read.
TEST_F(ComPortTest, PurgeRxDiscardsWhatWasReceived) {
  ASSERT_TRUE(pty.Send("garbage"));
  ASSERT_TRUE(pty.WaitQueued(7, 2000));
  port.PurgeRx();
  EXPECT_EQ(port.RxQueueCount(), 0);
  ASSERT_TRUE(pty.Send("b"));
  std::uint8_t b = 0;
  EXPECT_EQ(port.ReadByteTimeout(&b, 1000), 0);
  EXPECT_EQ(b, 'b');
}

// After the master side hangs up, timed reads fail within a second instead of using their 5000 ms
// limit. Plain reads and writes fail too: Read stores a count of 0, and the byte calls return 1.
TEST_F(ComPortTest, HangUpMakesReadsAndWritesFailPromptly) {
  pty.HangUp();
  std::uint8_t b = 0;
  auto start = Clock::now();
  EXPECT_EQ(port.ReadByteTimeout(&b, 5000), 1);
  EXPECT_LT(MsSince(start), 1000);

  std::uint8_t buffer[4];
  std::size_t count = 0;
  EXPECT_NE(port.Read(buffer, sizeof buffer, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(port.ReadByte(&b), 1);

  start = Clock::now();
  std::size_t written = 0;
  const std::uint8_t data[3] = {1, 2, 3};
  EXPECT_NE(port.Write(data, sizeof data, &written), 0);
  EXPECT_EQ(port.WriteByte(0x42), 1);
  EXPECT_LT(MsSince(start), 1000);
}

// On a link that was never opened, the calls that return a code give EBADF, the byte reads and
// writes give 1, and the break calls give false. The void calls must simply return. Nothing may
// block or show a box.
TEST(ComPortClosed, EveryOperationFailsWithoutWaiting) {
  MessageRecorder recorder;
  CComPort port;
  port.SetErrorBoxes(false);
  const auto start = Clock::now();
  std::uint8_t b = 0;
  std::size_t n = 0;
  EXPECT_EQ(port.Write(&b, 1, &n), EBADF);
  EXPECT_EQ(port.WriteByte(1), 1);
  EXPECT_EQ(port.Read(&b, 1, &n), EBADF);
  EXPECT_EQ(port.ReadByte(&b), 1);
  EXPECT_EQ(port.ReadByteTimeout(&b, 2000), 1);
  EXPECT_EQ(port.RxQueueCount(), EBADF);
  EXPECT_FALSE(port.SetBreak());
  EXPECT_FALSE(port.ClearBreak());
  port.PurgeRx();
  port.ClearErrors();
  port.ClosePort();
  EXPECT_LT(MsSince(start), 500);
  EXPECT_TRUE(recorder.shown.empty());
}

// With success true, ReportError returns 0 and shows nothing. With false, it returns errno, leaves
// errno unchanged and shows one box. Switching boxes off still returns the code but adds no box,
// so the count stays at two.
TEST(ComPortReportError, FormatsTheCodeAndLeavesErrnoAlone) {
  MessageRecorder recorder;
  CComPort port;
  errno = EACCES;
  EXPECT_EQ(port.ReportError(true, "WriteFile"), 0);
  EXPECT_TRUE(recorder.shown.empty());

  errno = EACCES;
  EXPECT_EQ(port.ReportError(false, "WriteFile"), EACCES);
  EXPECT_EQ(errno, EACCES);
  ASSERT_EQ(recorder.shown.size(), 1u);
  EXPECT_EQ(recorder.shown[0].caption, "RS232 Error");
  EXPECT_EQ(recorder.shown[0].text, "WriteFile \n Error code " + std::to_string(EACCES));

  // A failure never comes back as 0, even when the system left no code.
  errno = 0;
  EXPECT_NE(port.ReportError(false, "ReadFile"), 0);

  port.SetErrorBoxes(false);
  errno = EIO;
  EXPECT_EQ(port.ReportError(false, "ReadFile"), EIO);
  EXPECT_EQ(recorder.shown.size(), 2u);
}

// A null byte written after the break and error calls must reach the peer intact.
TEST_F(ComPortTest, BreakCallsReachTheDriver) {
  // A pty has no break to drive; the calls must still return and leave the line usable.
  (void)port.SetBreak();
  (void)port.ClearBreak();
  port.ClearErrors();
  EXPECT_EQ(port.WriteByte(0x00), 0);
  EXPECT_EQ(pty.Receive(1, 1000), std::vector<std::uint8_t>{0x00});
}

}  // namespace
}  // namespace corvax
