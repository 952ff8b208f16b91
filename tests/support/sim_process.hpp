#pragma once
// Runs corvax_sim (CORVAX_SIM_PATH) as a child process for a test: a simulated logger on a
// pseudo-terminal, reachable at link_path(), that records what it received under record_dir().
//
//   corvax::test::SimProcess sim({"--gen", "hex", "--fault", "status-l=2"});
//   ::setenv("CORVAX_SERIAL_PORTS", sim.link_path().c_str(), 1);
//   ... run the tool ...
//   EXPECT_EQ(sim.Records(), expected_lines);
//
// The constructor adds --link and (unless Recording::kOff) --record, both inside a fresh temporary folder, starts the
// simulator and returns once it serves, or throws std::runtime_error after kStartTimeoutMs.
// The destructor stops it (SIGTERM, SIGKILL after kStopTimeoutMs) and deletes the folder.
// The record files are complete before the simulator answers the byte that completed them, so
// they can be read as soon as the tool has seen the answer. Not thread-safe; one owner.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvax::test {

class SimProcess {
 public:
  static constexpr int kStartTimeoutMs = 5000;
  static constexpr int kStopTimeoutMs = 2000;

  // kOff leaves the record files out (benchmarks: the simulator rewrites image.bin after every
  // block, which costs more than the transfer it measures).
  enum class Recording { kOn, kOff };
  explicit SimProcess(std::vector<std::string> args, Recording recording = Recording::kOn);
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // The symlink naming the simulated port (what the tool opens).
  [[nodiscard]] const std::string& link_path() const { return link_path_; }
  // The folder of records.txt, serials.txt, image.bin and events.txt.
  [[nodiscard]] const std::string& record_dir() const { return record_dir_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Lines of records.txt (hex records with a correct checksum of the last upload).
  [[nodiscard]] std::vector<std::string> Records() const;
  // Lines of serials.txt ("%08X" per completed serial-number command).
  [[nodiscard]] std::vector<std::string> Serials() const;
  // Lines of events.txt ("wake", "contact", "block 0", "baud-mismatch 9600", ...).
  [[nodiscard]] std::vector<std::string> Events() const;
  // image.bin: the accepted blocks of the last cx3 transfer (empty if none).
  [[nodiscard]] std::vector<std::uint8_t> Image() const;

  // True once events.txt holds the line (exactly), waiting at most timeout_ms for it.
  [[nodiscard]] bool WaitForEvent(const std::string& line, int timeout_ms) const;
  // Waits at most timeout_ms for the simulator to end by itself (e.g. a hang-up fault); returns
  // its exit status as waitpid reports it, or -1 if it is still running.
  [[nodiscard]] int WaitForExit(int timeout_ms);

 private:
  [[nodiscard]] std::vector<std::string> Lines(const char* file) const;
  void Stop();

  std::string temp_dir_;
  std::string link_path_;
  std::string record_dir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace corvax::test
