#pragma once
// The steps every conversation with a logger is made of, on either kind of link: send bytes,
// expect one byte within a time limit, expect one of several, receive N bytes within a time limit,
// and await one byte while others pass by. A step's outcome tells apart what the links' 0/1
// results lump together: ok, time-out, a wrong byte (and which), a link failure. With the wire
// trace on, every step writes its outcome ("expect 'S' within 1000 ms: got 0x45 after 3.2 ms").
//
// The protocols keep their own result codes at their interfaces and read like their tables:
//
//   Exchange x(wire, clock);
//   x.Send(kBlockFollows);
//   if (!x.Expect(kBlockReady, kBlockReadyTimeoutMs)) return 1;
//
// A link kind takes part through an ExchangeLink adapter (SerialExchangeLink, UsbExchangeLink);
// the steps themselves exist once. Waits happen inside the link; the Clock only measures, so the
// steps run on virtual time in tests. Single-threaded like the links.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

#include "common/clock.hpp"
#include "link/serial_link.hpp"
#include "link/usb_link.hpp"

namespace corvax {

// What the steps need of a link. Each call blocks at most its time limit.
class ExchangeLink {
 public:
  enum class Io { kOk, kTimeOut, kFailed };
  virtual ~ExchangeLink() = default;
  virtual Io SendByte(std::uint8_t byte) = 0;
  // All the bytes in one write.
  virtual Io Send(std::span<const std::uint8_t> bytes) = 0;
  // The next byte within timeout_ms; one already waiting is taken at once, also with 0 ms.
  virtual Io ReceiveByte(std::uint8_t& byte, int timeout_ms) = 0;
  // bytes.size() bytes within timeout_ms; got counts those that came (kTimeOut when fewer).
  virtual Io Receive(std::span<std::uint8_t> bytes, std::size_t& got, int timeout_ms) = 0;
};

// The serial link: WriteByte / Write / ReadByteTimeout. The link answers 1 both for a time-out and
// for a failure; a 1 that comes before the time limit has passed on the clock is a failure (the
// link gives up at once on a line that hung up or a port that is not open).
class SerialExchangeLink final : public ExchangeLink {
 public:
  SerialExchangeLink(SerialLink& link, Clock& clock) : link_(link), clock_(clock) {}
  Io SendByte(std::uint8_t byte) override;
  Io Send(std::span<const std::uint8_t> bytes) override;
  Io ReceiveByte(std::uint8_t& byte, int timeout_ms) override;
  Io Receive(std::span<std::uint8_t> bytes, std::size_t& got, int timeout_ms) override;

 private:
  SerialLink& link_;
  Clock& clock_;
};

// The USB link: WriteByte / Write; a byte already waiting is taken after the driver's queue
// count, otherwise Receive waits for it; a non-zero driver status is a failure.
class UsbExchangeLink final : public ExchangeLink {
 public:
  explicit UsbExchangeLink(UsbPort& port) : port_(port) {}
  Io SendByte(std::uint8_t byte) override;
  Io Send(std::span<const std::uint8_t> bytes) override;
  Io ReceiveByte(std::uint8_t& byte, int timeout_ms) override;
  Io Receive(std::span<std::uint8_t> bytes, std::size_t& got, int timeout_ms) override;

 private:
  UsbPort& port_;
};

enum class StepOutcome { kOk, kTimeOut, kWrongByte, kLinkFailure };

struct StepResult {
  StepOutcome outcome = StepOutcome::kOk;
  std::uint8_t byte = 0;        // the byte received (expect steps: kOk and kWrongByte; Poll: kOk)
  std::size_t count = 0;        // Receive: bytes that came; Await: other bytes skipped
  std::int64_t elapsed_us = 0;  // on the exchange's clock

  [[nodiscard]] bool ok() const { return outcome == StepOutcome::kOk; }
  explicit operator bool() const { return ok(); }
};

// Text of an outcome as the trace writes it: "ok after 3.2 ms", "got 0x45 after 3.2 ms",
// "time-out after 1000.0 ms", "link failure after 0.1 ms".
std::string DescribeOutcome(const StepResult& result);

class Exchange {
 public:
  Exchange(ExchangeLink& link, Clock& clock) : link_(link), clock_(clock) {}

  // One byte / all bytes in one write. kOk or kLinkFailure.
  StepResult Send(std::uint8_t byte);
  StepResult Send(std::span<const std::uint8_t> bytes);
  // The next byte within timeout_ms must be `byte`.
  StepResult Expect(std::uint8_t byte, int timeout_ms);
  // The next byte within timeout_ms must be one of `bytes`; result.byte says which.
  StepResult ExpectOneOf(std::initializer_list<std::uint8_t> bytes, int timeout_ms);
  // bytes.size() bytes within timeout_ms (kTimeOut when fewer came; result.count says how many).
  StepResult Receive(std::span<std::uint8_t> bytes, int timeout_ms);
  // `byte` within timeout_ms, other bytes before it dropped (result.count of them).
  StepResult Await(std::uint8_t byte, int timeout_ms);
  // Sends `byte` and expects it back within timeout_ms (a failed send shows as a missing echo).
  StepResult Echo(std::uint8_t byte, int timeout_ms);
  // A byte that is already waiting, without waiting for one (kTimeOut when none is); not traced:
  // loops that poll between sends trace their own outcome.
  StepResult Poll();

  [[nodiscard]] Clock& clock() { return clock_; }

 private:
  StepResult ExpectIn(std::span<const std::uint8_t> wanted, int timeout_ms);
  StepResult Finish(StepResult result, std::int64_t start_us);

  ExchangeLink& link_;
  Clock& clock_;
};

}  // namespace corvax
