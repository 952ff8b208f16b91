// The exchange steps on both kinds of link, on virtual time: every outcome (ok, time-out, wrong
// byte with the byte, link failure) and the elapsed time it reports, and the trace line of each.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/trace.hpp"
#include "link/com_port.hpp"
#include "link/exchange.hpp"
#include "support/fake_serial_link.hpp"
#include "support/fake_usb_port.hpp"
#include "support/pty_pair.hpp"

namespace corvax {
namespace {

using test::Bytes;

// Time limits are kept on virtual time; the margin covers the wire time of the trigger byte.
constexpr std::int64_t kMarginUs = 2000;
// The byte each rig's logger answers; any other byte sent gets no reply.
constexpr std::uint8_t kTrigger = 'x';

// Collects trace lines; installed for one test and removed again.
class MemorySink final : public TraceSink {
 public:
  // Holds a reference, not a copy, so the owner's vector must outlive the sink.
  explicit MemorySink(std::vector<std::string>& lines) : lines_(lines) {}
  void WriteLine(std::string_view line) override { lines_.emplace_back(line); }

 private:
  std::vector<std::string>& lines_;
};

class ScopedTrace {
 public:
  // `lines` is constructed before this body runs, so the sink's reference is valid; the destructor
  // removes the sink so it never writes into a destroyed vector.
  ScopedTrace() { SetTraceSink(std::make_unique<MemorySink>(lines)); }
  ~ScopedTrace() { SetTraceSink(nullptr); }
  ScopedTrace(const ScopedTrace&) = delete;
  ScopedTrace& operator=(const ScopedTrace&) = delete;
  // The step lines without their timestamps.
  [[nodiscard]] std::vector<std::string> Steps() const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      // Lines without " step " are dropped; the text after the six characters of " step " is kept,
      // which removes the timestamp prefix.
      const auto at = l.find(" step ");
      if (at != std::string::npos) out.push_back(l.substr(at + 6));
    }
    return out;
  }
  std::vector<std::string> lines;
};

// One link with a logger that answers the trigger byte with `reply`, `delay_ms` later.
struct Rig {
  // Lets each case run unchanged on a serial fake and on a USB fake, each with its own virtual
  // clock.
  virtual ~Rig() = default;
  virtual ExchangeLink& Link() = 0;
  virtual Clock& Time() = 0;
  virtual void Answer(Bytes reply, std::int64_t delay_ms) = 0;
  virtual void Break() = 0;
  [[nodiscard]] virtual bool Delays() const = 0;  // whether answers can come late
  virtual const char* Name() const = 0;
};

struct SerialRig final : Rig {
  test::FakeSerialLink link;
  // The fake serves both as the port and as the clock, so reads advance the same virtual time that
  // Time() reports.
  SerialExchangeLink wire{link, link};
  Bytes reply;
  bool broken = false;

  SerialRig() {
    PortSettings settings;
    settings.port = "/dev/ttyS0";
    EXPECT_EQ(link.OpenPort(settings), 0);
    // Answers from inside the write of the trigger, so `reply` must be set by Answer before Send.
    link.on_byte = [this](test::FakeSerialLink& l, std::uint8_t byte, bool) {
      if (byte == kTrigger) l.Reply(reply);
    };
  }
  // Once broken, the step talks to broken_wire, which still uses the fake as its clock, so elapsed
  // time stays virtual.
  ExchangeLink& Link() override { return broken ? static_cast<ExchangeLink&>(broken_wire) : wire; }
  Clock& Time() override { return link; }
  // The delay is ignored: the serial fake replies at once, which is why delayed cases are marked
  // USB only.
  void Answer(Bytes r, std::int64_t) override { reply = std::move(r); }
  void Break() override { broken = true; }
  bool Delays() const override { return false; }
  const char* Name() const override { return "serial"; }

  // A serial link that gives up at once, as CComPort does on a line that hung up.
  struct BrokenLink final : SerialLink {
    // Opening succeeds, but every read and write afterwards reports a nonzero status with a zero
    // count.
    int OpenPort(const PortSettings&) override { return 0; }
    void ClosePort() override {}
    int Write(const std::uint8_t*, std::size_t, std::size_t* written) override {
      *written = 0;
      return 5;
    }
    int WriteByte(std::uint8_t) override { return 1; }
    int Read(std::uint8_t*, std::size_t, std::size_t* count) override {
      *count = 0;
      return 5;
    }
    int ReadByte(std::uint8_t*) override { return 1; }
    int ReadByteTimeout(std::uint8_t*, int) override { return 1; }
    int RxQueueCount() override { return 5; }
    void PurgeRx() override {}
    void ClearErrors() override {}
    bool SetBreak() override { return false; }
    bool ClearBreak() override { return false; }
  } broken_link;
  // Declared after broken_link so that link already exists when this wire takes a reference to it.
  SerialExchangeLink broken_wire{broken_link, link};
};

struct UsbRig final : Rig {
  test::FakeUsbBus bus;
  std::unique_ptr<UsbPort> port;
  std::unique_ptr<UsbExchangeLink> wire;
  // Non-owning; the bus owns the device, and Break uses this pointer to switch on its failures.
  test::ScriptedUsbDevice* device = nullptr;
  Bytes reply;
  std::int64_t delay = 0;

  UsbRig() {
    // The callback reads `reply` and `delay` when the trigger arrives, so Answer must come before
    // Send.
    device = &bus.Attach<test::ScriptedUsbDevice>([this](test::FakeUsbBus& b, std::uint8_t byte, std::uint32_t) {
      if (byte == kTrigger) b.Answer(reply, delay);
    });
    port = bus.MakePort();
    EXPECT_TRUE(port->Open(0));
    // Created only after the port is open, and it keeps a reference to the port held by `port`.
    wire = std::make_unique<UsbExchangeLink>(*port);
  }
  ExchangeLink& Link() override { return *wire; }
  Clock& Time() override { return bus; }
  void Answer(Bytes r, std::int64_t d) override {
    reply = std::move(r);
    delay = d;
  }
  void Break() override {
    // Switches on the device's failure settings; the table expects a link failure after 0 ms once
    // they are set.
    device->failures.receive = true;
    device->failures.rx_queue_count_ok_calls = 0;
  }
  bool Delays() const override { return true; }
  const char* Name() const override { return "usb"; }
};

// Fresh rigs for every case, so replies, broken state and clocks never carry over between cases.
std::vector<std::unique_ptr<Rig>> BothLinks() {
  std::vector<std::unique_ptr<Rig>> rigs;
  rigs.push_back(std::make_unique<SerialRig>());
  rigs.push_back(std::make_unique<UsbRig>());
  return rigs;
}

// Each step is one Exchange call with a fixed limit: 1000 ms for the first three and 50 ms for
// Await.
enum class Step { kExpectS, kOneOfCEL, kReceive4, kAwaitL };

StepResult RunStep(Exchange& x, Step step) {
  switch (step) {
    case Step::kExpectS: return x.Expect('S', 1000);
    case Step::kOneOfCEL: return x.ExpectOneOf({'C', 'E', 'L'}, 1000);
    case Step::kReceive4: {
      std::uint8_t answer[4] = {};
      // The four-byte buffer sets how many bytes are awaited; "three of four" ends in a time-out
      // with count 3.
      return x.Receive(answer, 1000);
    }
    case Step::kAwaitL: return x.Await('l', 50);
  }
  // Returns a default result after the switch, which already covers every enumerator.
  return {};
}

TEST(Exchange, EveryOutcomeOnBothLinks) {
  struct Case {
    const char* name;
    Step step;
    Bytes reply;
    std::int64_t delay_ms;  // the serial fake answers at once: delays are for the USB bus only
    bool broken;
    StepOutcome outcome;
    std::uint8_t byte;
    std::size_t count;
    std::int64_t elapsed_ms;  // on the USB bus; on the serial fake 0, or the whole limit for a time-out
    bool usb_only;
  };
  // The count column is the bytes received or dropped: "awaited after others" drops the two 0x55
  // bytes and returns 'l' with count 2. "too late" answers after 1100 ms against a 1000 ms limit,
  // so it times out at 1000 ms.
  const Case cases[] = {
      {"expected byte", Step::kExpectS, {'S'}, 3, false, StepOutcome::kOk, 'S', 0, 3, false},
      {"wrong byte", Step::kExpectS, {'E'}, 3, false, StepOutcome::kWrongByte, 'E', 0, 3, false},
      {"silence", Step::kExpectS, {}, 0, false, StepOutcome::kTimeOut, 0, 0, 1000, false},
      {"too late", Step::kExpectS, {'S'}, 1100, false, StepOutcome::kTimeOut, 0, 0, 1000, true},
      {"link failure", Step::kExpectS, {'S'}, 0, true, StepOutcome::kLinkFailure, 0, 0, 0, false},
      {"one of several", Step::kOneOfCEL, {'E'}, 0, false, StepOutcome::kOk, 'E', 0, 0, false},
      {"none of several", Step::kOneOfCEL, {'S'}, 0, false, StepOutcome::kWrongByte, 'S', 0, 0, false},
      {"all four", Step::kReceive4, {'g', 1, 2, 'g'}, 7, false, StepOutcome::kOk, 0, 4, 7, false},
      {"three of four", Step::kReceive4, {'g', 1, 2}, 0, false, StepOutcome::kTimeOut, 0, 3, 1000, false},
      {"receive on a broken link", Step::kReceive4, {}, 0, true, StepOutcome::kLinkFailure, 0, 0, 0, false},
      {"awaited after others", Step::kAwaitL, {0x55, 0x55, 'l'}, 4, false, StepOutcome::kOk, 'l', 2, 4, false},
      {"only others", Step::kAwaitL, {0x55, 'k'}, 0, false, StepOutcome::kTimeOut, 0, 2, 50, false},
      {"await on a broken link", Step::kAwaitL, {}, 0, true, StepOutcome::kLinkFailure, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    for (const auto& rig : BothLinks()) {
      // A late answer cannot be produced on the serial fake, so such cases run on USB only.
      if (c.usb_only && !rig->Delays()) continue;
      const std::string name = std::string(c.name) + " on " + rig->Name();
      rig->Answer(c.reply, c.delay_ms);
      // The trigger goes out through one Exchange and the step runs on a second, so the step's
      // timing starts after the send; Break falls between the two, so the trigger still reaches
      // the logger.
      Exchange x(rig->Link(), rig->Time());
      ASSERT_TRUE(x.Send(kTrigger)) << name;
      if (c.broken) rig->Break();
      Exchange step(rig->Link(), rig->Time());
      const std::int64_t start = rig->Time().NowUs();
      const StepResult r = RunStep(step, c.step);
      const std::int64_t elapsed = rig->Time().NowUs() - start;

      EXPECT_EQ(r.outcome, c.outcome) << name;
      EXPECT_EQ(r.ok(), c.outcome == StepOutcome::kOk) << name;
      // A byte of 0 in the table means the result byte is not checked.
      if (c.byte != 0) {
        EXPECT_EQ(r.byte, c.byte) << name;
      }
      EXPECT_EQ(r.count, c.count) << name;
      // On virtual time the reported elapsed time must match the clock exactly, not just
      // approximately.
      EXPECT_EQ(r.elapsed_us, elapsed) << name;
      const bool whole_limit = c.outcome == StepOutcome::kTimeOut;
      // For example, "silence" on serial expects the whole limit, 1000 ms or 1,000,000 us, while
      // "expected byte" on serial expects 0. USB always uses the table value.
      const std::int64_t expected_us = (rig->Delays() || whole_limit ? c.elapsed_ms : 0) * 1000;
      EXPECT_GE(elapsed, expected_us) << name;
      // Up to kMarginUs above the expected value is allowed, for the wire time of the trigger
      // byte.
      EXPECT_LE(elapsed, expected_us + kMarginUs) << name;
    }
  }
}

TEST(Exchange, EchoSendsTheByteAndWantsItBack) {
  for (const auto& rig : BothLinks()) {
    // The reply equals kTrigger, so the echo matches; the second Echo reuses the same Exchange and
    // gets a different byte back.
    rig->Answer({'x'}, 0);
    Exchange x(rig->Link(), rig->Time());
    EXPECT_TRUE(x.Echo(kTrigger, 2000)) << rig->Name();
    rig->Answer({'y'}, 0);
    const StepResult wrong = x.Echo(kTrigger, 2000);
    EXPECT_EQ(wrong.outcome, StepOutcome::kWrongByte) << rig->Name();
    EXPECT_EQ(wrong.byte, 'y') << rig->Name();
  }
}

TEST(Exchange, SerialLinkThatHangsUpIsALinkFailureNotATimeOut) {
  // A real port on a pseudo-terminal whose other side goes away: the link answers 1 at once.
  test::PtyPair pty(false);
  ASSERT_TRUE(pty.Valid());
  CComPort port;
  port.SetErrorBoxes(false);
  PortSettings settings;
  settings.port = pty.SlavePath();
  ASSERT_EQ(port.OpenPort(settings), 0);
  // After the hang-up, reads fail at once instead of waiting, which the result must report as a
  // link failure.
  pty.HangUp();
  SerialExchangeLink wire(port, SystemClock());
  Exchange x(wire, SystemClock());
  const StepResult r = x.Expect('S', 2000);
  EXPECT_EQ(r.outcome, StepOutcome::kLinkFailure);
  // Real time here, so only a loose bound: well under the 2000 ms limit shows the limit was not
  // waited out.
  EXPECT_LT(r.elapsed_us, 1'000'000);
}

// One Exchange for the whole sequence; the expected lines quote printable bytes that were accepted
// and show a wrong byte in hex.
TEST(Exchange, TraceLinesSayWhatWasExpectedAndWhatCame) {
  UsbRig rig;
  ScopedTrace trace;
  Exchange x(rig.Link(), rig.Time());
  rig.Answer({'E'}, 3);
  static_cast<void>(x.Send(kTrigger));
  static_cast<void>(x.Expect('S', 1000));
  rig.Answer({'C'}, 1);
  static_cast<void>(x.Send(kTrigger));
  static_cast<void>(x.ExpectOneOf({'C', 'E', 'L'}, 1000));
  // No Send comes first, so nothing answers and the step waits the full 100 ms.
  static_cast<void>(x.Expect(0x1E, 100));
  // The 0x55 is dropped before 'l', which appears in the trace as "1 byte dropped".
  rig.Answer({0x55, 'l'}, 0);
  static_cast<void>(x.Send(kTrigger));
  static_cast<void>(x.Await('l', 50));
  rig.Answer({'g', 1}, 0);
  static_cast<void>(x.Send(kTrigger));
  std::uint8_t four[4];
  // Only two of the four bytes arrive, so the step waits the whole 10000 ms of virtual time.
  static_cast<void>(x.Receive(four, 10000));
  // Breaking the link before the last step makes it fail after 0.0 ms instead of timing out.
  rig.Break();
  static_cast<void>(x.Expect('i', 300));

  EXPECT_EQ(trace.Steps(), (std::vector<std::string>{
                               "expect 'S' within 1000 ms: got 0x45 after 3.0 ms",
                               "expect 'C', 'E' or 'L' within 1000 ms: got 'C' after 1.0 ms",
                               "expect 0x1E within 100 ms: time-out after 100.0 ms",
                               "await 'l' within 50 ms: ok after 0.0 ms (1 byte dropped)",
                               "receive 4 bytes within 10000 ms: time-out after 10000.0 ms, 2 of 4 bytes",
                               "expect 'i' within 300 ms: link failure after 0.0 ms",
                           }));
}

}  // namespace
}  // namespace corvax
