// USB upload speed against corvax_sim on a pseudo-terminal, with a 256 KiB image.
//
//   (a) without line-rate emulation: the tool's own time per 512-byte block (two round trips on
//       the pty, the block checksum and the writes);
//   (b) with --line-rate: the whole session (wake-up to final checksum) against the wire time of
//       every byte at its baud rate plus the protocol's fixed waits; goal: ratio <= 1.03.
//
// Each runs with the wire trace off and then on (to a file in the temporary folder): off, the
// trace must not show in the numbers; on, its cost is what a field trace adds.
//
// Prints plain numbers; exit status 0 even when the goal is missed (it is a measurement).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/trace.hpp"
#include "cx3/usb_loader.hpp"
#include "link/system_links.hpp"
#include "support/cx3_builder.hpp"
#include "support/sim_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using corvax::CUsbLoader;

constexpr std::uint32_t kImageSize = 256 * 1024;
constexpr double kBitsPerByte = 10.0;

// The image the simulator's default logger takes (device code 5, no firmware on it).
std::vector<std::uint8_t> MakeImage() {
  corvax::test::Cx3Image spec;
  spec.size = kImageSize;
  spec.header = 0x100;
  spec.device_id = "B";
  spec.content_seed = 7;
  return corvax::test::BuildCx3(spec);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Session {
  bool ok = false;
  double open_s = 0, upload_s = 0, total_s = 0;
};

// One session; with a trace path the wire trace goes there for the session's length.
Session Run(const std::filesystem::path& image_path, const std::filesystem::path& link,
            const std::filesystem::path& trace = {}) {
  ::setenv("CORVAX_USB_PORTS", link.c_str(), 1);
  CUsbLoader loader(corvax::MakeUsbPort());
  Session s;
  if (loader.LoadImage(image_path) != 0) return s;
  struct TraceScope {
    explicit TraceScope(const std::filesystem::path& path) {
      std::string error;
      if (!path.empty() && !corvax::StartTraceFile(path, &error)) std::fprintf(stderr, "trace: %s\n", error.c_str());
    }
    ~TraceScope() { corvax::SetTraceSink(nullptr); }
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;
  } scope(trace);
  const auto t0 = Clock::now();
  if (loader.OpenDevice() != 0) return s;
  const auto t1 = Clock::now();
  if (loader.ReadDeviceInfo() != 0) return s;
  const auto t2 = Clock::now();
  if (loader.Upload() != 0) return s;
  const auto t3 = Clock::now();
  std::uint16_t sum = 0;
  if (loader.ReadDeviceChecksum(sum) != 0) return s;
  const auto t4 = Clock::now();
  loader.Close();
  s.ok = sum == loader.expected_checksum;
  s.open_s = Seconds(t1 - t0);
  s.upload_s = Seconds(t3 - t2);
  s.total_s = Seconds(t4 - t0);
  return s;
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("bench_usb_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto image_path = dir / "bench.cx3";
  corvax::test::WriteBytes(image_path, MakeImage());
  constexpr double kBlocks = kImageSize / CUsbLoader::kBlockSize;

  const auto trace_path = dir / "usb.trace";
  // (a) in rounds, trace off and on in turn, keeping the fastest of each: the machine's other
  // load shows in single runs more than the trace does.
  constexpr int kRounds = 3;
  Session best[2];
  for (int round = 0; round < kRounds; ++round) {
    for (const bool trace : {false, true}) {
      const corvax::test::SimProcess sim({"--gen", "cx3"}, corvax::test::SimProcess::Recording::kOff);
      const Session s = Run(image_path, sim.link_path(), trace ? trace_path : std::filesystem::path());
      Session& b = best[trace ? 1 : 0];
      if (s.ok && (!b.ok || s.upload_s < b.upload_s)) b = s;
    }
  }
  for (const bool trace : {false, true}) {
    const Session& s = best[trace ? 1 : 0];
    std::printf("(a) no line rate, trace %-3s: %s, fastest of %d: upload %.3f s for %.0f blocks, %.1f us per block, "
                "session %.3f s\n",
                trace ? "on" : "off", s.ok ? "ok" : "FAILED", kRounds, s.upload_s, kBlocks, s.upload_s / kBlocks * 1e6,
                s.total_s);
  }
  {
    // What the trace costs while off: every hook is one relaxed load and a branch not taken. A
    // block passes about ten of them (its writes and reads in the link, its steps, its note).
    constexpr long kHooks = 100'000'000;
    const auto t0 = Clock::now();
    for (long i = 0; i < kHooks; ++i) {
      if (corvax::TraceOn()) corvax::TraceNote("never written");
    }
    const double hook_ns = Seconds(Clock::now() - t0) / kHooks * 1e9;
    const double block_wire_us = (1 + 1 + 512 + 2 + 1) * kBitsPerByte / CUsbLoader::kTransferBaud * 1e6;
    std::printf("    a hook with the trace off: %.2f ns; ten per block: %.1f ns against %.0f us of wire time "
                "(%.1e)\n",
                hook_ns, 10 * hook_ns, block_wire_us, 10 * hook_ns / (block_wire_us * 1000));
  }
  for (const bool trace : {false, true}) {
    // One session: the simulated bridge holds the tool's writes while its buffer is full, as a
    // real one does, so a failed session is a finding, not noise to run again.
    Session s;
    {
      const corvax::test::SimProcess sim({"--gen", "cx3", "--line-rate"}, corvax::test::SimProcess::Recording::kOff);
      s = Run(image_path, sim.link_path(), trace ? trace_path : std::filesystem::path());
    }
    // Wire time: wake-up byte, 'b', 'k', 'l' at 19200; then 'c' and the block, 'd' 'e', per block
    // 'f' 'h' 512 data, 2 checksum 'i', and 'g' with its 4-byte answer at 115200.
    const double slow = 4 * kBitsPerByte / CUsbLoader::kWakeUpBaud;
    const double fast_bytes = 1 + 130 + 2 + kBlocks * (1 + 1 + 512 + 2 + 1) + 1 + 4;
    const double fast = fast_bytes * kBitsPerByte / CUsbLoader::kTransferBaud;
    const double fixed = (CUsbLoader::kContactPauseMs + CUsbLoader::kBaudSettleMs) / 1000.0;
    const double ideal = slow + fast + fixed;
    std::printf("(b) line rate 115200, trace %-3s: %s, session %.3f s, wire %.3f s + fixed waits %.3f s = %.3f s, "
                "ratio %.4f (goal <= 1.03: %s)\n",
                trace ? "on" : "off", s.ok ? "ok" : "FAILED", s.total_s, slow + fast, fixed, ideal, s.total_s / ideal,
                s.ok && s.total_s / ideal <= 1.03 ? "met" : "missed");
    const double block_wire = (1 + 1 + 512 + 2 + 1) * kBitsPerByte / CUsbLoader::kTransferBaud;
    std::printf("    upload %.3f s: %.1f us per block against %.1f us of wire time (%.1f us over)\n", s.upload_s,
                s.upload_s / kBlocks * 1e6, block_wire * 1e6, (s.upload_s / kBlocks - block_wire) * 1e6);
    if (trace) {
      std::error_code ec;
      std::printf("    trace file %.0f KiB\n", static_cast<double>(std::filesystem::file_size(trace_path, ec)) / 1024);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
