// corvax_cli dump: what an upload would send, without a device. A HEX image gives one upper-case
// text line per record as it goes on the wire; a CX3 image gives the image bytes with the serial
// number in its slot, padded to whole blocks with the filler the loader sends.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "cli/commands.hpp"
#include "cli/say.hpp"
#include "cx3/cx3_image.hpp"
#include "hex/hex_image.hpp"
#include "job/firmware_file.hpp"
#include "record/serial_text.hpp"

namespace corvax::cli {
namespace {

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

// Why `out` may not be replaced by the dump; empty for a regular file or a path that is free.
// The rename that completes a dump replaces the name itself: a device node, a FIFO or a socket
// there would become a regular file (as root, /dev/null itself), and a symbolic link would be
// replaced rather than the file it names, so links are refused too, whatever they point at.
std::string OutputProblem(const std::string& out) {
  struct stat st {};
  if (::lstat(out.c_str(), &st) != 0) return {};  // a new path; one that cannot be made fails later
  if (S_ISLNK(st.st_mode)) return "a symbolic link (name the file itself)";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  return {};
}

// The output is written to a temporary file next to `out` and renamed over it only when complete,
// so a failed dump leaves whatever `out` held (and the input, were it the same path) as it was.
class TempOutput {
 public:
  explicit TempOutput(const std::string& out) : out_(out) {}
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;
  ~TempOutput() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }

  // Creates the temporary file; false when the folder cannot take it.
  bool Open() {
    std::string pattern = out_ + ".XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return false;
    temp_ = pattern;
    // mkstemp creates the file for its owner only; the output gets the usual mode of a new file.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    static_cast<void>(::fchmod(fd, 0666 & ~mask));
    ::close(fd);
    stream_.open(temp_, std::ios::binary | std::ios::trunc);
    return stream_.is_open();
  }
  std::ofstream& stream() { return stream_; }
  // Flushes, closes and renames the temporary file to `out`; false when any write failed.
  bool Commit() {
    stream_.flush();
    const bool written = static_cast<bool>(stream_);
    stream_.close();
    if (!written || stream_.fail()) return false;
    // Looked at again: the path may have been replaced while the dump was written.
    if (!OutputProblem(out_).empty()) return false;
    if (std::rename(temp_.c_str(), out_.c_str()) != 0) return false;
    temp_.clear();
    return true;
  }

 private:
  std::string out_;
  std::string temp_;
  std::ofstream stream_;
};

}  // namespace

int RunDump(const DumpOptions& options) {
  std::uint32_t serial = 0;
  if (options.serial) {
    const std::optional<std::uint32_t> typed = ParseSerialText(*options.serial);
    if (!typed) return Refuse(kExitRefused, kWrongSerial);
    serial = *typed;
  }
  const SelectedFirmware fw = ClassifyFirmware(options.path);
  if (!fw.accepted) return Refuse(kExitRefused, fw.message);
  // What an upload would send: the file read once, as it was selected.
  SelectedImage image = ReadSelectedImage(options.path, fw.info);
  if (image.state != SelectedImageState::kSame) return Refuse(kExitRefused, std::string(kCannotOpen) + options.path);

  if (const std::string problem = OutputProblem(options.out); !problem.empty()) {
    return Refuse(kExitRefused, std::string(kCannotWrite) + options.out + ": " + problem);
  }
  TempOutput out(options.out);
  if (!out.Open()) return Refuse(kExitRefused, std::string(kCannotWrite) + options.out);
  if (fw.is_cx3) {
    Cx3Image cx3;
    if (Cx3Image::Read(std::move(image.content.bytes), cx3) != Cx3Fault::kNone) {
      return Refuse(kExitRefused, std::string(kCannotOpen) + options.path);
    }
    // Without a number the upload leaves the slot as the file holds it.
    if (options.serial) cx3.SetSerialNumber(serial);
    out.stream().write(reinterpret_cast<const char*>(cx3.Padded().data()),
                       static_cast<std::streamsize>(cx3.Padded().size()));
  } else {
    // Without a number the upload places 0 where the image takes a number.
    FirmwareInfo info;
    WireLineSink sink(out.stream());
    if (RunHexPass(image.content.bytes, info, serial, nullptr, nullptr, &sink) != 0) {
      return Refuse(kExitRefused, std::string(kCannotOpen) + options.path);
    }
  }
  if (!out.Commit()) return Refuse(kExitRefused, std::string(kCannotWrite) + options.out);
  return kExitOk;
}

}  // namespace corvax::cli
