// Production guards on both stores: the list of approved images (corvax_cli approve, and factory
// mode's refusal of any other image before a port is opened, alone and in a gang), the audit
// trail, and the label of each recorded number (raw TCP printer, lp queue, the reprint).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/sha256.hpp"
#include "job/firmware_file.hpp"
#include "job/production_guard.hpp"
#include "record/label.hpp"
#include "serial/serial_database.hpp"
#include "serial/serial_source.hpp"
#include "support/cli_run.hpp"
#include "support/fake_printer.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/sim_process.hpp"
#include "support/store_fixture.hpp"
#include "support/text_lines.hpp"

namespace corvax {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Rows = std::vector<std::optional<std::int64_t>>;
using test::CliRun;
using test::Kind;
using test::ScopedEnv;
using test::SimProcess;

const std::string kCx3Sample = CORVAX_SOURCE_DIR "/samples/demo.cx3";
const std::string kHexSample = CORVAX_SOURCE_DIR "/samples/demo.hex";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string SelectionSha(const std::string& path) { return Sha256Hex(ClassifyFirmware(path).info.sha256); }

// A loopback port nobody listens on: connections to it are refused.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A factory station's settings folder on the test's store, with its own journal.
class GuardTest : public test::StoreTest {
 protected:
  void SetUp() override {
    test::StoreTest::SetUp();
    if (IsSkipped()) return;
    WriteSettings("");
    config_ = std::make_unique<ScopedEnv>("CORVAX_CONFIG_DIR", dir_.string() + "/");
    state_ = std::make_unique<ScopedEnv>("XDG_STATE_HOME", (dir_ / "state").string());
  }
  void TearDown() override {
    state_.reset();
    config_.reset();
    test::StoreTest::TearDown();
  }
  void WriteSettings(const std::string& extra) {
    std::ofstream(dir_ / "cx_firm.ini") << "[database]\nfilename=" << location_ << "\n" << extra;
  }
  CliRun Cli(const std::string& args) { return test::RunCli(args, dir_); }
  [[nodiscard]] std::vector<UploadRecord> Journal() const {
    JournalContents journal;
    std::string error;
    EXPECT_TRUE(ReadJournal((dir_ / "state" / "corvax_firm" / "uploads.jsonl").string(), journal, error)) << error;
    return journal.records;
  }
  std::vector<Json> Audit() {
    const CliRun r = Cli("audit --json");
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Json> rows;
    for (const std::string& line : test::SplitLines(r.out)) rows.push_back(Json::parse(line));
    return rows;
  }

  const test::ScratchDir scratch_{"corvax_guard"};
  const fs::path& dir_ = scratch_.path();
  std::unique_ptr<ScopedEnv> config_;
  std::unique_ptr<ScopedEnv> state_;
};

TEST_P(GuardTest, ApproveListRevokeEachChangeAudited) {
  const std::string sha = SelectionSha(kCx3Sample);
  const CliRun empty = Cli("approve --list --json");
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "");

  const CliRun approved = Cli("approve " + kCx3Sample + " --note 'release 2.16'");
  ASSERT_EQ(approved.status, 0) << approved.err;
  EXPECT_EQ(approved.out, "Approved " + sha + " " + kCx3Sample + "\n");
  // Approving it again changes nothing and writes no audit row.
  const CliRun again = Cli("approve " + kCx3Sample);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.rfind("Already approved " + sha, 0), 0u) << again.out;

  const CliRun listed = Cli("approve --list --json");
  ASSERT_EQ(listed.status, 0) << listed.err;
  const std::vector<std::string> lines = test::SplitLines(listed.out);
  ASSERT_EQ(lines.size(), 1u) << listed.out;
  const Json image = Json::parse(lines[0]);
  EXPECT_EQ(image["sha256"], sha);
  EXPECT_EQ(image["file"], kCx3Sample);
  EXPECT_EQ(image["version"], "02.16");
  EXPECT_EQ(image["device_code"], 5);
  EXPECT_EQ(image["device_id"], "CX3 demo logger");
  EXPECT_EQ(image["note"], "release 2.16");
  EXPECT_FALSE(image["user"].get<std::string>().empty());
  const CliRun table = Cli("approve --list");
  EXPECT_NE(table.out.find(sha + "  02.16"), std::string::npos) << table.out;

  // Revoking: a malformed digest is refused, one not on the list fails, the listed one goes.
  EXPECT_EQ(Cli("approve --revoke 1234").status, 2);
  const CliRun unknown = Cli("approve --revoke " + std::string(64, '0'));
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("is not on the approved list"), std::string::npos) << unknown.err;
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const CliRun revoked = Cli("approve --revoke " + upper);
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(Cli("approve --list --json").out, "");
  EXPECT_EQ(Cli("approve --revoke " + sha).status, 1);

  const std::vector<Json> audit = Audit();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0]["action"], "approve");
  EXPECT_EQ(audit[0]["details"]["sha256"], sha);
  EXPECT_EQ(audit[0]["details"]["note"], "release 2.16");
  EXPECT_EQ(audit[1]["action"], "revoke");
  EXPECT_EQ(audit[1]["details"]["sha256"], sha);
  EXPECT_EQ(audit[1]["details"]["file"], kCx3Sample);
  for (const Json& row : audit) {
    EXPECT_NE(row["station"].get<std::string>().find(':'), std::string::npos);
    EXPECT_EQ(row["time"].get<std::string>().size(), 24u);
  }
  // --since as history takes it.
  EXPECT_EQ(test::SplitLines(Cli("audit --since 2000-01-01").out).size(), 3u);  // header and two rows
  EXPECT_EQ(Cli("audit --json --since 2999-01-01").out, "");
  EXPECT_EQ(Cli("audit --since 2026-02-30").status, 2);
}

// Numbers typed by hand in factory mode and released claims land in the same trail; the tool
// only ever appends to it.
TEST_P(GuardTest, TypedNumbersAndReleasesAreAudited) {
  SerialSource source(dir_.string() + "/");
  source.StartUp(true);
  ASSERT_TRUE(source.DbAvailable());
  EXPECT_EQ(source.AuditTypedNumber(0xABCD), 0);
  std::uint32_t n = 0;
  {
    auto station = Station();
    n = station->NextSerialNumber();
    ASSERT_EQ(station->ClaimSerial(n), 0);
    // The claim of a station that is gone (another host's, its reservation ended with it).
    Raw().Exec("UPDATE ser_num_claim SET f_station = 'gone-host:1'");
  }
  const CliRun released = Cli("serials --release " + FormatSerial(n));
  ASSERT_EQ(released.status, 0) << released.err;
  // The command line's typed number in factory mode, before any port is tried.
  EXPECT_EQ(Cli("upload --master --serial 1a2b --port /dev/corvax-no-such-bridge " + kCx3Sample).status, 1);
  EXPECT_EQ(Cli("upload --serial 1a2c --port /dev/corvax-no-such-bridge " + kCx3Sample).status, 1);
  const std::vector<Json> audit = Audit();
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[0]["action"], "typed");
  EXPECT_EQ(audit[0]["details"]["serial"], "0000ABCD");
  EXPECT_EQ(audit[1]["action"], "release");
  EXPECT_EQ(audit[2]["action"], "typed");
  EXPECT_EQ(audit[2]["details"]["serial"], "00001A2B");
}

// As soon as the list holds an image, factory mode programs no other: refused before any port
// is opened, on one logger and in a gang; outside factory mode nothing changes.
TEST_P(GuardTest, FactoryModeRefusesAnImageNotOnTheList) {
  SimProcess a({"--gen", "cx3"});
  SimProcess b({"--gen", "cx3"});
  const ScopedEnv ports("CORVAX_USB_PORTS", a.link_path() + ":" + b.link_path());
  const std::string sha = SelectionSha(kCx3Sample);
  ASSERT_EQ(Cli("approve " + kHexSample).status, 0);

  struct Case {
    const char* name;
    std::string args;
  };
  const Case cases[] = {
      {"one logger", "upload --master --port " + a.link_path() + " " + kCx3Sample},
      {"typed number", "upload --master --serial 1a2b --port " + a.link_path() + " " + kCx3Sample},
      {"gang", "upload --master --gang " + kCx3Sample},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliRun r = Cli(c.args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("not approved"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(sha), std::string::npos) << r.err;
  }
  const CliRun json = Cli("upload --master --json --port " + a.link_path() + " " + kCx3Sample);
  EXPECT_EQ(json.status, 2);
  const Json refusal = Json::parse(json.out);
  EXPECT_EQ(refusal["status"], "refused");
  EXPECT_NE(refusal["message"].get<std::string>().find("not approved"), std::string::npos);

  // No byte went to either logger, no number was used, no job was recorded.
  EXPECT_TRUE(a.Events().empty());
  EXPECT_TRUE(b.Events().empty());
  EXPECT_TRUE(Recorded().empty());
  EXPECT_TRUE(Claimed().empty());
  EXPECT_TRUE(Journal().empty());

  // Outside factory mode the list does not apply.
  const CliRun plain = Cli("upload --serial 1a2b --port " + a.link_path() + " " + kCx3Sample);
  EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
  // Approved, the image goes into loggers in factory mode too.
  ASSERT_EQ(Cli("approve " + kCx3Sample).status, 0);
  const CliRun factory = Cli("upload --master --port " + b.link_path() + " " + kCx3Sample);
  EXPECT_EQ(factory.status, 0) << factory.out << factory.err;
  EXPECT_EQ(Recorded(), (Rows{101}));
  // The window's question, answered by the same function.
  SerialSource source(dir_.string() + "/");
  source.StartUp(true);
  EXPECT_FALSE(ProductionImageRefusal(source, ClassifyFirmware(kCx3Sample).info).has_value());
  ASSERT_EQ(Cli("approve --revoke " + sha).status, 0);
  EXPECT_TRUE(ProductionImageRefusal(source, ClassifyFirmware(kCx3Sample).info).has_value());
}

// Older stores gain the approved list and the label column; their rows stay as they were.
TEST_P(GuardTest, OlderStoreGainsTheNewTables) {
  { auto create = Station(); }
  Raw().Exec("DROP TABLE approved_image");
  Raw().Exec("ALTER TABLE upload_record DROP COLUMN f_label");
  Raw().Exec("INSERT INTO upload_record(f_time, f_result, f_ser_num) VALUES('2026-01-01T00:00:00.000Z', 0, 77)");
  // Read-only readers take such a store as it is: its records have no label.
  const CliRun before = Cli("history --db --json");
  ASSERT_EQ(before.status, 0) << before.err;
  EXPECT_EQ(Json::parse(before.out)["label"], nullptr);
  auto db = Station();
  EXPECT_TRUE(messages_.empty()) << messages_.front();
  EXPECT_EQ(Raw().Column("SELECT f_ser_num FROM upload_record WHERE f_label IS NULL"), (Rows{77}));
  EXPECT_EQ(Raw().Column("SELECT count(*) FROM approved_image"), (Rows{0}));
}

// After each factory success the label goes to the printer with the number filled in; the record
// (journal and store) says so, and the label can be printed again from the store.
TEST_P(GuardTest, LabelOfEachRecordedNumberAndItsReprint) {
  test::FakePrinter printer;
  std::ofstream(dir_ / "label.zpl") << "^XA^FD{serial}^FS^FD{version} {device_id}^FS^FD{sha256_8}^FS^XZ";
  WriteSettings("[label]\nprinter=" + printer.Uri() + "\ntemplate=label.zpl\n");
  SimProcess sim({"--gen", "cx3"});
  const ScopedEnv ports("CORVAX_USB_PORTS", sim.link_path());
  const std::string sha = SelectionSha(kCx3Sample);
  const std::string expected = "^XA^FD00000065^FS^FD02.16 CX3 demo logger^FS^FD" + sha.substr(0, 8) + "^FS^XZ";

  const CliRun r = Cli("upload --master --json " + kCx3Sample);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Json::parse(test::SplitLines(r.out).back())["label"], "printed");
  EXPECT_EQ(printer.WaitForLabels(1), (std::vector<std::string>{expected}));
  const std::vector<UploadRecord> journal = Journal();
  ASSERT_EQ(journal.size(), 1u);  // one line for the job, with its label
  EXPECT_EQ(journal[0].label, "printed");
  EXPECT_EQ(Raw().Column("SELECT f_ser_num FROM upload_record WHERE f_label = 'printed'"), (Rows{101}));
  const CliRun stored = Cli("history --db --json");
  ASSERT_EQ(stored.status, 0) << stored.err;
  EXPECT_EQ(Json::parse(stored.out)["label"], "printed");

  // Typed numbers are not the store's: no label.
  EXPECT_EQ(Cli("upload --serial 1a2b " + kCx3Sample).status, 0);
  EXPECT_EQ(Journal().back().label, "");

  const CliRun again = Cli("label 65");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(printer.WaitForLabels(2), (std::vector<std::string>{expected, expected}));
  const CliRun unknown = Cli("label 99");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("no record of serial number 00000099"), std::string::npos) << unknown.err;
  EXPECT_EQ(Cli("label xyz").status, 2);
}

// A printer that is not there never changes the job's result: the log says why, and so do the
// record and the store; the reprint fails with the same reason.
TEST_P(GuardTest, PrinterRefusingTheConnectionLeavesTheJobASuccess) {
  std::ofstream(dir_ / "label.zpl") << "{serial}";
  WriteSettings("[label]\nprinter=tcp://127.0.0.1:" + std::to_string(ClosedPort()) + "\ntemplate=label.zpl\n");
  SimProcess sim({"--gen", "cx3"});
  const ScopedEnv ports("CORVAX_USB_PORTS", sim.link_path());

  const CliRun r = Cli("upload --master " + kCx3Sample);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Label not printed: printer 127.0.0.1:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Connection refused"), std::string::npos) << r.out;
  EXPECT_EQ(Recorded(), (Rows{101}));
  const std::vector<UploadRecord> journal = Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].result, 0);
  EXPECT_NE(journal[0].label.find("Connection refused"), std::string::npos) << journal[0].label;
  EXPECT_EQ(Raw().Column("SELECT f_ser_num FROM upload_record WHERE f_label LIKE '%Connection refused%'"), (Rows{101}));

  const CliRun again = Cli("label 65");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("Label not printed: "), std::string::npos) << again.err;
}

INSTANTIATE_TEST_SUITE_P(Stores, GuardTest, ::testing::Values(Kind::Sqlite, Kind::Postgres),
                         [](const ::testing::TestParamInfo<Kind>& param_info) {
                           return param_info.param == Kind::Sqlite ? std::string("Sqlite") : std::string("Postgres");
                         });

UploadRecord LabelRecord() {
  UploadRecord r;
  r.serial = 0x1A2B;
  r.version = 0x0216;
  r.device_id = "CX3 demo logger";
  r.sha256 = "80fc1d611e29200b6d4a4f8a01586417c7cdcafcbab158c9b5d28d6e20487d5d";
  r.time = std::chrono::system_clock::from_time_t(1797379200);  // 2026-12-16T00:00:00Z
  return r;
}

TEST(Label, TemplateFillsEachPlaceholderOnce) {
  const struct {
    const char* tmpl;
    const char* filled;
  } cases[] = {
      {"{serial}", "00001A2B"},
      {"{version}/{device_id}", "02.16/CX3 demo logger"},
      {"{date} {sha256_8}", "2026-12-16 80fc1d61"},
      {"{unknown} {serial", "{unknown} {serial"},
      {"{{serial}}", "{00001A2B}"},
  };
  for (const auto& c : cases) EXPECT_EQ(FillLabelTemplate(c.tmpl, LabelRecord()), c.filled) << c.tmpl;
  UploadRecord tricky = LabelRecord();
  tricky.device_id = "{serial}";
  EXPECT_EQ(FillLabelTemplate("{device_id}", tricky), "{serial}");
}

// A printer that accepts and never reads holds the label up for the time limit at most.
TEST(Label, StuckPrinterEndsAtTheLimit) {
  test::FakePrinter printer(test::FakePrinter::Mode::kNeverReads);
  const std::string label(32U << 20, 'x');  // far more than the sockets between us can hold
  const auto start = std::chrono::steady_clock::now();
  const std::string reason = SendLabel(printer.Uri(), label);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(reason.find("took no label within 5 s"), std::string::npos) << reason;
  EXPECT_LT(took, kLabelLimit + std::chrono::seconds(2));
}

// lp:QUEUE runs lp (found on PATH, no shell) with the queue and raw option, the label on its input.
TEST(Label, LpQueueGetsTheLabelOnItsInput) {
  const test::ScratchDir scratch("corvax_lp");
  const fs::path bin = scratch.path() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "lp") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (scratch.path() / "argv").string()
                            << "'\ncat > '" << (scratch.path() / "stdin").string() << "'\nexit \"${LP_EXIT:-0}\"\n";
  fs::permissions(bin / "lp", fs::perms::owner_all);
  const ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));

  EXPECT_EQ(SendLabel("lp:zebra 1", "^XA label; $(rm -rf /) ^XZ"), "");
  EXPECT_EQ(ReadText(scratch.path() / "argv"), "-d\nzebra 1\n-o\nraw\n");
  EXPECT_EQ(ReadText(scratch.path() / "stdin"), "^XA label; $(rm -rf /) ^XZ");

  {
    const ScopedEnv fail("LP_EXIT", "3");
    EXPECT_EQ(SendLabel("lp:zebra", "x"), "lp exit status 3");
  }
  fs::remove(scratch.path() / "argv");
  EXPECT_NE(SendLabel("lp:-oraw", "x").find("not usable"), std::string::npos);
  EXPECT_NE(SendLabel("lp:", "x").find("not usable"), std::string::npos);
  EXPECT_FALSE(fs::exists(scratch.path() / "argv"));
  EXPECT_NE(SendLabel("ipp://printer", "x").find("not understood"), std::string::npos);
}

}  // namespace
}  // namespace corvax
