/*
 * Tests UploadHexFile and SendAttention against a fake serial link with a scripted logger attached
 * to it. The Upload helper writes the hex text to a temporary file, runs the upload with a
 * progress callback, deletes the file, and returns the result. The tests then read the link's
 * recorded events, writes, read time limits and simulated clock. The cases cover the exact bytes
 * of a good transfer (a wake-up at 19200 baud, then a reopen at 57600), five attempts against a
 * silent logger, the result code for each bad answer, a bad checksum mid-file, port and file
 * failures, and SendAttention's retries of the break.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "hex/serial_boot.hpp"
#include "support/fake_serial_link.hpp"

namespace corvax {
namespace {

using test::FakeSerialLink;
using test::HexLine;
using test::ScriptedLogger;
using test::WriteTempFile;
using Op = FakeSerialLink::Op;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kPort = "/dev/ttyS7";

// Two records: the example data record and the end-of-file record.
const std::string kSmallHex = ":0300300002337A1E\n:00000001FF\n";

// Bundles the link, the logger attached to it, and what one upload leaves behind, so each test
// starts from fresh fakes.
struct Upload {
  FakeSerialLink link;
  ScriptedLogger logger;
  FirmwareInfo info;
  std::vector<int> types;  // callback types, repeats of type 1 folded

  // Attaching here, before any Run, means every byte the upload writes reaches the scripted
  // logger.
  Upload() { logger.Attach(link); }

  int Run(const std::string& text, std::uint32_t serial = 0) {
    const std::string path = WriteTempFile(text, "boot.hex");
    const ProgressCallback cb = [this](int type, int, std::string_view, void* owner) {
      // Proves that the owner pointer given to UploadHexFile (this, below) comes back unchanged in
      // every callback.
      EXPECT_EQ(owner, this);
      // Only consecutive report events are folded: Attempt, Attempt, Found, Report, Report, Done
      // is stored as Attempt, Attempt, Found, Report, Done.
      if (types.empty() || types.back() != type || type != kProgressReport) types.push_back(type);
      return 0;
    };
    // The same fake serves as both halves of the line, so all traffic lands in one event log.
    const SerialUploadLine line{link, link};
    const int r = UploadHexFile(path, kPort, false, cb, info, serial, this, &line);
    // The file is removed whatever the result, before the result is returned.
    std::remove(path.c_str());
    return r;
  }
  // Each attempt opens at 19200 baud for the wake-up, so counting those opens counts attempts; the
  // reopens at 57600 are left out.
  [[nodiscard]] int Attempts() const {
    int n = 0;
    for (const auto& e : link.EventsOf(Op::kOpen)) n += e.value == 19200;
    return n;
  }
};

TEST(SerialBoot, GoodTransferSendsExactlyTheseBytes) {
  Upload u;
  ASSERT_EQ(u.Run(kSmallHex), 0);

  // clang-format off
  const std::vector<Bytes> expected = {
      {0xFF}, {0x00}, {'B'},                          // wake-up at 19200 baud
      {'B'}, {'B'}, {'B'}, {'B'}, {'B'}, {'C'},       // at 57600 baud
      {0x3A, 0x03, 0x00, 0x30, 0x00, 0x02, 0x33, 0x7A, 0x1E},   // each record with its checksum
      {0x3A, 0x00, 0x00, 0x00, 0x01, 0xFF},                     // in one write
  };
  // clang-format on
  EXPECT_EQ(u.link.Writes(), expected);

  // One open per baud rate; both use the same port path.
  const auto opens = u.link.EventsOf(Op::kOpen);
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].value, 19200);
  EXPECT_EQ(opens[1].value, 57600);
  EXPECT_EQ(opens[0].port, kPort);
  EXPECT_EQ(opens[1].port, kPort);
  // The port ends closed, and the settings of the last open are 8 data bits, parity 0 and stop
  // bits 0.
  EXPECT_FALSE(u.link.IsOpen());
  EXPECT_EQ(u.link.Settings().stop_bits, 0);
  EXPECT_EQ(u.link.Settings().data_bits, 8);
  EXPECT_EQ(u.link.Settings().parity, 0);

  // The order of the wake-up and the pure waits in it.
  std::vector<Op> wake;
  std::vector<int> sleeps;
  // Collects the wake-up's operations up to the reopen at 57600, leaving out error clears.
  for (const auto& e : u.link.Events()) {
    if (e.op == Op::kOpen && e.value == 57600) break;
    if (e.op != Op::kClearErrors) wake.push_back(e.op);
    if (e.op == Op::kSleep) sleeps.push_back(e.value);
  }
  EXPECT_EQ(wake, (std::vector<Op>{Op::kOpen, Op::kWriteByte, Op::kPurge, Op::kSleep, Op::kSetBreak, Op::kSleep,
                                   Op::kClearBreak, Op::kWriteByte, Op::kWriteByte, Op::kClose}));
  // 100 ms follows the purge; the 1500 ms wait is the break being held.
  EXPECT_EQ(sleeps, (std::vector<int>{100, 1500}));
  EXPECT_EQ(u.link.EventsOf(Op::kSleep).back().value, 50);

  EXPECT_EQ(u.types, (std::vector<int>{kProgressAttempt, kProgressFound, kProgressReport, kProgressDone}));
  // The logger received each record's own checksum: 0x1E for the data record and 0xFF for the end
  // record.
  EXPECT_EQ(u.logger.record_checksums, (Bytes{0x1E, 0xFF}));
}

// Twelve limits: five sync reads and one ready read, then three per record for two records. Per
// record the limits are 1000 ms for 'S', 100 ms for the echo and 1000 ms for the status.
TEST(SerialBoot, TimeLimitsOfTheAnswers) {
  Upload u;
  ASSERT_EQ(u.Run(kSmallHex), 0);
  // Five sync reads, the ready read, then per record: 'S', echo, status.
  EXPECT_EQ(u.link.ReadTimeouts(false),
            (std::vector<int>{100, 100, 100, 100, 100, 200, 1000, 100, 1000, 1000, 100, 1000}));
}

TEST(SerialBoot, SilentLoggerIsTriedFiveTimes) {
  Upload u;
  // With no echo to the sync bytes, every attempt times out, and the upload ends with 3 after the
  // fifth.
  u.logger.sync_echo = {};
  EXPECT_EQ(u.Run(kSmallHex), 3);
  EXPECT_EQ(u.Attempts(), 5);
  // Two opens per attempt (19200 and 57600) times five.
  EXPECT_EQ(u.link.OpenCount(), 10);
  // Five 100 ms sync reads per attempt, 25 in all.
  EXPECT_EQ(u.link.ReadTimeouts(true), std::vector<int>(25, 100));
  // 100 ms + break + 50 ms + five 100 ms waits per attempt.
  EXPECT_EQ(u.link.NowMs(), 5 * (100 + 1500 + 50 + 500));
  EXPECT_FALSE(u.link.IsOpen());
  EXPECT_TRUE(u.logger.records.empty());
}

// result is the expected return of UploadHexFile, and records_acknowledged is how many records the
// logger kept.
struct FailureCase {
  const char* name;
  std::function<void(ScriptedLogger&)> script;
  int result;
  int attempts;
  std::size_t records_acknowledged;
};

class SerialBootFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SerialBootFailure, EndsWithTheRightResult) {
  const FailureCase& c = GetParam();
  Upload u;
  c.script(u.logger);
  EXPECT_EQ(u.Run(kSmallHex), c.result);
  EXPECT_EQ(u.Attempts(), c.attempts);
  EXPECT_EQ(u.logger.records.size(), c.records_acknowledged);
  EXPECT_FALSE(u.link.IsOpen());
}

std::function<std::vector<std::uint8_t>(std::size_t, std::uint8_t)> Answer(std::vector<int> pattern) {
  // pattern: -1 the checksum received, -2 the checksum + 1, anything else that byte.
  return [pattern](std::size_t, std::uint8_t cks) {
    Bytes out;
    for (int p : pattern)
      out.push_back(p == -1 ? cks : p == -2 ? static_cast<std::uint8_t>(cks + 1) : static_cast<std::uint8_t>(p));
    return out;
  };
}

// The table shows three outcomes. Sync failures end with 3 after five attempts. A status 'L' ends
// with 2 after the first record. Any malformed record answer ends with 4 after one attempt. A
// status 'E' still completes. A hundred stray bytes while 'C' is awaited let the upload go on,
// while 99 followed by silence end each attempt.
INSTANTIATE_TEST_SUITE_P(
    Answers, SerialBootFailure,
    ::testing::Values(
        // clang-format off
        FailureCase{"echo other than B", [](ScriptedLogger& l) { l.sync_echo = {'b'}; }, 3, 5, 0},
        FailureCase{"B but no C", [](ScriptedLogger& l) { l.ready = {}; }, 3, 5, 0},
        FailureCase{"late B echoes before C", [](ScriptedLogger& l) { l.ready = {'B', 'B', 'x', 'C'}; }, 0, 1, 2},
        FailureCase{"100 other bytes instead of C",
                    [](ScriptedLogger& l) { l.ready = Bytes(100, 'x'); }, 0, 1, 2},
        FailureCase{"99 other bytes then silence",
                    [](ScriptedLogger& l) { l.ready = Bytes(99, 'x'); }, 3, 5, 0},
        FailureCase{"status E", [](ScriptedLogger& l) { l.record_reply = Answer({'S', -1, 'E'}); }, 0, 1, 2},
        FailureCase{"status L", [](ScriptedLogger& l) { l.record_reply = Answer({'S', -1, 'L'}); }, 2, 1, 1},
        FailureCase{"no S", [](ScriptedLogger& l) { l.record_reply = Answer({}); }, 4, 1, 1},
        FailureCase{"other byte than S", [](ScriptedLogger& l) { l.record_reply = Answer({'s', -1, 'C'}); }, 4, 1, 1},
        FailureCase{"no echo", [](ScriptedLogger& l) { l.record_reply = Answer({'S'}); }, 4, 1, 1},
        FailureCase{"wrong echo", [](ScriptedLogger& l) { l.record_reply = Answer({'S', -2, 'C'}); }, 4, 1, 1},
        FailureCase{"no status", [](ScriptedLogger& l) { l.record_reply = Answer({'S', -1}); }, 4, 1, 1},
        FailureCase{"unknown status", [](ScriptedLogger& l) { l.record_reply = Answer({'S', -1, 'Q'}); }, 4, 1, 1}),
    // clang-format on
    [](const auto& param_info) {
      std::string n = param_info.param.name;
      // Gtest parameter names allow only letters, digits and '_', so "status E" becomes
      // "status_E".
      for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

TEST(SerialBoot, LoggerFoundOnALaterAttemptGetsTheWholeFile) {
  Upload u;
  u.logger.answering_sessions = 0;  // silent for the first two sessions at 57600 baud
  int session = 0;
  // The wrapper keeps a copy of the fake's own open handler. It counts reopens at 57600 and
  // switches the logger back on at the third.
  u.link.on_open = [&, inner = u.link.on_open](const PortSettings& s) {
    if (s.baud_rate == 57600 && ++session == 3) u.logger.answering_sessions = -1;
    // Delegating keeps the fake's real open behaviour and return code.
    return inner(s);
  };
  EXPECT_EQ(u.Run(kSmallHex), 0);
  EXPECT_EQ(u.Attempts(), 3);
  EXPECT_EQ(u.logger.records.size(), 2u);
}

TEST(SerialBoot, WrongChecksumInTheFifthRecordStopsBeforeItGoesOut) {
  std::string text;
  for (int i = 0; i < 6; ++i) {
    // The fifth line, at address 0x44, is built with the flag that spoils its checksum; each line
    // holds its index as its one data byte.
    text += HexLine(static_cast<std::uint16_t>(0x40 + i), 0, {static_cast<std::uint8_t>(i)}, i == 4 ? 1 : 0) + "\n";
  }
  Upload u;
  // Result 2 with one attempt and four records: the bad line is found before anything of it is
  // sent, and there is no retry.
  EXPECT_EQ(u.Run(text), 2);
  EXPECT_EQ(u.Attempts(), 1);
  EXPECT_EQ(u.logger.records.size(), 4u);
  // Nothing of the fifth record goes out: the logger is not left inside a frame.
  const auto writes = u.link.Writes();
  // The fourth record: 01+00+43+00+03 = 0x47, and 0x100 - 0x47 gives the checksum 0xB9.
  EXPECT_EQ(writes.back(), (Bytes{0x3A, 0x01, 0x00, 0x43, 0x00, 0x03, 0xB9}));
  std::size_t record_writes = 0;
  for (const auto& e : u.link.EventsOf(Op::kWrite)) record_writes += e.bytes.at(0) == 0x3A;
  EXPECT_EQ(record_writes, 4u);
}

TEST(SerialBoot, PortFailures) {
  {
    Upload u;  // the port cannot be opened: nothing is sent, no further attempt
    // A failed first open ends with 5 at once: no bytes, no break and no second attempt.
    u.link.on_open = [](const PortSettings&) { return 2; };
    EXPECT_EQ(u.Run(kSmallHex), 5);
    EXPECT_EQ(u.link.OpenCount(), 1);
    EXPECT_TRUE(u.link.Writes().empty());
    EXPECT_TRUE(u.link.EventsOf(Op::kSetBreak).empty());
  }
  {
    Upload u;  // the reopen at 57600 fails
    // Here the wake-up succeeds but the reopen fails; the result is still 5, and the port is left
    // closed.
    u.link.on_open = [](const PortSettings& s) { return s.baud_rate == 57600 ? 16 : 0; };
    EXPECT_EQ(u.Run(kSmallHex), 5);
    EXPECT_EQ(u.link.OpenCount(), 2);
    EXPECT_FALSE(u.link.IsOpen());
  }
  {
    Upload u;  // the file is gone: the port is never touched
    FirmwareInfo info;
    const SerialUploadLine line{u.link, u.link};
    // The missing file is detected before the port is opened, with a null callback and owner, and
    // gives result 1.
    EXPECT_EQ(UploadHexFile("/nonexistent/x.hex", kPort, false, nullptr, info, 0, nullptr, &line), 1);
    EXPECT_TRUE(u.link.Events().empty());
  }
}

TEST(SerialBoot, SlotGoesOutWithTheSerialNumber) {
  test::TestImage image;  // 0x216, device code 2, slot at 0x180
  Upload u;
  ASSERT_EQ(u.Run(test::HexText(image.Bytes()), 0), 0);
  const Bytes& rec = u.logger.records.at(0x18);
  // Bytes 5 to 8 follow the record's five header bytes (0x3A, length, address, type) and carry
  // serial 0.
  EXPECT_EQ(Bytes(rec.begin() + 5, rec.begin() + 9), (Bytes{0, 0, 0, 0}));
  unsigned sum = u.logger.record_checksums.at(0x18);
  // Adding every byte after 0x3A to the checksum gives 0 mod 256, so the checksum fits the record
  // as sent.
  for (std::size_t i = 1; i < rec.size(); ++i) sum += rec[i];
  EXPECT_EQ(sum % 256, 0u);
}

TEST(SendAttention, RetriesBreakAndGivesUpQuietly) {
  struct Case {
    const char* name;
    std::deque<bool> set, clear;
    int set_calls, clear_calls, clear_errors;
    bool held;
  };
  // Each deque lists the successive results of set or clear; when it runs out, the call succeeds.
  // Each failure costs one error clear. Setting is tried up to four times, and if it never
  // succeeds there is no hold and no clear. Clearing is tried up to three times, and the hold
  // still happened.
  const Case cases[] = {
      {"first try", {}, {}, 1, 1, 0, true},
      {"set on the third try", {false, false, true}, {}, 3, 1, 2, true},
      {"set never", {false, false, false, false}, {}, 4, 0, 4, false},
      {"clear on the second try", {}, {false, true}, 1, 2, 1, true},
      {"clear never", {}, {false, false, false}, 1, 3, 3, true},
  };
  for (const auto& c : cases) {
    FakeSerialLink link;
    link.set_break_results = c.set;
    link.clear_break_results = c.clear;
    SendAttention(link, link, 1234);
    EXPECT_EQ(link.EventsOf(Op::kSetBreak).size(), static_cast<std::size_t>(c.set_calls)) << c.name;
    EXPECT_EQ(link.EventsOf(Op::kClearBreak).size(), static_cast<std::size_t>(c.clear_calls)) << c.name;
    EXPECT_EQ(link.EventsOf(Op::kClearErrors).size(), static_cast<std::size_t>(c.clear_errors)) << c.name;
    // The clock advances by the 1234 ms hold only if the break was set.
    EXPECT_EQ(link.NowMs(), c.held ? 1234 : 0) << c.name;
  }
}

}  // namespace
}  // namespace corvax
