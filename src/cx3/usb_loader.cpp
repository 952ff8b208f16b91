// The USB bootloader conversation: device search, wake-up and contact, information block,
// block transfer, final checksum.

#include "cx3/usb_loader.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <string>

#include "common/trace.hpp"
#include "link/exchange.hpp"

namespace corvax {
namespace {

// One-byte commands and answers.
constexpr std::uint8_t kReady = 'b';          // logger: bootloader ready (answer to the wake-up)
constexpr std::uint8_t kContact = 'k';        // tool: contact request
constexpr std::uint8_t kContactAnswer = 'l';  // logger: in contact
constexpr std::uint8_t kInfoRequest = 'c';    // tool: information block; its first and last byte
constexpr std::uint8_t kTransferStart = 'd';  // tool: image transfer starts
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
  UsbExchangeLink wire(*port);
  Exchange x(wire, clock_);

  // Wake-up: the bootloader listens for any traffic; bytes go out back to back and each pass
  // drops at most one received byte that is not the ready answer. A byte is handed over only when
  // the link has (almost) nothing left to send: the kernel's buffer would otherwise take seconds
  // of wake-up bytes at once, block the loop for as long and delay the contact request behind them.
  if (TraceOn()) TraceNote("wake-up: sequence bytes until 'b' within " + std::to_string(kWakeUpWindowMs) + " ms");
  const std::int64_t wake_start_us = clock_.NowUs();
  std::uint32_t wake_bytes = 0;
  while (clock_.NowMs() < wake_deadline) {
    if (port->TxQueueCount() < kWakeUpMaxQueuedBytes) {
      static_cast<void>(x.Send(wake.Next()));
      ++wake_bytes;
    } else {
      static_cast<void>(port->WaitForReceive(kWakeUpLineBusyWaitMs));
    }
    const StepResult answer = x.Poll();
    if (answer.outcome == StepOutcome::kLinkFailure) {
      Report(-1, "no device found (ftdi)");
      return 1;
    }
    if (answer.ok()) {
      last = answer.byte;
      if (last == kReady) break;
    }
  }
  if (TraceOn()) {
    StepResult outcome;
    outcome.outcome = last == kReady ? StepOutcome::kOk : StepOutcome::kTimeOut;
    outcome.elapsed_us = clock_.NowUs() - wake_start_us;
    TraceStep("wake-up, " + std::to_string(wake_bytes) + " bytes sent: " + DescribeOutcome(outcome));
  }
  if (last != kReady) {
    Report(-1, "no device found ('b')");
    return 1;
  }

  // Contact: 'k' after a short pause, then 'l' within the listening window; other bytes drop.
  for (int attempt = 0; attempt < kContactAttempts; ++attempt) {
    clock_.SleepMs(kContactPauseMs);
    static_cast<void>(x.Send(kContact));
    const StepResult contact = x.Await(kContactAnswer, static_cast<int>(kContactListenMs));
    if (contact.outcome == StepOutcome::kLinkFailure) {
      Report(-1, "device not found('ftdi')");
      return 1;
    }
    if (contact) {
      Report(-1, "device found");
      if (port->SetBaudRate(kTransferBaud) != 0) {
        Report(-1, "cannot set baud rate");
        return 1;
      }
      clock_.SleepMs(kBaudSettleMs);
      return 0;
    }
  }
  Report(-1, "device not found('l')");
  return 1;
}

int CUsbLoader::ReadDeviceInfo() {
  if (!port) return 1;
  UsbExchangeLink wire(*port);
  Exchange x(wire, clock_);
  static_cast<void>(port->PurgeAll());
  if (!x.Send(kInfoRequest)) return 1;
  const StepResult block = x.Receive(info_block, kInfoBlockTimeoutMs);
  if (block.outcome == StepOutcome::kLinkFailure) {
    Report(-1, "no info block received");
    return 1;
  }
  if (!block || info_block.front() != kInfoRequest || info_block.back() != kInfoRequest) {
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
  UsbExchangeLink wire(*port);
  Exchange x(wire, clock_);
  if (!x.Send(kTransferStart)) return 1;
  if (!x.Expect(kTransferAccepted, kTransferStartTimeoutMs)) return 1;

  const std::span<const std::uint8_t> all(image);
  for (std::size_t offset = 0; offset < image_size; offset += kBlockSize) {
    // image is padded to whole blocks, so every block lies inside the buffer.
    const auto block = all.subspan(offset, kBlockSize);
    int attempts = 1;
    if (TraceOn()) TraceNote("block " + std::to_string(offset / kBlockSize) + " at byte " + std::to_string(offset));
    while (SendBlock(block) != 0) {
      if (attempts == kBlockAttempts) return 1;
      ++attempts;
      if (TraceOn())
        TraceNote("block " + std::to_string(offset / kBlockSize) + ", attempt " + std::to_string(attempts));
    }
    Report(static_cast<int>(std::min<std::size_t>(offset + kBlockSize, INT_MAX)), "");
  }
  return 0;
}

int CUsbLoader::SendBlock(std::span<const std::uint8_t> bytes) {
  if (!port || bytes.size() != kBlockSize) return 1;
  UsbExchangeLink wire(*port);
  Exchange x(wire, clock_);
  if (!x.Send(kBlockFollows)) return 1;
  if (!x.Expect(kBlockReady, kBlockReadyTimeoutMs)) return 1;
  // The data and its checksum (high byte first) go out in one write: the logger times the frame,
  // and a pause between separate writes (a busy host) would make it read the checksum as commands.
  std::array<std::uint8_t, kBlockSize + 2> frame{};
  std::copy(bytes.begin(), bytes.end(), frame.begin());
  const std::uint16_t sum = BlockChecksum(bytes);
  frame[kBlockSize] = static_cast<std::uint8_t>(sum >> 8);
  frame[kBlockSize + 1] = static_cast<std::uint8_t>(sum & 0xFF);
  if (!x.Send(frame)) return 1;
  if (!x.Expect(kBlockAccepted, kBlockAcceptTimeoutMs)) return 1;
  return 0;
}

int CUsbLoader::ReadDeviceChecksum(std::uint16_t& checksum) {
  if (!port) return 1;
  UsbExchangeLink wire(*port);
  Exchange x(wire, clock_);
  if (!x.Send(kChecksumRequest)) return 1;
  std::array<std::uint8_t, kChecksumAnswerSize> answer{};
  const StepResult received = x.Receive(answer, kChecksumTimeoutMs);
  if (received.outcome == StepOutcome::kLinkFailure) {
    Report(-1, "no crc received");
    return 1;
  }
  if (!received) {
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
