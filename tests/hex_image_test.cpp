/*
 * Tests of the pass that reads Intel HEX text. It fills FirmwareInfo with the image's information
 * fields and writes the serial number into the slot record, handing each record to an optional
 * sink. Pass feeds every text through a FILE* stream. Without a sink, it also feeds the same text
 * through an in-memory span, and the two runs must give the same result and fields. RecordingSink
 * copies what it receives and can end the pass with 4. The outcomes checked are 0 for success, 2
 * for refused text, 4 when the sink stops the pass, and 1 when UploadHexFile cannot read the file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hex/hex_image.hpp"
#include "hex/serial_boot.hpp"
#include "support/fake_serial_link.hpp"

namespace corvax {
namespace {

using test::HexLine;
using test::HexText;
using test::TestImage;
using test::WriteTempFile;

// Keeps what the pass hands to a sink: the final bytes of each record and the checksum sent.
struct RecordingSink final : HexRecordSink {
  // Record bytes as OnRecordBytes sees them. In these copies byte 4 is the record type and data
  // begins at byte 5; byte 0 lies outside the checksum, which the slot test sums from byte 1.
  std::vector<std::vector<std::uint8_t>> bytes;    // OnRecordBytes
  std::vector<std::vector<std::uint8_t>> checked;  // OnRecordChecked, bytes + checksum
  // Zero-based count of OnRecordChecked calls; -1 never matches, so by default the sink never
  // stops the pass.
  int stop_at_checked = -1;                        // index answered with 4

  int OnRecordBytes(const HexRecord& r) override {
    bytes.emplace_back(r.bytes.begin(), r.bytes.begin() + static_cast<std::ptrdiff_t>(r.length));
    return 0;
  }
  int OnRecordChecked(const HexRecord& r) override {
    std::vector<std::uint8_t> b(r.bytes.begin(), r.bytes.begin() + static_cast<std::ptrdiff_t>(r.length));
    b.push_back(r.checksum);
    checked.push_back(b);
    // With stop_at_checked = 1 the second checked record is answered with 4 and the pass ends with
    // that result.
    return static_cast<int>(checked.size()) - 1 == stop_at_checked ? 4 : 0;
  }
  // The bytes that went out at `address` of a plain image written by HexText (16 per record).
  [[nodiscard]] std::vector<std::uint8_t> At(std::uint32_t address, std::size_t n) const {
    // Record address/16 holds the address only when records carry 16 bytes each from address 0.
    // For example, 0x183 maps to record 0x18 at copy offset 5 + 3. `n` must stay inside that
    // record's data, or the checksum byte is included.
    const auto& rec = checked.at(address / 16);
    return {rec.begin() + 5 + address % 16, rec.begin() + 5 + address % 16 + static_cast<std::ptrdiff_t>(n)};
  }
};

struct PassOutcome {
  int result;
  FirmwareInfo info;
};

// Only fields the pass derives from the text are compared; file_size and file_time are left out.
bool SameImageFields(const FirmwareInfo& a, const FirmwareInfo& b) {
  return a.info_address == b.info_address && a.version == b.version && a.last_address == b.last_address &&
         a.device_code == b.device_code && a.device_id == b.device_id && a.device_id_address == b.device_id_address &&
         a.device_id_length == b.device_id_length && a.serial_number == b.serial_number &&
         a.serial_slot_address == b.serial_slot_address;
}

// Runs the pass over text streamed from a file, as the selection does, and over the same text in
// memory, as the upload job does; the two must agree.
PassOutcome Pass(const std::string& text, std::uint32_t serial = 0, HexRecordSink* sink = nullptr) {
  PassOutcome out{};
  // An empty text goes through an empty temporary file instead of a memory stream, so the stream
  // run still sees zero bytes.
  std::FILE* f = text.empty() ? std::tmpfile() : fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (f == nullptr) {
    ADD_FAILURE() << "no memory file";
    return out;
  }
  out.result = RunHexPass(f, out.info, serial, nullptr, nullptr, sink);
  std::fclose(f);

  // The second run only happens without a sink; with one, every record would reach the sink twice
  // and stop_at_checked would count wrongly.
  if (sink == nullptr) {
    FirmwareInfo in_memory;
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    EXPECT_EQ(RunHexPass(bytes, in_memory, serial, nullptr, nullptr, nullptr), out.result);
    EXPECT_TRUE(SameImageFields(in_memory, out.info));
  }
  return out;
}

// Pins what lower-case digits decode to, for example "0a" to 0x2A. The "lower-case digits" case in
// RefusesCorruptAndNonHexFiles depends on the checksum then failing.
TEST(HexPairToByte, DecodesUpperCasePairsAndLeavesOthersToTheChecksum) {
  struct Case {
    const char* pair;
    int value;
  };
  // clang-format off
  const Case cases[] = {
      {"00", 0x00}, {"09", 0x09}, {"0A", 0x0A}, {"7A", 0x7A}, {"A0", 0xA0}, {"FF", 0xFF},
      // Lower-case digits decode to other values; the record's checksum catches them.
      {"0a", 0x2A}, {"fa", 0x1A},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(HexPairToByte(c.pair[0], c.pair[1]), c.value) << c.pair;
}

// want_code, want_id and want_slot are the expected FirmwareInfo values; slot_sent lists the four
// bytes that went out at the image's slot address.
struct InfoCase {
  std::uint16_t version;
  std::uint32_t device_code;
  std::uint32_t serial;
  std::uint32_t want_code;
  const char* want_id;
  std::uint32_t want_slot;
  std::vector<std::uint8_t> slot_sent;
};

class HexInfoRecord : public ::testing::TestWithParam<InfoCase> {};

TEST_P(HexInfoRecord, TakesFieldsByVersionAndPlacesTheSerialNumber) {
  const InfoCase& c = GetParam();
  TestImage image;
  image.version = c.version;
  image.device_code = c.device_code;
  RecordingSink sink;
  const PassOutcome out = Pass(HexText(image.Bytes()), c.serial, &sink);
  ASSERT_EQ(out.result, 0);
  EXPECT_EQ(out.info.version, c.version);
  EXPECT_EQ(out.info.info_address, 0x100u);
  EXPECT_EQ(out.info.device_code, c.want_code);
  EXPECT_EQ(out.info.DeviceIdText(), c.want_id);
  // A case with no identifier expects length 0; a case with an identifier expects -1.
  EXPECT_EQ(out.info.device_id_length, std::string(c.want_id).empty() ? 0 : -1);
  EXPECT_EQ(out.info.serial_slot_address, c.want_slot);
  EXPECT_EQ(out.info.serial_number, c.serial);
  EXPECT_EQ(out.info.last_address, 0x1FF);
  // In these cases the serial is placed only from version 0x216 with a device code other than 0 or
  // 1, least significant byte first: 0x12345678 goes out as 78 56 34 12. A serial of 0 is still
  // written as four zeros.
  EXPECT_EQ(sink.At(image.slot_address, 4), c.slot_sent);
}

// The bytes the slot sends when no serial number is placed there.
const std::vector<std::uint8_t> kSlotKept{0xEE, 0xEE, 0xEE, 0xEE};

INSTANTIATE_TEST_SUITE_P(Versions, HexInfoRecord,
                         ::testing::Values(InfoCase{0x213, 2, 0x12345678, 0, "", 0, kSlotKept},
                                           InfoCase{0x214, 2, 0x12345678, 2, "ABC", 0, kSlotKept},
                                           InfoCase{0x215, 1, 0x12345678, 1, "ABC", 0, kSlotKept},
                                           InfoCase{0x216, 0, 0x12345678, 0, "ABC", 0x180, kSlotKept},
                                           InfoCase{0x216, 1, 0x12345678, 1, "ABC", 0x180, kSlotKept},
                                           InfoCase{0x216, 2, 0x12345678, 2, "ABC", 0x180, {0x78, 0x56, 0x34, 0x12}},
                                           InfoCase{0x216, 2, 0, 2, "ABC", 0x180, {0, 0, 0, 0}},
                                           InfoCase{0x300, 7, 0xA1B2C3D4, 7, "ABC", 0x180, {0xD4, 0xC3, 0xB2, 0xA1}}),
                         [](const ::testing::TestParamInfo<InfoCase>& param_info) {
                           // Builds names such as "v216_code2_serial12345678". The two
                           // 0x216/code-2 cases differ only by serial, which keeps the names
                           // unique, and 48 bytes holds the longest one.
                           char name[48];
                           std::snprintf(name, sizeof name, "v%03X_code%u_serial%08X",
                                         static_cast<unsigned>(param_info.param.version),
                                         static_cast<unsigned>(param_info.param.device_code),
                                         static_cast<unsigned>(param_info.param.serial));
                           return std::string(name);
                         });

TEST(HexPass, MarkerAtTheInfoPointerMovesTheRecordTo0x8C) {
  TestImage image;
  image.pointer_marker = true;
  image.version = 0x0216;
  const PassOutcome out = Pass(HexText(image.Bytes()));
  ASSERT_EQ(out.result, 0);
  // The marker moves the information record from 0x100 to 0x8C while version and identifier are
  // still read.
  EXPECT_EQ(out.info.info_address, 0x8Cu);
  EXPECT_EQ(out.info.version, 0x216);
  EXPECT_EQ(out.info.DeviceIdText(), "ABC");
}

TEST(HexPass, SlotRecordIsTestedAsTheFileHoldsItAndSentWithTheChecksumOfWhatGoesOut) {
  TestImage image;  // 0x216, device code 2, slot at 0x180
  const auto bytes = image.Bytes();
  const std::string good = HexText(bytes);
  RecordingSink sink;
  ASSERT_EQ(Pass(good, 0x01020304, &sink).result, 0);
  // Record 0x18 of a 16-byte-per-record image holds 0x180. Summing its sent bytes from byte 1,
  // checksum included, must give 0 mod 256, so the checksum was recomputed after 04 03 02 01
  // replaced the slot.
  const auto& rec = sink.checked.at(0x18);
  unsigned sum = 0;
  for (std::size_t i = 1; i < rec.size(); ++i) sum += rec[i];
  EXPECT_EQ(sum % 256, 0u) << "the checksum sent must fit the bytes sent";
  EXPECT_EQ(sink.At(0x180, 4), (std::vector<std::uint8_t>{4, 3, 2, 1}));

  // The slot record with a damaged byte and the file's checksum left as it was: refused, whether
  // the damaged byte lies in the slot (replaced on the wire) or beside it, and whatever the
  // device code; nothing of it is handed on as checked.
  const std::vector<std::uint8_t> data(bytes.begin() + 0x180, bytes.begin() + 0x190);
  // This must equal the slot line exactly as HexText writes it, because text.find locates it.
  const std::string line = HexLine(0x180, 0, data);
  for (const std::size_t damaged : {std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{15}}) {
    for (const std::uint32_t device_code : {2u, 1u}) {
      image.device_code = device_code;
      std::string text = HexText(image.Bytes());
      std::string broken = line;
      // ':' plus count, address and type take 9 characters, so 9 + 2*damaged is the high digit of
      // data byte `damaged`. Bytes 0 and 3 are in the slot; bytes 4 and 15 lie beside it.
      broken[9 + 2 * damaged] = broken[9 + 2 * damaged] == '0' ? '1' : '0';
      text.replace(text.find(line), line.size(), broken);
      RecordingSink refused;
      EXPECT_EQ(Pass(text, 0x01020304, &refused).result, 2) << damaged << " " << device_code;
      // Records 0 to 0x17 pass their check and the slot record never does.
      EXPECT_EQ(refused.checked.size(), 0x18u) << damaged << " " << device_code;
    }
  }
}

TEST(HexPass, ImageAddressesFollowExtendedRecordsWithoutWrapping) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::int32_t last;
  };
  // A type-2 record of 0x1000 and a type-4 record of 0x0001 both give base 0x10000, so data at
  // 0x10 ends at 0x10010. Two bytes at 0xFFFF end at 0x10000 rather than wrapping to 0. The last
  // case shows that a base from an earlier Pass call is not carried over.
  const Case cases[] = {
      {"segment", {HexLine(0, 2, {0x10, 0x00}), HexLine(0x0010, 0, {0xAB})}, 0x10010},
      {"linear", {HexLine(0, 4, {0x00, 0x01}), HexLine(0x0010, 0, {0xAB})}, 0x10010},
      {"no wrap", {HexLine(0xFFFF, 0, {0x01, 0x02})}, 0x10000},
      {"base reset per pass", {HexLine(0x0010, 0, {0xAB})}, 0x10},
  };
  for (const auto& c : cases) {
    std::string text;
    for (const auto& l : c.lines) text += l + "\n";
    // Every case ends with the end-of-file record.
    text += ":00000001FF\n";
    const PassOutcome out = Pass(text);
    EXPECT_EQ(out.result, 0) << c.name;
    EXPECT_EQ(out.info.last_address, c.last) << c.name;
  }
}

TEST(HexPass, LineEndingsAndNonRecordLinesDoNotChangeTheOutcome) {
  TestImage image;
  const std::string lf = HexText(image.Bytes());
  const PassOutcome reference = Pass(lf, 0x55);
  ASSERT_EQ(reference.result, 0);

  // Lines that do not start with ':' are ignored, including " :10000000FFFFFFFF", whose count
  // would not fit its data.
  const std::string noisy = "; built by the firmware team\n\n :10000000FFFFFFFF\n" + lf + "   \n; end\n";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"crlf", HexText(image.Bytes(), 16, "\r\n")},
      {"cr only", HexText(image.Bytes(), 16, "\r")},
      {"cr only, longest records", HexText(image.Bytes(), 144, "\r")},
      {"no line end after the end record", lf.substr(0, lf.size() - 1)},
      {"comments and blanks", noisy},
  };
  for (const auto& c : cases) {
    const PassOutcome out = Pass(c.text, 0x55);
    EXPECT_EQ(out.result, 0) << c.name;
    EXPECT_EQ(out.info.version, reference.info.version) << c.name;
    EXPECT_EQ(out.info.DeviceIdText(), "ABC") << c.name;
    EXPECT_EQ(out.info.serial_slot_address, 0x180u) << c.name;
  }
  // Every record of a CR-only file is handed on, the end record last.
  RecordingSink sink;
  ASSERT_EQ(Pass(HexText(image.Bytes(), 16, "\r"), 0, &sink).result, 0);
  // 0x200/16 = 32 data records plus the end record, whose type byte is 1.
  EXPECT_EQ(sink.checked.size(), 0x200u / 16 + 1);
  EXPECT_EQ(sink.checked.back().at(4), 1);
}

TEST(HexPass, RefusesCorruptAndNonHexFiles) {
  TestImage image;
  const std::string good = HexText(image.Bytes());
  std::string wrong_checksum = good;
  // Replaces the first record's two checksum digits with "00".
  wrong_checksum.replace(good.find('\n') - 2, 2, "00");
  std::string lower_case = good;
  for (char& ch : lower_case) {
    if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
  }
  struct Case {
    const char* name;
    std::string text;
  };
  // Every case ends with 2, including an empty file, a count of 0xFF with only 20 data bytes on
  // the line, and any record, even a second end record, after the end-of-file record.
  const Case cases[] = {
      {"wrong checksum", wrong_checksum},
      {"lower-case digits", lower_case},
      {"count beyond the line", ":FF000000" + std::string(40, '0') + "\n"},
      {"record longer than one read", HexLine(0, 0, std::vector<std::uint8_t>(145, 0x11)) + "\n"},
      {"truncated header", ":0300\n"},
      {"start marker only", good.substr(0, good.find('\n') + 1) + ":\n"},
      {"empty file", ""},
      {"text without records", "hello\nworld\n"},
      {"no end-of-file record", good.substr(0, good.rfind(':'))},
      {"a record after the end-of-file record", good + HexLine(0x1000, 0, {1, 2, 3}) + "\n"},
      {"a second end-of-file record", good + ":00000001FF\n"},
      {"two images joined", good + good},
  };
  for (const auto& c : cases) EXPECT_EQ(Pass(c.text).result, 2) << c.name;

  // The longest record a read holds is still taken.
  const std::string longest = HexLine(0, 0, std::vector<std::uint8_t>(144, 0x11)) + "\n";
  // 1 + 8 header digits + 288 data digits + 2 checksum digits + newline = 300; the 145-byte record
  // above needs 302 and is refused.
  ASSERT_EQ(longest.size(), 300u);
  EXPECT_EQ(Pass(longest + ":00000001FF\n").result, 0);
}

TEST(HexPass, FileCutAtAnyLineBoundaryIsRefused) {
  const std::string text = HexText(TestImage{}.Bytes());
  std::size_t cuts = 0;
  // A cut after each of the 32 data lines leaves a prefix without the end record. The final
  // newline is not a cut point because of at + 1 < size.
  for (std::size_t at = 0; at + 1 < text.size(); ++at) {
    if (text[at] != '\n') continue;
    EXPECT_EQ(Pass(text.substr(0, at + 1)).result, 2) << at;
    ++cuts;
  }
  EXPECT_EQ(cuts, 0x200u / 16);
  EXPECT_EQ(Pass(text).result, 0);
}

TEST(HexPass, LargeFilesArriveWholeWhateverTheRecordLength) {
  // 0x23456 bytes run past 64 KiB, so extended address records are needed.
  std::vector<std::uint8_t> image(0x23456);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 31 + (i >> 8));
  std::fill(image.begin() + 0x14, image.begin() + 0x18, 0);  // no information record: nothing replaced
  for (const std::size_t per_record : {std::size_t{16}, std::size_t{7}, std::size_t{144}}) {
    RecordingSink sink;
    // Record lengths 16, 7 and 144; only the 7-byte run uses CRLF.
    const PassOutcome out = Pass(HexText(image, per_record, per_record == 7 ? "\r\n" : "\n"), 0, &sink);
    ASSERT_EQ(out.result, 0) << per_record;
    EXPECT_EQ(out.info.last_address, static_cast<std::int32_t>(image.size() - 1)) << per_record;
    std::vector<std::uint8_t> seen;
    for (const auto& rec : sink.checked) {
      // Rebuilding the image from type-0 records, without header and checksum, only matches if
      // records arrive in address order with nothing replaced.
      if (rec[4] == 0) seen.insert(seen.end(), rec.begin() + 5, rec.end() - 1);
    }
    EXPECT_TRUE(seen == image) << per_record;
  }
}

TEST(HexPass, WrongChecksumStopsAfterTheRecordBytesAndBeforeItsChecksum) {
  // The second record carries a wrong checksum, so its bytes are handed to OnRecordBytes but not
  // to OnRecordChecked. The third record is never read, and last_address already counts the second
  // record's 0x11.
  const std::string text =
      HexLine(0x10, 0, {1}) + "\n" + HexLine(0x11, 0, {2}, 5) + "\n" + HexLine(0x12, 0, {3}) + "\n";
  RecordingSink sink;
  const PassOutcome out = Pass(text, 0, &sink);
  EXPECT_EQ(out.result, 2);
  EXPECT_EQ(sink.bytes.size(), 2u);
  EXPECT_EQ(sink.checked.size(), 1u);
  EXPECT_EQ(out.info.last_address, 0x11);
}

TEST(HexPass, SinkResultEndsThePass) {
  RecordingSink sink;
  sink.stop_at_checked = 1;
  const std::string text = HexLine(0x10, 0, {1}) + "\n" + HexLine(0x11, 0, {2}) + "\n" + HexLine(0x12, 0, {3}) + "\n";
  EXPECT_EQ(Pass(text, 0, &sink).result, 4);
  // The third record never reaches OnRecordBytes.
  EXPECT_EQ(sink.bytes.size(), 2u);
}

TEST(HexPass, IdentifierIsCollectedUpToItsZeroAndBounded) {
  TestImage image;
  // A 200-character identifier in a 0x400 image, with the slot moved to 0x300.
  image.size = 0x400;
  image.id = std::string(200, 'X');
  image.slot_address = 0x300;
  PassOutcome out = Pass(HexText(image.Bytes()));
  ASSERT_EQ(out.result, 0);
  EXPECT_EQ(out.info.DeviceIdText(), std::string(127, 'X'));
  // The pass stores 127 characters and a terminator at index 127.
  EXPECT_EQ(out.info.device_id[127], '\0');
  EXPECT_EQ(out.info.device_id_length, -1);

  // An identifier without any zero up to the end of the image is cut the same way.
  auto bytes = image.Bytes();
  std::fill(bytes.begin() + 0x140, bytes.end(), 'Y');
  out = Pass(HexText(bytes));
  EXPECT_EQ(out.info.DeviceIdText(), std::string(127, 'Y'));
}

TEST(ScanImageByte, ReportsProgressFromAddressFourOn) {
  FirmwareInfo info;
  std::vector<int> positions;
  const ProgressCallback cb = [&](int type, int pos, std::string_view text, void* owner) {
    EXPECT_EQ(type, kProgressReport);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(owner, &positions);
    positions.push_back(pos);
    return 0;
  };
  // Each address from 0 to 5 returns the byte unchanged, but progress is reported only for 4 and
  // 5.
  for (std::uint32_t a = 0; a < 6; ++a) EXPECT_EQ(ScanImageByte(a, 0x5A, cb, info, &positions), 0x5A);
  EXPECT_EQ(positions, (std::vector<int>{4, 5}));
  EXPECT_EQ(info.version, 0) << "addresses below 4 are never the version";
}

TEST(ScanImageByte, FastPathAgreesWithTheByteRule) {
  // Each image is walked through ScanImageByte byte by byte; at every step, each address that the
  // pass's fast path takes as plain must leave the byte and every field alone under the full rule.
  std::vector<TestImage> images(5);
  images[0].version = 0x213;
  images[1].version = 0x214;
  images[2].device_code = 1;
  images[3].pointer_marker = true;
  images[4].id = std::string(130, 'L');  // an identifier cut at the room of device_id
  images[4].slot_address = 0x1C0;
  for (std::size_t n = 0; n < images.size(); ++n) {
    const auto bytes = images[n].Bytes();
    FirmwareInfo info;
    // Resets the fields and sets the serial before the first byte, as the pass does.
    StartHexPass(info, 0x12345678);
    std::size_t plain = 0;
    std::size_t disagreements = 0;
    for (std::uint32_t a = 0; a < bytes.size(); ++a) {
      // Probes run from 4 to 7 past the image end. Each probe scans a copy, so `info` only
      // advances through the real byte fed after all probes at step `a`.
      for (std::uint32_t probe = 4; probe < bytes.size() + 8; ++probe) {
        if (!IsPlainImageByte(info, probe)) continue;
        ++plain;
        FirmwareInfo scanned = info;
        if (ScanImageByte(probe, 0x5A, nullptr, scanned, nullptr) != 0x5A || !SameImageFields(scanned, info)) {
          // Only the first disagreement of an image is reported, with its address and step.
          if (disagreements++ == 0) ADD_FAILURE() << "image " << n << ": address " << probe << " after " << a;
        }
      }
      static_cast<void>(ScanImageByte(a, bytes[a], nullptr, info, nullptr));
    }
    EXPECT_EQ(disagreements, 0u) << n;
    // The fast path must carry more than half of all probe and step pairs.
    EXPECT_GT(plain, bytes.size() * bytes.size() / 2) << n;  // the fast path does carry most bytes
  }
}

TEST(UploadHexFileCheckOnly, FillsFileFieldsAndRefusesMissingFiles) {
  TestImage image;
  const std::string text = HexText(image.Bytes());
  const std::string path = WriteTempFile(text, "check_only.hex");
  FirmwareInfo info;
  std::vector<int> types;
  const ProgressCallback cb = [&](int type, int, std::string_view, void*) {
    // Consecutive repeats are folded, so `types` records the order of distinct progress kinds.
    if (types.empty() || types.back() != type) types.push_back(type);
    return 0;
  };
  EXPECT_EQ(UploadHexFile(path, "", true, cb, info, 0, nullptr), 0);
  EXPECT_EQ(info.file_size, text.size());
  // A check-only run still fills the file's size and modification time.
  EXPECT_NE(info.file_time.time_since_epoch().count(), 0);
  EXPECT_EQ(info.version, 0x216);
  EXPECT_EQ(types, (std::vector<int>{kProgressAttempt, kProgressFound, kProgressReport, kProgressDone}));

  FirmwareInfo missing;
  // A missing path and a directory both give 1, and the file time stays at zero.
  EXPECT_EQ(UploadHexFile(path + ".gone", "", true, nullptr, missing, 0, nullptr), 1);
  EXPECT_EQ(missing.file_time.time_since_epoch().count(), 0);
  EXPECT_EQ(UploadHexFile(::testing::TempDir(), "", true, nullptr, missing, 0, nullptr), 1);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace corvax
