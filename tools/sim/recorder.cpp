/*
 * Writes the record folder's files, opening each one anew for every call, so no descriptor stays
 * open between calls. Text lines are appended with one write each, and whole files are written to
 * a dot-prefixed temporary name and renamed over the real one. With an empty folder name every
 * method returns before touching the disk.
 */
#include "recorder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace corvax_sim {
namespace {

// Writes all of data to fd; false on any failure.
bool WriteAll(int fd, const void* data, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  // Short writes continue from where they stopped, and a write interrupted by a signal is retried.
  while (length > 0) {
    const ssize_t n = ::write(fd, p, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Recorder::Recorder(std::string dir) : dir_(std::move(dir)) {
  if (dir_.empty()) return;
  ::mkdir(dir_.c_str(), 0755);
  // The order in Replace(file, {}) && ok_ makes all three files be tried even after one fails,
  // while ok_ stays false once any has failed; mkdir's result is not checked, so an existing
  // folder is fine.
  for (const char* file : {"events.txt", "records.txt", "serials.txt"}) ok_ = Replace(file, {}) && ok_;
}

void Recorder::Event(std::string_view line) { Append("events.txt", line); }

void Recorder::Record(std::string_view line) { Append("records.txt", line); }

void Recorder::ClearRecords() { (void)Replace("records.txt", {}); }

void Recorder::Serial(std::uint32_t number) {
  char text[16];
  // Eight upper-case hex digits, zero-padded: 0x1A2B becomes 00001A2B; 16 bytes hold that and the
  // terminator.
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(number));
  Append("serials.txt", text);
}

void Recorder::Image(std::span<const std::uint8_t> bytes) { (void)Replace("image.bin", bytes); }

void Recorder::Append(const char* file, std::string_view line) {
  if (dir_.empty()) return;
  const std::string path = dir_ + "/" + file;
  // O_APPEND puts each line at the current end of the file; if the file cannot be opened the line
  // is dropped.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string text(line);
  text += '\n';
  // One write per line: a reader sees whole lines only.
  (void)WriteAll(fd, text.data(), text.size());
  ::close(fd);
}

bool Recorder::Replace(const char* file, std::span<const std::uint8_t> bytes) {
  if (dir_.empty()) return true;
  const std::string path = dir_ + "/" + file;
  // The temporary name sits in the same folder, so the rename stays within one file system; on a
  // write or rename failure the temporary file is removed and false is returned.
  const std::string temp = dir_ + "/." + file + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, bytes.data(), bytes.size());
  ::close(fd);
  if (written && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

}  // namespace corvax_sim
