// The CX3 image reader on arbitrary file contents: it must refuse or accept without reading
// outside the bytes, the selection's quick test must never turn away an image the reader takes,
// and an accepted image must be consistent enough for the loader's SetSerialNumber and the block
// transfer.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "cx3/cx3_image.hpp"
#include "cx3/usb_loader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvax::Cx3Image image;
  if (corvax::Cx3Image::Read(std::vector<std::uint8_t>(data, data + size), image) != corvax::Cx3Fault::kNone) {
    return 0;
  }
  if (!corvax::Cx3Image::MayBeImage(std::span(data, size), size)) std::abort();
  if (image.size() != size || image.Padded().size() % corvax::kCx3BlockSize != 0 || image.Padded().size() < size ||
      image.device_id().size() > corvax::kCx3MaxDeviceIdLength) {
    std::abort();
  }
  image.SetSerialNumber(0xA5A5A5A5u);

  corvax::CUsbLoader loader;
  loader.TakeImage(std::move(image));
  if (loader.image_size != size || loader.SetSerialNumber(0x5A5A5A5Au) != 0) std::abort();
  for (std::size_t offset = 0; offset < loader.image_size; offset += corvax::CUsbLoader::kBlockSize) {
    static_cast<void>(
        corvax::CUsbLoader::BlockChecksum(std::span(loader.image).subspan(offset, corvax::CUsbLoader::kBlockSize)));
  }
  return 0;
}
