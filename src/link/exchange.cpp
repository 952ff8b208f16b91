/*
 * Adapts a serial link and a USB port to one byte-level interface whose results are ok, time-out
 * or failed. On top of it, Exchange builds timed protocol steps: send, expect one byte or one of
 * several, receive a block, await a byte while skipping others, echo and poll. Each step measures
 * its own time on the injected clock through Finish. Its StepResult tells a wrong byte, a time-out
 * and a link failure apart. When tracing is on, most steps write one line that describes their
 * outcome.
 */
#include "link/exchange.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/trace.hpp"

namespace corvax {
namespace {

using Io = ExchangeLink::Io;

// Truncates to one decimal: 12345 us gives "12.3 ms" and 999 us gives "0.9 ms".
std::string Milliseconds(std::int64_t us) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%lld ms", static_cast<long long>(us / 1000),
                static_cast<long long>((us % 1000) / 100));
  return buf;
}

std::string Within(int timeout_ms) { return " within " + std::to_string(timeout_ms) + " ms"; }

std::string Bytes(std::size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

void Trace(const std::string& step, const StepResult& result) { TraceStep(step + ": " + DescribeOutcome(result)); }

}  // namespace

// --- adapters --------------------------------------------------------------------------------

Io SerialExchangeLink::SendByte(std::uint8_t byte) { return link_.WriteByte(byte) == 0 ? Io::kOk : Io::kFailed; }

Io SerialExchangeLink::Send(std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  return link_.Write(bytes.data(), bytes.size(), &written) == 0 && written == bytes.size() ? Io::kOk : Io::kFailed;
}

Io SerialExchangeLink::ReceiveByte(std::uint8_t& byte, int timeout_ms) {
  const std::int64_t start = clock_.NowUs();
  if (link_.ReadByteTimeout(&byte, timeout_ms) == 0) return Io::kOk;
  // ReadByteTimeout returns 1 both for a time-out and for a failure, so elapsed time tells them
  // apart. With a 50 ms limit, a failure after 50 ms or more counts as a time-out, and an earlier
  // one as a link failure.
  return clock_.NowUs() - start >= std::int64_t{timeout_ms} * 1000 ? Io::kTimeOut : Io::kFailed;
}

Io SerialExchangeLink::Receive(std::span<std::uint8_t> bytes, std::size_t& got, int timeout_ms) {
  got = 0;
  const std::int64_t start = clock_.NowMs();
  while (got < bytes.size()) {
    // The first byte gets the whole limit exactly as given, the others what is left of it.
    const int left =
        got == 0 ? timeout_ms : static_cast<int>(std::max<std::int64_t>(0, timeout_ms - (clock_.NowMs() - start)));
    // With a 100 ms limit and 30 ms spent, the next byte may wait 70 ms. Once the time is spent,
    // later bytes get 0. A time-out or failure returns at once, and got holds the bytes received
    // so far.
    if (const Io io = ReceiveByte(bytes[got], left); io != Io::kOk) return io;
    ++got;
  }
  return Io::kOk;
}

Io UsbExchangeLink::SendByte(std::uint8_t byte) { return port_.WriteByte(byte) == 0 ? Io::kOk : Io::kFailed; }

Io UsbExchangeLink::Send(std::span<const std::uint8_t> bytes) {
  std::uint32_t written = 0;
  const auto n = static_cast<std::uint32_t>(bytes.size());  // a step carries one frame: a block at most
  return port_.Write(bytes.data(), n, &written) == 0 && written == n ? Io::kOk : Io::kFailed;
}

Io UsbExchangeLink::ReceiveByte(std::uint8_t& byte, int timeout_ms) {
  std::uint32_t waiting = 0;
  if (port_.RxQueueCount(&waiting) != 0) return Io::kFailed;
  // A byte already queued is taken without waiting; if ReadByte does not yield it, the call falls
  // through to a timed receive.
  if (waiting > 0 && port_.ReadByte(&byte) == 1) return Io::kOk;
  // With no time left and nothing taken, the result is a time-out instead of a receive.
  if (timeout_ms <= 0) return Io::kTimeOut;
  std::uint32_t got = 0;
  if (port_.Receive(&byte, 1, &got, timeout_ms) != 0) return Io::kFailed;
  return got == 1 ? Io::kOk : Io::kTimeOut;
}

Io UsbExchangeLink::Receive(std::span<std::uint8_t> bytes, std::size_t& got, int timeout_ms) {
  std::uint32_t count = 0;
  // A step receives one answer: a few bytes, far from the driver's 32-bit count.
  const int status = port_.Receive(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &count, timeout_ms);
  got = count;
  if (status != 0) return Io::kFailed;
  // A short count with status 0 means the time ran out; got still tells how many bytes arrived.
  return got == bytes.size() ? Io::kOk : Io::kTimeOut;
}

// --- steps -----------------------------------------------------------------------------------

std::string DescribeOutcome(const StepResult& result) {
  // Every description ends with the step's elapsed time; a wrong byte reads, for example, "got
  // 0x1B after 3.2 ms".
  const std::string after = " after " + Milliseconds(result.elapsed_us);
  switch (result.outcome) {
    case StepOutcome::kOk: return "ok" + after;
    case StepOutcome::kWrongByte: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "0x%02X", result.byte);
      return std::string("got ") + buf + after;
    }
    case StepOutcome::kTimeOut: return "time-out" + after;
    case StepOutcome::kLinkFailure: return "link failure" + after;
  }
  // Reached only for an outcome value outside the enumeration.
  return "?";
}

// Each step calls this once, before it traces, so the traced time is the step's own.
StepResult Exchange::Finish(StepResult result, std::int64_t start_us) {
  result.elapsed_us = clock_.NowUs() - start_us;
  return result;
}

StepResult Exchange::Send(std::uint8_t byte) {
  const std::int64_t start = clock_.NowUs();
  StepResult r;
  // A StepResult starts as ok; only a failed send changes it.
  if (link_.SendByte(byte) != Io::kOk) r.outcome = StepOutcome::kLinkFailure;
  r = Finish(r, start);
  // The bytes themselves are in the trace already; only a failed send is worth a line.
  if (!r.ok() && TraceOn()) Trace("send " + TraceByteName(byte), r);
  return r;
}

StepResult Exchange::Send(std::span<const std::uint8_t> bytes) {
  const std::int64_t start = clock_.NowUs();
  StepResult r;
  if (link_.Send(bytes) != Io::kOk) r.outcome = StepOutcome::kLinkFailure;
  r = Finish(r, start);
  if (!r.ok() && TraceOn()) Trace("send " + Bytes(bytes.size()), r);
  return r;
}

StepResult Exchange::ExpectIn(std::span<const std::uint8_t> wanted, int timeout_ms) {
  const std::int64_t start = clock_.NowUs();
  StepResult r;
  switch (link_.ReceiveByte(r.byte, timeout_ms)) {
    case Io::kOk:
      // A byte that arrived but is not in the wanted set is a wrong byte, and r.byte keeps it for
      // the caller and the trace.
      if (std::find(wanted.begin(), wanted.end(), r.byte) == wanted.end()) r.outcome = StepOutcome::kWrongByte;
      break;
    case Io::kTimeOut: r.outcome = StepOutcome::kTimeOut; break;
    case Io::kFailed: r.outcome = StepOutcome::kLinkFailure; break;
  }
  return Finish(r, start);
}

StepResult Exchange::Expect(std::uint8_t byte, int timeout_ms) {
  const StepResult r = ExpectIn(std::span(&byte, 1), timeout_ms);
  if (TraceOn()) Trace("expect " + TraceByteName(byte) + Within(timeout_ms), r);
  return r;
}

StepResult Exchange::ExpectOneOf(std::initializer_list<std::uint8_t> bytes, int timeout_ms) {
  StepResult r = ExpectIn(std::span(bytes.begin(), bytes.size()), timeout_ms);
  if (TraceOn()) {
    std::string step = "expect";
    std::size_t i = 0;
    for (const std::uint8_t b : bytes) {
      // Builds "expect A, B or C": a space before the first byte, "or" before the last, commas
      // between the others.
      step += i == 0 ? " " : i + 1 == bytes.size() ? " or " : ", ";
      step += TraceByteName(b);
      ++i;
    }
    // Which of them came matters to the reader as much as that one did.
    const std::string outcome =
        r.ok() ? "got " + TraceByteName(r.byte) + " after " + Milliseconds(r.elapsed_us) : DescribeOutcome(r);
    TraceStep(step + Within(timeout_ms) + ": " + outcome);
  }
  return r;
}

StepResult Exchange::Receive(std::span<std::uint8_t> bytes, int timeout_ms) {
  const std::int64_t start = clock_.NowUs();
  StepResult r;
  switch (link_.Receive(bytes, r.count, timeout_ms)) {
    case Io::kOk: break;
    case Io::kTimeOut: r.outcome = StepOutcome::kTimeOut; break;
    case Io::kFailed: r.outcome = StepOutcome::kLinkFailure; break;
  }
  // r.byte mirrors the data only when exactly one byte arrived.
  if (r.count == 1) r.byte = bytes[0];
  r = Finish(r, start);
  if (TraceOn()) {
    std::string outcome = DescribeOutcome(r);
    // A failed receive of more than one byte also shows how many bytes did arrive.
    if (!r.ok() && bytes.size() > 1) outcome += ", " + std::to_string(r.count) + " of " + Bytes(bytes.size());
    TraceStep("receive " + Bytes(bytes.size()) + Within(timeout_ms) + ": " + outcome);
  }
  return r;
}

StepResult Exchange::Await(std::uint8_t byte, int timeout_ms) {
  const std::int64_t start = clock_.NowUs();
  const std::int64_t deadline = start + std::int64_t{timeout_ms} * 1000;
  StepResult r;
  for (;;) {
    // Bytes already waiting are taken even when the time is up; the wait itself never outlasts it.
    const std::int64_t left_us = std::max<std::int64_t>(0, deadline - clock_.NowUs());
    // The remaining time is rounded up to whole milliseconds, so 1500 us left waits 2 ms and a
    // wait is never cut to 0 while time remains.
    const Io io = link_.ReceiveByte(r.byte, static_cast<int>((left_us + 999) / 1000));
    if (io == Io::kTimeOut) {
      r.outcome = StepOutcome::kTimeOut;
      break;
    }
    if (io == Io::kFailed) {
      r.outcome = StepOutcome::kLinkFailure;
      break;
    }
    if (r.byte == byte) break;
    // Each byte that does not match is dropped and counted; the count appears in the trace.
    ++r.count;
    // After a dropped byte, a passed deadline ends the step as a time-out. A line that keeps
    // sending other bytes therefore cannot hold the step past its limit.
    if (clock_.NowUs() >= deadline) {
      r.outcome = StepOutcome::kTimeOut;
      break;
    }
  }
  r = Finish(r, start);
  if (TraceOn()) {
    std::string outcome = DescribeOutcome(r);
    if (r.count > 0) outcome += " (" + Bytes(r.count) + " dropped)";
    TraceStep("await " + TraceByteName(byte) + Within(timeout_ms) + ": " + outcome);
  }
  return r;
}

StepResult Exchange::Echo(std::uint8_t byte, int timeout_ms) {
  // A byte that did not go out shows up as a missing echo.
  static_cast<void>(Send(byte));
  return Expect(byte, timeout_ms);
}

// Polls with a zero limit: it takes only a byte that is already there, reports an empty line as a
// time-out, and writes no trace line.
StepResult Exchange::Poll() {
  const std::int64_t start = clock_.NowUs();
  StepResult r;
  switch (link_.ReceiveByte(r.byte, 0)) {
    case Io::kOk: break;
    case Io::kTimeOut: r.outcome = StepOutcome::kTimeOut; break;
    case Io::kFailed: r.outcome = StepOutcome::kLinkFailure; break;
  }
  return Finish(r, start);
}

}  // namespace corvax
