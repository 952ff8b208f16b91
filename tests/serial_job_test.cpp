/*
 * Unit tests run RunSerialPortJob against a FakeSerialLink with a ScriptedLogger attached, a
 * RecordingFront that keeps log lines and progress, and a HEX image written to a temporary file.
 * JobRig builds that setup: it writes the image, selects it with CheckHexFile so the front holds
 * its info, and passes the link as both serial device and clock. Each test changes one piece
 * before running the job: the logger's replies, the link's open result, the file, or the front. It
 * then checks the result code, the log lines, the ports opened, the records the logger received
 * and the sleeps the link recorded. Result codes seen here are 0 success, 1 for no usable file or
 * no ports, 2 refused record, 3 no device or failed serial step, 4 transfer error and 5 no
 * openable port.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "hex/hex_image.hpp"
#include "job/firmware_file.hpp"
#include "job/job.hpp"
#include "support/fake_serial_link.hpp"
#include "support/recording_front.hpp"

namespace corvax {
namespace {

using test::FakeSerialLink;
using test::ScriptedLogger;
using Op = FakeSerialLink::Op;
using Lines = std::vector<std::string>;

const char* const kFound = "Device found... Uploading... Please stand by...";
const char* const kUploaded = "New firmware successfully uploaded";
const char* const kFailed = "Failed to upload new firmware";
const char* const kBlinking = "If device is blinking reset it and try again";

using FakeFront = test::RecordingFront;

// A selected HEX image on disk, a logger behind a scripted link, and the job's devices.
struct JobRig {
  // Serves as both the serial device and the clock, so opens, writes and sleeps are all recorded
  // as events on it.
  FakeSerialLink link;
  ScriptedLogger logger;
  FakeFront front;
  // Returned by the list_serial_ports callback below; leaving it empty means "auto" has no ports
  // to try.
  std::vector<std::string> system_ports;
  JobDevices devices;

  explicit JobRig(const test::TestImage& image = {}) {
    logger.Attach(link);
    front.path = test::WriteTempFile(test::HexText(image.Bytes()), "job.hex");
    EXPECT_EQ(CheckHexFile(front.path, front.info), 0);
    devices.serial = link;
    devices.clock = link;
    // The lambda captures this, so a JobRig must stay where it was built and must not be copied or
    // moved.
    devices.list_serial_ports = [this] { return system_ports; };
  }
  ~JobRig() { std::remove(front.path.c_str()); }
  int Run() { return RunSerialPortJob(front.Session(), devices); }
  // Collapses consecutive opens of the same port so a port reopened within one try counts once;
  // for example opens of S0, S0, S1 give {S0, S1}.
  [[nodiscard]] std::vector<std::string> PortsOpened() const {
    std::vector<std::string> out;
    for (const auto& e : link.EventsOf(Op::kOpen)) {
      if (out.empty() || out.back() != e.port) out.push_back(e.port);
    }
    return out;
  }
};

TEST(SerialPortJob, LogLinesForEachUploadResult) {
  struct Case {
    const char* name;
    std::function<void(JobRig&)> script;
    int result;
    Lines lines;
  };
  const Case cases[] = {
      {"success", [](JobRig&) {}, 0, {"", "trying on /dev/ttyS0", kFound, kUploaded, "Serial number not set"}},
      {"file gone",
       [](JobRig& r) { std::remove(r.front.path.c_str()); },
       1,
       {"", "trying on /dev/ttyS0", "Cannot open file"}},
      {"record refused",
       [](JobRig& r) {
         // Each record is answered with status L around the echoed byte, which the job treats as a
         // refused record (result 2).
         r.logger.record_reply = [](std::size_t, std::uint8_t c) { return std::vector<std::uint8_t>{'S', c, 'L'}; };
       },
       2,
       {"", "trying on /dev/ttyS0", kFound, "File has wrong format or corrupted"}},
      {"silent",
       [](JobRig& r) { r.logger.sync_echo = {}; },
       3,
       {"", "trying on /dev/ttyS0", "Device not found", kFailed, kBlinking}},
      {"transfer error",
       [](JobRig& r) { r.logger.record_reply = [](std::size_t, std::uint8_t) { return std::vector<std::uint8_t>{}; }; },
       4,
       {"", "trying on /dev/ttyS0", kFound, "Data transfer error", kFailed, kBlinking}},
      {"no such port",
       [](JobRig& r) { r.link.on_open = [](const PortSettings&) { return 2; }; },
       5,
       {"", "trying on /dev/ttyS0", "Com port doesn't exist or accupied by another application", kFailed, kBlinking}},
  };
  for (const auto& c : cases) {
    JobRig rig;
    rig.front.port = "/dev/ttyS0";
    c.script(rig);
    // Attached again after the script so the logger and link run with the case's changes.
    rig.logger.Attach(rig.link);
    EXPECT_EQ(rig.Run(), c.result) << c.name;
    EXPECT_EQ(rig.front.lines, c.lines) << c.name;
    // Only a logger that answered may hold records; a claimed number is released only otherwise.
    EXPECT_EQ(rig.front.logger_written, std::find(c.lines.begin(), c.lines.end(), kFound) != c.lines.end()) << c.name;
    // Whatever the outcome, the job switches error boxes off once at the start and back on once at
    // the end.
    EXPECT_EQ(rig.link.error_box_switches, (std::vector<bool>{false, true})) << c.name;
    // The port is closed on every path, including failures.
    EXPECT_FALSE(rig.link.IsOpen()) << c.name;
  }
}

TEST(SerialPortJob, FileChangedSinceSelectionIsNotSent) {
  struct Case {
    const char* name;
    std::function<void(JobRig&)> change;
  };
  // Truncates the selected file and writes another image's text into it.
  const auto rewrite = [](JobRig& r, const test::TestImage& image) {
    std::ofstream(r.front.path, std::ios::binary | std::ios::trunc) << test::HexText(image.Bytes());
  };
  const Case cases[] = {
      {"other content, same size and time",
       [&](JobRig& r) {
         const auto time = std::filesystem::last_write_time(r.front.path);
         test::TestImage other;
         other.id = "XYZ";
         rewrite(r, other);
         // Restoring the old time keeps the size and time unchanged, so only a content comparison
         // can notice the change.
         std::filesystem::last_write_time(r.front.path, time);
       }},
      {"cut short", [](JobRig& r) { std::filesystem::resize_file(r.front.path, 100); }},
      {"same bytes, newer time",
       [](JobRig& r) {
         // Same bytes with a time two seconds later is still reported as changed.
         std::filesystem::last_write_time(r.front.path,
                                          std::filesystem::last_write_time(r.front.path) + std::chrono::seconds(2));
       }},
      {"never selected", [](JobRig& r) { r.front.info = {}; }},
  };
  for (const auto& c : cases) {
    JobRig rig;
    rig.front.port = "/dev/ttyS0";
    c.change(rig);
    // All four changes are caught before any port is opened and end with result 1 and only the
    // changed-file line.
    EXPECT_EQ(rig.Run(), 1) << c.name;
    EXPECT_EQ(rig.front.lines, (Lines{"", std::string(kTextFileChanged)})) << c.name;
    EXPECT_TRUE(rig.link.EventsOf(Op::kOpen).empty()) << c.name;
    EXPECT_EQ(rig.link.error_box_switches, (std::vector<bool>{false, true})) << c.name;
  }
}

// A front that runs `during` once, when the transfer has reached image address `at`.
struct ChangingFront : FakeFront {
  std::function<void()> during;
  int at = 0x100;
  void SetProgressPos(int pos) override {
    FakeFront::SetProgressPos(pos);
    // std::exchange clears `during` before calling it, so later progress positions do not run it
    // again.
    if (pos >= at && during) std::exchange(during, nullptr)();
  }
};

TEST(SerialPortJob, FileRewrittenDuringTheJobChangesNothingSent) {
  const test::TestImage image;
  const std::string text = test::HexText(image.Bytes());
  FakeSerialLink link;
  ScriptedLogger logger;
  logger.Attach(link);
  ChangingFront front;
  front.port = "/dev/ttyS0";
  front.path = test::WriteTempFile(text, "rewritten.hex");
  ASSERT_EQ(CheckHexFile(front.path, front.info), 0);
  front.during = [&] {
    test::TestImage other;
    other.id = "XYZ";
    // Replaces the file with the first 500 characters of a different image while the records are
    // still being sent.
    std::ofstream(front.path, std::ios::binary | std::ios::trunc) << test::HexText(other.Bytes()).substr(0, 500);
  };
  JobDevices devices;
  devices.serial = link;
  devices.clock = link;
  EXPECT_EQ(RunSerialPortJob(front.Session(), devices), 0);
  EXPECT_FALSE(front.during);  // the file was rewritten while the records went out
  std::remove(front.path.c_str());

  // Every record of the selected file reached the logger, and nothing of the new one.
  std::size_t lines = 0;
  // Every line of the selected text is one record, the end record included.
  for (const char c : text) lines += c == '\n';
  ASSERT_EQ(logger.records.size(), lines);
  // Record 0x14 still carries the selected image's id, not "XYZ", so the job sends what it read at
  // the start.
  EXPECT_EQ(logger.records.at(0x14), (std::vector<std::uint8_t>{0x3A, 0x10, 0x01, 0x40, 0x00, 'A', 'B', 'C', 0, 0, 0,
                                                                0,    0,    0,    0,    0,    0,   0,   0,   0, 0}));
}

TEST(SerialPortJob, ProgressRunsOverTheSelectedImage) {
  JobRig rig;
  rig.front.port = "/dev/ttyS0";
  ASSERT_EQ(rig.Run(), 0);
  EXPECT_EQ(rig.front.ranges, (std::vector<std::pair<int, int>>{{0, 0x1FF}}));
  // For the 0x200-byte image this is 1 + 508 = 509 positions.
  EXPECT_EQ(rig.front.positions.size(), 1u + (0x200 - 4));  // reset per port, then every byte from address 4
}

TEST(SerialPortJob, AutoTriesPortsInOrderUntilOneSucceeds) {
  JobRig rig;
  rig.system_ports = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyUSB0", "/dev/ttyUSB1"};
  // Opening ttyS0 fails with 16 and is logged as occupied; ttyS1 opens but has no logger, so it
  // logs "Device not found"; ttyUSB0 succeeds, and ttyUSB1 is never opened.
  rig.link.on_open = [](const PortSettings& s) { return s.port == "/dev/ttyS0" ? 16 : 0; };
  rig.logger.port = "/dev/ttyUSB0";
  rig.logger.Attach(rig.link);
  EXPECT_EQ(rig.Run(), 0);
  EXPECT_EQ(rig.front.lines,
            (Lines{"", "trying on /dev/ttyS0", "Com port doesn't exist or accupied by another application",
                   "trying on /dev/ttyS1", "Device not found", "trying on /dev/ttyUSB0", kFound, kUploaded,
                   "Serial number not set"}));
  EXPECT_EQ(rig.PortsOpened(), (std::vector<std::string>{"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyUSB0"}));
}

TEST(SerialPortJob, AutoWithoutPortsFails) {
  JobRig rig;
  // An empty port list gives result 1 and never touches the link.
  EXPECT_EQ(rig.Run(), 1);
  EXPECT_EQ(rig.front.lines, (Lines{"", kFailed, kBlinking}));
  EXPECT_TRUE(rig.link.Events().empty());
}

TEST(SerialPortJob, AutoTriesAtMost64Ports) {
  JobRig rig;
  for (int i = 0; i < 70; ++i) rig.system_ports.push_back("/dev/ttyX" + std::to_string(i));
  // Every open fails, so the job runs out of ports after 64 of the 70 and returns 5.
  rig.link.on_open = [](const PortSettings&) { return 2; };
  rig.logger.Attach(rig.link);
  EXPECT_EQ(rig.Run(), 5);
  EXPECT_EQ(rig.PortsOpened().size(), 64u);
}

struct SerialStepCase {
  const char* name;
  std::uint16_t version;
  std::uint32_t device_code;
  int silent_commands;  // serial-number commands the logger leaves unanswered
  int result;
  Lines tail;    // lines after "New firmware successfully uploaded"
  int commands;  // serial-number commands seen by the logger
  // Total of all sleeps minus the 1650 ms of the single upload's wake-up.
  std::int64_t waited_ms;
};

class SerialNumberStep : public ::testing::TestWithParam<SerialStepCase> {};

TEST_P(SerialNumberStep, WritesTheNumberWhereTheImageCannotCarryIt) {
  const SerialStepCase& c = GetParam();
  test::TestImage image;
  image.version = c.version;
  image.device_code = c.device_code;
  JobRig rig(image);
  rig.front.port = "/dev/ttyS0";
  rig.front.mode = SerialMode::Manual;
  rig.front.serial = 0xABCD;
  rig.logger.serial_sessions_silent = c.silent_commands;
  EXPECT_EQ(rig.Run(), c.result);
  Lines expected{"", "trying on /dev/ttyS0", kFound, kUploaded};
  expected.insert(expected.end(), c.tail.begin(), c.tail.end());
  EXPECT_EQ(rig.front.lines, expected);
  EXPECT_EQ(rig.logger.serial_requests, c.commands);
  if (c.result == 0 && c.commands > 0) {
    EXPECT_EQ(rig.logger.serials, (std::vector<std::uint32_t>{0xABCD}));
  }

  // Waits of the step: everything slept but the one upload's wake-up (100 ms, break, 50 ms).
  std::int64_t slept = 0;
  for (const auto& e : rig.link.EventsOf(Op::kSleep)) slept += e.value;
  // Example: one command on v215 sleeps 10000 + 5000 + 2500 = 17500 ms on top of the 1650 ms
  // wake-up.
  EXPECT_EQ(slept - (100 + 1500 + 50), c.waited_ms);

  // The slot carries the number only for images that take it.
  const auto& slot_record = rig.logger.records.at(0x18);
  // Only images of version 0x216 or later with a device code above 1 carry the number; byte 5 is
  // the first data byte of record 0x18, and the test expects 0xCD (the low byte of 0xABCD) there
  // when carried, otherwise 0xEE.
  const bool carried = c.version >= 0x216 && c.device_code > 1;
  EXPECT_EQ(slot_record.at(5), carried ? 0xCD : 0xEE);
}

const Lines kSetOk{"Waiting for device to reset...", "Setting serial number...", "Serial number 0000ABCD OK"};

INSTANTIATE_TEST_SUITE_P(
    Images, SerialNumberStep,
    ::testing::Values(SerialStepCase{"v215", 0x215, 2, 0, 0, kSetOk, 1, 10000 + 5000 + 2500},
                      SerialStepCase{"v215_third_try", 0x215, 2, 2, 0, kSetOk, 3, 10000 + 3 * (5000 + 2500)},
                      SerialStepCase{"v215_tries_exhausted",
                                     0x215,
                                     2,
                                     5,
                                     3,
                                     {"Waiting for device to reset...", "Setting serial number...",
                                      "Setting serial number failed", kFailed, kBlinking},
                                     5,
                                     10000 + 5 * (5000 + 2500)},
                      SerialStepCase{"v216_code2_in_image", 0x216, 2, 0, 0, {"Serial number 0000ABCD OK"}, 0, 0},
                      SerialStepCase{"v216_code1", 0x216, 1, 0, 0, kSetOk, 1, 10000 + 5000 + 2500},
                      SerialStepCase{"v216_code0", 0x216, 0, 0, 0, kSetOk, 1, 10000 + 5000 + 2500},
                      SerialStepCase{"v300_code1", 0x300, 1, 0, 0, kSetOk, 1, 10000 + 5000 + 2500}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SerialPortJob, FailedSerialStepMovesOnToTheNextPortInAuto) {
  test::TestImage image;
  image.version = 0x215;
  JobRig rig(image);
  rig.system_ports = {"/dev/ttyS0", "/dev/ttyS1"};
  rig.front.mode = SerialMode::Database;
  rig.front.db = true;
  rig.front.serial = 7;
  // The logger stays silent for five serial sessions in total. ttyS0 uses all of them and fails
  // the serial step, so auto moves on and ttyS1 sets number 7.
  rig.logger.serial_sessions_silent = 5;
  EXPECT_EQ(rig.Run(), 0);
  EXPECT_EQ(rig.PortsOpened().size(), 2u);
  EXPECT_EQ(rig.front.lines.back(), "Serial number 00000007 OK");
}

TEST(SerialPortJob, NumberNotWantedWithoutDatabase) {
  test::TestImage image;
  image.version = 0x215;
  JobRig rig(image);
  rig.front.port = "/dev/ttyS0";
  rig.front.mode = SerialMode::Database;
  rig.front.db = false;
  rig.front.serial = 7;
  EXPECT_EQ(rig.Run(), 0);
  // Database mode with no database behaves like no number: nothing is sent and the log says it is
  // not set.
  EXPECT_EQ(rig.front.lines.back(), "Serial number not set");
  EXPECT_EQ(rig.logger.serial_requests, 0);
}

// The job reads its number once: a front end whose number changes afterwards (the operator typing
// during the job) changes neither what goes into the logger nor the log.
TEST(SerialPortJob, EveryStepUsesTheNumberTheJobStartedWith) {
  struct NumberChangingFront : test::RecordingFront {
    // Mutable because JobSerial is const; it counts reads so that only the first one returns
    // 0xABCD.
    mutable int reads = 0;
    SerialSnapshot JobSerial() const override { return {++reads == 1 ? 0xABCDu : 0x1111u, true, SerialOrigin::Typed}; }
  };
  for (const std::uint16_t version : {std::uint16_t{0x215}, std::uint16_t{0x216}}) {
    SCOPED_TRACE(version);
    test::TestImage image;
    image.version = version;
    image.device_code = 2;
    JobRig rig(image);
    NumberChangingFront front;
    front.path = rig.front.path;
    front.info = rig.front.info;
    front.port = "/dev/ttyS0";
    EXPECT_EQ(RunSerialPortJob(front.Session(), rig.devices), 0);
    EXPECT_EQ(front.lines.back(), "Serial number 0000ABCD OK");
    EXPECT_TRUE(front.logger_written);
    // v215 gets the first-read number by command, and v216 with code 2 gets it in the image slot;
    // 0x1111 appears in neither.
    if (version == 0x215) {
      EXPECT_EQ(rig.logger.serials, (std::vector<std::uint32_t>{0xABCD}));
    } else {
      EXPECT_EQ(rig.logger.records.at(0x18).at(5), 0xCD);
    }
  }
}

}  // namespace
}  // namespace corvax
