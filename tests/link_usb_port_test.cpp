/*
 * Tests the bridge link class on pseudo-terminals that are listed through the environment
 * override. They cover device listing and open-by-index, exclusive holding, and how the rate, flow
 * and format calls land on the line. They also check byte transparency, the timed Receive cases
 * and purging, and prompt failure after a hangup or while closed. Unlike the serial class, the
 * byte reads return how many bytes they took, and the setters return nonzero status codes.
 */
#include <gtest/gtest.h>
#include <termios.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "link/port_list.hpp"
#include "link/system_links.hpp"
#include "link/usb_port.hpp"
#include "support/pty_pair.hpp"
#include "support/scoped_env.hpp"

namespace corvax {
namespace {

using Clock = std::chrono::steady_clock;
using test::PtyPair;
using test::ScopedEnv;

constexpr auto kLateMargin = std::chrono::milliseconds(500);

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Builds n bytes counting up from first, wrapping modulo 256.
std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t first = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i);
  return v;
}

// One bridge on a pty, listed through the override and opened at index 0.
class UsbPortTest : public ::testing::Test {
 protected:
  // ListDevices must find exactly the one path that the env member named before Open(0) can pick
  // it.
  void SetUp() override {
    ASSERT_TRUE(pty.Valid());
    ASSERT_EQ(port.ListDevices(), 1u);
    ASSERT_TRUE(port.Open(0));
  }
  PtyPair pty;
  // Declared after pty so that the slave path already exists when the override is set. The
  // ScopedEnv restores the variable when the fixture is destroyed.
  ScopedEnv env{kUsbPortsEnv, pty.SlavePath()};
  CUsbPort port;
};

TEST(UsbPortList, OverrideGivesTheBridgesInItsOrder) {
  PtyPair a;
  PtyPair b;
  ASSERT_TRUE(a.Valid() && b.Valid());
  // Empty segments and the repeated b are dropped, leaving two devices in the order named, with b
  // at index 0.
  ScopedEnv env(kUsbPortsEnv, ":" + b.SlavePath() + "::" + a.SlavePath() + ":" + b.SlavePath());
  CUsbPort port;
  EXPECT_EQ(port.ListDevices(), 2u);
  EXPECT_EQ(port.DeviceCount(), 2u);

  // Index 0 is the first path named: the line settings land on b.
  ASSERT_TRUE(port.Open(0));
  EXPECT_EQ(port.SetBaudRate(115200), 0);
  termios tb = b.Settings();
  EXPECT_EQ(cfgetospeed(&tb), B115200);
  termios ta = a.Settings();
  EXPECT_NE(cfgetospeed(&ta), B115200);

  // Index 2 is past the two listed devices, so Open fails, leaves the link closed and records a
  // nonzero status.
  EXPECT_FALSE(port.Open(2));
  EXPECT_FALSE(port.IsOpen());
  EXPECT_NE(port.LastStatus(), 0);
}

TEST(UsbPortList, EmptyOverrideMeansNoBridges) {
  ScopedEnv env(kUsbPortsEnv, "");
  CUsbPort port;
  EXPECT_EQ(port.ListDevices(), 0u);
  EXPECT_EQ(port.DeviceCount(), 0u);
  EXPECT_FALSE(port.Open(0));
}

TEST(UsbPortList, MakeUsbPortGivesAClosedBridgeLink) {
  std::unique_ptr<UsbPort> port = MakeUsbPort();
  ASSERT_NE(port, nullptr);
  std::uint32_t waiting = 0;
  EXPECT_NE(port->RxQueueCount(&waiting), 0);
  port->Close();
}

// A second object gets EBUSY while the fixture holds index 0. After Close, which may safely be
// repeated, the same index opens.
TEST_F(UsbPortTest, BridgeHeldElsewhereCannotBeOpenedAndIsFreeAfterClose) {
  CUsbPort second;
  EXPECT_FALSE(second.Open(0));
  EXPECT_EQ(second.LastStatus(), EBUSY);
  port.Close();
  port.Close();  // harmless when closed
  EXPECT_TRUE(second.Open(0));
}

// Opening leaves 8 data bits, one stop bit, no parity and no cooked processing. Each setter then
// changes the line only when it succeeds, so the refused rate 12345 keeps B19200.
TEST_F(UsbPortTest, OpenLeavesARaw8N1LineAndSettingsFollowTheCalls) {
  termios t = pty.Settings();
  EXPECT_EQ(t.c_cflag & (CSIZE | CSTOPB | PARENB), static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);

  EXPECT_EQ(port.SetBaudRate(19200), 0);
  t = pty.Settings();
  EXPECT_EQ(cfgetospeed(&t), B19200);
  EXPECT_NE(port.SetBaudRate(12345), 0);
  t = pty.Settings();
  EXPECT_EQ(cfgetospeed(&t), B19200);  // a refused rate changes nothing

  // Flow value 0x0400 is read back as IXON and IXOFF with start 0x11 and stop 0x13, and 0 clears
  // both kinds of flow control.
  EXPECT_EQ(port.SetFlowControl(0x0400), 0);
  t = pty.Settings();
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
  EXPECT_EQ(t.c_cc[VSTART], 0x11);
  EXPECT_EQ(t.c_cc[VSTOP], 0x13);
  EXPECT_EQ(port.SetFlowControl(0), 0);
  t = pty.Settings();
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
  EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
  EXPECT_NE(port.SetFlowControl(0x0200), 0);  // DTR/DSR: no counterpart here

  // Stop code 2 sets CSTOPB, while parity code 9 is refused.
  EXPECT_EQ(port.SetDataCharacteristics(8, 2, 0), 0);
  t = pty.Settings();
  EXPECT_EQ(t.c_cflag & (CSIZE | CSTOPB | PARENB), static_cast<tcflag_t>(CS8 | CSTOPB));
  EXPECT_NE(port.SetDataCharacteristics(8, 0, 9), 0);
}

class UsbPortTransparency : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(UsbPortTransparency, EveryByteValuePassesUnchangedBothWays) {
  PtyPair pty;
  ASSERT_TRUE(pty.Valid());
  ScopedEnv env(kUsbPortsEnv, pty.SlavePath());
  CUsbPort port;
  ASSERT_TRUE(port.Open(0));
  ASSERT_EQ(port.SetBaudRate(GetParam()), 0);
  ASSERT_EQ(port.SetFlowControl(0), 0);
  const std::vector<std::uint8_t> all = test::AllByteValues();

  std::uint32_t written = 0;
  ASSERT_EQ(port.Write(all.data(), static_cast<std::uint32_t>(all.size()), &written), 0);
  EXPECT_EQ(written, all.size());
  // A 100 ms read asking for one extra byte would reveal any byte the line added.
  EXPECT_EQ(pty.Receive(all.size() + 1, 100), all);

  ASSERT_TRUE(pty.Send(all));
  std::vector<std::uint8_t> got(all.size() + 1);
  std::uint32_t count = 0;
  // Receive is given a buffer one byte larger than it is asked to fill, and the vector is trimmed
  // to the count it reports.
  EXPECT_EQ(port.Receive(got.data(), static_cast<std::uint32_t>(all.size()), &count, 2000), 0);
  got.resize(count);
  EXPECT_EQ(got, all);
}

INSTANTIATE_TEST_SUITE_P(Rates, UsbPortTransparency, ::testing::Values(19200u, 57600u, 115200u),
                         [](const auto& param_info) { return "Baud" + std::to_string(param_info.param); });

// One timed Receive case, naming the bytes queued beforehand, the bytes asked for, the limit, and
// the count expected back.
struct ReceiveCase {
  const char* name;
  std::size_t sent;  // bytes waiting before the call
  std::uint32_t asked;
  int limit_ms;
  std::uint32_t got;
  bool waits_full_limit;  // true when the call must run until its limit
};

void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

class UsbReceive : public UsbPortTest, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(UsbReceive, CollectsAtMostWhatWasAskedWithinTheLimit) {
  const ReceiveCase& c = GetParam();
  const std::vector<std::uint8_t> sent = Bytes(c.sent, 1);
  if (c.sent > 0) {
    ASSERT_TRUE(pty.Send(sent));
    ASSERT_TRUE(pty.WaitQueued(c.sent, 2000));
  }
  // The 16 bytes of 0xEE padding past the asked length catch any write beyond it.
  std::vector<std::uint8_t> buffer(c.asked + 16, 0xEE);
  std::uint32_t got = 999;
  const auto start = Clock::now();
  EXPECT_EQ(port.Receive(buffer.data(), c.asked, &got, c.limit_ms), 0);
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(got, c.got);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, sent.begin()));
  EXPECT_EQ(buffer[c.asked], 0xEE);  // nothing written past what was asked
  if (c.waits_full_limit) {
    EXPECT_GE(elapsed, std::chrono::milliseconds(c.limit_ms));
  }
  EXPECT_LT(elapsed, std::chrono::milliseconds(c.limit_ms) + kLateMargin);
  // What was not asked for stays queued for the next read.
  std::uint32_t waiting = 0;
  EXPECT_EQ(port.RxQueueCount(&waiting), 0);
  // Bytes beyond what was asked stay queued. For example, with 200 waiting and 130 asked, 70
  // remain.
  EXPECT_EQ(waiting, c.sent - got);
}

// In PartialBlock, only 100 of the 130 bytes asked for are waiting, so the call runs the full 300
// ms and returns 100. With more waiting than asked, it returns the 130 asked without waiting. A
// zero limit returns whatever is already queued, and zero asked returns 0 at once.
INSTANTIATE_TEST_SUITE_P(Cases, UsbReceive,
                         ::testing::Values(ReceiveCase{"PartialBlock", 100, 130, 300, 100, true},
                                           ReceiveCase{"MoreWaitingThanAsked", 200, 130, 1000, 130, false},
                                           ReceiveCase{"WaitingBytesReadWithLimitZero", 5, 130, 0, 5, false},
                                           ReceiveCase{"NothingWithLimitZero", 0, 4, 0, 0, false},
                                           ReceiveCase{"NothingArrives", 0, 4, 200, 0, true},
                                           ReceiveCase{"NothingAsked", 3, 0, 1000, 0, false}),
                         [](const ::testing::TestParamInfo<ReceiveCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// The second piece arrives 50 ms after the first. Receive must join both pieces into the 130 bytes
// and return once the last one comes, long before 3000 ms.
TEST_F(UsbPortTest, ReceiveCollectsBytesArrivingInPieces) {
  const std::vector<std::uint8_t> block = Bytes(130, 7);
  std::thread peer([this, &block] {
    (void)pty.Send(std::vector<std::uint8_t>(block.begin(), block.begin() + 50));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)pty.Send(std::vector<std::uint8_t>(block.begin() + 50, block.end()));
  });
  std::vector<std::uint8_t> buffer(130);
  std::uint32_t got = 0;
  const auto start = Clock::now();
  const int status = port.Receive(buffer.data(), 130, &got, 3000);
  const auto elapsed = MsSince(start);
  peer.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(got, 130u);
  EXPECT_EQ(buffer, block);
  EXPECT_LT(elapsed, 1500);  // ended by the last byte, not by the limit
}

// With nothing queued, both ReadByteTimeout (returning 0) and WaitForReceive (returning false) run
// their full limit. After a byte arrives, the wait returns true and the read returns 1 with that
// byte at once.
TEST_F(UsbPortTest, ReadByteTimeoutAndWaitForReceive) {
  std::uint8_t b = 0;
  for (const int limit_ms : {0, 100}) {
    SCOPED_TRACE(limit_ms);
    auto start = Clock::now();
    EXPECT_EQ(port.ReadByteTimeout(&b, limit_ms), 0u);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(limit_ms));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(limit_ms) + kLateMargin);
    start = Clock::now();
    EXPECT_FALSE(port.WaitForReceive(limit_ms));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(limit_ms));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(limit_ms) + kLateMargin);
  }
  ASSERT_TRUE(pty.Send("e"));
  EXPECT_TRUE(port.WaitForReceive(2000));
  const auto start = Clock::now();
  EXPECT_EQ(port.ReadByteTimeout(&b, 5000), 1u);
  EXPECT_EQ(b, 'e');
  EXPECT_LT(MsSince(start), 500);
}

// Read and ReadByte take only what has already arrived: nothing at first, then one byte, then the
// remaining two.
TEST_F(UsbPortTest, ReadTakesWhatHasArrivedWithoutWaiting) {
  std::uint8_t buffer[16] = {};
  std::uint32_t got = 9;
  auto start = Clock::now();
  EXPECT_EQ(port.Read(buffer, sizeof buffer, &got), 0);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(port.ReadByte(buffer), 0u);
  EXPECT_LT(MsSince(start), 100);

  ASSERT_TRUE(pty.Send("hi!"));
  ASSERT_TRUE(pty.WaitQueued(3, 2000));
  EXPECT_EQ(port.ReadByte(buffer), 1u);
  EXPECT_EQ(buffer[0], 'h');
  EXPECT_EQ(port.Read(buffer, sizeof buffer, &got), 0);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(std::string(buffer, buffer + 2), "i!");
}

// Masks 1 (receive) and 3 (PurgeAll) empty the receive queue. Mask 2 is the transmit side and
// leaves the two received bytes, while mask 8 is refused.
TEST_F(UsbPortTest, PurgeDiscardsReceivedBytes) {
  for (const std::uint32_t mask : {1u, 3u}) {
    SCOPED_TRACE(mask);
    ASSERT_TRUE(pty.Send("junk"));
    ASSERT_TRUE(pty.WaitQueued(4, 2000));
    EXPECT_EQ(mask == 3 ? port.PurgeAll() : port.Purge(mask), 0);
    std::uint32_t waiting = 99;
    EXPECT_EQ(port.RxQueueCount(&waiting), 0);
    EXPECT_EQ(waiting, 0u);
  }
  // Purging the transmit side leaves what was received.
  ASSERT_TRUE(pty.Send("ok"));
  ASSERT_TRUE(pty.WaitQueued(2, 2000));
  EXPECT_EQ(port.Purge(2), 0);
  std::uint32_t waiting = 0;
  EXPECT_EQ(port.RxQueueCount(&waiting), 0);
  EXPECT_EQ(waiting, 2u);
  EXPECT_NE(port.Purge(8), 0);
}

// After a hangup, every call must fail within a second rather than using its 5000 ms limit.
// Receive stores a count of 0, and the byte read returns 0.
TEST_F(UsbPortTest, HangUpIsAFailureReportedPromptly) {
  pty.HangUp();
  std::uint8_t buffer[130];
  std::uint32_t got = 0;
  auto start = Clock::now();
  EXPECT_NE(port.Receive(buffer, 130, &got, 5000), 0);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(port.ReadByteTimeout(buffer, 5000), 0u);
  EXPECT_FALSE(port.WaitForReceive(5000));
  std::uint32_t written = 0;
  EXPECT_NE(port.Write(buffer, 4, &written), 0);
  EXPECT_LT(MsSince(start), 1000);
}

// A link that was never opened fails each call at once. RxQueueCount also zeroes the count that
// held 7, and Close must simply return.
TEST(UsbPortClosed, EveryOperationFailsWithoutWaiting) {
  CUsbPort port;
  std::uint8_t b = 0;
  std::uint32_t n = 7;
  const auto start = Clock::now();
  EXPECT_NE(port.SetBaudRate(115200), 0);
  EXPECT_NE(port.SetFlowControl(0), 0);
  EXPECT_NE(port.SetDataCharacteristics(8, 0, 0), 0);
  EXPECT_NE(port.RxQueueCount(&n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_NE(port.Read(&b, 1, &n), 0);
  EXPECT_EQ(port.ReadByte(&b), 0u);
  EXPECT_FALSE(port.WaitForReceive(2000));
  EXPECT_NE(port.Receive(&b, 1, &n, 2000), 0);
  EXPECT_EQ(port.ReadByteTimeout(&b, 2000), 0u);
  EXPECT_NE(port.Write(&b, 1, &n), 0);
  EXPECT_NE(port.WriteByte(1), 0);
  EXPECT_NE(port.PurgeAll(), 0);
  port.Close();
  EXPECT_LT(MsSince(start), 500);
}

}  // namespace
}  // namespace corvax
