#pragma once
// A pseudo-terminal for link tests: the code under test opens the slave by its path, the test
// plays the device on the master. Closes both sides when destroyed.

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvax::test {

class PtyPair {
 public:
  // Opens a new pty. With hold_slave the pair keeps a descriptor of the slave open, as a
  // device node that stays present would (the peer's writes are then never lost between a
  // close and a reopen by the code under test). Check Valid() before use.
  explicit PtyPair(bool hold_slave = true);
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  [[nodiscard]] bool Valid() const { return master_ >= 0; }
  [[nodiscard]] const std::string& SlavePath() const { return slave_path_; }
  [[nodiscard]] int MasterFd() const { return master_; }

  // Sends bytes to the slave side (what the code under test will read). True when all went.
  bool Send(const std::vector<std::uint8_t>& bytes);
  bool Send(std::string_view text);

  // Collects what the slave side wrote until n bytes came or timeout_ms passed.
  [[nodiscard]] std::vector<std::uint8_t> Receive(std::size_t n, int timeout_ms);

  // Waits until at least n bytes sent with Send are queued on the slave side (delivery through
  // a pty is asynchronous), at most timeout_ms. Needs hold_slave.
  [[nodiscard]] bool WaitQueued(std::size_t n, int timeout_ms);

  // The slave's line settings as the code under test left them.
  [[nodiscard]] termios Settings() const;

  // Closes the master: the slave side sees a hang-up.
  void HangUp();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
};

// Every byte value 0x00..0xFF once, in order.
[[nodiscard]] std::vector<std::uint8_t> AllByteValues();

}  // namespace corvax::test
