// CX3 image loading, its checksums and the serial-number slot.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "cx3/usb_loader.hpp"
#include "support/cx3_builder.hpp"

namespace corvax {
namespace {

using test::BuildCx3;
using test::Bytes;
using test::Cx3Image;
using test::Cx3TempDir;
using test::LayoutOf;
using test::SealCx3;

// One callback call. The text is held as an owned string, so the record does not depend on what
// the view pointed at after the call.
struct Reported {
  int type;
  int position;
  std::string text;
};

// A loader whose reports are recorded.
struct RecordingLoader {
  // The callback captures this. A copied or moved RecordingLoader would still report into the
  // original's vector.
  CUsbLoader loader;
  std::vector<Reported> reports;
  int owner_tag = 0;

  RecordingLoader() {
    loader.owner = &owner_tag;
    loader.callback = [this](int type, int position, std::string_view text, void* owner) {
      // Every report must pass back the owner pointer given to the loader.
      EXPECT_EQ(owner, &owner_tag);
      reports.push_back({type, position, std::string(text)});
      return 0;
    };
  }
  // Only the texts, in report order, for comparing with an expected list.
  [[nodiscard]] std::vector<std::string> Texts() const {
    std::vector<std::string> t;
    for (const auto& r : reports) t.push_back(r.text);
    return t;
  }
};

// The characters of s as bytes, without a terminating zero.
Bytes Ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Cx3Checksum, KnownValues) {
  EXPECT_EQ(CUsbLoader::FileChecksum(Ascii("123456789")), 0x31C3);  // CRC-16/XMODEM check value
  EXPECT_EQ(CUsbLoader::FileChecksum(Ascii("abc")), 0x9DD6);
  EXPECT_EQ(CUsbLoader::BlockChecksum(Ascii("abc")), 0x1EE4);  // without the two zero bytes
  // Empty input leaves the starting register, zero.
  EXPECT_EQ(CUsbLoader::BlockChecksum({}), 0x0000);
  // One byte shifted into a clear register comes out unchanged (no bit has left bit 15 yet).
  EXPECT_EQ(CUsbLoader::FeedChecksumByte(0x0000, 0xA5), 0x00A5);
  // Feeding bytes one by one from zero matches BlockChecksum over the same bytes.
  EXPECT_EQ(CUsbLoader::FeedChecksumByte(CUsbLoader::FeedChecksumByte(0, 'a'), 'b'),
            CUsbLoader::BlockChecksum(Ascii("ab")));
  // Each computation starts from a clear register.
  EXPECT_EQ(CUsbLoader::BlockChecksum(Ascii("abc")), CUsbLoader::BlockChecksum(Ascii("abc")));
}

TEST(Cx3Load, ValidImageFillsEveryField) {
  Cx3TempDir dir;
  Cx3Image spec;
  spec.version = 0x0216;
  spec.device_code = 0x01020305;
  spec.device_id = "CX3 weather logger";
  // An arbitrary expected_checksum still loads. The checked sum is therefore not compared with
  // this field but taken from the file's trailer.
  spec.expected_checksum = 0x4D2A;
  spec.size = 1000;
  const Bytes file = BuildCx3(spec);
  const auto path = dir.Write("a.cx3", file);

  RecordingLoader r;
  // image_time is expected to be the wall-clock time of the load, within five seconds of this
  // reading.
  const auto before = std::chrono::system_clock::now();
  // 0 means loaded, and a good image makes no reports.
  ASSERT_EQ(r.loader.LoadImage(path), 0);
  EXPECT_TRUE(r.reports.empty());
  EXPECT_EQ(r.loader.header, spec.header);
  EXPECT_EQ(r.loader.version, 0x0216);
  EXPECT_EQ(r.loader.device_code, 0x01020305u);
  EXPECT_EQ(r.loader.device_id, "CX3 weather logger");
  EXPECT_EQ(r.loader.expected_checksum, 0x4D2A);
  EXPECT_EQ(r.loader.image_size, 1000u);
  EXPECT_LT(std::chrono::abs(r.loader.image_time - before), std::chrono::seconds(5));

  // The whole file, then filler up to the end of the second block.
  ASSERT_EQ(r.loader.image.size(), 1024u);
  EXPECT_TRUE(std::equal(file.begin(), file.end(), r.loader.image.begin()));
  for (std::size_t i = 1000; i < 1024; ++i) EXPECT_EQ(r.loader.image[i], CUsbLoader::kBlockFiller) << i;
}

TEST(Cx3Load, AnyChangedByteGivesWrongChecksum) {
  Cx3TempDir dir;
  const Cx3Image spec;
  const Bytes good = BuildCx3(spec);
  const auto l = LayoutOf(spec);
  // Content, header offset, version, identifier, expected checksum field, both trailer bytes.
  const std::size_t positions[] = {
      0, 4, l.header + 1, l.id_offset, l.checksum_offset, 500, good.size() - 3, good.size() - 2, good.size() - 1};
  // Each run flips the lowest bit of one byte in a fresh copy, with a fresh loader, so reports
  // from earlier positions cannot pile up.
  for (const std::size_t pos : positions) {
    Bytes bad = good;
    bad[pos] ^= 0x01;
    RecordingLoader r;
    EXPECT_EQ(r.loader.LoadImage(dir.Write("bad.cx3", bad)), 1) << pos;
    // Even a change to the expected checksum field shows up as a wrong checksum, because that
    // field is itself part of the checked bytes. The failure is a single progress report with
    // position -1.
    EXPECT_EQ(r.Texts(), std::vector<std::string>{"wrong checksum"}) << pos;
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(r.reports[0].type, kProgressReport);
    EXPECT_EQ(r.reports[0].position, -1);
  }
}

// Inconsistent images: each is a valid CRC over bytes whose offsets do not fit the file.
struct BadImageCase {
  const char* name;
  Bytes file;
  std::string_view text;
};

// Takes a captureless lambda, converted to a function pointer, and applies it to a default spec
// before building.
Bytes WithSpec(void (*edit)(Cx3Image&)) {
  Cx3Image spec;
  edit(spec);
  return BuildCx3(spec);
}

// SealCx3 makes the checksum match, so these short files get past the checksum and fail on their
// length or offsets.
Bytes Sealed(Bytes b) {
  SealCx3(b);
  return b;
}

// An identifier that runs to the end of the file without a zero, trailer included.
Bytes UnterminatedIdentifier() {
  Cx3Image spec;
  spec.id_offset = spec.size - 8;
  spec.device_id = "";
  for (std::uint8_t seed = 0;; ++seed) {
    Bytes b = BuildCx3(spec);
    for (std::size_t i = spec.size - 8; i < spec.size - 2; ++i) b[i] = 'A';
    b[0] = seed;  // content byte, varied until the trailer holds no zero either
    SealCx3(b);
    if (b[spec.size - 2] != 0 && b[spec.size - 1] != 0) return b;
  }
}

// Paired limits: 7 bytes is too short and 8 reaches the header check. With the default size, a
// header at size-19 loads (see the quick test) but size-18 does not. A 4-byte slot fits at size-4
// but not size-3, and a 2-byte checksum field fits at size-2 but not size-1. The wrapping offsets
// must be refused rather than overflow into a small one.
std::vector<BadImageCase> BadImageCases() {
  return {
      {"empty", Bytes{}, CUsbLoader::kTextTooShort},
      {"one byte", Bytes{0x00}, CUsbLoader::kTextTooShort},
      {"seven bytes", Sealed(Bytes(7, 0)), CUsbLoader::kTextTooShort},
      {"eight bytes", Sealed(Bytes(8, 0)), CUsbLoader::kTextBadHeader},
      {"header one byte too far", WithSpec([](Cx3Image& s) { s.header = s.size - 18; }), CUsbLoader::kTextBadHeader},
      {"header beyond the file", WithSpec([](Cx3Image& s) { s.header = 5000; }), CUsbLoader::kTextBadHeader},
      {"header offset wraps", WithSpec([](Cx3Image& s) { s.header = 0xFFFFFFF0; }), CUsbLoader::kTextBadHeader},
      {"identifier at the end", WithSpec([](Cx3Image& s) { s.id_offset = s.size; }), CUsbLoader::kTextBadIdentifier},
      {"identifier offset max", WithSpec([](Cx3Image& s) { s.id_offset = 0xFFFFFFFF; }),
       CUsbLoader::kTextBadIdentifier},
      {"identifier without zero", UnterminatedIdentifier(), CUsbLoader::kTextUnterminatedIdentifier},
      {"slot three bytes from the end", WithSpec([](Cx3Image& s) { s.serial_slot = s.size - 3; }),
       CUsbLoader::kTextBadSerialSlot},
      {"slot offset wraps", WithSpec([](Cx3Image& s) { s.serial_slot = 0xFFFFFFFE; }), CUsbLoader::kTextBadSerialSlot},
      {"checksum field on the last byte", WithSpec([](Cx3Image& s) { s.checksum_offset = s.size - 1; }),
       CUsbLoader::kTextBadExpectedChecksum},
      {"checksum offset wraps", WithSpec([](Cx3Image& s) { s.checksum_offset = 0xFFFFFFFF; }),
       CUsbLoader::kTextBadExpectedChecksum},
  };
}

TEST(Cx3Load, InconsistentImagesAreRefusedWithAReason) {
  Cx3TempDir dir;
  for (const auto& c : BadImageCases()) {
    RecordingLoader r;
    // Each case fails with exactly its own text, leaves no image, and then refuses a serial
    // number.
    EXPECT_EQ(r.loader.LoadImage(dir.Write("bad.cx3", c.file)), 1) << c.name;
    EXPECT_EQ(r.Texts(), std::vector<std::string>{std::string(c.text)}) << c.name;
    EXPECT_EQ(r.loader.image_size, 0u) << c.name;
    EXPECT_EQ(r.loader.SetSerialNumber(1), 1) << c.name;
  }
}

TEST(Cx3ImageReader, TakesBytesWithoutAFileAndAgreesWithTheLoader) {
  for (const auto& c : BadImageCases()) {
    corvax::Cx3Image image;
    // The same checks on bytes in memory. Cx3FaultText gives the loader's texts for each fault.
    const Cx3Fault fault = corvax::Cx3Image::Read(c.file, image);
    EXPECT_EQ(Cx3FaultText(fault), c.text) << c.name;
    EXPECT_EQ(image.size(), 0u) << c.name;
  }
  Cx3Image spec;
  spec.size = 700;
  const Bytes file = BuildCx3(spec);
  corvax::Cx3Image image;
  ASSERT_EQ(corvax::Cx3Image::Read(file, image), Cx3Fault::kNone);
  EXPECT_EQ(image.size(), 700u);
  EXPECT_EQ(image.Padded().size(), 1024u);
  EXPECT_EQ(image.device_id(), spec.device_id);
  image.SetSerialNumber(0x11223344);
  // 700 bytes pad to 1024. The serial number goes in low byte first, so the slot's first byte is
  // 0x44.
  EXPECT_EQ(image.Padded()[LayoutOf(spec).serial_slot], 0x44);
}

TEST(Cx3ImageReader, QuickTestNeverTurnsAwayAnImage) {
  // The selection passes over a file when MayBeImage says no: that must only happen to files Read
  // refuses, and it must happen to HEX text.
  std::vector<Bytes> files;
  for (const auto& c : BadImageCases()) files.push_back(c.file);
  // Valid images with the header at the start, inside the file and at size-19, the last position
  // accepted. The identifier is moved to 0x100.
  for (const std::uint32_t header : {0u, 0x40u, 1000u - 19}) {
    Cx3Image spec;
    spec.header = header;
    spec.id_offset = 0x100;
    files.push_back(BuildCx3(spec));
  }
  // Only files that Read accepts are checked. MayBeImage may say yes to a refused file but must
  // not say no to an accepted one.
  for (const Bytes& file : files) {
    corvax::Cx3Image image;
    if (corvax::Cx3Image::Read(file, image) == Cx3Fault::kNone) {
      EXPECT_TRUE(corvax::Cx3Image::MayBeImage(file, file.size())) << file.size();
    }
  }
  const std::string hex = ":020000040000FA\n:10000000000102030405060708090A0B0C0D0E0F78\n:00000001FF\n";
  // Intel HEX records are text lines starting with ':' and must be told apart from an image.
  EXPECT_FALSE(corvax::Cx3Image::MayBeImage(Ascii(hex), hex.size()));
}

TEST(Cx3Load, FieldsEndingExactlyAtTheFileEndAreAccepted) {
  Cx3TempDir dir;
  Cx3Image spec;
  spec.serial_slot = spec.size - 4;      // overlaps the trailer
  spec.checksum_offset = spec.size - 2;  // is the trailer
  const Bytes file = BuildCx3(spec);
  RecordingLoader r;
  ASSERT_EQ(r.loader.LoadImage(dir.Write("edge.cx3", file)), 0) << ::testing::PrintToString(r.Texts());
  // The two trailer bytes are read little-endian, low byte first.
  EXPECT_EQ(r.loader.expected_checksum, file[spec.size - 2] | (file[spec.size - 1] << 8));
}

TEST(Cx3Load, MissingFileFailsSilentlyAndUnopenableFileIsReported) {
  Cx3TempDir dir;
  RecordingLoader r;
  // A missing file fails with no report.
  EXPECT_EQ(r.loader.LoadImage(dir.path() / "nothing.cx3"), 1);
  EXPECT_TRUE(r.reports.empty());
  EXPECT_EQ(r.loader.LoadImage(dir.path()), 1);  // exists, but is no readable file
  EXPECT_EQ(r.Texts(), std::vector<std::string>{"Cannot open file\n"});
}

TEST(Cx3Load, LongIdentifierIsCutTo255Characters) {
  Cx3TempDir dir;
  Cx3Image spec;
  spec.size = 2000;
  spec.device_id = std::string(300, 'x');
  // The letters cycle a to z, so a cut at any position other than 255 gives a different string.
  for (std::size_t i = 0; i < spec.device_id.size(); ++i) spec.device_id[i] = static_cast<char>('a' + i % 26);
  RecordingLoader r;
  ASSERT_EQ(r.loader.LoadImage(dir.Write("long.cx3", BuildCx3(spec))), 0);
  EXPECT_EQ(r.loader.device_id, spec.device_id.substr(0, 255));
}

TEST(Cx3Load, SecondLoadReplacesEverything) {
  Cx3TempDir dir;
  Cx3Image first;
  first.version = 0x0300;
  first.device_code = 7;
  first.device_id = "first image with a longer name";
  first.expected_checksum = 0x1111;
  // The first image is larger, so bytes left over from it would show past the second one's 600.
  first.size = 3000;
  Cx3Image second;
  second.version = 0x0101;
  second.device_code = 3;
  second.device_id = "B";
  second.expected_checksum = 0x2222;
  second.size = 600;
  second.header = 0x10;
  second.content_seed = 9;
  const Bytes second_file = BuildCx3(second);

  RecordingLoader r;
  ASSERT_EQ(r.loader.LoadImage(dir.Write("1.cx3", BuildCx3(first))), 0);
  ASSERT_EQ(r.loader.SetSerialNumber(0xDEADBEEF), 0);
  ASSERT_EQ(r.loader.LoadImage(dir.Write("2.cx3", second_file)), 0);
  EXPECT_EQ(r.loader.version, 0x0101);
  EXPECT_EQ(r.loader.device_code, 3u);
  EXPECT_EQ(r.loader.device_id, "B");
  EXPECT_EQ(r.loader.expected_checksum, 0x2222);
  EXPECT_EQ(r.loader.image_size, 600u);
  EXPECT_EQ(r.loader.header, 0x10u);
  ASSERT_EQ(r.loader.image.size(), 1024u);
  // The image shrinks to the second file's padded size, 1024, with none of the first file or its
  // serial number left over.
  EXPECT_TRUE(std::equal(second_file.begin(), second_file.end(), r.loader.image.begin()));

  // A failed load after a good one leaves no usable image behind.
  ASSERT_EQ(r.loader.LoadImage(dir.Write("3.cx3", Bytes(100, 0x42))), 1);
  EXPECT_EQ(r.loader.image_size, 0u);
  EXPECT_TRUE(r.loader.device_id.empty());
  EXPECT_EQ(r.loader.version, 0);
  EXPECT_EQ(r.loader.SetSerialNumber(5), 1);
}

TEST(Cx3SerialNumber, WritesLittleEndianIntoTheSlotOnly) {
  Cx3TempDir dir;
  const Cx3Image spec;
  const Bytes file = BuildCx3(spec);
  const auto path = dir.Write("s.cx3", file);
  const std::uint32_t slot = LayoutOf(spec).serial_slot;

  RecordingLoader r;
  ASSERT_EQ(r.loader.LoadImage(path), 0);
  const Bytes before = r.loader.image;
  // The number changes only the loaded image. The file on disk, read back below, stays as built.
  EXPECT_EQ(r.loader.SetSerialNumber(0x12345678), 0);
  Bytes expected = before;
  expected[slot + 0] = 0x78;
  expected[slot + 1] = 0x56;
  expected[slot + 2] = 0x34;
  expected[slot + 3] = 0x12;
  EXPECT_EQ(r.loader.image, expected);  // trailer and everything else untouched
  EXPECT_EQ(test::ReadBytes(path), file);

  ASSERT_EQ(r.loader.LoadImage(path), 0);  // the file's own slot comes back
  EXPECT_EQ(r.loader.image, before);
}

TEST(Cx3SerialNumber, SlotOverTheHeaderKeepsItsLoadedPosition) {
  // The slot may cover its own offset field; later numbers still go to the slot found at load.
  Cx3TempDir dir;
  Cx3Image spec;
  // The slot is put on the serial slot offset field itself, so writing a number overwrites the
  // offset.
  spec.serial_slot = spec.header + static_cast<std::uint32_t>(CUsbLoader::kSerialSlotPos);
  spec.serial = *spec.serial_slot;  // the file's slot holds its own offset
  spec.checksum_offset = 0x200;
  RecordingLoader r;
  ASSERT_EQ(r.loader.LoadImage(dir.Write("o.cx3", BuildCx3(spec))), 0);
  const Bytes before = r.loader.image;
  // This overwrites the offset field with 0xFFFFFFF0. If the next call read the offset again, it
  // would point past the end; the expected image shows it lands at the slot found at load.
  ASSERT_EQ(r.loader.SetSerialNumber(0xFFFFFFF0), 0);
  ASSERT_EQ(r.loader.SetSerialNumber(0x0A0B0C0D), 0);
  Bytes expected = before;
  const std::size_t slot = *spec.serial_slot;
  expected[slot + 0] = 0x0D;
  expected[slot + 1] = 0x0C;
  expected[slot + 2] = 0x0B;
  expected[slot + 3] = 0x0A;
  EXPECT_EQ(r.loader.image, expected);
}

TEST(Cx3Report, WithoutCallbackTextsAreDropped) {
  Cx3TempDir dir;
  CUsbLoader loader;
  // 20 bytes of 0x01 fail to load, and without a callback nothing is recorded. The return codes
  // stay the same.
  EXPECT_EQ(loader.LoadImage(dir.Write("bad.cx3", Bytes(20, 1))), 1);  // reports, nowhere to go
  EXPECT_EQ(loader.SetSerialNumber(1), 1);
}

}  // namespace
}  // namespace corvax
