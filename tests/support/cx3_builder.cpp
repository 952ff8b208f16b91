/*
 * Generates CX3 test images and writes them to files. LayoutOf resolves the default offsets.
 * BuildCx3 fills the file with pseudo-random content from the seed, then writes the header fields,
 * identifier, serial and expected checksum over it, and finally lets SealCx3 write the trailer
 * over the last two bytes. Cx3TempDir gives each test its own folder for the results.
 */
#include "support/cx3_builder.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <span>
#include <stdexcept>

#include "cx3/usb_loader.hpp"

namespace corvax::test {
namespace {

void PutLe(Bytes& b, std::uint64_t pos, std::uint64_t value, std::size_t width) {
  // Written so pos + width cannot overflow; a field that would reach past the end is skipped
  // whole, not written in part.
  if (pos > b.size() || width > b.size() - pos) return;
  for (std::size_t i = 0; i < width; ++i) b[pos + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

Cx3Layout LayoutOf(const Cx3Image& spec) {
  Cx3Layout l;
  l.header = spec.header;
  l.id_offset = spec.id_offset.value_or(spec.header + static_cast<std::uint32_t>(CUsbLoader::kHeaderSize));
  const auto after_id = static_cast<std::uint32_t>(l.id_offset + spec.device_id.size() + 1);
  // Rounds up to a multiple of 4: an id_offset of 0x53 with the 15-character default identifier
  // gives after_id 0x63 and a slot at 0x64.
  l.serial_slot = spec.serial_slot.value_or((after_id + 3u) & ~3u);
  l.checksum_offset = spec.checksum_offset.value_or(l.serial_slot + 4);
  return l;
}

Bytes BuildCx3(const Cx3Image& spec) {
  Bytes b(spec.size);
  std::uint32_t x = spec.content_seed * 2654435761u + 12345u;
  for (auto& byte : b) {
    // A linear congruential step; each byte takes the top 8 bits, so equal seeds give equal
    // content.
    x = x * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(x >> 24);
  }
  const Cx3Layout l = LayoutOf(spec);
  PutLe(b, 4, l.header, 4);
  PutLe(b, std::uint64_t{l.header} + 1, spec.version, 2);
  PutLe(b, std::uint64_t{l.header} + 3, spec.device_code, 4);
  PutLe(b, std::uint64_t{l.header} + 7, l.id_offset, 4);
  PutLe(b, std::uint64_t{l.header} + 11, l.serial_slot, 4);
  PutLe(b, std::uint64_t{l.header} + 15, l.checksum_offset, 4);
  for (std::size_t i = 0; i <= spec.device_id.size(); ++i) {
    const auto c = i < spec.device_id.size() ? static_cast<std::uint8_t>(spec.device_id[i]) : std::uint8_t{0};
    PutLe(b, std::uint64_t{l.id_offset} + i, c, 1);
  }
  PutLe(b, l.serial_slot, spec.serial, 4);
  PutLe(b, l.checksum_offset, spec.expected_checksum, 2);
  // Sealing comes last so the trailer is valid even when a forced offset put a field over the last
  // two bytes.
  SealCx3(b);
  return b;
}

void SealCx3(Bytes& file) {
  if (file.size() < 2) return;
  const std::uint16_t crc = CUsbLoader::FileChecksum(std::span(file.data(), file.size() - 2));
  file[file.size() - 2] = static_cast<std::uint8_t>(crc);
  file[file.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
}

void WriteBytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

Bytes ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Cx3TempDir::Cx3TempDir() {
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("corvax_cx3_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  // Clears anything left by an earlier process with the same id.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

Cx3TempDir::~Cx3TempDir() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path Cx3TempDir::Write(std::string_view name, const Bytes& bytes) const {
  auto p = path_ / std::string(name);
  WriteBytes(p, bytes);
  return p;
}

}  // namespace corvax::test
