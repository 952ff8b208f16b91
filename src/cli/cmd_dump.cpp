// corvax_cli dump: what an upload would send, without a device. A HEX image gives one upper-case
// text line per record as it goes on the wire; a CX3 image gives the image bytes with the serial
// number in its slot, padded to whole blocks with the filler the loader sends.
#include <cctype>
#include <cstdio>
#include <fstream>

#include "cli/commands.hpp"
#include "cx3/usb_loader.hpp"
#include "hex/hex_image.hpp"
#include "job/firmware_file.hpp"

namespace corvax::cli {
namespace {

// 1 to 8 hexadecimal digits.
bool ParseSerial(const std::string& text, std::uint32_t& value) {
  if (text.empty() || text.size() > 8) return false;
  value = 0;
  for (const char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
    value = value * 16 + static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(c)) != 0
                                                         ? c - '0'
                                                         : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10);
  }
  return true;
}

class WireLineSink final : public HexRecordSink {
 public:
  explicit WireLineSink(std::ofstream& out) : out_(out) {}
  int OnRecordBytes(const HexRecord&) override { return 0; }
  int OnRecordChecked(const HexRecord& record) override {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string line = ":";
    auto put = [&line](std::uint8_t b) {
      line += kDigits[b >> 4];
      line += kDigits[b & 0x0F];
    };
    for (std::size_t i = 1; i < record.length; ++i) put(record.bytes[i]);
    put(record.checksum);
    line += '\n';
    out_ << line;
    return 0;
  }

 private:
  std::ofstream& out_;
};

}  // namespace

int RunDump(const DumpOptions& options) {
  std::uint32_t serial = 0;
  if (options.serial && !ParseSerial(*options.serial, serial)) {
    std::fprintf(stderr, "Wrong serial number\n");
    return 2;
  }
  const SelectedFirmware fw = ClassifyFirmware(options.path);
  if (!fw.accepted) {
    std::fprintf(stderr, "%s\n", fw.message.c_str());
    return 2;
  }
  std::ofstream out(options.out, std::ios::binary | std::ios::trunc);
  if (!out) {
    std::fprintf(stderr, "Cannot write %s\n", options.out.c_str());
    return 2;
  }

  if (fw.is_cx3) {
    CUsbLoader loader;
    loader.callback = [](int, int, std::string_view, void*) { return 0; };
    if (loader.LoadImage(options.path) != 0) {
      std::fprintf(stderr, "Cannot open %s\n", options.path.c_str());
      return 2;
    }
    // Without a number the upload leaves the slot as the file holds it.
    if (options.serial) (void)loader.SetSerialNumber(serial);
    out.write(reinterpret_cast<const char*>(loader.image.data()), static_cast<std::streamsize>(loader.image.size()));
  } else {
    // Without a number the upload places 0 where the image takes a number.
    FirmwareInfo info;
    HexFileHandle file = OpenHexFile(options.path, info);
    WireLineSink sink(out);
    if (!file || RunHexPass(file.get(), info, serial, nullptr, nullptr, &sink) != 0) {
      std::fprintf(stderr, "Cannot open %s\n", options.path.c_str());
      return 2;
    }
  }
  out.flush();
  if (!out) {
    std::fprintf(stderr, "Cannot write %s\n", options.out.c_str());
    return 2;
  }
  return 0;
}

}  // namespace corvax::cli
