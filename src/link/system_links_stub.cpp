/*
 * Stands in for the real links: the serial link fails every open, read and write, no USB link is
 * made (nullptr), and no serial ports are listed.
 */
#include "link/system_links.hpp"

namespace corvax {
namespace {

// Placeholder link until the POSIX links land: every open fails.
class NoSerialLink final : public SerialLink {
 public:
  int OpenPort(const PortSettings&) override { return 2; }
  void ClosePort() override {}
  int Write(const std::uint8_t*, std::size_t, std::size_t* written) override { *written = 0; return 5; }
  int WriteByte(std::uint8_t) override { return 1; }
  int Read(std::uint8_t*, std::size_t, std::size_t* count) override { *count = 0; return 5; }
  int ReadByte(std::uint8_t*) override { return 1; }
  int ReadByteTimeout(std::uint8_t*, int) override { return 1; }
  // Reports zero waiting bytes rather than an error code, so a caller sees an empty queue, not a
  // failure.
  int RxQueueCount() override { return 0; }
  void PurgeRx() override {}
  void ClearErrors() override {}
  bool SetBreak() override { return false; }
  bool ClearBreak() override { return false; }
};

}  // namespace

SerialLink& ProcessSerialLink() {
  static NoSerialLink link;
  return link;
}

std::unique_ptr<UsbPort> MakeUsbPort() { return nullptr; }

std::vector<std::string> ListSerialPorts(std::size_t) { return {}; }

}  // namespace corvax
