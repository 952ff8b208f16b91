#include "hex/serial_boot.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "link/exchange.hpp"

namespace corvax {
namespace {

void Report(const ProgressCallback& callback, int type, void* owner) {
  if (callback) callback(type, 0, {}, owner);
}

// Sends each record as the pass yields it and waits for the logger's answer before the next.
class BootRecordSink final : public HexRecordSink {
 public:
  explicit BootRecordSink(const SerialUploadLine& line) : wire_(line.link, line.clock), x_(wire_, line.clock) {}

  // Nothing goes out before the file's checksum of the record has been found right.
  int OnRecordBytes(const HexRecord& /*record*/) override { return kUploadSuccess; }

  int OnRecordChecked(const HexRecord& record) override {
    ++sent_;
    // The record and its checksum in one write: the logger reads them as one frame, and a pause
    // between separate writes (a busy host) could fall inside it.
    std::array<std::uint8_t, kHexRecordMaxBytes + 1> frame{};
    std::copy_n(record.bytes.begin(), record.length, frame.begin());
    frame[record.length] = record.checksum;
    // A byte that does not go out shows up as a missing answer; the send result adds nothing.
    static_cast<void>(x_.Send(std::span(frame.data(), record.length + 1)));
    if (!x_.Expect(kBootRecordAck, kRecordAckTimeoutMs)) return kUploadTransferError;
    if (!x_.Expect(record.checksum, kChecksumEchoTimeoutMs)) return kUploadTransferError;
    const StepResult status = x_.ExpectOneOf({kBootAccepted, kBootAcceptedToo, kBootRefused}, kRecordStatusTimeoutMs);
    if (!status) return kUploadTransferError;
    if (status.byte != kBootRefused) return kUploadSuccess;
    refused_ = sent_;
    return kUploadBadFormat;
  }

  // The record the logger refused, counted from 1; 0: none.
  [[nodiscard]] int Refused() const { return refused_; }

 private:
  int sent_ = 0;
  int refused_ = 0;
  SerialExchangeLink wire_;
  Exchange x_;
};

// Wake-up at 19200 baud, reopen at 57600, 'B' synchronisation and the wait for 'C'.
int Handshake(const SerialUploadLine& line, PortSettings settings) {
  SerialLink& link = line.link;
  SerialExchangeLink wire(link, line.clock);
  Exchange x(wire, line.clock);
  // Results of sends are not acted on anywhere here: a byte that did not go out shows up as a
  // missing answer.
  static_cast<void>(x.Send(kBootWake));
  link.PurgeRx();
  line.clock.SleepMs(kWakeSettleMs);
  SendAttention(link, line.clock, line.break_ms);
  static_cast<void>(x.Send(0x00));
  static_cast<void>(x.Send(kBootSync));

  link.ClosePort();
  settings.baud_rate = kBootRecordBaud;
  if (link.OpenPort(settings) != 0) return kUploadPortError;
  line.clock.SleepMs(kReopenSettleMs);

  // Synchronisation: the byte received last in the five waits must be the echo of 'B'.
  std::optional<std::uint8_t> last;
  for (int i = 0; i < kSyncTries; ++i) {
    static_cast<void>(x.Send(kBootSync));
    std::uint8_t byte = 0;
    if (x.Receive(std::span(&byte, 1), kSyncEchoTimeoutMs)) last = byte;
  }
  if (last != kBootSync) return kUploadDeviceNotFound;

  static_cast<void>(x.Send(kBootReady));
  // Late 'B' echoes and other noise are skipped; after enough of it the logger is taken as ready.
  for (int i = 0; i < kReadySkipLimit; ++i) {
    const StepResult ready = x.Expect(kBootReady, kReadyTimeoutMs);
    if (ready) break;
    if (ready.outcome != StepOutcome::kWrongByte) return kUploadDeviceNotFound;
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
                     const ProgressCallback& callback, FirmwareInfo& info, std::uint32_t serial, void* owner,
                     const SerialUploadLine* line) {
  Report(callback, kProgressAttempt, owner);
  StartHexPass(info, serial);
  const bool transfer = !check_only && line != nullptr;
  if (!check_only && line == nullptr) return kUploadPortError;
  if (transfer) {
    if (const int r = Handshake(*line, settings); r != kUploadSuccess) return r;
  }
  Report(callback, kProgressFound, owner);

  std::optional<BootRecordSink> sink;
  if (transfer) sink.emplace(*line);
  const int result = RunHexPass(text, info, serial, callback, owner, sink ? &*sink : nullptr);
  if (sink && sink->Refused() != 0 && callback) callback(kProgressRefused, sink->Refused(), {}, owner);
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

int UploadHexFile(const std::string& path, const std::string& port, bool check_only, const ProgressCallback& callback,
                  FirmwareInfo& info, std::uint32_t serial, void* owner, const SerialUploadLine* line) {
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
  info.file_size = static_cast<std::uint32_t>(content.stamp.size);  // at most kMaxImageFileBytes
  info.sha256 = content.sha256;
  if (line == nullptr) return kUploadPortError;
  return UploadHexImage(content.bytes, port, callback, info, serial, owner, *line);
}

}  // namespace corvax
