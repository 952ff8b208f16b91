// Throughput of the HEX check on a 16 MiB image (a HEX file of 46 MB): the bare record pass, the
// selection's check (the pass, the file's SHA-256 and its stamp), the selection as a whole
// (ClassifyFirmware) and `corvax_cli info`, side by side with srec_cat reading the same file and
// with a bare line-reading loop. Prints times, MB/s, peak memory of each run (each runs in a child
// process) and the ratios. Goals: `info` within 2x of the bare pass, the pass within 2x of the
// bare loop, faster than srec_cat, constant memory (peak memory far below the file's size).
//
// Usage: bench_hex_check [image MiB, default 16]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "hex/hex_image.hpp"
#include "job/firmware_file.hpp"

namespace {

struct Run {
  double seconds = 0;      // wall time
  double cpu_seconds = 0;  // user + system time of the child
  long max_rss_kib = 0;
  int status = 0;
};

double Seconds(const struct timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// Runs `work` in a child process and measures its wall time, CPU time and peak memory; the run
// with the least CPU time of `repeats` is kept (CPU time is steadier on a shared machine).
Run Measure(int repeats, const std::function<int()>& work) {
  Run best{1e30, 1e30, 0, 0};
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) std::exit(3);
    if (pid == 0) _exit(work());
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid) std::exit(3);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    if (cpu < best.cpu_seconds) best = {s, cpu, usage.ru_maxrss, status};
  }
  return best;
}

void PutLine(std::FILE* out, std::uint16_t address, std::uint8_t type, const std::uint8_t* data, std::size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  char line[16 + 2 * 255];
  std::size_t at = 0;
  std::uint8_t sum = 0;
  const auto put = [&](std::uint8_t b) {
    line[at++] = kDigits[b >> 4];
    line[at++] = kDigits[b & 15];
  };
  const auto add = [&](std::uint8_t b) {
    put(b);
    sum = static_cast<std::uint8_t>(sum + b);
  };
  line[at++] = ':';
  add(static_cast<std::uint8_t>(n));
  add(static_cast<std::uint8_t>(address >> 8));
  add(static_cast<std::uint8_t>(address));
  add(type);
  for (std::size_t i = 0; i < n; ++i) add(data[i]);
  put(static_cast<std::uint8_t>(-sum));
  line[at++] = '\n';
  std::fwrite(line, 1, at, out);
}

// A firmware image of `bytes` bytes: information record at 0x100 (version 02.16, device code 2,
// identifier, serial-number slot), pseudo-random contents elsewhere, 16 bytes per record.
void WriteImage(const std::string& path, std::uint32_t bytes) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) std::exit(3);
  std::uint32_t seed = 12345;
  std::uint8_t data[16];
  for (std::uint32_t at = 0; at < bytes; at += 16) {
    if ((at & 0xFFFF) == 0 && at != 0) {
      const std::uint8_t page[2] = {static_cast<std::uint8_t>(at >> 24), static_cast<std::uint8_t>(at >> 16)};
      PutLine(out, 0, 4, page, 2);
    }
    for (std::uint32_t i = 0; i < 16; ++i) {
      seed = seed * 1103515245u + 12345u;
      data[i] = static_cast<std::uint8_t>(seed >> 16);
      const std::uint32_t a = at + i;
      const std::uint8_t info[] = {0x16, 0x02, 2, 0, 0, 0, 0x40, 0x01, 0, 0, 0x80, 0x01, 0, 0};
      if (a >= 0x14 && a < 0x18) data[i] = a == 0x14 ? 0x00 : a == 0x15 ? 0x01 : 0;
      if (a >= 0x100 && a < 0x100 + sizeof info) data[i] = info[a - 0x100];
      if (a >= 0x140 && a < 0x144) data[i] = static_cast<std::uint8_t>("ID1"[a - 0x140]);
    }
    PutLine(out, static_cast<std::uint16_t>(at & 0xFFFF), 0, data, 16);
  }
  std::fputs(":00000001FF\n", out);
  std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t mib = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 16;
  char path_template[] = "/tmp/bench_hex_check_XXXXXX";
  const int fd = mkstemp(path_template);
  if (fd < 0) return 3;
  close(fd);
  const std::string path = path_template;
  WriteImage(path, mib << 20);

  corvax::FirmwareInfo info;
  if (corvax::CheckHexFile(path, info) != 0 || info.version != 0x216) {
    std::fprintf(stderr, "the generated image was refused\n");
    return 1;
  }
  const double megabytes = info.file_size / 1e6;

  const Run pass = Measure(5, [&] {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return 3;
    corvax::FirmwareInfo i;
    const int r = corvax::RunHexPass(f, i, 0, nullptr, nullptr, nullptr);
    std::fclose(f);
    return r;
  });
  const Run check = Measure(5, [&] {
    corvax::FirmwareInfo i;
    return corvax::CheckHexFile(path, i);
  });
  const Run select = Measure(5, [&] {
    const corvax::SelectedFirmware s = corvax::ClassifyFirmware(path);
    return s.accepted && !s.is_cx3 ? 0 : 1;
  });
  const std::string cli = std::string(CORVAX_BINARY_DIR) + "/src/cli/corvax_cli";
  const Run info_run = Measure(5, [&] {
    std::freopen("/dev/null", "w", stdout);
    execl(cli.c_str(), cli.c_str(), "info", path.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
  const Run bare = Measure(5, [&] {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return 3;
    char line[corvax::kHexReadChars + 1];
    std::size_t lines = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) ++lines;
    std::fclose(f);
    return lines > 0 ? 0 : 1;
  });
  const Run srec = Measure(3, [&] {
    std::freopen("/dev/null", "w", stdout);
    execlp("srec_cat", "srec_cat", path.c_str(), "-intel", "-o", "/dev/null", "-binary", static_cast<char*>(nullptr));
    return 127;
  });
  std::remove(path.c_str());

  const auto row = [&](const char* name, const Run& r) {
    std::printf("%-18s cpu %7.3f s (%7.1f MB/s)  wall %7.3f s  peak %6ld KiB%s\n", name, r.cpu_seconds,
                megabytes / r.cpu_seconds, r.seconds, r.max_rss_kib,
                (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) ? "" : "  (failed)");
  };
  std::printf("image %u MiB, HEX file %.1f MB, 16-byte records\n", mib, megabytes);
  row("bare record pass", pass);
  row("check (+SHA-256)", check);
  row("ClassifyFirmware", select);
  row("corvax_cli info", info_run);
  row("bare fgets loop", bare);
  row("srec_cat", srec);
  std::printf("info / bare pass:  %.2fx cpu, %.2fx wall (goal <= 2)\n", info_run.cpu_seconds / pass.cpu_seconds,
              info_run.seconds / pass.seconds);
  std::printf("pass / bare loop:  %.2fx cpu, %.2fx wall (goal <= 2)\n", pass.cpu_seconds / bare.cpu_seconds,
              pass.seconds / bare.seconds);
  std::printf("srec_cat / check:  %.2fx cpu, %.2fx wall (goal > 1)\n", srec.cpu_seconds / check.cpu_seconds,
              srec.seconds / check.seconds);
  return 0;
}
