#include "hex/serial_number.hpp"

#include "common/types.hpp"

namespace corvax {

int ExchangeSerialNumber(SerialLink& link, Clock& clock, std::uint32_t serial, int pause_ms) {
  (void)link.WriteByte(0xFF);
  link.ClearErrors();
  link.PurgeRx();
  clock.SleepMs(pause_ms);
  link.ClearErrors();
  link.PurgeRx();
  (void)link.WriteByte(0x00);
  (void)link.WriteByte(kSerialCommand);

  std::uint8_t answer = 0;
  if (link.ReadByteTimeout(&answer, kSerialAnswerTimeoutMs) != 0 || answer != kSerialCommand) {
    return kUploadDeviceNotFound;
  }
  std::uint8_t sum = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto byte = static_cast<std::uint8_t>(serial >> shift);
    (void)link.WriteByte(byte);
    if (link.ReadByteTimeout(&answer, kSerialAnswerTimeoutMs) != 0 || answer != byte) {
      return kUploadTransferError;
    }
    sum = static_cast<std::uint8_t>(sum + byte);
  }
  (void)link.WriteByte(sum);
  if (link.ReadByteTimeout(&answer, kSerialAnswerTimeoutMs) != 0 || answer != sum) {
    return kUploadTransferError;
  }
  return kUploadSuccess;
}

int WriteSerialNumber(SerialLink& link, Clock& clock, const std::string& port, std::uint32_t serial,
                      int pause_ms) {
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
