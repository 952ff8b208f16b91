#pragma once
// Builds CX3 images for tests: a little-endian header at `header`, the identifier text, the
// serial-number slot and the expected-checksum field, deterministic firmware content everywhere
// else, and the CRC-16/XMODEM trailer. Offsets can be forced to any value (also outside the file)
// to build inconsistent images; fields are written only where they fit.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvax::test {

using Bytes = std::vector<std::uint8_t>;

struct Cx3Image {
  std::uint16_t version = 0x0216;
  std::uint32_t device_code = 5;
  std::string device_id = "CX3 test logger";
  std::uint32_t size = 1000;                     // file bytes, trailer included
  std::uint32_t header = 0x40;                   // value stored at offset 4
  std::optional<std::uint32_t> id_offset;        // default: right after the header's 19 bytes
  std::optional<std::uint32_t> serial_slot;      // default: after the identifier, 4-aligned
  std::optional<std::uint32_t> checksum_offset;  // default: right after the slot
  std::uint32_t serial = 0xFFFFFFFF;             // slot content in the file
  std::uint16_t expected_checksum = 0xBEEF;
  std::uint32_t content_seed = 1;  // firmware content pattern
};

// The offsets the builder uses (defaults resolved).
struct Cx3Layout {
  std::uint32_t header = 0;
  std::uint32_t id_offset = 0;
  std::uint32_t serial_slot = 0;
  std::uint32_t checksum_offset = 0;
};
Cx3Layout LayoutOf(const Cx3Image& spec);

// The file's bytes, with a valid trailer when size >= 2.
Bytes BuildCx3(const Cx3Image& spec);
// Rewrites the last two bytes as the CRC-16/XMODEM of the rest (after a test edited the image).
void SealCx3(Bytes& file);

void WriteBytes(const std::filesystem::path& path, const Bytes& bytes);
Bytes ReadBytes(const std::filesystem::path& path);

// A fresh directory under the system's temporary folder, removed with everything in it.
class Cx3TempDir {
 public:
  Cx3TempDir();
  ~Cx3TempDir();
  Cx3TempDir(const Cx3TempDir&) = delete;
  Cx3TempDir& operator=(const Cx3TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Writes bytes to a file of that name in the directory and returns its path.
  std::filesystem::path Write(std::string_view name, const Bytes& bytes) const;

 private:
  std::filesystem::path path_;
};

}  // namespace corvax::test
