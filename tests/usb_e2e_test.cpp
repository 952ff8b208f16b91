// The USB upload job end to end: the real bridge link on pseudo-terminals served by corvax_sim.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "cx3/usb_loader.hpp"
#include "job/firmware_file.hpp"
#include "job/job.hpp"
#include "support/cx3_builder.hpp"
#include "support/recording_front.hpp"
#include "support/scoped_env.hpp"
#include "support/sim_process.hpp"

namespace corvax {
namespace {

using test::Bytes;
using test::ScopedEnv;
using test::SimProcess;
using Strings = std::vector<std::string>;

struct E2eFront : test::RecordingFront {
  E2eFront() {
    cx3 = true;
    mode = SerialMode::Manual;
    serial = 0x12345678;
  }
};

// An image for the simulator's default logger (device code 5, no firmware version).
struct E2eImage {
  test::Cx3TempDir dir;
  test::Cx3Image spec;
  Bytes file;
  std::string path;

  explicit E2eImage(std::uint32_t size) {
    spec.size = size;
    spec.device_code = 5;
    spec.version = 0x0216;
    file = test::BuildCx3(spec);
    path = dir.Write("e2e.cx3", file).string();
  }
  // The file as the logger should store it: the serial number in its slot, filler to the block end.
  [[nodiscard]] Bytes Stored(std::uint32_t serial) const {
    Bytes b = file;
    const std::uint32_t slot = test::LayoutOf(spec).serial_slot;
    for (std::uint32_t i = 0; i < 4; ++i) b[slot + i] = static_cast<std::uint8_t>(serial >> (8 * i));
    b.resize((b.size() + CUsbLoader::kBlockSize - 1) / CUsbLoader::kBlockSize * CUsbLoader::kBlockSize,
             CUsbLoader::kBlockFiller);
    return b;
  }
};

// The lines after the bridge answered; the log names the bridge it used.
Strings Tail(const std::string& bridge) {
  return {"device found", "using USB bridge " + bridge, "uploading...", "comparing ...", "upload succeeded"};
}

TEST(UsbE2e, UploadStoresTheImageWithTheSerialNumber) {
  SimProcess sim({"--gen", "cx3"});
  ScopedEnv ports("CORVAX_USB_PORTS", sim.link_path());
  E2eImage image(3000);
  E2eFront front;
  front.path = image.path;
  front.info = ClassifyFirmware(front.path).info;

  EXPECT_EQ(RunUsbJob(front.Session(), DefaultJobDevices()), 0);
  Strings expected = {"trying USB port 0"};
  const Strings tail = Tail(sim.link_path());
  expected.insert(expected.end(), tail.begin(), tail.end());
  expected.emplace_back("Serial number 12345678 written");
  EXPECT_EQ(front.lines, expected);
  EXPECT_EQ(front.positions.back(), 3072);
  EXPECT_EQ(sim.Image(), image.Stored(0x12345678));
}

TEST(UsbE2e, LoggerOnTheSecondBridge) {
  SimProcess silent({"--gen", "cx3", "--fault", "silent"});
  SimProcess sim({"--gen", "cx3"});
  ScopedEnv ports("CORVAX_USB_PORTS", silent.link_path() + ":" + sim.link_path());
  E2eImage image(1500);
  E2eFront front;
  front.path = image.path;
  front.info = ClassifyFirmware(front.path).info;
  front.mode = SerialMode::None;

  EXPECT_EQ(RunUsbJob(front.Session(), DefaultJobDevices()), 0);
  Strings expected = {"trying USB port 0", "no device found ('b')", "trying USB port 1"};
  const Strings tail = Tail(sim.link_path());
  expected.insert(expected.end(), tail.begin(), tail.end());
  expected.emplace_back("Serial number not set");
  EXPECT_EQ(front.lines, expected);
  Bytes stored = sim.Image();
  stored.resize(image.file.size());
  EXPECT_EQ(stored, image.file);
}

TEST(UsbE2e, HangUpMidTransferFailsWithinTheLimits) {
  SimProcess sim({"--gen", "cx3", "--fault", "hangup-after=3"});
  ScopedEnv ports("CORVAX_USB_PORTS", sim.link_path());
  E2eImage image(16 * 1024);
  E2eFront front;
  front.path = image.path;
  front.info = ClassifyFirmware(front.path).info;

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunUsbJob(front.Session(), DefaultJobDevices()), 1);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(front.lines.empty());
  EXPECT_EQ(front.lines.back(), "upload failed");
  EXPECT_EQ(std::count(front.lines.begin(), front.lines.end(), "upload succeeded"), 0);
  // Contact, three blocks, then at most five attempts of the fourth ('h' 100 ms, 'i' 300 ms each).
  const auto limit = std::chrono::milliseconds(
      CUsbLoader::kBaudSettleMs + CUsbLoader::kInfoBlockTimeoutMs +
      CUsbLoader::kBlockAttempts * (CUsbLoader::kBlockReadyTimeoutMs + CUsbLoader::kBlockAcceptTimeoutMs) + 2000);
  EXPECT_LT(elapsed, limit);
  EXPECT_LE(front.positions.back(), 3 * 512);
}

TEST(UsbE2e, StallBetweenABlocksDataAndItsChecksum) {
  // Well inside the time the tool gives a block to be accepted: every frame survives its pause.
  SimProcess sim({"--gen", "cx3", "--fault", "stall=" + std::to_string(CUsbLoader::kBlockAcceptTimeoutMs / 2)});
  ScopedEnv ports("CORVAX_USB_PORTS", sim.link_path());
  E2eImage image(1500);
  E2eFront front;
  front.path = image.path;
  front.info = ClassifyFirmware(front.path).info;

  EXPECT_EQ(RunUsbJob(front.Session(), DefaultJobDevices()), 0);
  EXPECT_EQ(front.lines.back(), "Serial number 12345678 written");
  EXPECT_EQ(sim.Image(), image.Stored(0x12345678));
  const Strings events = sim.Events();
  for (const char* stall : {"stall 0", "stall 1", "stall 2"}) {
    EXPECT_EQ(std::count(events.begin(), events.end(), stall), 1) << stall;
  }
  EXPECT_EQ(std::count(events.begin(), events.end(), "bad-block 0"), 0);
}

}  // namespace
}  // namespace corvax
