#pragma once
// Keeps what the simulated logger received in a folder, for tests to compare. Every line is on
// disk before the logger answers the byte that completed it, so a tool that has seen the answer
// can read the file at once. Whole files are replaced by rename, so a reader never sees half.
//
//   image.bin    cx3: the accepted blocks of the current (or last) transfer, in order
//   records.txt  hex: the records of the current (or last) upload that had a correct checksum
//   serials.txt  one "%08X" line per completed serial-number command
//   events.txt   one short line per notable event ("wake", "block 3", "baud-mismatch 9600")
//
// Write failures are ignored: recording must never change what the logger does on its line.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvax_sim {

class Recorder {
 public:
  // An empty dir records nothing. Otherwise the folder is created if missing and the text files
  // start empty.
  explicit Recorder(std::string dir);

  // False when a folder was given but its files could not be written.
  [[nodiscard]] bool ok() const { return ok_; }

  void Event(std::string_view line);
  void Record(std::string_view line);
  // Starts a new upload's records.txt (empty).
  void ClearRecords();
  void Serial(std::uint32_t number);
  void Image(std::span<const std::uint8_t> bytes);

 private:
  void Append(const char* file, std::string_view line);
  bool Replace(const char* file, std::span<const std::uint8_t> bytes);

  std::string dir_;
  bool ok_ = true;
};

}  // namespace corvax_sim
