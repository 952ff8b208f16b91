/*
 * Opens an image file in stages that each narrow its status: a path lookup records the last-write
 * time, then the opened descriptor is checked to be a regular file within the size limit before a
 * stdio stream takes it over. ReadImageFile rewinds that stream and reads it whole. It then
 * compares the file's stamp with the one taken at open, and hashes the bytes only when they pass.
 */
#include "common/image_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvax {
namespace {

std::chrono::system_clock::time_point ToTimePoint(const struct timespec& ts) {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)));
}

ImageFileStamp StampOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_size), ToTimePoint(st.st_mtim)};
}

}  // namespace

ImageFile ImageFile::Open(const std::string& path) {
  ImageFile file;
  struct stat st {};
  // A path that names nothing keeps the default kNotFound and an unset time.
  if (::stat(path.c_str(), &st) != 0) return file;
  file.stamp_.time = ToTimePoint(st.st_mtim);
  // From here every early return reports kNotReadable unless a later step sets another status.
  file.status_ = ImageFileStatus::kNotReadable;
  if (!S_ISREG(st.st_mode)) return file;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return file;
  struct stat opened {};
  // The opened descriptor is checked again, so the file judged is the file read, whatever the path
  // pointed to at stat time.
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_size < 0) {
    ::close(fd);
    return file;
  }
  file.stamp_ = StampOf(opened);
  if (file.stamp_.size > kMaxImageFileBytes) {
    ::close(fd);
    file.status_ = ImageFileStatus::kTooLarge;
    return file;
  }
  file.stream_.reset(::fdopen(fd, "rb"));
  if (!file.stream_) {
    ::close(fd);
    return file;
  }
  file.status_ = ImageFileStatus::kOk;
  return file;
}

bool ImageFile::Rewind() const {
  if (!stream_) return false;
  std::clearerr(stream_.get());
  return std::fseek(stream_.get(), 0, SEEK_SET) == 0;
}

std::size_t ImageFile::ReadHead(std::span<std::uint8_t> head) const {
  if (!stream_) return 0;
  // pread at offset 0 leaves the descriptor's position untouched; an error or an empty file gives
  // 0.
  const ssize_t got = ::pread(::fileno(stream_.get()), head.data(), head.size(), 0);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

ImageFileStatus ImageFile::CheckUnchanged() const {
  if (!stream_) return status_;
  struct stat now {};
  if (::fstat(::fileno(stream_.get()), &now) != 0) return ImageFileStatus::kNotReadable;
  return StampOf(now) == stamp_ ? ImageFileStatus::kOk : ImageFileStatus::kChangedWhileRead;
}

ImageFileContent ReadImageFile(const ImageFile& file) {
  ImageFileContent content;
  content.status = file.status();
  content.stamp = file.stamp();
  if (file.status() != ImageFileStatus::kOk) return content;
  if (!file.Rewind()) {
    content.status = ImageFileStatus::kNotReadable;
    return content;
  }
  // One byte more than the size: a file that grew since it was opened shows up as a longer read.
  content.bytes.resize(static_cast<std::size_t>(file.stamp().size) + 1);
  const std::size_t got = std::fread(content.bytes.data(), 1, content.bytes.size(), file.stream());
  if (std::ferror(file.stream()) != 0) {
    content.bytes.clear();
    content.status = ImageFileStatus::kNotReadable;
    return content;
  }
  content.bytes.resize(got);
  content.status = file.CheckUnchanged();
  // A read of another length counts as a change too, e.g. a file stamped at 100 bytes that reads
  // 101 or 99.
  if (content.status == ImageFileStatus::kOk && got != file.stamp().size) {
    content.status = ImageFileStatus::kChangedWhileRead;
  }
  if (content.status != ImageFileStatus::kOk) {
    content.bytes.clear();
    return content;
  }
  content.sha256 = Sha256Of(content.bytes);
  return content;
}

ImageFileContent ReadImageFile(const std::string& path) { return ReadImageFile(ImageFile::Open(path)); }

}  // namespace corvax
