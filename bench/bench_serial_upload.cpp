// Serial upload of a 64 KiB HEX image (16-byte records) through the real serial link to corvax_sim
// with line-rate emulation: the time the upload takes against the wire time of the bytes that
// cross the line both ways. Goal: within 5 % of the wire time (one exchange per record, nothing
// else in the way). Measured with the wire trace off and on (to a file in the temporary folder):
// off, the trace must not show in the numbers; on, its cost is what a field trace adds.
//
// Usage: bench_serial_upload [image KiB, default 64]

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/trace.hpp"
#include "hex/hex_image.hpp"
#include "hex/serial_boot.hpp"
#include "link/system_links.hpp"
#include "support/hex_line.hpp"
#include "support/sim_process.hpp"

namespace {

constexpr double kBitsPerByte = 10.0;  // start bit, 8 data bits, stop bit
constexpr int kRecordBytes = 16;

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t kib = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 64;
  char dir_template[] = "/tmp/bench_serial_upload_XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 3;
  const std::string dir = dir_template;
  const std::string hex_path = dir + "/image.hex";

  // The image and the bytes it puts on the line.
  std::uint64_t out_57600 = 5 + 1;  // 'B' five times, 'C'
  std::uint64_t in_57600 = 5 + 1;   // their answers
  std::uint64_t records = 0;
  {
    std::FILE* f = std::fopen(hex_path.c_str(), "w");
    if (f == nullptr) return 3;
    std::uint8_t data[kRecordBytes];
    for (std::uint32_t at = 0; at < (kib << 10); at += kRecordBytes) {
      if ((at & 0xFFFF) == 0 && at != 0) {
        const std::uint8_t page[2] = {static_cast<std::uint8_t>(at >> 24), static_cast<std::uint8_t>(at >> 16)};
        std::fputs((corvax::test::HexLine(0, 4, page, 2) + "\n").c_str(), f);
        out_57600 += 5 + 2 + 1;
        in_57600 += 3;
        ++records;
      }
      for (std::uint32_t i = 0; i < kRecordBytes; ++i) data[i] = static_cast<std::uint8_t>(at * 7 + i);
      std::fputs((corvax::test::HexLine(static_cast<std::uint16_t>(at & 0xFFFF), 0, data, kRecordBytes) + "\n").c_str(),
                 f);
      out_57600 += 5 + kRecordBytes + 1;
      in_57600 += 3;
      ++records;
    }
    std::fputs(":00000001FF\n", f);
    out_57600 += 5 + 1;
    in_57600 += 3;
    ++records;
    std::fclose(f);
  }
  const std::uint64_t out_19200 = 3;  // 0xFF 0x00 'B'
  const double wire_s = static_cast<double>(out_19200) * kBitsPerByte / 19200.0 +
                        static_cast<double>(out_57600 + in_57600) * kBitsPerByte / 57600.0;
  const double pure_waits_s = (corvax::kWakeSettleMs + corvax::kAttentionBreakMs + corvax::kReopenSettleMs) / 1000.0;

  // One upload to a fresh simulated logger; the time it took, or a negative value on failure.
  const std::string trace_path = dir + "/serial.trace";
  const auto upload = [&](bool line_rate, bool trace) -> double {
    std::vector<std::string> args = {"--gen", "hex"};
    if (line_rate) args.emplace_back("--line-rate");
    const corvax::test::SimProcess sim(args, corvax::test::SimProcess::Recording::kOff);
    const std::string& link = sim.link_path();
    double seconds = -1;
    {
      corvax::SerialLink& port = corvax::ProcessSerialLink();
      port.SetErrorBoxes(false);
      const corvax::SerialUploadLine line{port, corvax::SystemClock()};
      corvax::FirmwareInfo info;
      std::string error;
      if (trace && !corvax::StartTraceFile(trace_path, &error)) std::fprintf(stderr, "trace: %s\n", error.c_str());
      const auto start = std::chrono::steady_clock::now();
      const int result = corvax::UploadHexFile(hex_path, link, false, nullptr, info, 0, nullptr, &line);
      if (result == 0) seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      else std::fprintf(stderr, "upload failed: %d\n", result);
      corvax::SetTraceSink(nullptr);
    }
    return seconds;
  };

  // Without line rate in rounds, trace off and on in turn, keeping the fastest of each: the
  // machine's other load shows in single runs more than the trace does.
  double unpaced_s = -1;
  double unpaced_trace_s = -1;
  for (int round = 0; round < 3; ++round) {
    for (const bool trace : {false, true}) {
      const double s = upload(false, trace);
      double& best = trace ? unpaced_trace_s : unpaced_s;
      if (s >= 0 && (best < 0 || s < best)) best = s;
    }
  }
  const double total_s = upload(true, false);
  const double total_trace_s = upload(true, true);
  std::error_code ec;
  const auto trace_bytes = std::filesystem::file_size(trace_path, ec);
  std::remove(trace_path.c_str());
  std::remove(hex_path.c_str());
  rmdir(dir.c_str());

  if (total_s < 0 || unpaced_s < 0 || total_trace_s < 0 || unpaced_trace_s < 0) return 1;
  std::printf("image %u KiB, %llu records of %d bytes\n", kib, static_cast<unsigned long long>(records), kRecordBytes);
  std::printf("bytes on the line: %llu to the logger, %llu back\n",
              static_cast<unsigned long long>(out_19200 + out_57600), static_cast<unsigned long long>(in_57600));
  std::printf("wire time          %8.3f s\n", wire_s);
  for (const bool trace : {false, true}) {
    const double total = trace ? total_trace_s : total_s;
    const double unpaced = trace ? unpaced_trace_s : unpaced_s;
    const double transfer_s = total - pure_waits_s;
    std::printf("trace %s:\n", trace ? "on" : "off");
    std::printf("  upload (total)     %8.3f s  (pure waits %.3f s: settle, break, reopen)\n", total, pure_waits_s);
    std::printf("  upload - waits     %8.3f s\n", transfer_s);
    std::printf("  ratio to wire time %8.3f (goal <= 1.05)\n", transfer_s / wire_s);
    std::printf(
        "  without line rate  %8.3f s  (fastest of 3; %.0f us per record: the round trips through the pty alone)\n",
        unpaced - pure_waits_s, (unpaced - pure_waits_s) * 1e6 / static_cast<double>(records));
  }
  std::printf("trace file %.0f KiB\n", static_cast<double>(trace_bytes) / 1024);
  {
    // What the trace costs while off: every hook is one relaxed load and a branch not taken. A
    // record passes about eight of them (its two writes, three reads and three steps).
    constexpr long kHooks = 100'000'000;
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < kHooks; ++i) {
      if (corvax::TraceOn()) corvax::TraceNote("never written");
    }
    const double hook_ns = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / kHooks * 1e9;
    const double record_wire_us = wire_s / static_cast<double>(records) * 1e6;
    std::printf("a hook with the trace off: %.2f ns; eight per record: %.1f ns against %.0f us of wire time (%.1e)\n",
                hook_ns, 8 * hook_ns, record_wire_us, 8 * hook_ns / (record_wire_us * 1000));
  }
  return 0;
}
