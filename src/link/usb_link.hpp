#pragma once
// The byte channel to a generation 3 logger through an FTDI USB-serial bridge. The USB
// bootloader talks only to this interface; CUsbPort is the real bridge, tests use scripted fakes.
// Thin and blocking; nothing is buffered or retried here. Statuses: 0 success, anything else a
// driver failure (passed through, only compared with 0). One thread uses a port at a time; at
// most one device is open at a time.

#include <cstdint>
#include <string>

#include "link/port_access.hpp"

namespace corvax {

class UsbPort {
 public:
  virtual ~UsbPort() = default;

  // Number of attached bridges (0 when none or on failure); stored as the device count.
  virtual std::uint32_t ListDevices() = 0;
  // Opens the bridge with that index (0-based, in ListDevices order) and sets 8 data bits,
  // 1 stop bit, no parity. Returns false on failure.
  [[nodiscard]] virtual bool Open(std::uint32_t index) = 0;
  // Closes the open device; does nothing when none is open.
  virtual void Close() = 0;
  virtual int SetBaudRate(std::uint32_t baud) = 0;
  // Mode 0: no flow control; XON 0x11 and XOFF 0x13 pass unchanged.
  virtual int SetFlowControl(std::uint16_t mode) = 0;
  virtual int SetDataCharacteristics(std::uint8_t data_bits, std::uint8_t stop_bits, std::uint8_t parity) = 0;
  // *waiting receives the number of received bytes waiting.
  virtual int RxQueueCount(std::uint32_t* waiting) = 0;
  // Reads up to n bytes; *got receives the count read.
  virtual int Read(std::uint8_t* buffer, std::uint32_t n, std::uint32_t* got) = 0;
  // Count read (0 or 1); 0 on driver failure.
  virtual std::uint32_t ReadByte(std::uint8_t* byte) = 0;
  // True when a character arrived within ms milliseconds. Event-driven.
  virtual bool WaitForReceive(int ms) = 0;
  // Collects up to n bytes within limit_ms; returns 0 both when all arrived and when the time ran
  // out (tell them apart by *got); non-zero only for a driver failure. Never reads more than n;
  // bytes already waiting are read even with a limit of 0; never outlasts the limit.
  virtual int Receive(std::uint8_t* buffer, std::uint32_t n, std::uint32_t* got, int limit_ms) = 0;
  // Count received (0 or 1); 0 on time-out or driver failure.
  virtual std::uint32_t ReadByteTimeout(std::uint8_t* byte, int limit_ms) = 0;
  virtual int Write(const std::uint8_t* buffer, std::uint32_t n, std::uint32_t* written) = 0;
  // Write of one byte; the written count is not checked.
  virtual int WriteByte(std::uint8_t byte) = 0;
  // Bytes written but not yet gone out on the line; 0 where the driver cannot tell.
  virtual std::uint32_t TxQueueCount() { return 0; }
  // Mask 1 receive, 2 transmit, 3 both.
  virtual int Purge(std::uint32_t mask) = 0;
  virtual int PurgeAll() = 0;
  // The device open that made the last Open fail (errno and path), handed out once: the next call
  // returns code 0 until another open fails.
  [[nodiscard]] virtual OpenFailure TakeOpenFailure() { return {}; }
  // Device path of the open bridge; empty when none is open or the link cannot tell.
  [[nodiscard]] virtual std::string DevicePath() const { return {}; }
};

}  // namespace corvax
