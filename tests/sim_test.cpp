// corvax_sim answers the bootloaders' byte tables. Driven over the pty slave with plain termios,
// independent of the project's link classes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_process.hpp"

namespace corvax {
namespace {

using test::SimProcess;
using Bytes = std::vector<std::uint8_t>;

// Time allowed for an answer that is due; the simulator answers in well under a millisecond.
constexpr int kAnswerTimeoutMs = 2000;
// How long we listen to conclude that no answer comes.
constexpr int kSilenceMs = 150;
// Pause after reopening the port before writing, as the serial bootloader's tool does.
constexpr auto kReopenPause = std::chrono::milliseconds(50);
// How long we listen for bytes beyond a complete answer.
constexpr int kExtraMs = 20;

speed_t Speed(int baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 57600: return B57600;
    case 115200: return B115200;
    default: ADD_FAILURE() << "baud " << baud; return B0;
  }
}

// The tool's end of the line, opened the plain way.
class TestPort {
 public:
  TestPort(const std::string& path, int baud) : path_(path) { Open(baud); }
  ~TestPort() { Close(); }
  TestPort(const TestPort&) = delete;
  TestPort& operator=(const TestPort&) = delete;

  void Open(int baud) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd_, 0) << path_;
    termios tio{};
    ASSERT_EQ(::tcgetattr(fd_, &tio), 0);
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    ASSERT_EQ(::tcsetattr(fd_, TCSANOW, &tio), 0);
    SetBaud(baud);
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Like the tools, writes nothing in the first moment after a reopen: a pty cannot show the
  // logger where the old session's bytes end and the new one's begin.
  void Reopen(int baud) {
    Close();
    Open(baud);
    std::this_thread::sleep_for(kReopenPause);
  }
  void SetBaud(int baud) {
    termios tio{};
    ASSERT_EQ(::tcgetattr(fd_, &tio), 0);
    ::cfsetspeed(&tio, Speed(baud));
    ASSERT_EQ(::tcsetattr(fd_, TCSANOW, &tio), 0);
    baud_ = baud;
  }
  [[nodiscard]] int baud() const { return baud_; }

  void Write(const Bytes& bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Writes the byte again and again, each time as soon as the port takes it, for that long (the
  // last write may end a little later); how many were written.
  std::size_t WriteFor(std::uint8_t byte, std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    std::size_t count = 0;
    while (std::chrono::steady_clock::now() < end && ::write(fd_, &byte, 1) == 1) ++count;
    return count;
  }
  // When the port first reports itself writable (or not, for writable false), within timeout_ms;
  // nothing if it does not.
  std::optional<std::chrono::steady_clock::time_point> WaitWritable(bool writable, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      pollfd p{fd_, POLLOUT, 0};
      const int ready = ::poll(&p, 1, 0);
      const auto now = std::chrono::steady_clock::now();
      if (ready >= 0 && ((p.revents & POLLOUT) != 0) == writable) return now;
      if (now >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // Reads until count bytes arrived or timeout_ms passed.
  Bytes Read(std::size_t count, int timeout_ms) {
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      std::uint8_t buffer[1024];
      const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, count - got.size()));
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }

 private:
  std::string path_;
  int fd_ = -1;
  int baud_ = 0;
};

// The generation 3 block checksum, written again here so that the simulator is checked against
// an independent copy.
constexpr std::uint16_t BlockChecksum(const std::uint8_t* data, std::size_t length) {
  std::uint32_t reg = 0;
  for (std::size_t i = 0; i < length; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool carry = (reg & 0x8000U) != 0;
      reg = ((reg << 1) | ((data[i] >> bit) & 1U)) & 0xFFFFU;
      if (carry) reg ^= 0x1021U;
    }
  }
  return static_cast<std::uint16_t>(reg);
}
constexpr std::uint8_t kAbc[] = {'a', 'b', 'c'};
static_assert(BlockChecksum(kAbc, 3) == 0x1EE4);

// 'f' is answered 'h'; then a block of 512 bytes and its checksum, high byte first.
Bytes BlockFrame(const Bytes& image, std::size_t offset, bool corrupt_checksum = false) {
  Bytes frame(image.begin() + static_cast<long>(offset), image.begin() + static_cast<long>(offset + 512));
  std::uint16_t sum = BlockChecksum(frame.data(), frame.size());
  if (corrupt_checksum) sum ^= 0x0100;
  frame.push_back(static_cast<std::uint8_t>(sum >> 8));
  frame.push_back(static_cast<std::uint8_t>(sum & 0xFF));
  return frame;
}

// A two-block image whose header says the logger must report 0xBEEF at the end.
Bytes TwoBlockImage() {
  Bytes image(1024);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) image[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(4, 16);         // header offset H
  put32(16 + 15, 600);  // expected-checksum offset, in the second block
  image[600] = 0xEF;    // stored little-endian
  image[601] = 0xBE;
  return image;
}

Bytes InfoBlock(std::uint8_t device_code, std::uint16_t firmware, std::uint16_t bootloader) {
  Bytes info(130, 0x00);
  info[0] = info[129] = 'c';
  info[1] = 0x03;
  info[3] = 0x01;
  info[4] = static_cast<std::uint8_t>(bootloader >> 8);
  info[5] = static_cast<std::uint8_t>(bootloader);
  info[6] = device_code;
  info[7] = static_cast<std::uint8_t>(firmware >> 8);
  info[8] = static_cast<std::uint8_t>(firmware);
  return info;
}

// ---------------------------------------------------------------------------------------------
// Scripted exchanges: each step sets the line (or reopens the port), sends, and expects exactly
// these bytes back; an empty expectation means nothing arrives within kSilenceMs.

struct Step {
  int baud;
  Bytes send;
  Bytes expect;
  bool reopen = false;         // close the port and open it again at baud first
  bool listen_silence = true;  // with nothing expected: check that nothing comes
};

struct ScriptCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<Step> steps;
  const char* expected_event = nullptr;  // a line events.txt must hold afterwards
};
void PrintTo(const ScriptCase& script, std::ostream* out) { *out << script.name; }

void RunSteps(TestPort& port, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    if (step.reopen) {
      port.Reopen(step.baud);
    } else if (step.baud != port.baud()) {
      port.SetBaud(step.baud);
    }
    port.Write(step.send);
    if (!step.expect.empty()) {
      EXPECT_EQ(port.Read(step.expect.size(), kAnswerTimeoutMs), step.expect);
      EXPECT_EQ(port.Read(1, kExtraMs), Bytes{}) << "more than expected";
    } else if (step.listen_silence) {
      EXPECT_EQ(port.Read(1, kSilenceMs), Bytes{}) << "unexpected answer";
    }
  }
}

class SimScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(SimScript, AnswersAsScripted) {
  const ScriptCase& script = GetParam();
  SimProcess sim(script.args);
  TestPort port(sim.link_path(), script.steps.front().baud);
  RunSteps(port, script.steps);
  if (script.expected_event != nullptr) {
    EXPECT_TRUE(sim.WaitForEvent(script.expected_event, 0)) << script.expected_event << " not among:\n"
                                                            << ::testing::PrintToString(sim.Events());
  }
}

const Bytes kImage = TwoBlockImage();
const Step kCx3Wake{19200, {0x3C}, {'b'}};
const Step kCx3Contact{19200, {'k'}, {'l'}};
const Step kCx3Start{115200, {'d'}, {'e'}};
const Step kBlockRequest{115200, {'f'}, {'h'}};
const Step kHexWakeFF{19200, {0xFF}, {}};  // the tool then waits out the break
const Step kHexWake00B{19200, {0x00, 'B'}, {}, false, false};
const Step kHexSync{57600, {'B'}, {'B'}, true};  // the tool has reopened the port at 57600
const Step kHexRecord{57600, {0x3A, 0x03, 0x00, 0x30, 0x00, 0x02, 0x33, 0x7A, 0x1E}, {0x53, 0x1E, 0x43}};

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Repeat(std::uint8_t byte, std::size_t n, Bytes tail = {}) { return Concat(Bytes(n, byte), tail); }

std::vector<ScriptCase> Cx3Cases() {
  Bytes short_info = InfoBlock(5, 0xFFFF, 0x0102);
  short_info.pop_back();
  Bytes wrong_info = InfoBlock(5, 0xFFFF, 0x0102);
  wrong_info.back() = 'x';
  const Step block0{115200, BlockFrame(kImage, 0), {'i'}};
  const Step refused0{115200, BlockFrame(kImage, 0), {'x'}};
  return {
      {"Cx3InfoBlockFromOptions",
       {"--gen", "cx3", "--device-code", "0x21", "--fw-version", "515", "--bootloader-version", "0x0105"},
       {kCx3Wake, kCx3Contact, {115200, {'c'}, InfoBlock(0x21, 0x0203, 0x0105)}}},
      {"Cx3WakeAnsweredOnceAndStrayBytesIgnored",
       {"--gen", "cx3"},
       {kCx3Wake,
        {19200, {0x3C, 0x3C, 'c', 'd'}, {}},
        kCx3Contact,
        {115200, {'z', 'b', 'k'}, {}},
        {115200, {'c'}, InfoBlock(5, 0xFFFF, 0x0102)}}},
      {"Cx3NoContact", {"--gen", "cx3", "--fault", "no-contact"}, {kCx3Wake, {19200, {'k'}, {}}}},
      {"Cx3Garbage", {"--gen", "cx3", "--fault", "garbage=3"}, {{19200, {0x01}, {0x55, 0x55, 0x55, 'b'}}}},
      {"Cx3ShortInfo", {"--gen", "cx3", "--fault", "short-info"}, {kCx3Wake, kCx3Contact, {115200, {'c'}, short_info}}},
      {"Cx3WrongInfo", {"--gen", "cx3", "--fault", "wrong-info"}, {kCx3Wake, kCx3Contact, {115200, {'c'}, wrong_info}}},
      {"Cx3RefuseBlockTwice",
       {"--gen", "cx3", "--fault", "refuse-block=2"},
       {kCx3Wake,
        kCx3Contact,
        kCx3Start,
        kBlockRequest,
        refused0,
        kBlockRequest,
        refused0,
        kBlockRequest,
        block0,
        kBlockRequest,
        {115200, BlockFrame(kImage, 512), {'i'}}},
       "block 1"},
      {"Cx3WrongChecksum",
       {"--gen", "cx3", "--fault", "wrong-checksum"},
       {kCx3Wake,
        kCx3Contact,
        kCx3Start,
        kBlockRequest,
        block0,
        kBlockRequest,
        {115200, BlockFrame(kImage, 512), {'i'}},
        {115200, {'g'}, {'g', 0x41, 0x10, 'g'}}}},
      {"Cx3Silent", {"--gen", "cx3", "--fault", "silent"}, {{19200, {0x01}, {}}, {19200, {'k'}, {}}}},
      {"Cx3BytesAtAnotherBaudAreGarbage",
       {"--gen", "cx3"},
       {{9600, {0x01, 'k'}, {}},
        kCx3Wake,
        kCx3Contact,
        {19200, {'c'}, {}},
        {115200, {'c'}, InfoBlock(5, 0xFFFF, 0x0102)}},
       "baud-mismatch 9600"},
      {"Cx3ReopenedPortFindsLoggerIdle",
       {"--gen", "cx3"},
       {kCx3Wake, kCx3Contact, {115200, {'c'}, {}, true}, kCx3Wake},
       "baud-mismatch 115200"},
  };
}

std::vector<ScriptCase> HexCases() {
  const Step ready{57600, {'C'}, {'C'}};
  const Bytes record{0x3A, 0x03, 0x00, 0x30, 0x00, 0x02, 0x33, 0x7A, 0x1E};
  const Step serial_request{19200, {0x00, 'S'}, {'S'}};
  return {
      {"HexStatusE",
       {"--gen", "hex", "--fault", "status-e"},
       {kHexWakeFF, kHexWake00B, kHexSync, ready, {57600, record, {0x53, 0x1E, 'E'}}}},
      {"HexStatusLOnSecondRecord",
       {"--gen", "hex", "--fault", "status-l=1"},
       {kHexWakeFF, kHexWake00B, kHexSync, ready, kHexRecord, {57600, record, {0x53, 0x1E, 'L'}}}},
      {"HexRecordGarbledOnTheLineIsRefused",
       {"--gen", "hex"},
       {kHexWakeFF,
        kHexWake00B,
        kHexSync,
        ready,
        {57600, {0x3A, 0x03, 0x00, 0x30, 0x00, 0x02, 0x34, 0x7A, 0x1E}, {0x53, 0x1E, 'L'}},
        kHexRecord},
       "bad-record 0"},
      {"HexNoReady", {"--gen", "hex", "--fault", "no-ready"}, {kHexWakeFF, kHexWake00B, kHexSync, {57600, {'C'}, {}}}},
      {"HexGarbageBeforeReady",
       {"--gen", "hex", "--fault", "garbage=5"},
       {kHexWakeFF, kHexWake00B, kHexSync, {57600, {'C'}, Repeat(0x55, 5, {'C'})}, kHexRecord}},
      {"HexGarbageWithoutReady",
       {"--gen", "hex", "--fault", "garbage=100"},
       {kHexWakeFF, kHexWake00B, kHexSync, {57600, {'C'}, Repeat(0x55, 100)}, kHexRecord}},
      {"HexWrongEchoOfSecondNumberByte",
       {"--gen", "hex", "--fault", "wrong-echo=1"},
       {kHexWakeFF, serial_request, {19200, {0x00}, {0x00}}, {19200, {0x01}, {0xFE}}}},
      {"HexSyncAtWakeBaudIsGarbage",
       {"--gen", "hex"},
       {kHexWakeFF, kHexWake00B, {19200, {'B'}, {}, true}, {57600, {'B'}, {'B'}}},
       "baud-mismatch 19200"},
      {"HexSilent", {"--gen", "hex", "--fault", "silent"}, {kHexWakeFF, {19200, {0x00, 'S'}, {}}}},
  };
}

INSTANTIATE_TEST_SUITE_P(Cx3, SimScript, ::testing::ValuesIn(Cx3Cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });
INSTANTIATE_TEST_SUITE_P(Hex, SimScript, ::testing::ValuesIn(HexCases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------------

TEST(SimCx3, StoresAcceptedBlocksAndReportsTheImagesChecksum) {
  SimProcess sim({"--gen", "cx3"});
  TestPort port(sim.link_path(), 19200);
  RunSteps(port, {kCx3Wake,
                  kCx3Contact,
                  kCx3Start,
                  kBlockRequest,
                  {115200, BlockFrame(kImage, 0), {'i'}},
                  kBlockRequest,
                  {115200, BlockFrame(kImage, 512, /*corrupt_checksum=*/true), {'x'}},
                  kBlockRequest});
  EXPECT_EQ(sim.Image(), Bytes(kImage.begin(), kImage.begin() + 512)) << "a refused block is not kept";

  RunSteps(port, {{115200, BlockFrame(kImage, 512), {'i'}}, {115200, {'g'}, {'g', 0xBE, 0xEF, 'g'}}});
  EXPECT_EQ(sim.Image(), kImage);

  // After its checksum answer the logger is idle again: a new transfer needs a new wake-up, and
  // a new 'd' starts a new image.
  RunSteps(port, {{115200, {'d'}, {}}, kCx3Wake, kCx3Contact, kCx3Start});
  EXPECT_TRUE(sim.Image().empty());
  RunSteps(port, {{115200, {'g'}, {'g', 0xFF, 0xFF, 'g'}}});  // nothing stored reads as erased

  const auto events = sim.Events();
  for (const char* event : {"wake", "contact", "start", "block 0", "bad-block 1", "block 1", "checksum"}) {
    EXPECT_NE(std::find(events.begin(), events.end(), event), events.end()) << event;
  }
}

TEST(SimHex, RecordsUploadAndSerialNumber) {
  SimProcess sim({"--gen", "hex"});
  TestPort port(sim.link_path(), 19200);
  RunSteps(port, {kHexWakeFF,
                  kHexWake00B,
                  kHexSync,
                  {57600, {'B', 'B'}, {'B', 'B'}},
                  {57600, {'C'}, {'C'}},
                  kHexRecord,
                  {57600, {0x3A, 0x00, 0x00, 0x00, 0x01, 0xFF}, {0x53, 0xFF, 0x43}}});
  EXPECT_EQ(sim.Records(), (std::vector<std::string>{":0300300002337A1E", ":00000001FF"}));
  EXPECT_TRUE(sim.WaitForEvent("restart", 0));

  // The restarted logger takes its serial number at 19200 on a fresh open.
  RunSteps(port, {{19200, {0xFF}, {}, true},
                  {19200, {0x00, 'S'}, {'S'}},
                  {19200, {0x00}, {0x00}},
                  {19200, {0x01}, {0x01}},
                  {19200, {0x23}, {0x23}},
                  {19200, {0x45}, {0x45}},
                  {19200, {0x69}, {0x69}}});
  EXPECT_EQ(sim.Serials(), std::vector<std::string>{"00012345"});

  // A wrong sum is echoed as received, and the number is not kept.
  RunSteps(port, {{19200, {0xFF, 0x00, 'S'}, {'S'}},
                  {19200, {0xFF}, {0xFF}},
                  {19200, {0xFF}, {0xFF}},
                  {19200, {0xFF}, {0xFF}},
                  {19200, {0xFF}, {0xFF}},
                  {19200, {0xFD}, {0xFD}}});
  EXPECT_EQ(sim.Serials(), std::vector<std::string>{"00012345"});
}

TEST(SimCx3, StallHoldsTheChecksumBackButLosesNothing) {
  SimProcess sim({"--gen", "cx3", "--fault", "stall=300"});
  TestPort port(sim.link_path(), 19200);
  RunSteps(port, {kCx3Wake, kCx3Contact, kCx3Start, kBlockRequest});
  const auto start = std::chrono::steady_clock::now();
  port.Write(BlockFrame(kImage, 0));
  EXPECT_EQ(port.Read(1, 5000), Bytes{'i'});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(sim.Image(), Bytes(kImage.begin(), kImage.begin() + 512));
  EXPECT_TRUE(sim.WaitForEvent("stall 0", 0));
}

// Behind a virtual machine a rate change can reach the pty before the simulator has read the
// bytes sent before it. Here the simulator is stopped while the tool writes at 19200 and then
// changes to 115200, so that it sees both at once.
TEST(SimVmLine, BytesThatComeWithARateChangeAreTakenAtEitherRate) {
  struct Case {
    std::vector<std::string> args;
    Bytes answer;
    const char* event;
  };
  const Case cases[] = {
      {{"--gen", "cx3", "--vm-line"}, {'b'}, "wake"},
      {{"--gen", "cx3"}, {}, "baud-mismatch 115200"},
  };
  for (const Case& c : cases) {
    SimProcess sim(c.args);
    TestPort port(sim.link_path(), 19200);
    // A quiet moment, so that the simulator has seen the port at 19200.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(::kill(sim.pid(), SIGSTOP), 0);
    port.Write({0x01});
    port.SetBaud(115200);
    ASSERT_EQ(::kill(sim.pid(), SIGCONT), 0);
    EXPECT_EQ(port.Read(1, c.answer.empty() ? 300 : 5000), c.answer) << c.args.size();
    EXPECT_TRUE(sim.WaitForEvent(c.event, 2000)) << c.event;
  }
}

TEST(SimHangUp, VanishesAfterTheGivenNumberOfAcceptedBlocks) {
  SimProcess sim({"--gen", "cx3", "--fault", "hangup-after=1"});
  struct stat st {};
  ASSERT_EQ(::lstat(sim.link_path().c_str(), &st), 0);
  ASSERT_TRUE(S_ISLNK(st.st_mode));
  {
    TestPort port(sim.link_path(), 19200);
    RunSteps(port, {kCx3Wake, kCx3Contact, kCx3Start, kBlockRequest});
    port.Write(BlockFrame(kImage, 0));
    const int status = sim.WaitForExit(kAnswerTimeoutMs);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sim.link_path())));
  EXPECT_EQ(sim.Image(), Bytes(kImage.begin(), kImage.begin() + 512));
}

TEST(SimLifecycle, StopsOnSigtermAndRemovesItsLink) {
  SimProcess sim({"--gen", "hex"});
  ASSERT_TRUE(std::filesystem::is_character_file(sim.link_path()));  // the symlink leads to the pty
  ASSERT_EQ(::kill(sim.pid(), SIGTERM), 0);
  const int status = sim.WaitForExit(SimProcess::kStopTimeoutMs);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sim.link_path())));
}

TEST(SimLifecycle, RefusesBadOptions) {
  const std::vector<std::vector<std::string>> bad = {
      {"--gen", "usb"},
      {"--gen", "cx3", "--fault", "bogus"},
      {"--gen", "cx3", "--fault", "garbage"},
      {"--gen", "cx3", "--fault", "silent=1"},
      {"--gen", "hex", "--fault", "wrong-echo=5"},
      {"--gen", "cx3", "--device-code", "256"},
      {"--gen", "cx3", "--fw-version", "0x10000"},
      {"--gen", "cx3", "--bootloader-version", "12ab"},
      {"--gen", "cx3", "--fault", "stall=60001"},
  };
  for (const auto& args : bad) {
    EXPECT_THROW(SimProcess sim(args), std::runtime_error) << ::testing::PrintToString(args);
  }
}

// Any byte stream, at any rate, with the port reopened between bursts, leaves the logger alive and
// ready for a fresh session.
TEST(SimRobustness, RandomBurstsLeaveTheLoggerServing) {
  constexpr std::uint8_t kProtocolBytes[] = {'b', 'c', 'd', 'f', 'g', 'k', 'B', 'C', 'S', ':', 0xFF, 0x00, 0x01};
  constexpr int kBauds[] = {9600, 19200, 57600, 115200};
  for (const char* generation : {"cx3", "hex"}) {
    SCOPED_TRACE(generation);
    SimProcess sim({"--gen", generation});
    TestPort port(sim.link_path(), 19200);
    std::mt19937 random(20261215);
    for (int burst = 0; burst < 40; ++burst) {
      if (burst % 10 == 9) {
        port.Reopen(kBauds[random() % 4]);
      } else {
        port.SetBaud(kBauds[random() % 4]);
      }
      Bytes bytes(random() % 700);
      for (auto& byte : bytes) {
        byte = random() % 2 ? kProtocolBytes[random() % sizeof kProtocolBytes] : static_cast<std::uint8_t>(random());
      }
      port.Write(bytes);
      (void)port.Read(100000, 5);  // whatever it answers
    }
    // Two closes: the second leaves either logger idle whatever the first did.
    port.Reopen(19200);
    port.Reopen(19200);
    if (std::string(generation) == "cx3") {
      RunSteps(port, {kCx3Wake, kCx3Contact});
    } else {
      RunSteps(port, {{19200, {0xFF, 0x00, 'S'}, {'S'}}});
    }
    EXPECT_EQ(sim.WaitForExit(0), -1) << "the simulator ended";
  }
}

TEST(SimLineRate, AnswersNoSoonerThanTheLineCarriesTheBytes) {
  SimProcess sim({"--gen", "cx3", "--line-rate"});
  TestPort port(sim.link_path(), 19200);
  RunSteps(port, {kCx3Wake, kCx3Contact, kCx3Start, kBlockRequest});
  // 514 bytes in, one byte out, ten bits each at 115200 baud: at least 44.7 ms.
  const auto start = std::chrono::steady_clock::now();
  port.Write(BlockFrame(kImage, 0));
  EXPECT_EQ(port.Read(1, kAnswerTimeoutMs), Bytes{'i'});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(515LL * 10 * 1'000'000 / 115200));
}

TEST(SimLineRate, KeepsAToolThatWritesFlatOutCloseToTheLine) {
  // A tool that writes as fast as the port takes bytes (a pty reports nothing queued, so one that
  // paces itself on the transmit queue does just that) must not get seconds of bytes ahead of the
  // line: its contact request would reach the logger long after the tool gave up waiting.
  SimProcess sim({"--gen", "cx3", "--line-rate"});
  TestPort port(sim.link_path(), 19200);
  const std::size_t written = port.WriteFor(0x3C, std::chrono::milliseconds(300));
  EXPECT_EQ(port.Read(1, kAnswerTimeoutMs), Bytes{'b'});
  // As the tool does: 'k' and a short listen, again and again.
  Bytes answer;
  for (int attempt = 0; attempt < 20 && answer.empty(); ++attempt) {
    port.Write({'k'});
    answer = port.Read(1, 100);
  }
  EXPECT_EQ(answer, Bytes{'l'}) << written << " bytes were written ahead";
  // The session's end lifts every hold: after a reopen the logger wakes and answers as ever.
  port.Reopen(19200);
  RunSteps(port, {kCx3Wake, kCx3Contact});
}

TEST(SimLineRate, HoldsTheToolsWritesWhileTheBridgesBufferIsFull) {
  SimProcess sim({"--gen", "cx3", "--line-rate"});
  TestPort port(sim.link_path(), 19200);
  // More than the bridge holds, in one go (the pty takes it at once).
  constexpr std::size_t kBytes = 600;
  const auto start = std::chrono::steady_clock::now();
  port.Write(Bytes(kBytes, 0x3C));
  const auto held = port.WaitWritable(false, kAnswerTimeoutMs);
  ASSERT_TRUE(held) << "the port kept taking bytes";
  const auto released = port.WaitWritable(true, kAnswerTimeoutMs);
  ASSERT_TRUE(released) << "the port never took bytes again";
  // Not before the line has carried all but a buffer's worth (ten bits per byte at 19200).
  EXPECT_GE(*released - start, std::chrono::microseconds((kBytes - 256) * 10 * 1'000'000 / 19200));
  EXPECT_EQ(port.Read(1, kAnswerTimeoutMs), Bytes{'b'});
}

}  // namespace
}  // namespace corvax
