#include "hex/serial_number.hpp"

#include <array>

#include "common/types.hpp"
#include "link/exchange.hpp"

namespace corvax {

int ExchangeSerialNumber(SerialLink& link, Clock& clock, std::uint32_t serial, int pause_ms) {
  SerialExchangeLink wire(link, clock);
  Exchange x(wire, clock);
  // A byte that did not go out shows up as a missing answer; send results are not acted on.
  static_cast<void>(x.Send(0xFF));
  link.ClearErrors();
  link.PurgeRx();
  clock.SleepMs(pause_ms);
  link.ClearErrors();
  link.PurgeRx();
  // The command's two bytes in one write, so that no pause can fall between them.
  const std::array<std::uint8_t, 2> command = {0x00, kSerialCommand};
  static_cast<void>(x.Send(command));
  if (!x.Expect(kSerialCommand, kSerialAnswerTimeoutMs)) return kUploadDeviceNotFound;

  // The number most significant byte first, then the sum of its bytes; the logger echoes each.
  std::uint8_t sum = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto byte = static_cast<std::uint8_t>(serial >> shift);
    if (!x.Echo(byte, kSerialAnswerTimeoutMs)) return kUploadTransferError;
    sum = static_cast<std::uint8_t>(sum + byte);
  }
  if (!x.Echo(sum, kSerialAnswerTimeoutMs)) return kUploadTransferError;
  return kUploadSuccess;
}

int WriteSerialNumber(SerialLink& link, Clock& clock, const std::string& port, std::uint32_t serial, int pause_ms) {
  PortSettings settings;
  settings.port = port;
  settings.stop_bits = 0;
  settings.data_bits = 8;
  settings.parity = 0;
  settings.baud_rate = kSerialCommandBaud;
  if (link.OpenPort(settings) != 0) return kUploadPortError;
  const int result = ExchangeSerialNumber(link, clock, serial, pause_ms);
  link.ClosePort();
  return result;
}

}  // namespace corvax
