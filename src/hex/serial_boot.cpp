#include "hex/serial_boot.hpp"

#include <optional>

namespace corvax {
namespace {

void Report(const ProgressCallback& callback, int type, void* owner) {
  if (callback) callback(type, 0, {}, owner);
}

// Sends each record as the pass yields it and waits for the logger's answer before the next.
class BootRecordSink final : public HexRecordSink {
 public:
  explicit BootRecordSink(SerialLink& link) : link_(link) {}

  int OnRecordBytes(const HexRecord& record) override {
    // A byte that does not go out shows up as a missing answer; the write result adds nothing.
    std::size_t written = 0;
    (void)link_.Write(record.bytes.data(), record.length, &written);
    return kUploadSuccess;
  }

  int OnRecordChecked(const HexRecord& record) override {
    (void)link_.WriteByte(record.checksum);
    std::uint8_t byte = 0;
    if (link_.ReadByteTimeout(&byte, kRecordAckTimeoutMs) != 0 || byte != kBootRecordAck) {
      return kUploadTransferError;
    }
    if (link_.ReadByteTimeout(&byte, kChecksumEchoTimeoutMs) != 0 || byte != record.checksum) {
      return kUploadTransferError;
    }
    if (link_.ReadByteTimeout(&byte, kRecordStatusTimeoutMs) != 0) return kUploadTransferError;
    if (byte == kBootAccepted || byte == kBootAcceptedToo) return kUploadSuccess;
    if (byte == kBootRefused) return kUploadBadFormat;
    return kUploadTransferError;
  }

 private:
  SerialLink& link_;
};

// Wake-up at 19200 baud, reopen at 57600, 'B' synchronisation and the wait for 'C'.
int Handshake(const SerialUploadLine& line, PortSettings settings) {
  SerialLink& link = line.link;
  (void)link.WriteByte(kBootWake);
  link.PurgeRx();
  line.clock.SleepMs(kWakeSettleMs);
  SendAttention(link, line.clock, line.break_ms);
  (void)link.WriteByte(0x00);
  (void)link.WriteByte(kBootSync);

  link.ClosePort();
  settings.baud_rate = kBootRecordBaud;
  if (link.OpenPort(settings) != 0) return kUploadPortError;
  line.clock.SleepMs(kReopenSettleMs);

  bool received = false;
  std::uint8_t last = 0;
  for (int i = 0; i < kSyncTries; ++i) {
    (void)link.WriteByte(kBootSync);
    std::uint8_t byte = 0;
    if (link.ReadByteTimeout(&byte, kSyncEchoTimeoutMs) == 0) {
      received = true;
      last = byte;
    }
  }
  if (!received || last != kBootSync) return kUploadDeviceNotFound;

  (void)link.WriteByte(kBootReady);
  // Late 'B' echoes and other noise are skipped; after enough of it the logger is taken as ready.
  for (int i = 0; i < kReadySkipLimit; ++i) {
    std::uint8_t byte = 0;
    if (link.ReadByteTimeout(&byte, kReadyTimeoutMs) != 0) return kUploadDeviceNotFound;
    if (byte == kBootReady) break;
  }
  return kUploadSuccess;
}

}  // namespace

void SendAttention(SerialLink& link, Clock& clock, int break_ms) {
  bool in_break = false;
  for (int i = 0; i < kSetBreakTries && !in_break; ++i) {
    in_break = link.SetBreak();
    if (!in_break) link.ClearErrors();
  }
  if (!in_break) return;
  clock.SleepMs(break_ms);
  for (int i = 0; i < kClearBreakTries; ++i) {
    if (link.ClearBreak()) break;
    link.ClearErrors();
  }
}

int TransferHexImage(std::span<const std::uint8_t> text, const PortSettings& settings, bool check_only,
                     const ProgressCallback& callback, FirmwareInfo& info, std::uint32_t serial,
                     void* owner, const SerialUploadLine* line) {
  Report(callback, kProgressAttempt, owner);
  StartHexPass(info, serial);
  const bool transfer = !check_only && line != nullptr;
  if (!check_only && line == nullptr) return kUploadPortError;
  if (transfer) {
    if (const int r = Handshake(*line, settings); r != kUploadSuccess) return r;
  }
  Report(callback, kProgressFound, owner);

  std::optional<BootRecordSink> sink;
  if (transfer) sink.emplace(line->link);
  const int result = RunHexPass(text, info, serial, callback, owner, sink ? &*sink : nullptr);
  if (result != kUploadSuccess) return result;
  Report(callback, kProgressDone, owner);
  return kUploadSuccess;
}

int UploadHexImage(std::span<const std::uint8_t> text, const std::string& port, const ProgressCallback& callback,
                   FirmwareInfo& info, std::uint32_t serial, void* owner, const SerialUploadLine& line) {
  PortSettings settings;
  settings.port = port;
  settings.stop_bits = 0;
  settings.data_bits = 8;
  settings.parity = 0;
  int result = kUploadDeviceNotFound;
  for (int attempt = 0; attempt < kUploadAttempts; ++attempt) {
    settings.baud_rate = kBootWakeBaud;
    if (line.link.OpenPort(settings) != 0) {
      result = kUploadPortError;
      break;
    }
    result = TransferHexImage(text, settings, false, callback, info, serial, owner, &line);
    line.link.ClosePort();
    if (result != kUploadDeviceNotFound) break;
  }
  return result;
}

int UploadHexFile(const std::string& path, const std::string& port, bool check_only,
                  const ProgressCallback& callback, FirmwareInfo& info, std::uint32_t serial,
                  void* owner, const SerialUploadLine* line) {
  if (check_only) {
    const ImageFile file = ImageFile::Open(path);
    if (file.status() != ImageFileStatus::kNotFound) info.file_time = file.stamp().time;
    if (file.status() != ImageFileStatus::kOk) return kUploadFileError;
    Report(callback, kProgressAttempt, owner);
    Report(callback, kProgressFound, owner);
    if (const int r = CheckHexFile(file, info, callback, owner); r != kUploadSuccess) return r;
    info.serial_number = serial;
    Report(callback, kProgressDone, owner);
    return kUploadSuccess;
  }
  const ImageFileContent content = ReadImageFile(path);
  if (content.status != ImageFileStatus::kNotFound) info.file_time = content.stamp.time;
  if (content.status != ImageFileStatus::kOk) return kUploadFileError;
  info.file_size = static_cast<std::uint32_t>(content.stamp.size);
  info.sha256 = content.sha256;
  if (line == nullptr) return kUploadPortError;
  return UploadHexImage(content.bytes, port, callback, info, serial, owner, *line);
}

}  // namespace corvax
