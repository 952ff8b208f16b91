#pragma once
// Firmware image files as both readers take them: only regular files, never larger than
// kMaxImageFileBytes, and with what tells the file apart later (size, last-write time and the
// SHA-256 of the bytes that were read).
//
// A device (/dev/zero) would never end and a named pipe would block the caller, so anything but a
// regular file is refused; the file is opened without blocking and the opened file is checked, so
// nothing can be swapped in between the lookup and the open. A file larger than the limit is
// refused before a byte of it is read: no logger image comes near it, and reading it would hold
// the caller (the window's thread during a selection) for seconds.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/sha256.hpp"

namespace corvax {

// Largest image file either reader takes, in bytes.
inline constexpr std::uint64_t kMaxImageFileBytes = std::uint64_t{64} << 20;
static_assert(kMaxImageFileBytes <= UINT32_MAX, "the size of every file taken fits a 32-bit size field");

enum class ImageFileStatus {
  kOk,
  kNotFound,          // the path names nothing
  kNotReadable,       // not a regular file, or it cannot be opened or read
  kTooLarge,          // above kMaxImageFileBytes
  kChangedWhileRead,  // its size or last-write time moved while it was read
};

// What the file system says of an open file.
struct ImageFileStamp {
  std::uint64_t size = 0;                        // bytes
  std::chrono::system_clock::time_point time{};  // last-write time
  friend bool operator==(const ImageFileStamp&, const ImageFileStamp&) = default;
};

// An image file opened for reading. Owns the stream; move-only.
class ImageFile {
 public:
  // Looks the path up and opens it. status() says how that went; stamp().time is set whenever
  // the lookup found the path (a refused file keeps its time for the callers that show it).
  [[nodiscard]] static ImageFile Open(const std::string& path);

  [[nodiscard]] ImageFileStatus status() const { return status_; }
  [[nodiscard]] const ImageFileStamp& stamp() const { return stamp_; }
  // The open stream at its start; null unless status() is kOk.
  [[nodiscard]] std::FILE* stream() const { return stream_.get(); }
  // Back to the first byte; false when the stream cannot seek.
  [[nodiscard]] bool Rewind() const;
  // Reads the first bytes of the file into `head` without moving the stream; the count read.
  [[nodiscard]] std::size_t ReadHead(std::span<std::uint8_t> head) const;
  // kOk when the file still has the stamp it had when opened (called after reading it through).
  [[nodiscard]] ImageFileStatus CheckUnchanged() const;

 private:
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  ImageFileStatus status_ = ImageFileStatus::kNotFound;
  ImageFileStamp stamp_;
  std::unique_ptr<std::FILE, Closer> stream_;
};

// A whole image file in memory: the bytes that were read, the file's stamp and their SHA-256.
struct ImageFileContent {
  ImageFileStatus status = ImageFileStatus::kNotFound;
  ImageFileStamp stamp;             // time set whenever the path was found
  std::vector<std::uint8_t> bytes;  // exactly stamp.size bytes when status is kOk
  Sha256Digest sha256{};
};

// Opens and reads the file at `path` whole (at most kMaxImageFileBytes).
[[nodiscard]] ImageFileContent ReadImageFile(const std::string& path);

// Reads the rest of an open file whole and hashes it; status kChangedWhileRead when the file's
// size or time moved meanwhile.
[[nodiscard]] ImageFileContent ReadImageFile(const ImageFile& file);

}  // namespace corvax
