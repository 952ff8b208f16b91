// The wire trace: its format on real uploads to corvax_sim (USB through the loader, serial through
// `corvax_cli upload --trace`), where its file name comes from, and that it writes nothing when off.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/config.hpp"
#include "common/trace.hpp"
#include "cx3/usb_loader.hpp"
#include "link/system_links.hpp"
#include "support/cx3_builder.hpp"
#include "support/fake_usb_port.hpp"
#include "support/in_child.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/sim_process.hpp"

namespace corvax {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The tags a line body may start with; ExpectWellFormed accepts a line only when one of them is
// followed by a space and at least one more character.
constexpr const char* kTags[] = {"->", "<-", "line", "step", "note"};

// Whole-text match with '*' for any run of characters and '?' for any one.
bool Glob(std::string_view pattern, std::string_view text) {
  // The recursion ends here: an empty pattern matches only an empty text, so trailing text that no
  // pattern character covers fails the match.
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    // A '*' tries every split, from the empty run (i = 0) to the whole remainder (i =
    // text.size()). For "*b" against "62  b", i = 0..4 are tried and only the last remainder "b"
    // matches.
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (Glob(pattern.substr(1), text.substr(i))) return true;
    }
    return false;
  }
  if (text.empty() || (pattern[0] != '?' && pattern[0] != text[0])) return false;
  return Glob(pattern.substr(1), text.substr(1));
}

// Holds a reference to the caller's vector, so that vector must outlive the sink or be detached
// from the trace first.
class MemorySink final : public TraceSink {
 public:
  explicit MemorySink(Lines& lines) : lines_(lines) {}
  void WriteLine(std::string_view line) override { lines_.emplace_back(line); }

 private:
  Lines& lines_;
};

// Installs a memory sink for the test's lifetime.
class ScopedTrace {
 public:
  // The lines member is constructed before this body runs, so the sink's reference is valid. The
  // destructor body clears the sink before lines is destroyed, so no late write can reach a dead
  // vector.
  ScopedTrace() { SetTraceSink(std::make_unique<MemorySink>(lines)); }
  ~ScopedTrace() { SetTraceSink(nullptr); }
  ScopedTrace(const ScopedTrace&) = delete;
  ScopedTrace& operator=(const ScopedTrace&) = delete;
  Lines lines;
};

// A missing or unreadable file yields an empty result rather than an error. getline strips only
// '\n', so a trailing CR stays in the line.
Lines ReadLines(const fs::path& path) {
  std::ifstream in(path);
  Lines out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Every line is "<seconds>.<6 digits> <tag> <text>" with times that never go back.
void ExpectWellFormed(const Lines& lines) {
  // Starts below any real time, so the first line always passes the order check.
  long long last_us = -1;
  for (const auto& l : lines) {
    // Timestamps are right-aligned with leading spaces, as in "      0.000001". For an all-space
    // line at is npos, the finds below also return npos, and the assertion rejects it.
    std::size_t at = l.find_first_not_of(' ');
    const std::size_t dot = l.find('.', at);
    const std::size_t space = l.find(' ', at);
    // Requiring the space exactly seven places after the dot forces six fraction digits. In "
    // 0.000001 note x" at = 6, dot = 7 and space = 14. An ASSERT here returns from this function
    // only, leaving the remaining lines unchecked.
    ASSERT_TRUE(at != std::string::npos && dot != std::string::npos && dot > at && space == dot + 7) << l;
    const std::string seconds = l.substr(at, dot - at);
    const std::string micros = l.substr(dot + 1, 6);
    const auto digits = [](const std::string& t) {
      return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    ASSERT_TRUE(digits(seconds) && digits(micros)) << l;
    const std::string rest = l.substr(space + 1);
    // The size check is strict, so a tag with nothing after its space ("note ") counts as
    // untagged.
    const bool tagged = std::any_of(std::begin(kTags), std::end(kTags), [&](const char* tag) {
      const std::string t = std::string(tag) + " ";
      return rest.size() > t.size() && rest.compare(0, t.size(), t) == 0;
    });
    EXPECT_TRUE(tagged) << l;
    // Converts the stamp to microseconds, e.g. "12.000345" gives 12000345. Equal stamps are
    // allowed; only a step back fails.
    const long long us = std::stoll(seconds) * 1'000'000 + std::stoll(micros);
    EXPECT_GE(us, last_us) << l;
    last_us = us;
  }
}

// The lines without their timestamps.
Lines Bodies(const Lines& lines) {
  Lines out;
  for (const auto& l : lines) {
    // Cuts at the first space after the leading padding, which ends the timestamp. A line without
    // such a space is kept whole.
    const auto digits = l.find_first_not_of(' ');
    const auto space = l.find(' ', digits);
    out.push_back(space == std::string::npos ? l : l.substr(space + 1));
  }
  return out;
}

// True when every pattern (see Glob) matches a line, in this order (other lines may come between).
::testing::AssertionResult InOrder(const Lines& bodies, const std::vector<std::string>& patterns) {
  // The search resumes after each match, so two patterns never match the same line. Identical
  // patterns therefore need as many separate lines, in order.
  auto at = bodies.begin();
  for (const auto& p : patterns) {
    at = std::find_if(at, bodies.end(), [&](const std::string& b) { return Glob(p, b); });
    if (at == bodies.end()) return ::testing::AssertionFailure() << "no line for \"" << p << "\" in its place";
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// The bytes of the "->" (or "<-") lines from the first line matching `from` on.
test::Bytes WireBytes(const Lines& bodies, const std::string& direction, const std::string& from) {
  test::Bytes out;
  bool on = false;
  for (const auto& b : bodies) {
    if (!on && b.find(from) != std::string::npos) on = true;
    if (!on || b.rfind(direction + " ", 0) != 0) continue;
    // "-> 3A 03 00 ..  <ascii>": pairs of hexadecimal digits up to the double space.
    const std::string hex = b.substr(3, b.find("  ", 3) - 3);
    // Pairs are three characters apart ("41 00 43"). The i + 1 bound skips a lone trailing digit.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 3) {
      out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
  }
  return out;
}

TEST(WireTrace, UsbUploadToTheSimulatorReadsLikeTheProtocol) {
  // The image is loaded before the trace is installed, so file reading leaves no lines and the
  // trace starts at OpenDevice.
  test::SimProcess sim({"--gen", "cx3"});
  test::ScopedEnv ports("CORVAX_USB_PORTS", sim.link_path());
  test::Cx3TempDir dir;
  test::Cx3Image spec;
  spec.size = 1000;
  CUsbLoader loader(MakeUsbPort());
  ASSERT_EQ(loader.LoadImage(dir.Write("t.cx3", test::BuildCx3(spec))), 0);

  ScopedTrace trace;
  ASSERT_EQ(loader.OpenDevice(), 0);
  ASSERT_EQ(loader.ReadDeviceInfo(), 0);
  ASSERT_EQ(loader.Upload(), 0);
  std::uint16_t sum = 0;
  ASSERT_EQ(loader.ReadDeviceChecksum(sum), 0);
  loader.Close();
  // The lines are copied and the sink detached at once, so nothing later, such as the simulator's
  // shutdown, can add to what is checked.
  const Lines lines = trace.lines;
  SetTraceSink(nullptr);

  ExpectWellFormed(lines);
  const Lines bodies = Bodies(lines);
  EXPECT_TRUE(InOrder(bodies, {
                                  "line open bridge 0 " + sim.link_path(),
                                  "line format 8N1",
                                  "line rate 19200",
                                  "line flow control none",
                                  "note wake-up: sequence bytes until 'b' within 2000 ms",
                                  "-> ?? *",
                                  "<- 62 *b",
                                  "step wake-up, * bytes sent: ok after *.? ms",
                                  "-> 6B *k",
                                  "<- 6C *l",
                                  "step await 'l' within 50 ms: ok after *.? ms*",
                                  "line rate 115200",
                                  "line purge receive and transmit",
                                  "-> 63 *c",
                                  "<- 63 *",
                                  "step receive 130 bytes within 1000 ms: ok after *",
                                  "-> 64 *d",
                                  "step expect 'e' within 100 ms: ok after *",
                                  "note block 0 at byte 0",
                                  "-> 66 *f",
                                  "step expect 'h' within 100 ms: ok after *",
                                  "step expect 'i' within 300 ms: ok after *",
                                  "note block 1 at byte 512",
                                  "step expect 'i' within 300 ms: ok after *",
                                  "-> 67 *g",
                                  "step receive 4 bytes within 10000 ms: ok after *",
                                  "line close",
                              }));

  // Every byte sent after the contact is in the trace, in order.
  test::Bytes expected = {'c', 'd'};
  // Two passes of 512 bytes read 1024 bytes of loader.image, which the 1000-byte spec must fill.
  // Each block goes out as 'f', its 512 bytes, then its checksum high byte before low byte.
  for (std::size_t offset = 0; offset < 1024; offset += 512) {
    expected.push_back('f');
    const std::span block(loader.image.data() + offset, 512);
    expected.insert(expected.end(), block.begin(), block.end());
    const std::uint16_t bs = CUsbLoader::BlockChecksum(block);
    expected.push_back(static_cast<std::uint8_t>(bs >> 8));
    expected.push_back(static_cast<std::uint8_t>(bs & 0xFF));
  }
  expected.push_back('g');
  EXPECT_EQ(WireBytes(bodies, "->", "line rate 115200"), expected);
  // And every byte received: the information block, the answers, the checksum.
  const test::Bytes received = WireBytes(bodies, "<-", "line rate 115200");
  // 130 info-block bytes, then 'e' after 'd', then 'h' and 'i' for each of the two blocks, then
  // four bytes for the checksum exchange: 'g', the two sum bytes and 'g' again.
  ASSERT_EQ(received.size(), 130u + 1 + 2 * 2 + 4);
  EXPECT_TRUE(std::equal(loader.info_block.begin(), loader.info_block.end(), received.begin()));
  EXPECT_EQ(test::Bytes(received.begin() + 130, received.end()),
            (test::Bytes{'e', 'h', 'i', 'h', 'i', 'g', static_cast<std::uint8_t>(sum >> 8),
                         static_cast<std::uint8_t>(sum & 0xFF), 'g'}));
}

// corvax_cli with the given arguments; standard output and error go to files in dir.
int Cli(const std::string& args, const fs::path& dir) {
  // Runs through the shell, which does the redirection. The arguments are pasted in as they are,
  // so the shell splits them at spaces.
  const std::string cmd = std::string(CORVAX_CLI_PATH) + " " + args + " >" + (dir / "out.txt").string() + " 2>" +
                          (dir / "err.txt").string();
  const int st = std::system(cmd.c_str());
  // A CLI killed by a signal reports -1, which no test expects.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class WireTraceCli : public ::testing::Test {
 protected:
  // Points the CLI and the settings lookup at the scratch folder, so cx_firm.ini files written
  // there are the ones found. scratch_ is declared before dir_, so dir_ binds to an already built
  // path; swapping their order would bind it too early.
  void SetUp() override { config_ = std::make_unique<test::ScopedEnv>("CORVAX_CONFIG_DIR", dir_.string()); }
  const test::ScratchDir scratch_{"corvax_trace_test"};
  const fs::path& dir_ = scratch_.path();
  std::unique_ptr<test::ScopedEnv> config_;
};

TEST_F(WireTraceCli, SerialUploadWithTheTraceOption) {
  test::SimProcess sim({"--gen", "hex"});
  const fs::path file = dir_ / "serial.trace";
  const std::string sample = CORVAX_SOURCE_DIR "/samples/demo.hex";
  // On failure this prints only how many lines the CLI wrote to standard output.
  ASSERT_EQ(Cli("upload " + sample + " --port " + sim.link_path() + " --trace " + file.string(), dir_), 0)
      << ReadLines(dir_ / "out.txt").size();

  Lines lines = ReadLines(file);
  ASSERT_FALSE(lines.empty());
  // The header line has no timestamp, so it is checked by prefix and removed before
  // ExpectWellFormed runs.
  EXPECT_EQ(lines.front().rfind("# corvax_firm wire trace, started ", 0), 0u) << lines.front();
  lines.erase(lines.begin());
  ExpectWellFormed(lines);
  const Lines bodies = Bodies(lines);
  const std::string port = sim.link_path();
  EXPECT_TRUE(InOrder(bodies, {
                                  "line open " + port + " at 19200 baud 8N1",
                                  "-> FF *",
                                  "line purge receive",
                                  "line break on",
                                  "line break off",
                                  "-> 00 *",
                                  "-> 42 *B",
                                  "line close",
                                  "line open " + port + " at 57600 baud 8N1",
                                  "-> 42 *B",
                                  "step receive 1 byte within 100 ms: ok after *",
                                  "-> 43 *C",
                                  "step expect 'C' within 200 ms: ok after *",
                                  "-> 3A *",
                                  "step expect 'S' within 1000 ms: ok after *",
                                  "step expect * within 100 ms: ok after *",
                                  "step expect 'C', 'E' or 'L' within 1000 ms: got '?' after *",
                                  "line close",
                              }));
  // One acknowledged exchange per record of the file.
  std::size_t records = 0;
  // Counts the ':' records of the sample; each record must have drawn exactly one acknowledged 'S'
  // step, so retries or skipped records change the count.
  for (const auto& l : ReadLines(sample)) records += !l.empty() && l[0] == ':';
  EXPECT_EQ(std::count_if(bodies.begin(), bodies.end(),
                          [](const std::string& b) { return b.rfind("step expect 'S' within 1000 ms: ok", 0) == 0; }),
            static_cast<std::ptrdiff_t>(records));
}

TEST_F(WireTraceCli, EnvironmentVariableAndUnwritableFile) {
  test::SimProcess sim({"--gen", "cx3"});
  test::ScopedEnv ports("CORVAX_USB_PORTS", sim.link_path());
  const std::string sample = CORVAX_SOURCE_DIR "/samples/demo.cx3";
  {
    const fs::path file = dir_ / "env.trace";
    test::ScopedEnv env(kTraceEnv, file.string());
    ASSERT_EQ(Cli("upload " + sample, dir_), 0);
    const Lines lines = ReadLines(file);
    // The variable alone enables the trace: the command line has no --trace.
    EXPECT_TRUE(InOrder(Bodies(lines), {"line open bridge 0 *", "step receive 4 bytes within 10000 ms: ok*"}));
  }
  {
    // The option wins over the variable; a file that cannot be created stops the command before
    // any port is opened.
    test::ScopedEnv env(kTraceEnv, (dir_ / "unused.trace").string());
    const fs::path bad = dir_ / "missing" / "x.trace";
    // Exit code 2 and a single error line show the command stopped before any upload output.
    EXPECT_EQ(Cli("upload " + sample + " --trace " + bad.string(), dir_), 2);
    const Lines err = ReadLines(dir_ / "err.txt");
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0], "Cannot open trace file " + bad.string() + ": No such file or directory");
    // The variable's file was never created, so the option replaced it rather than being used
    // alongside it.
    EXPECT_FALSE(fs::exists(dir_ / "unused.trace"));
    EXPECT_TRUE(ReadLines(dir_ / "out.txt").empty());
  }
}

TEST_F(WireTraceCli, FileNameFromTheEnvironmentOrTheSettingsFile) {
  const std::string config = dir_.string() + "/";
  {
    // An empty variable counts as unset, so the settings file decides.
    test::ScopedEnv env(kTraceEnv, "");
    EXPECT_EQ(TraceFileSetting(config), "");
    // Each temporary ofstream truncates and rewrites cx_firm.ini. A relative file name is resolved
    // against the config folder; an absolute one is returned as it is.
    std::ofstream(dir_ / "cx_firm.ini") << "[trace]\nfile=wire.txt\n";
    EXPECT_EQ(TraceFileSetting(config), config + "wire.txt");
    std::ofstream(dir_ / "cx_firm.ini") << "[trace]\nfile=/var/tmp/wire.txt\n";
    EXPECT_EQ(TraceFileSetting(config), "/var/tmp/wire.txt");
    // With no config folder the result is empty, even though an ini file exists in dir_.
    EXPECT_EQ(TraceFileSetting(""), "");
  }
  // A non-empty variable wins over the file=/var/tmp/wire.txt still in the ini.
  test::ScopedEnv env(kTraceEnv, "/tmp/from-env.txt");
  EXPECT_EQ(TraceFileSetting(config), "/tmp/from-env.txt");
}

TEST_F(WireTraceCli, OnlyARegularFileOrANewOneWithoutWaiting) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir_ / "link-to-fifo");
  fs::create_directories(dir_ / "folder");
  const fs::path socket_path = dir_ / "socket";
  // The socket is bound only to create a socket node at socket_path; nothing listens on it.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  std::vector<fs::path> refused = {fifo, dir_ / "link-to-fifo", dir_ / "folder", socket_path};
  // Only root may create a device node, so other users test the first four kinds only.
  if (::geteuid() == 0) {
    // A node of the null device, made here: /dev/null itself is never touched.
    const fs::path null_node = dir_ / "null";
    ASSERT_EQ(::mknod(null_node.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
    refused.push_back(null_node);
  }
  for (const fs::path& path : refused) {
    SCOPED_TRACE(path.string());
    const test::ChildRun run =
        test::RunInChild([&](std::string& text) { return StartTraceFile(path.string(), &text) ? 0 : 1; });
    ASSERT_TRUE(run.finished) << "opening the trace hung";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.text, kTraceNotRegular);
  }
  ::close(sock);

  // Through the command line, from the variable: refused before any port is opened.
  test::ScopedEnv env(kTraceEnv, fifo.string());
  // timeout caps a hang at 20 seconds. It exits with 124 when it fires, so the expected status 2
  // can only come from the CLI itself.
  const std::string cmd = "timeout 20 " + std::string(CORVAX_CLI_PATH) + " upload " + CORVAX_SOURCE_DIR +
                          "/samples/demo.cx3 >" + (dir_ / "out.txt").string() + " 2>" + (dir_ / "err.txt").string();
  const int st = std::system(cmd.c_str());
  EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 2);
  EXPECT_EQ(ReadLines(dir_ / "err.txt"), Lines{"Cannot open trace file " + fifo.string() + ": not a regular file"});
}

TEST_F(WireTraceCli, OneUploadPerTraceFile) {
  const fs::path file = dir_ / "wire.trace";
  std::string error;
  // The first handle keeps the file claimed for as long as it is alive.
  auto first = OpenTraceFile(file.string(), &error);
  ASSERT_NE(first, nullptr) << error;
  first->WriteLine("      0.000001 note first upload");
  first->Flush();

  // A second upload to the same file, in this process and from another one, while it is open:
  // refused, and the first one's lines stay as they are.
  EXPECT_EQ(OpenTraceFile(file.string(), &error), nullptr);
  // The same check refuses a second open inside this process and, below, from a separate CLI
  // process.
  EXPECT_EQ(error, kTraceInUse);
  ASSERT_EQ(Cli("upload " + std::string(CORVAX_SOURCE_DIR) + "/samples/demo.cx3 --trace " + file.string(), dir_), 2);
  EXPECT_EQ(ReadLines(dir_ / "err.txt"), Lines{"Cannot open trace file " + file.string() +
                                               ": another upload is still writing its wire trace there"});
  Lines lines = ReadLines(file);
  // The header plus the one note line: the refused attempts neither truncated the file nor
  // appended to it.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "      0.000001 note first upload");

  // Closed, the file is the next upload's, written afresh.
  first.reset();
  auto second = OpenTraceFile(file.string(), &error);
  ASSERT_NE(second, nullptr) << error;
  second.reset();
  lines = ReadLines(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("# corvax_firm wire trace, started ", 0), 0u);
}

TEST_F(WireTraceCli, AFullDiskIsNoticedAndTheTraceSaysWhereItEnds) {
  const fs::path file = dir_ / "wire.trace";
  // The disk is full after 4000 bytes (a file-size limit in a child stands for it); it has room
  // again by the time the trace is closed.
  const test::ChildRun run = test::RunInChild([&](std::string& text) {
    // Ignoring SIGXFSZ makes writes past the limit fail with EFBIG, reported as "File too large",
    // instead of killing the child.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    const rlim_t open_limit = limit.rlim_cur;
    limit.rlim_cur = 4000;
    // The limit is set only after StartTraceFile succeeds, so opening the file and writing its
    // header are not cut. Any setup failure returns 2, which the parent reports with the child's
    // text.
    if (!StartTraceFile(file.string(), &text) || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    // 200 notes are well over 4000 bytes, so the limit is reached partway through.
    for (int i = 0; i < 200; ++i) TraceNote("block " + std::to_string(i));
    // The failure text is sent back to the parent through text.
    text = TraceFailure();
    limit.rlim_cur = open_limit;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    TraceNote("after the failure");  // not written: the trace would have a hole
    // Detaching the sink closes the trace, which appends the "# trace incomplete" line now that
    // the limit allows writing again.
    SetTraceSink(nullptr);
    return 0;
  });
  ASSERT_TRUE(run.finished);
  ASSERT_EQ(run.status, 0) << run.text;
  const std::string failure = "cannot write " + file.string() + ": File too large";
  EXPECT_EQ(run.text, failure);
  // The file reached the limit, so the cut came from the limit and not from an early stop.
  EXPECT_GE(fs::file_size(file), 4000u);
  Lines lines = ReadLines(file);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back(), "# trace incomplete: " + failure);
  // Every line before it is whole but the one the disk cut.
  lines.pop_back();
  // Drops the header, which has no timestamp, before checking the remaining lines.
  lines.erase(lines.begin());
  lines.pop_back();
  ExpectWellFormed(lines);
  EXPECT_TRUE(InOrder(Bodies(lines), {"note block 0", "note block 1"}));
}

TEST_F(WireTraceCli, TheWindowTakesTheSettingFromTheFileTheLookupFinds) {
  // The window asks with the folder of the cx_firm.ini found, as it does at start.
  const test::ScopedEnv env(kTraceEnv, "");
  std::ofstream(dir_ / "cx_firm.ini") << "[trace]\nfile=wire.txt\n";
  // The lookup follows CORVAX_CONFIG_DIR set in SetUp and returns the folder with a trailing '/'.
  EXPECT_EQ(MainSettingsFolder(), dir_.string() + "/");
  EXPECT_EQ(TraceFileSetting(MainSettingsFolder()), (dir_ / "wire.txt").string());
  fs::remove(dir_ / "cx_firm.ini");
  // Once the ini is removed and the variable is empty, there is no trace file.
  EXPECT_EQ(TraceFileSetting(MainSettingsFolder()), "");
}

// A USB upload on the scripted bus, for the tests that only count trace lines.
void FakeUpload() {
  test::FakeUsbBus bus;
  bus.Attach<test::FakeCx3Logger>();
  CUsbLoader loader(bus.MakePort(), bus);
  ASSERT_EQ(loader.OpenDevice(), 0);
  ASSERT_EQ(loader.ReadDeviceInfo(), 0);
  loader.Close();
}

TEST(WireTrace, OffWritesNothing) {
  Lines lines;
  // The trace is on as long as a sink is installed.
  SetTraceSink(std::make_unique<MemorySink>(lines));
  EXPECT_TRUE(TraceOn());
  FakeUpload();
  const std::size_t while_on = lines.size();
  EXPECT_GT(while_on, 0u);

  // SetTraceSink hands back the previous sink. Keeping it alive keeps the MemorySink and its
  // reference valid, so any stray write would still be counted. previous is declared after lines,
  // so it is destroyed first.
  const auto previous = SetTraceSink(nullptr);
  EXPECT_NE(previous, nullptr);
  EXPECT_FALSE(TraceOn());
  FakeUpload();
  // Direct calls are tested as well as the traffic of an upload, since both must be dropped while
  // off.
  TraceLine("note", "dropped");
  TraceBytes(TraceDirection::kToDevice, test::Bytes{1, 2, 3});
  EXPECT_EQ(lines.size(), while_on);
}

TEST(WireTrace, LinesFromSeveralThreadsStayWhole) {
  ScopedTrace trace;
  constexpr int kLinesPerThread = 500;
  std::vector<std::thread> threads;
  // Four threads write 500 lines each; the total shows no line was lost.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLinesPerThread; ++i) TraceNote("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(trace.lines.size(), 4u * kLinesPerThread);
  // Interleaved writes would break the line format, and stamps out of order would fail the time
  // check. Passing therefore means each line is stamped and appended as one step.
  ExpectWellFormed(trace.lines);
}

TEST(WireTrace, BytesAreWrittenSixteenToALine) {
  ScopedTrace trace;
  test::Bytes bytes(20);
  // The bytes are 'A' to 'T', with byte 1 set to zero so it shows as '.' in the character column.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>('A' + i);
  bytes[1] = 0x00;
  TraceBytes(TraceDirection::kFromDevice, bytes);
  const Lines bodies = Bodies(trace.lines);
  // Sixteen bytes fill the first line. The four left over are padded so their character column
  // lines up with the full line's.
  EXPECT_EQ(bodies, (Lines{"<- 41 00 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  A.CDEFGHIJKLMNOP",
                           "<- 51 52 53 54                                      QRST"}));
}

}  // namespace
}  // namespace corvax
