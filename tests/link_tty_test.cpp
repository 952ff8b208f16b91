/*
 * Tests the low-level terminal helpers one at a time. They check how format codes become control
 * flags, which rates map to speed codes, and which flow-control modes are accepted. A fixture
 * opens a pty slave exclusively and makes it raw, to test writes that meet a full queue or a
 * reader that stalls.
 */
#include <gtest/gtest.h>
#include <termios.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "link/posix/tty.hpp"
#include "support/pty_pair.hpp"

namespace corvax::posix {
namespace {

using Clock = std::chrono::steady_clock;

TEST(TtyFormat, CodesMapOntoTheControlFlags) {
  // These are the only flag bits that SetFormat is expected to touch; CLOCAL outside them must
  // survive.
  constexpr tcflag_t kBits = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR;
  struct Case {
    std::uint8_t data_bits, stop_bits, parity;
    int result;
    tcflag_t flags;  // expected flags within kBits when accepted
  };
  // The parity codes are 0 none, 1 odd, 2 even, 3 mark (CMSPAR with PARODD) and 4 space (CMSPAR
  // alone). The stop codes are 0 for one, 1 for one and a half, and 2 for two. One and a half is
  // accepted only at 5 data bits, where it sets CSTOPB.
  const Case cases[] = {
      {8, 0, 0, 0, CS8},
      {7, 0, 1, 0, CS7 | PARENB | PARODD},
      {7, 0, 2, 0, CS7 | PARENB},
      {8, 0, 3, 0, CS8 | PARENB | PARODD | CMSPAR},
      {8, 0, 4, 0, CS8 | PARENB | CMSPAR},
      {8, 2, 0, 0, CS8 | CSTOPB},
      {6, 0, 0, 0, CS6},
      {5, 1, 0, 0, CS5 | CSTOPB},  // 1.5 stop bits: the UART's two-stop setting at 5 bits
      {8, 1, 0, EINVAL, 0},
      {4, 0, 0, EINVAL, 0},
      {9, 0, 0, EINVAL, 0},
      {8, 3, 0, EINVAL, 0},
      {8, 0, 5, EINVAL, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.data_bits) << ' ' << int(c.stop_bits) << ' ' << int(c.parity));
    termios t{};
    // The starting flags differ from every accepted result. A refused case must leave c_cflag
    // exactly as it was, so a partial update on failure would show.
    t.c_cflag = CS7 | CSTOPB | PARENB | CLOCAL;  // something to overwrite or keep
    const termios before = t;
    EXPECT_EQ(SetFormat(&t, c.data_bits, c.stop_bits, c.parity), c.result);
    if (c.result == 0) {
      EXPECT_EQ(t.c_cflag & kBits, c.flags);
      EXPECT_TRUE(t.c_cflag & CLOCAL);
    } else {
      EXPECT_EQ(t.c_cflag, before.c_cflag);
    }
  }
}

TEST(TtySpeed, StandardRatesOnly) {
  struct Case {
    std::uint32_t baud;
    int result;
    speed_t code;
  };
  // Only exact standard rates are accepted: 115201 and 12345 fail with EINVAL, as does 0. Accepted
  // rates set the input and output speed alike.
  const Case cases[] = {{9600, 0, B9600},     {19200, 0, B19200},   {57600, 0, B57600},
                        {115200, 0, B115200}, {921600, 0, B921600}, {4000000, 0, B4000000},
                        {0, EINVAL, 0},       {12345, EINVAL, 0},   {115201, EINVAL, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    termios t{};
    EXPECT_EQ(SetSpeed(&t, c.baud), c.result);
    if (c.result == 0) {
      EXPECT_EQ(cfgetospeed(&t), c.code);
      EXPECT_EQ(cfgetispeed(&t), c.code);
    }
  }
}

TEST(TtyFlow, ModesOfTheBridgeInterface) {
  struct Case {
    std::uint16_t mode;
    int result;
    tcflag_t iflag;
    tcflag_t cflag;
  };
  // Of these modes, only none, RTS/CTS and XON/XOFF are accepted, while DTR/DSR and an unknown
  // mode give EINVAL.
  const Case cases[] = {
      {kFlowNone, 0, 0, 0},        {kFlowRtsCts, 0, 0, CRTSCTS}, {kFlowXonXoff, 0, IXON | IXOFF, 0},
      {kFlowDtrDsr, EINVAL, 0, 0}, {0x0001, EINVAL, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    termios t{};
    // IXANY and CRTSCTS start set. Every accepted mode clears whichever of them it does not ask
    // for, so stale flow flags cannot carry over.
    t.c_iflag = IXANY;
    t.c_cflag = CRTSCTS;
    if (c.result != 0) {
      EXPECT_EQ(SetFlow(&t, c.mode, 0x11, 0x13), c.result);
      continue;
    }
    ASSERT_EQ(SetFlow(&t, c.mode, 0x11, 0x13), 0);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), c.iflag);
    EXPECT_EQ(t.c_cflag & CRTSCTS, c.cflag);
    if (c.mode == kFlowXonXoff) {
      EXPECT_EQ(t.c_cc[VSTART], 0x11);
      EXPECT_EQ(t.c_cc[VSTOP], 0x13);
    }
  }
}

// Opens the slave exclusively and makes it raw before each test, and releases the exclusive hold
// afterwards so the next test can open it.
class TtyWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.Valid());
    ASSERT_EQ(OpenExclusive(pty.SlavePath(), &fd), 0);
    termios t{};
    ASSERT_EQ(GetSettings(fd.Get(), &t), 0);
    MakeRaw(&t);
    ASSERT_EQ(SetSettings(fd.Get(), t), 0);
  }
  void TearDown() override { CloseExclusive(&fd); }

  test::PtyPair pty;
  UniqueFd fd;
};

TEST_F(TtyWrite, LargeWriteWaitsForTheReaderAndLosesNothing) {
  // Far more than a pty buffers, so the writer must meet a full queue and resume.
  std::vector<std::uint8_t> data(256 * 1024);
  // The pattern shifts every 256 bytes, so a lost or repeated block would not match the expected
  // data by chance.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  std::vector<std::uint8_t> received;
  std::thread reader([&] { received = pty.Receive(data.size(), 10000); });
  std::size_t written = 0;
  // A 2000 ms stall limit gives the reader thread time to drain the pty between full-queue waits.
  const int result = WriteAll(fd.Get(), data.data(), data.size(), &written, 2000);
  reader.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(written, data.size());
  EXPECT_EQ(received, data);
}

// With no reader, the write must stop with ETIMEDOUT once the queue has stayed full for kStallMs.
// It reports the partial count it managed, which lies between zero and the full size.
TEST_F(TtyWrite, PeerThatStopsReadingEndsTheWriteAfterTheStallLimit) {
  constexpr int kStallMs = 100;
  std::vector<std::uint8_t> data(1024 * 1024, 0x5A);
  std::size_t written = 0;
  const auto start = Clock::now();
  EXPECT_EQ(WriteAll(fd.Get(), data.data(), data.size(), &written, kStallMs), ETIMEDOUT);
  const auto elapsed = Clock::now() - start;
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, data.size());
  EXPECT_GE(elapsed, std::chrono::milliseconds(kStallMs));
  EXPECT_LT(elapsed, std::chrono::milliseconds(kStallMs + 500));
}

// /dev/null opens but is no terminal. OpenExclusive must return ENOTTY and leave the descriptor
// invalid.
TEST(TtyOpen, RefusesFilesThatAreNoTerminal) {
  UniqueFd fd;
  EXPECT_EQ(OpenExclusive("/dev/null", &fd), ENOTTY);
  EXPECT_FALSE(fd.Valid());
}

}  // namespace
}  // namespace corvax::posix
