// The USB bootloader conversation against scripted bridges on virtual time.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cx3/usb_loader.hpp"
#include "support/cx3_builder.hpp"
#include "support/fake_usb_port.hpp"

namespace corvax {
namespace {

using test::Bytes;
using test::FakeCx3Logger;
using test::FakeUsbBus;
using test::SilentUsbDevice;
using Strings = std::vector<std::string>;

// Time limits below are written as the protocol states them, not taken from the loader's
// constants, so that a wrong constant fails here.
// Slack for the wire time of the bytes around the waits (40 contact bytes at 19200 baud: 21 ms).
constexpr std::int64_t kMarginMs = 50;

// A bus, a loader on it and everything the loader reported. Members are destroyed loader first.
struct Rig {
  // The bus is declared before the loader, so it outlives the loader, which holds a port made by
  // this bus and takes the bus itself as its second constructor argument.
  FakeUsbBus bus;
  std::unique_ptr<CUsbLoader> loader;
  Strings log;
  std::vector<int> positions;

  // Builds the loader on first use, so a test can attach devices to the bus first. The callback
  // fails the test on any report other than a progress report, records positions only when
  // non-negative and texts only when non-empty, and returns 0 in every case.
  CUsbLoader& Loader() {
    if (!loader) {
      loader = std::make_unique<CUsbLoader>(bus.MakePort(), bus);
      loader->callback = [this](int type, int position, std::string_view text, void*) {
        EXPECT_EQ(type, kProgressReport);
        if (position >= 0) positions.push_back(position);
        if (!text.empty()) log.emplace_back(text);
        return 0;
      };
    }
    return *loader;
  }
  // Loads a generated image of `size` bytes from a temporary file.
  void LoadImage(std::uint32_t size) {
    // The directory goes away when this helper returns, so later checks of `image` only pass if
    // the loader kept the file's contents in memory.
    test::Cx3TempDir dir;
    test::Cx3Image spec;
    spec.size = size;
    ASSERT_EQ(Loader().LoadImage(dir.Write("image.cx3", test::BuildCx3(spec))), 0);
  }
};

// Restarts a fresh sequence and collects its first `n` bytes, which is what a loader that has just
// restarted its own sequence should put on the wire first.
Bytes WakeUpBytes(std::size_t n) {
  WakeUpSequence seq;
  seq.Restart();
  Bytes out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(seq.Next());
  return out;
}

// 255 distinct non-zero bytes must be exactly 1 to 255, and the 256th byte matching the first
// shows that the sequence repeats with a period of 255.
TEST(WakeUpSequence, FullPeriodWithoutZero) {
  const Bytes bytes = WakeUpBytes(255);
  std::vector<bool> seen(256, false);
  for (const auto b : bytes) {
    EXPECT_NE(b, 0);
    EXPECT_FALSE(seen[b]) << int(b);
    seen[b] = true;
  }
  EXPECT_EQ(WakeUpBytes(256).back(), bytes.front());
}

TEST(UsbLoader, WholeSessionSendsExactBytes) {
  Rig rig;
  auto& logger = rig.bus.Attach<FakeCx3Logger>();
  logger.final_checksum = 0xA1B2;
  rig.LoadImage(1000);
  CUsbLoader& l = rig.Loader();

  const std::int64_t start = rig.bus.NowMs();
  ASSERT_EQ(l.OpenDevice(), 0);
  // Opening must take at least the two protocol waits, 10 ms and 100 ms.
  EXPECT_GE(rig.bus.NowMs() - start, 10 + 100);
  ASSERT_EQ(l.ReadDeviceInfo(), 0);
  ASSERT_EQ(l.Upload(), 0);
  std::uint16_t sum = 0;
  ASSERT_EQ(l.ReadDeviceChecksum(sum), 0);
  EXPECT_EQ(sum, 0xA1B2);
  l.Close();

  // The logger answers the first wake-up byte, so exactly one wake-up byte goes out before the
  // contact 'k' and the commands 'c' and 'd'.
  Bytes expected = WakeUpBytes(1);
  expected.insert(expected.end(), {'k', 'c', 'd'});
  // A 1000-byte image rounds up to two 512-byte blocks, at offsets 0 and 512. Each block is sent
  // as 'f', its data and its checksum with the high byte first.
  for (std::size_t offset = 0; offset < 1024; offset += 512) {
    expected.push_back('f');
    const std::span block(l.image.data() + offset, 512);
    expected.insert(expected.end(), block.begin(), block.end());
    const std::uint16_t bs = CUsbLoader::BlockChecksum(block);
    expected.push_back(static_cast<std::uint8_t>(bs >> 8));
    expected.push_back(static_cast<std::uint8_t>(bs & 0xFF));
  }
  expected.push_back('g');
  EXPECT_EQ(logger.written, expected);
  // After the contact: one write per command byte, and each block's 512 bytes with their checksum
  // in a single write, so that no pause on the host can split the frame.
  const std::vector<std::size_t> after_contact(logger.write_sizes.end() - 8, logger.write_sizes.end());
  // The eight sizes are 'k', 'c', 'd', 'f', block 0 with its checksum (514), 'f', block 1 with its
  // checksum, and 'g'.
  EXPECT_EQ(after_contact, (std::vector<std::size_t>{1, 1, 1, 1, 514, 1, 514, 1}));

  // The second block is the file's last 488 bytes and filler.
  ASSERT_EQ(logger.stored.size(), 1024u);
  EXPECT_TRUE(std::equal(logger.stored.begin(), logger.stored.end(), l.image.begin()));
  EXPECT_EQ(logger.stored[999], l.image[999]);
  // The 24 bytes from 1000 to 1023 lie past the end of the file and must be the filler byte.
  for (std::size_t i = 1000; i < 1024; ++i) ASSERT_EQ(logger.stored[i], CUsbLoader::kBlockFiller);
  EXPECT_EQ(logger.bad_block_checksums, 0);

  EXPECT_EQ(rig.log, (Strings{"trying USB port 0", "device found"}));
  // One report before the first block and one after each accepted block: 0, then 512, then 1024.
  EXPECT_EQ(rig.positions, (std::vector<int>{0, 512, 1024}));
  // The rate is set to 19200 twice while waking and making contact, and switches to 115200 only
  // after contact.
  EXPECT_EQ(rig.bus.baud_log, (std::vector<std::uint32_t>{19200, 19200, 115200}));
  EXPECT_EQ(rig.bus.events, (Strings{"list", "open 0", "close 0"}));
}

TEST(UsbLoader, InformationBlockFieldsAreTakenBigEndian) {
  Rig rig;
  auto& logger = rig.bus.Attach<FakeCx3Logger>();
  // The device code is 0x05, the target version 0x0215 and the bootloader version 0x0A0B. The
  // device bytes 0x11, 0x22, 0x33 are the helper's defaults.
  logger.info = test::MakeInfoBlock(0x05, 0x0215, 0x0A0B);
  ASSERT_EQ(rig.Loader().OpenDevice(), 0);
  ASSERT_EQ(rig.Loader().ReadDeviceInfo(), 0);
  const CUsbLoader& l = rig.Loader();
  EXPECT_EQ(l.info_block, logger.info);
  EXPECT_EQ(l.device_bytes, (std::array<std::uint8_t, 3>{0x11, 0x22, 0x33}));
  EXPECT_EQ(l.bootloader_version, 0x0A0B);
  EXPECT_EQ(l.target_device_code, 0x05);
  EXPECT_EQ(l.target_version, 0x0215);

  // A second read on the same open device must refresh the fields. The all-ones version checks
  // that the top values come through unchanged.
  logger.info = test::MakeInfoBlock(0xFE, 0xFFFF);
  ASSERT_EQ(rig.Loader().ReadDeviceInfo(), 0);
  EXPECT_EQ(l.target_device_code, 0xFE);
  EXPECT_EQ(l.target_version, 0xFFFF);
}

TEST(UsbLoader, SilentBridgeCostsTheWakeUpWindowAndRepeatsTheSameSequence) {
  Rig rig;
  auto& first = rig.bus.Attach<SilentUsbDevice>();
  auto& second = rig.bus.Attach<SilentUsbDevice>();
  const std::int64_t start = rig.bus.NowMs();
  EXPECT_EQ(rig.Loader().OpenDevice(), 1);
  const std::int64_t elapsed = rig.bus.NowMs() - start;
  // Each of the two silent bridges costs one whole 2000 ms wake-up window, so the total is 4000 ms
  // plus at most the margin.
  EXPECT_GE(elapsed, 2 * 2000);
  EXPECT_LE(elapsed, 2 * 2000 + kMarginMs);

  EXPECT_EQ(rig.log,
            (Strings{"trying USB port 0", "no device found ('b')", "trying USB port 1", "no device found ('b')"}));
  EXPECT_EQ(rig.bus.events, (Strings{"list", "open 0", "close 0", "open 1", "close 1"}));
  // Bytes go out back to back: 2000 ms at 19200 baud is about 3840 bytes.
  EXPECT_GT(first.written.size(), 3000u);
  // Both ports must see the same bytes, so the sequence restarts for each port rather than going
  // on from where the first port stopped.
  const std::size_t common = std::min(first.written.size(), second.written.size());
  EXPECT_TRUE(std::equal(first.written.begin(), first.written.begin() + static_cast<std::ptrdiff_t>(common),
                         second.written.begin()));
  EXPECT_EQ(Bytes(first.written.begin(), first.written.begin() + 300), WakeUpBytes(300));
}

TEST(UsbLoader, ReadyButNoContactCostsFortyAttempts) {
  Rig rig;
  auto& logger = rig.bus.Attach<FakeCx3Logger>();
  logger.answer_contact = false;
  const std::int64_t start = rig.bus.NowMs();
  EXPECT_EQ(rig.Loader().OpenDevice(), 1);
  const std::int64_t elapsed = rig.bus.NowMs() - start;
  // 40 contact attempts, each costing 10 ms plus 50 ms, come to 2400 ms.
  const std::int64_t contact_ms = 40 * (10 + 50);
  EXPECT_GE(elapsed, contact_ms);
  EXPECT_LE(elapsed, contact_ms + kMarginMs);
  EXPECT_EQ(std::count(logger.written.begin(), logger.written.end(), 'k'), 40);
  EXPECT_EQ(rig.log, (Strings{"trying USB port 0", "device not found('l')"}));
  EXPECT_EQ(rig.bus.events.back(), "close 0");
}

TEST(UsbLoader, OtherBytesAreDroppedOnePerPass) {
  Rig rig;
  auto& logger = rig.bus.Attach<FakeCx3Logger>();
  logger.garbage_before_ready = 20;
  logger.garbage_before_contact = 7;
  ASSERT_EQ(rig.Loader().OpenDevice(), 0);
  // 21 wake-up passes (20 dropped bytes and the 'b'), then one 'k' whose window drains the rest.
  Bytes expected = WakeUpBytes(21);
  expected.push_back('k');
  // Exactly one 'k' shows that the 7 bytes waiting before the contact answer did not cost a second
  // contact attempt.
  EXPECT_EQ(logger.written, expected);
  EXPECT_EQ(rig.log, (Strings{"trying USB port 0", "device found"}));
}

TEST(UsbLoader, LoggerOnTheSecondBridgeAfterASilentOrOccupiedOne) {
  for (const bool occupied : {false, true}) {
    Rig rig;
    auto& first = rig.bus.Attach<SilentUsbDevice>();
    // With `occupied` set, port 0 cannot be opened at all. Otherwise it opens but never answers.
    // In both cases the loader must go on to port 1.
    first.failures.open = occupied;
    auto& logger = rig.bus.Attach<FakeCx3Logger>();
    ASSERT_EQ(rig.Loader().OpenDevice(), 0) << occupied;
    const std::string first_failure =
        occupied ? "cannot open USB port. It might be occupied by another program like terminal."
                 : "no device found ('b')";
    EXPECT_EQ(rig.log, (Strings{"trying USB port 0", first_failure, "trying USB port 1", "device found"}));
    const Strings events =
        occupied ? Strings{"list", "open-failed 0", "open 1"} : Strings{"list", "open 0", "close 0", "open 1"};
    EXPECT_EQ(rig.bus.events, events);
    // The second port starts again from the first byte of the sequence.
    EXPECT_EQ(logger.written.front(), WakeUpBytes(1).front());
  }
}

TEST(UsbLoader, NoUsableBridge) {
  {
    Rig rig;  // nothing attached
    // With no device listed, the loader fails before it tries any port, so it sends no reports at
    // all.
    EXPECT_EQ(rig.Loader().OpenDevice(), 1);
    EXPECT_TRUE(rig.log.empty());
    EXPECT_EQ(rig.bus.events, Strings{"list"});
  }
  {
    Rig rig;
    // An open failure on the only port ends the search with a failure.
    rig.bus.Attach<FakeCx3Logger>().failures.open = true;
    EXPECT_EQ(rig.Loader().OpenDevice(), 1);
    EXPECT_EQ(rig.log, (Strings{"trying USB port 0",
                                "cannot open USB port. It might be occupied by another program like terminal."}));
  }
}

TEST(UsbLoader, DriverFailuresWhileOpening) {
  struct Case {
    const char* name;
    std::function<void(test::FakeUsbFailures&)> inject;
    Strings log;
  };
  const Case cases[] = {
      {"19200 refused", [](auto& f) { f.baud = 19200; }, {"trying USB port 0", "cannot set baud rate"}},
      {"flow control refused",
       [](auto& f) { f.flow_control = true; },
       {"trying USB port 0", "cannot set flow control "}},
      {"queue count while waking",
       [](auto& f) { f.rx_queue_count_ok_calls = 0; },
       {"trying USB port 0", "no device found (ftdi)"}},
      {"queue count in contact",
       [](auto& f) { f.rx_queue_count_ok_calls = 1; },
       {"trying USB port 0", "device not found('ftdi')"}},
      {"115200 refused",
       [](auto& f) { f.baud = 115200; },
       {"trying USB port 0", "device found", "cannot set baud rate"}},
  };
  for (const auto& c : cases) {
    Rig rig;
    c.inject(rig.bus.Attach<FakeCx3Logger>().failures);
    EXPECT_EQ(rig.Loader().OpenDevice(), 1) << c.name;
    EXPECT_EQ(rig.log, c.log) << c.name;
    // Every driver failure after a successful open must still close the port.
    EXPECT_EQ(rig.bus.events.back(), "close 0") << c.name;
  }
}

TEST(UsbLoader, InformationBlockFaults) {
  struct Case {
    const char* name;
    std::function<void(FakeCx3Logger&)> fault;
    int result;
    const char* text;  // nullptr: no report
  };
  const Case cases[] = {
      {"just inside the limit", [](auto& g) { g.info_delay_ms = 1000 - kMarginMs; }, 0, nullptr},
      {"too late", [](auto& g) { g.info_delay_ms = 1000 + kMarginMs; }, 1, "wrong info block received"},
      {"129 bytes", [](auto& g) { g.info_length = 129; }, 1, "wrong info block received"},
      {"nothing", [](auto& g) { g.info_length = 0; }, 1, "wrong info block received"},
      {"wrong last byte", [](auto& g) { g.info[129] = 'x'; }, 1, "wrong info block received"},
      {"wrong first byte", [](auto& g) { g.info[0] = 'C'; }, 1, "wrong info block received"},
      {"driver failure", [](auto& g) { g.failures.receive = true; }, 1, "no info block received"},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto& logger = rig.bus.Attach<FakeCx3Logger>();
    c.fault(logger);
    ASSERT_EQ(rig.Loader().OpenDevice(), 0) << c.name;
    // Clears the reports from opening, so that only what ReadDeviceInfo says is compared.
    rig.log.clear();
    const std::int64_t start = rig.bus.NowMs();
    EXPECT_EQ(rig.Loader().ReadDeviceInfo(), c.result) << c.name;
    // Even the late answer must not hold the loader past the limit, so the loader stops waiting at
    // 1000 ms.
    EXPECT_LE(rig.bus.NowMs() - start, 1000 + kMarginMs) << c.name;
    EXPECT_EQ(rig.log, c.text ? Strings{c.text} : Strings{}) << c.name;
  }
}

TEST(UsbLoader, BlockRetries) {
  struct Case {
    int refused;
    int result;
  };
  // Five attempts are allowed per block: four refusals still succeed and five fail.
  for (const Case c : {Case{4, 0}, Case{5, 1}}) {
    Rig rig;
    auto& logger = rig.bus.Attach<FakeCx3Logger>();
    // A 600-byte image gives two blocks, and only the first block is refused.
    rig.LoadImage(600);
    ASSERT_EQ(rig.Loader().OpenDevice(), 0);
    rig.log.clear();
    logger.refuse_attempts = c.refused;
    EXPECT_EQ(rig.Loader().Upload(), c.result) << c.refused;
    // A refused block ends Upload silently, with a result code but no text report.
    EXPECT_TRUE(rig.log.empty()) << c.refused;
    // Refused attempts of the first block, then its accepted one and the second block.
    EXPECT_EQ(logger.block_attempts, c.result == 0 ? c.refused + 2 : 5);
    EXPECT_EQ(rig.positions, c.result == 0 ? (std::vector<int>{0, 512, 1024}) : std::vector<int>{0});
    EXPECT_EQ(logger.bad_block_checksums, 0);
  }
}

TEST(UsbLoader, TransferFaultsFailSilently) {
  struct Case {
    const char* name;
    std::function<void(FakeCx3Logger&)> fault;
    int expected_f;  // 'f' frames sent
  };
  const Case cases[] = {
      {"no 'e'", [](auto& g) { g.answer_transfer = false; }, 0},
      {"no 'h'", [](auto& g) { g.answer_block_ready = false; }, 5},
      {"bulk write fails", [](auto& g) { g.failures.write = true; }, 5},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto& logger = rig.bus.Attach<FakeCx3Logger>();
    rig.LoadImage(1000);
    ASSERT_EQ(rig.Loader().OpenDevice(), 0);
    rig.log.clear();
    c.fault(logger);
    const std::size_t sent_before = logger.written.size();
    const std::int64_t start = rig.bus.NowMs();
    EXPECT_EQ(rig.Loader().Upload(), 1) << c.name;
    EXPECT_TRUE(rig.log.empty()) << c.name;
    EXPECT_EQ(std::count(logger.written.begin() + static_cast<std::ptrdiff_t>(sent_before), logger.written.end(), 'f'),
              c.expected_f)
        << c.name;
    // Five attempts of at most 100 ms for 'h' (and the bulk write fails at once).
    EXPECT_LE(rig.bus.NowMs() - start, 100 + 5 * 100 + kMarginMs) << c.name;
  }
}

TEST(UsbLoader, ChecksumAnswers) {
  struct Case {
    const char* name;
    std::optional<Bytes> answer;
    std::int64_t delay_ms;
    bool driver_failure;
    int result;
    const char* text;
    std::uint16_t checksum;
  };
  const Case cases[] = {
      {"ok", Bytes{'g', 0x12, 0x34, 'g'}, 0, false, 0, nullptr, 0x1234},
      {"ok near the limit", Bytes{'g', 0xFE, 0x01, 'g'}, 10000 - kMarginMs, false, 0, nullptr, 0xFE01},
      {"too late", Bytes{'g', 0x12, 0x34, 'g'}, 10000 + kMarginMs, false, 1, "wrong crc block received", 0},
      {"three bytes", Bytes{'g', 0x12, 0x34}, 0, false, 1, "wrong crc block received", 0},
      {"wrong first byte", Bytes{'x', 0x12, 0x34, 'g'}, 0, false, 1, "wrong crc received", 0},
      {"wrong last byte", Bytes{'g', 0x12, 0x34, 'h'}, 0, false, 1, "wrong crc received", 0},
      {"driver failure", std::nullopt, 0, true, 1, "no crc received", 0},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto& logger = rig.bus.Attach<FakeCx3Logger>();
    ASSERT_EQ(rig.Loader().OpenDevice(), 0) << c.name;
    rig.log.clear();
    logger.checksum_answer = c.answer;
    logger.checksum_delay_ms = c.delay_ms;
    logger.failures.receive = c.driver_failure;
    std::uint16_t sum = 0;
    const std::int64_t start = rig.bus.NowMs();
    EXPECT_EQ(rig.Loader().ReadDeviceChecksum(sum), c.result) << c.name;
    EXPECT_LE(rig.bus.NowMs() - start, 10000 + kMarginMs) << c.name;
    EXPECT_EQ(rig.log, c.text ? Strings{c.text} : Strings{}) << c.name;
    if (c.result == 0) {
      // The sum is checked only on success, because a failed read may leave it at any value.
      EXPECT_EQ(sum, c.checksum) << c.name;
    }
  }
}

TEST(UsbLoader, WithoutPortOrImageEveryDeviceOperationFails) {
  // A loader built without a port fails every operation, and Close on it does nothing harmful.
  CUsbLoader none;
  std::uint16_t sum = 0;
  EXPECT_EQ(none.OpenDevice(), 1);
  EXPECT_EQ(none.ReadDeviceInfo(), 1);
  EXPECT_EQ(none.Upload(), 1);
  EXPECT_EQ(none.ReadDeviceChecksum(sum), 1);
  none.Close();

  Rig rig;  // a logger in contact, but no image loaded
  auto& logger = rig.bus.Attach<FakeCx3Logger>();
  ASSERT_EQ(rig.Loader().OpenDevice(), 0);
  const std::size_t sent = logger.written.size();
  EXPECT_EQ(rig.Loader().Upload(), 1);
  // Upload without an image must fail before sending anything.
  EXPECT_EQ(logger.written.size(), sent);
  const Bytes short_block(100, 0);
  // A block shorter than 512 bytes is refused.
  EXPECT_NE(rig.Loader().SendBlock(short_block), 0);
  rig.Loader().Close();
  rig.Loader().Close();  // harmless when closed
  // Closing twice produces only one close event.
  EXPECT_EQ(rig.bus.events, (Strings{"list", "open 0", "close 0"}));
}

}  // namespace
}  // namespace corvax

namespace corvax {
namespace {

// A bridge whose line never gets rid of what it holds (a real FTDI driver's buffer fills within
// milliseconds when bytes are handed over faster than 19200 baud carries them). The wake-up must
// wait for the line instead of stuffing it, and still keep its 2000 ms window.
class BusyLinePort final : public UsbPort, public Clock {
 public:
  // Virtual time moves only through sleeps and the timeouts of the receive calls below.
  std::int64_t NowMs() override { return now_ms_; }
  void SleepMs(std::int64_t ms) override { now_ms_ += ms; }

  std::uint32_t ListDevices() override { return 1; }
  bool Open(std::uint32_t) override { return true; }
  void Close() override {}
  int SetBaudRate(std::uint32_t) override { return 0; }
  int SetFlowControl(std::uint16_t) override { return 0; }
  int SetDataCharacteristics(std::uint8_t, std::uint8_t, std::uint8_t) override { return 0; }
  int RxQueueCount(std::uint32_t* waiting) override {
    *waiting = 0;
    return 0;
  }
  int Read(std::uint8_t*, std::uint32_t, std::uint32_t* got) override {
    *got = 0;
    return 0;
  }
  std::uint32_t ReadByte(std::uint8_t*) override { return 0; }
  // Nothing ever arrives, so each wait uses up its whole timeout and advances the clock by it.
  bool WaitForReceive(int ms) override {
    now_ms_ += ms;
    return false;
  }
  int Receive(std::uint8_t*, std::uint32_t, std::uint32_t* got, int ms) override {
    now_ms_ += ms;
    *got = 0;
    return 0;
  }
  std::uint32_t ReadByteTimeout(std::uint8_t*, int ms) override {
    now_ms_ += ms;
    return 0;
  }
  // Counts the bytes handed over by either write method. The busy-line test expects this to stay
  // at zero.
  int Write(const std::uint8_t*, std::uint32_t n, std::uint32_t* written) override {
    writes += n;
    *written = n;
    return 0;
  }
  int WriteByte(std::uint8_t) override {
    ++writes;
    return 0;
  }
  // The transmit queue never drains, so a loader that waits for room never gets any.
  std::uint32_t TxQueueCount() override { return 4096; }
  int Purge(std::uint32_t) override { return 0; }
  int PurgeAll() override { return 0; }

  std::uint32_t writes = 0;

 private:
  std::int64_t now_ms_ = 0;
};

TEST(UsbLoader, WakeUpWaitsForABusyLineInsteadOfStuffingIt) {
  auto owned = std::make_unique<BusyLinePort>();
  BusyLinePort& port = *owned;
  CUsbLoader loader(std::move(owned), port);
  Strings log;
  loader.callback = [&log](int, int, std::string_view text, void*) {
    if (!text.empty()) log.emplace_back(text);
    return 0;
  };
  // With the queue never empty, no byte may be written, yet the wake-up must still give up after
  // its 2000 ms window (plus at most the margin) and report that no device was found.
  EXPECT_EQ(loader.EnterBootloader(), 1);
  EXPECT_EQ(port.writes, 0u);
  EXPECT_GE(port.NowMs(), 2000);
  EXPECT_LT(port.NowMs(), 2000 + kMarginMs);
  EXPECT_EQ(log, (Strings{"no device found ('b')"}));
}

}  // namespace
}  // namespace corvax
