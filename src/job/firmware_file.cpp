// Firmware selection by content: the file is offered to the CX3 reader and then to the HEX check;
// a file that neither takes is refused. And the job's reading of the selected file.
#include "job/firmware_file.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <utility>

#include "cx3/cx3_image.hpp"
#include "hex/hex_image.hpp"

namespace corvax {
namespace {

// One image reader of the selection: true when the open file is an image of its kind, with its
// fields (and the file's) put into `info`.
struct ImageReader {
  bool is_cx3;
  bool (*read)(const ImageFile& file, FirmwareInfo& info);
};

bool ReadAsCx3(const ImageFile& file, FirmwareInfo& info) {
  // Most other files (every HEX file among them) are told apart by their first eight bytes, so
  // they are not read whole for this reader.
  std::array<std::uint8_t, kCx3MinImageSize> head{};
  const std::size_t got = file.ReadHead(head);
  if (!Cx3Image::MayBeImage(std::span(head).first(got), file.stamp().size)) return false;
  ImageFileContent content = ReadImageFile(file);
  if (content.status != ImageFileStatus::kOk) return false;
  Cx3Image image;
  if (Cx3Image::Read(std::move(content.bytes), image) != Cx3Fault::kNone) return false;
  info.version = image.version();
  info.file_size = image.size();
  info.device_code = image.device_code();
  info.device_id.fill('\0');
  const std::size_t n = std::min(image.device_id().size(), info.device_id.size() - 1);
  std::memcpy(info.device_id.data(), image.device_id().data(), n);
  info.file_time = content.stamp.time;
  info.sha256 = content.sha256;
  return true;
}

bool ReadAsHex(const ImageFile& file, FirmwareInfo& info) { return CheckHexFile(file, info) == kUploadSuccess; }

constexpr std::array<ImageReader, 2> kImageReaders{{{true, ReadAsCx3}, {false, ReadAsHex}}};

}  // namespace

SelectedFirmware ClassifyFirmware(const std::string& path, const FirmwareInfo& previous) {
  SelectedFirmware s;
  s.info = previous;
  const ImageFile file = ImageFile::Open(path);
  if (file.status() == ImageFileStatus::kOk) {
    for (const ImageReader& reader : kImageReaders) {
      if (reader.read(file, s.info)) {
        s.accepted = true;
        s.is_cx3 = reader.is_cx3;
        return s;
      }
    }
  }
  s.message = "Cannot open " + path;
  if (file.status() == ImageFileStatus::kTooLarge) {
    s.message += '\n';
    s.message += kTextFileTooLarge;
  }
  return s;
}

SelectedImage ReadSelectedImage(const std::string& path, const FirmwareInfo& selected) {
  SelectedImage image;
  image.content = ReadImageFile(path);
  const ImageFileContent& now = image.content;
  switch (now.status) {
    case ImageFileStatus::kNotFound: image.state = SelectedImageState::kNotFound; break;
    case ImageFileStatus::kNotReadable: image.state = SelectedImageState::kNotReadable; break;
    case ImageFileStatus::kTooLarge: image.state = SelectedImageState::kTooLarge; break;
    case ImageFileStatus::kChangedWhileRead: image.state = SelectedImageState::kChanged; break;
    case ImageFileStatus::kOk: {
      // A selection always records the digest; an all-zero one means nothing was selected.
      const bool same = selected.sha256 != Sha256Digest{} && now.sha256 == selected.sha256 &&
                        now.stamp.size == selected.file_size && now.stamp.time == selected.file_time;
      image.state = same ? SelectedImageState::kSame : SelectedImageState::kChanged;
      break;
    }
  }
  return image;
}

}  // namespace corvax
