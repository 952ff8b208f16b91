// The serial-port job end to end: the real serial link against corvax_sim playing a generation
// 1/2 logger on a pseudo-terminal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hex/hex_image.hpp"
#include "job/job.hpp"
#include "support/fake_serial_link.hpp"
#include "support/hex_line.hpp"
#include "support/recording_front.hpp"
#include "support/sim_process.hpp"

namespace corvax {
namespace {

using Lines = std::vector<std::string>;

// corvax_sim playing a generation 1/2 logger.
class Sim {
 public:
  // Builds the simulator's arguments as "--gen hex" followed by the case's extra flags, such as
  // fault options.
  explicit Sim(const std::vector<std::string>& extra) : process_(Args(extra)) {}
  [[nodiscard]] const std::string& Link() const { return process_.link_path(); }
  // Reads a file the simulator wrote into its record directory, one entry per line; a file that
  // was never written gives an empty list.
  [[nodiscard]] Lines Recorded(const char* file) const {
    std::ifstream in(process_.record_dir() + "/" + file);
    Lines out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  static std::vector<std::string> Args(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--gen", "hex"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  test::SimProcess process_;
};

struct Front : test::RecordingFront {
  // The logger's restart and the pauses are pure waits; the simulator needs only short ones.
  Front() { waits = {200, 100, 20, 20}; }
};

// The records as they go on the wire, as the simulator writes them down.
struct WireRecords final : HexRecordSink {
  Lines lines;
  int OnRecordBytes(const HexRecord&) override { return 0; }
  // Each checked record is rendered with HexLine so the list compares directly with the
  // simulator's records.txt.
  int OnRecordChecked(const HexRecord& r) override {
    lines.push_back(test::HexLine(r.Address(), r.Type(), r.Data(), r.Count()));
    return 0;
  }
};

class SerialEndToEnd : public ::testing::Test {
 protected:
  void TearDown() override {
    // Resets the port list so later tests do not inherit this test's ports, then deletes the image
    // file.
    unsetenv("CORVAX_SERIAL_PORTS");
    if (!front.path.empty()) std::remove(front.path.c_str());
  }

  // Selects an image and runs the job with the machine's devices on "auto": a port that does not
  // exist first, then the simulated logger.
  int RunJob(const Sim& sim, const test::TestImage& image, const std::string& eol = "\n") {
    // The image is written with 16 data bytes per record and the given line end, then selected so
    // the job can check that the file is unchanged.
    front.path = test::WriteTempFile(test::HexText(image.Bytes(), 16, eol), "e2e.hex");
    EXPECT_EQ(CheckHexFile(front.path, front.info), 0);
    // Ports are separated by ':'; the first one is missing, so every log begins with an
    // occupied-port line before the simulator's port.
    const std::string ports = "/nonexistent/ttyS9:" + sim.Link();
    setenv("CORVAX_SERIAL_PORTS", ports.c_str(), 1);
    return RunSerialPortJob(front.Session(), DefaultJobDevices());
  }

  // Runs the same HEX pass over the selected file with `serial` and collects the records as they
  // should go out, as the reference for records.txt.
  Lines ExpectedRecords(std::uint32_t serial) const {
    std::FILE* f = std::fopen(front.path.c_str(), "r");
    WireRecords sink;
    FirmwareInfo info;
    EXPECT_EQ(RunHexPass(f, info, serial, nullptr, nullptr, &sink), 0);
    std::fclose(f);
    return sink.lines;
  }

  Front front;
};

// Log line for a port that cannot be opened, whether it is missing or locked by another process.
const char* const kNoPort = "Com port doesn't exist or accupied by another application";

TEST_F(SerialEndToEnd, UploadCarriesTheSerialNumberInTheImage) {
  Sim sim({});
  front.mode = SerialMode::Manual;
  front.serial = 0x00C0FFEE;
  EXPECT_EQ(RunJob(sim, {}), 0);
  EXPECT_EQ(front.lines, (Lines{"", "trying on /nonexistent/ttyS9", kNoPort, "trying on " + sim.Link(),
                                "Device found... Uploading... Please stand by...", "New firmware successfully uploaded",
                                "Serial number 00C0FFEE OK"}));
  const Lines records = sim.Recorded("records.txt");
  EXPECT_EQ(records, ExpectedRecords(0x00C0FFEE));
  // Record 0x18 holds address 0x180 (0x18 × 16), and its first data bytes are 0x00C0FFEE in
  // little-endian order: EE FF C0 00.
  EXPECT_NE(records.at(0x18).find(":10018000EEFFC000"), std::string::npos) << records.at(0x18);
  // The number travelled inside the image, so no serial-number command was sent.
  EXPECT_TRUE(sim.Recorded("serials.txt").empty());
  for (const auto& e : sim.Recorded("events.txt")) EXPECT_EQ(e.find("baud-mismatch"), std::string::npos) << e;
}

TEST_F(SerialEndToEnd, OlderImageGetsTheNumberByCommandAfterTheRestart) {
  Sim sim({});
  test::TestImage image;
  image.version = 0x215;
  front.mode = SerialMode::Manual;
  front.serial = 0xABCD;
  // Version 0x215 cannot carry the number, so the records go out with serial 0 and the number is
  // set by command afterwards.
  EXPECT_EQ(RunJob(sim, image), 0);
  EXPECT_EQ(front.lines.back(), "Serial number 0000ABCD OK");
  EXPECT_EQ(sim.Recorded("serials.txt"), (Lines{"0000ABCD"}));
  EXPECT_EQ(sim.Recorded("records.txt"), ExpectedRecords(0));
}

TEST_F(SerialEndToEnd, AutoTriesEveryPortUntilTheLogger) {
  Sim silent({"--fault", "silent"});
  Sim held({});
  Sim logger({});
  Sim later({});
  // Another program holds the second port.
  const int holder = ::open(held.Link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

  front.path = test::WriteTempFile(test::HexText(test::TestImage{}.Bytes()), "e2e.hex");
  ASSERT_EQ(CheckHexFile(front.path, front.info), 0);
  const std::string ports = silent.Link() + ":" + held.Link() + ":" + logger.Link() + ":" + later.Link();
  setenv("CORVAX_SERIAL_PORTS", ports.c_str(), 1);
  EXPECT_EQ(RunSerialPortJob(front.Session(), DefaultJobDevices()), 0);
  ::close(holder);

  EXPECT_EQ(front.lines,
            (Lines{"", "trying on " + silent.Link(), "Device not found", "trying on " + held.Link(), kNoPort,
                   "trying on " + logger.Link(), "Device found... Uploading... Please stand by...",
                   "New firmware successfully uploaded", "Serial number not set"}));
  // The port after the logger was never touched.
  EXPECT_EQ(later.Recorded("events.txt"), Lines{});
  EXPECT_EQ(logger.Recorded("records.txt"), ExpectedRecords(0));
}

TEST_F(SerialEndToEnd, CrOnlyLineEndsSendEveryRecord) {
  Sim sim({});
  EXPECT_EQ(RunJob(sim, {}, "\r"), 0);
  EXPECT_EQ(front.lines.back(), "Serial number not set");
  const Lines records = sim.Recorded("records.txt");
  // 0x200 bytes at 16 per record give 32 data records plus the end record, 33 in all, even with
  // CR-only line ends.
  EXPECT_EQ(records.size(), 0x200u / 16 + 1);
  EXPECT_EQ(records, ExpectedRecords(0));
  EXPECT_EQ(records.back(), ":00000001FF");
}

TEST_F(SerialEndToEnd, LoggerFaultsBecomeTheirLogLines) {
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    SerialMode mode;
    int result;
    Lines tail;
  };
  const Case cases[] = {
      {"record refused", {"--fault", "status-l=3"}, SerialMode::None, 2, {"File has wrong format or corrupted"}},
      {"status E",
       {"--fault", "status-e"},
       SerialMode::None,
       0,
       {"New firmware successfully uploaded", "Serial number not set"}},
      {"hang-up",
       {"--fault", "hangup-after=5"},
       SerialMode::None,
       4,
       {"Data transfer error", "Failed to upload new firmware", "If device is blinking reset it and try again"}},
      {"serial echo wrong",
       {"--fault", "wrong-echo=1"},
       SerialMode::Manual,
       4,
       {"New firmware successfully uploaded", "Waiting for device to reset...", "Setting serial number...",
        "Setting serial number failed", "Failed to upload new firmware",
        "If device is blinking reset it and try again"}},
  };
  for (const auto& c : cases) {
    Sim sim(c.faults);
    test::TestImage image;
    image.version = 0x215;
    // A fresh front per case clears the previous case's lines and selection.
    front = Front{};
    front.mode = c.mode;
    front.serial = 0x1234;
    EXPECT_EQ(RunJob(sim, image), c.result) << c.name;
    ASSERT_GE(front.lines.size(), c.tail.size()) << c.name;
    EXPECT_EQ(Lines(front.lines.end() - static_cast<std::ptrdiff_t>(c.tail.size()), front.lines.end()), c.tail)
        << c.name;
    // TearDown only removes the last path, so each case deletes its own file here.
    std::remove(front.path.c_str());
  }
}

}  // namespace
}  // namespace corvax
