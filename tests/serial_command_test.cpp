/*
 * Tests WriteSerialNumber and ExchangeSerialNumber against a fake link and a scripted logger. The
 * checks are the bytes sent, the order of purges and pause, the read limits, the result of each
 * failure, and that the bare exchange leaves the port open for its caller.
 */
#include <gtest/gtest.h>

#include <vector>

#include "hex/serial_number.hpp"
#include "support/fake_serial_link.hpp"

namespace corvax {
namespace {

using test::FakeSerialLink;
using test::ScriptedLogger;
using Op = FakeSerialLink::Op;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kPort = "/dev/ttyUSB3";

struct Command {
  FakeSerialLink link;
  ScriptedLogger logger;
  Command() { logger.Attach(link); }
  int Run(std::uint32_t serial) { return WriteSerialNumber(link, link, kPort, serial); }
};

TEST(SerialCommand, GoodExchangeSendsNumberMostSignificantFirstAndItsSum) {
  struct Case {
    std::uint32_t serial;
    Bytes sent;
  };
  // The sum is the low byte of the four number bytes: 00+01+23+45 = 0x69, and 4 × 0xFF = 0x3FC
  // gives 0xFC.
  const Case cases[] = {
      {0x00012345, {0xFF, 0x00, 'S', 0x00, 0x01, 0x23, 0x45, 0x69}},
      {0xFFFFFFFF, {0xFF, 0x00, 'S', 0xFF, 0xFF, 0xFF, 0xFF, 0xFC}},
  };
  for (const auto& c : cases) {
    Command cmd;
    EXPECT_EQ(cmd.Run(c.serial), 0);
    EXPECT_EQ(cmd.link.SentBytes(), c.sent);
    EXPECT_EQ(cmd.logger.serials, (std::vector<std::uint32_t>{c.serial}));
    const auto opens = cmd.link.EventsOf(Op::kOpen);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].value, 19200);
    EXPECT_EQ(opens[0].port, kPort);
    EXPECT_FALSE(cmd.link.IsOpen());
    // Six reads of 2000 ms each: the logger's answer to the command, then one echo for each of the
    // four number bytes and the sum.
    EXPECT_EQ(cmd.link.ReadTimeouts(false), std::vector<int>(6, 2000));
  }
}

TEST(SerialCommand, QuietPauseLiesBetweenTwoPurgesAfterTheWakeByte) {
  Command cmd;
  ASSERT_EQ(cmd.Run(1), 0);
  std::vector<Op> ops;
  for (const auto& e : cmd.link.Events()) {
    if (e.op == Op::kRead) break;
    ops.push_back(e.op);
  }
  // The wake byte 0xFF goes out alone; the 2500 ms pause sits between two clear-and-purge pairs.
  EXPECT_EQ(ops, (std::vector<Op>{Op::kOpen, Op::kWriteByte, Op::kClearErrors, Op::kPurge, Op::kSleep, Op::kClearErrors,
                                  Op::kPurge, Op::kWrite}));
  // The command's two bytes go out in one write.
  EXPECT_EQ(cmd.link.EventsOf(Op::kWrite).at(0).bytes, (Bytes{0x00, 'S'}));
  EXPECT_EQ(cmd.link.EventsOf(Op::kSleep).at(0).value, 2500);
  EXPECT_TRUE(cmd.link.EventsOf(Op::kSetBreak).empty());
}

TEST(SerialCommand, FailuresStopTheExchange) {
  struct Case {
    const char* name;
    std::function<void(Command&)> script;
    int result;
    std::size_t bytes_sent;
    std::int64_t elapsed_ms;
  };
  // Bytes sent shows where each exchange stops: 3 before the number, 5 right after the bad echo of
  // byte 2, and 8 when only the sum's echo is wrong. Elapsed time is the pause plus, for silence,
  // one 2000 ms read limit.
  const Case cases[] = {
      {"silent", [](Command& c) { c.logger.serial_sessions_silent = 1; }, 3, 3, 2500 + 2000},
      {"answer other than S", [](Command& c) { c.logger.command_answer = {'s'}; }, 3, 3, 2500},
      {"wrong echo of byte 2", [](Command& c) { c.logger.wrong_echo_at = 1; }, 4, 5, 2500},
      {"wrong echo of the sum", [](Command& c) { c.logger.wrong_echo_at = 4; }, 4, 8, 2500},
      {"port cannot be opened", [](Command& c) { c.link.on_open = [](const PortSettings&) { return 13; }; }, 5, 0, 0},
  };
  for (const auto& c : cases) {
    Command cmd;
    c.script(cmd);
    // Attaching again comes after the script has changed the logger or link.
    cmd.logger.Attach(cmd.link);
    EXPECT_EQ(cmd.Run(0x00012345), c.result) << c.name;
    EXPECT_EQ(cmd.link.SentBytes().size(), c.bytes_sent) << c.name;
    EXPECT_EQ(cmd.link.NowMs(), c.elapsed_ms) << c.name;
    EXPECT_FALSE(cmd.link.IsOpen()) << c.name;
  }
}

TEST(SerialCommand, PauseMayBeShortened) {
  FakeSerialLink link;
  ScriptedLogger logger;
  logger.Attach(link);
  // The same settings that WriteSerialNumber uses: 8 data bits, parity and stop bits 0, 19200
  // baud.
  ASSERT_EQ(link.OpenPort({kPort, 0, 8, 0, 19200}), 0);
  // Passing 10 ms as the pause makes the simulated clock end at exactly 10.
  EXPECT_EQ(ExchangeSerialNumber(link, link, 0xABCD, 10), 0);
  EXPECT_EQ(link.NowMs(), 10);
  EXPECT_TRUE(link.IsOpen()) << "the exchange leaves the port to its caller";
}

}  // namespace
}  // namespace corvax
