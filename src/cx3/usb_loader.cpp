// The USB bootloader conversation: device search, wake-up and contact, information block,
// block transfer, final checksum.

#include <algorithm>
#include <climits>
#include <string>

#include "cx3/usb_loader.hpp"

namespace corvax {
namespace {

// One-byte commands and answers.
constexpr std::uint8_t kReady = 'b';           // logger: bootloader ready (answer to the wake-up)
constexpr std::uint8_t kContact = 'k';         // tool: contact request
constexpr std::uint8_t kContactAnswer = 'l';   // logger: in contact
constexpr std::uint8_t kInfoRequest = 'c';     // tool: information block; its first and last byte
constexpr std::uint8_t kTransferStart = 'd';   // tool: image transfer starts
constexpr std::uint8_t kTransferAccepted = 'e';
constexpr std::uint8_t kBlockFollows = 'f';
constexpr std::uint8_t kBlockReady = 'h';
constexpr std::uint8_t kBlockAccepted = 'i';
constexpr std::uint8_t kChecksumRequest = 'g';  // tool: checksum; first and last byte of the answer

constexpr std::uint16_t kNoFlowControl = 0;

std::uint16_t ReadBe16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

CUsbLoader::CUsbLoader(std::unique_ptr<UsbPort> p, Clock& clock) : port(std::move(p)), clock_(clock) {}

CUsbLoader::~CUsbLoader() = default;

int CUsbLoader::OpenDevice() {
  if (!port) return 1;
  const std::uint32_t count = port->ListDevices();
  for (std::uint32_t index = 0; index < count; ++index) {
    Report(-1, "trying USB port " + std::to_string(index));
    if (!port->Open(index)) {
      Report(-1, "cannot open USB port. It might be occupied by another program like terminal.");
      continue;
    }
    if (SetLineSettings() != 0 || EnterBootloader() != 0) {
      port->Close();
      continue;
    }
    return 0;
  }
  return 1;
}

int CUsbLoader::SetLineSettings() {
  if (!port) return 1;
  if (port->SetBaudRate(kWakeUpBaud) != 0) {
    Report(-1, "cannot set baud rate");
    return 1;
  }
  if (port->SetFlowControl(kNoFlowControl) != 0) {
    Report(-1, "cannot set flow control ");
    return 1;
  }
  return 0;
}

int CUsbLoader::EnterBootloader() {
  if (!port) return 1;
  const std::int64_t wake_deadline = clock_.NowMs() + kWakeUpWindowMs;
  std::uint8_t last = 0;
  WakeUpSequence wake;
  wake.Restart();
  if (port->SetBaudRate(kWakeUpBaud) != 0) {
    Report(-1, "cannot set baud rate");
    return 1;
  }

  // The bootloader listens for any traffic; bytes go out back to back and each pass drops at
  // most one received byte that is not the ready answer. A byte is handed over only when the
  // link has (almost) nothing left to send: the kernel's buffer would otherwise take seconds of
  // wake-up bytes at once, block the loop for as long and delay the contact request behind them.
  while (clock_.NowMs() < wake_deadline) {
    if (port->TxQueueCount() < kWakeUpMaxQueuedBytes) {
      static_cast<void>(port->WriteByte(wake.Next()));
    } else {
      static_cast<void>(port->WaitForReceive(kWakeUpLineBusyWaitMs));
    }
    std::uint32_t waiting = 0;
    if (port->RxQueueCount(&waiting) != 0) {
      Report(-1, "no device found (ftdi)");
      return 1;
    }
    std::uint8_t byte = 0;
    if (waiting > 0 && port->ReadByte(&byte) == 1) {
      last = byte;
      if (last == kReady) break;
    }
  }
  if (last != kReady) {
    Report(-1, "no device found ('b')");
    return 1;
  }

  for (int attempt = 0; attempt < kContactAttempts; ++attempt) {
    clock_.SleepMs(kContactPauseMs);
    static_cast<void>(port->WriteByte(kContact));
    const std::int64_t listen_end = clock_.NowMs() + kContactListenMs;
    for (;;) {
      std::uint32_t waiting = 0;
      if (port->RxQueueCount(&waiting) != 0) {
        Report(-1, "device not found('ftdi')");
        return 1;
      }
      std::uint8_t byte = 0;
      if (waiting > 0 && port->ReadByte(&byte) == 1 && byte == kContactAnswer) {
        Report(-1, "device found");
        if (port->SetBaudRate(kTransferBaud) != 0) {
          Report(-1, "cannot set baud rate");
          return 1;
        }
        clock_.SleepMs(kBaudSettleMs);
        return 0;
      }
      const std::int64_t remaining = listen_end - clock_.NowMs();
      if (remaining <= 0) break;
      // Sleep in the driver until something arrives instead of spinning on the queue count.
      if (waiting == 0) static_cast<void>(port->WaitForReceive(static_cast<int>(remaining)));
    }
  }
  Report(-1, "device not found('l')");
  return 1;
}

int CUsbLoader::ReadDeviceInfo() {
  if (!port) return 1;
  static_cast<void>(port->PurgeAll());
  if (port->WriteByte(kInfoRequest) != 0) return 1;
  std::uint32_t got = 0;
  if (port->Receive(info_block.data(), static_cast<std::uint32_t>(info_block.size()), &got, kInfoBlockTimeoutMs) != 0) {
    Report(-1, "no info block received");
    return 1;
  }
  if (got < info_block.size() || info_block.front() != kInfoRequest || info_block.back() != kInfoRequest) {
    Report(-1, "wrong info block received");
    return 1;
  }
  std::copy_n(info_block.begin() + 1, device_bytes.size(), device_bytes.begin());
  bootloader_version = ReadBe16(&info_block[4]);
  target_device_code = info_block[6];
  target_version = ReadBe16(&info_block[7]);
  return 0;
}

int CUsbLoader::Upload() {
  if (!port || !loaded_) return 1;
  Report(0, "");
  if (port->WriteByte(kTransferStart) != 0) return 1;
  std::uint8_t answer = 0;
  if (port->ReadByteTimeout(&answer, kTransferStartTimeoutMs) != 1 || answer != kTransferAccepted) return 1;

  const std::span<const std::uint8_t> all(image);
  for (std::size_t offset = 0; offset < image_size; offset += kBlockSize) {
    // image is padded to whole blocks, so every block lies inside the buffer.
    const auto block = all.subspan(offset, kBlockSize);
    int attempts = 1;
    while (SendBlock(block) != 0) {
      if (attempts == kBlockAttempts) return 1;
      ++attempts;
    }
    Report(static_cast<int>(std::min<std::size_t>(offset + kBlockSize, INT_MAX)), "");
  }
  return 0;
}

int CUsbLoader::SendBlock(std::span<const std::uint8_t> bytes) {
  if (!port || bytes.size() != kBlockSize) return 1;
  if (port->WriteByte(kBlockFollows) != 0) return 1;
  std::uint8_t answer = 0;
  if (port->ReadByteTimeout(&answer, kBlockReadyTimeoutMs) != 1 || answer != kBlockReady) return 1;
  const std::uint16_t sum = BlockChecksum(bytes);
  std::uint32_t written = 0;
  if (port->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written) != 0 || written != bytes.size()) {
    return 1;
  }
  static_cast<void>(port->WriteByte(static_cast<std::uint8_t>(sum >> 8)));
  static_cast<void>(port->WriteByte(static_cast<std::uint8_t>(sum & 0xFF)));
  if (port->ReadByteTimeout(&answer, kBlockAcceptTimeoutMs) != 1 || answer != kBlockAccepted) return 1;
  return 0;
}

int CUsbLoader::ReadDeviceChecksum(std::uint16_t& checksum) {
  if (!port) return 1;
  if (port->WriteByte(kChecksumRequest) != 0) return 1;
  std::array<std::uint8_t, kChecksumAnswerSize> answer{};
  std::uint32_t got = 0;
  if (port->Receive(answer.data(), static_cast<std::uint32_t>(answer.size()), &got, kChecksumTimeoutMs) != 0) {
    Report(-1, "no crc received");
    return 1;
  }
  if (got < answer.size()) {
    Report(-1, "wrong crc block received");
    return 1;
  }
  if (answer[0] != kChecksumRequest || answer[3] != kChecksumRequest) {
    Report(-1, "wrong crc received");
    return 1;
  }
  checksum = ReadBe16(&answer[1]);
  return 0;
}

void CUsbLoader::Close() {
  if (port) port->Close();
}

}  // namespace corvax
