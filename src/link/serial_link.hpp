#pragma once
// The byte channel to a generation 1/2 logger over a serial port. The serial bootloader and the
// serial-number command talk only to this interface; CComPort is the real port, tests use
// scripted fakes. One thread uses a link at a time; every call blocks until it is done.
//
// Results follow the link's conventions: 0 is success; OpenPort/Write/Read return the operating
// system's error code on failure; WriteByte/ReadByte/ReadByteTimeout reduce every failure to 1.
// The port argument of the historical interface is gone: a link serves the one port it opened.

#include <cstddef>
#include <cstdint>

#include "common/types.hpp"
#include "link/port_access.hpp"

namespace corvax {

class SerialLink {
 public:
  virtual ~SerialLink() = default;

  // Opens settings.port exclusively with the given line settings; 0 or the OS error code.
  // Callers close the port before they open it again.
  [[nodiscard]] virtual int OpenPort(const PortSettings& settings) = 0;
  // Closes the port if one is open; harmless otherwise.
  virtual void ClosePort() = 0;
  // Writes all length bytes; *written receives the count the OS reports written.
  virtual int Write(const std::uint8_t* data, std::size_t length, std::size_t* written) = 0;
  // 0 when exactly one byte was written, else 1.
  virtual int WriteByte(std::uint8_t byte) = 0;
  // *count receives the number of bytes waiting; with max 0 nothing is read. Reads at most max
  // of the waiting bytes, never blocks. 0 or the OS error code.
  virtual int Read(std::uint8_t* buffer, std::size_t max, std::size_t* count) = 0;
  // 0 when exactly one byte was read, else 1 (also at once when nothing is waiting).
  virtual int ReadByte(std::uint8_t* byte) = 0;
  // 0 when a byte was read within timeout_ms (returned at once if one is waiting); 1 on
  // time-out or failure. Event-driven: never sleeps in a polling loop.
  virtual int ReadByteTimeout(std::uint8_t* byte, int timeout_ms) = 0;
  // Number of bytes waiting, or the OS error code on failure.
  virtual int RxQueueCount() = 0;
  // Discards everything received; the transmit side is untouched.
  virtual void PurgeRx() = 0;
  // Acknowledges line errors and ends a break condition; results ignored.
  virtual void ClearErrors() = 0;
  // Puts the transmit line into break / takes it out again; true on success.
  virtual bool SetBreak() = 0;
  virtual bool ClearBreak() = 0;
  // While on (the default), failures of OpenPort/Write/Read/RxQueueCount are also shown to the
  // operator under "RS232 Error". Jobs switch it off for their whole run.
  virtual void SetErrorBoxes(bool /*on*/) {}
  // The device open that made the last OpenPort fail (errno and path), handed out once: the next
  // call returns code 0 until another open fails. A failure after the device opened is not kept.
  [[nodiscard]] virtual OpenFailure TakeOpenFailure() { return {}; }
};

}  // namespace corvax
