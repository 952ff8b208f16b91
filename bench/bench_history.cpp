// `corvax_cli history` over a large journal: how long each output takes and how much memory the
// command needs at its peak. Goal: the peak stays the same whatever the journal's size (history
// reads the journal line by line and prints as it goes).
//
//   bench_history [SIZE]   SIZE in bytes, or with K, M or G (powers of 1024); default 1G
//
// The journal is written once, cheaply: one block of records (every serial number different,
// times rising, one job in ten failed) repeated up to the size; it is removed at the end. Prints
// plain numbers; exit status 0 unless a command failed.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "record/upload_record.hpp"
#include "sample_record.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t kDefaultSize = 1ULL << 30;
constexpr std::size_t kRecordsPerBlock = 2000;

std::uint64_t ParseSize(const std::string& text) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  std::uint64_t unit = 1;
  if (end != nullptr && *end != '\0') {
    switch (*end) {
      case 'k':
      case 'K': unit = 1ULL << 10; break;
      case 'm':
      case 'M': unit = 1ULL << 20; break;
      case 'g':
      case 'G': unit = 1ULL << 30; break;
      default: return 0;
    }
  }
  return value * unit;
}

// One block of JSON Lines, the records of a busy line.
std::string RecordBlock() {
  corvax::UploadRecord r = corvax::bench::SampleRecord("line-3-station-2", "corvax_cli");
  std::string block;
  for (std::size_t i = 0; i < kRecordsPerBlock; ++i) {
    r.time = std::chrono::system_clock::time_point(std::chrono::seconds(1'797'400'000 + 60 * i));
    r.serial = static_cast<std::uint32_t>(0x10000 + i);
    r.result = i % 10 == 9 ? 1 : 0;
    r.last_line = r.result == 0 ? "Serial number written" : "not compared; upload fialed";
    block += corvax::RecordToJson(r);
    block += '\n';
  }
  return block;
}

struct Run {
  bool ok = false;
  double seconds = 0;
  long peak_kib = 0;
};

// corvax_cli history ARGS with its output thrown away; its own peak resident memory from wait4.
Run History(const std::vector<std::string>& args) {
  std::vector<std::string> argv_text = {CORVAX_CLI_PATH, "history"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  Run run;
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return run;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return run;
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  run.peak_kib = usage.ru_maxrss;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t size = argc > 1 ? ParseSize(argv[1]) : kDefaultSize;
  if (size == 0) {
    std::fprintf(stderr, "usage: bench_history [SIZE[K|M|G]]\n");
    return 2;
  }
  const fs::path dir = fs::temp_directory_path() / ("corvax_bench_history_" + std::to_string(::getpid()));
  fs::create_directories(dir / "config");
  const fs::path journal = dir / "state" / "corvax_firm" / "uploads.jsonl";
  fs::create_directories(journal.parent_path());
  // Only this journal: no settings file names another one.
  ::setenv("CORVAX_CONFIG_DIR", (dir / "config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);

  const std::string block = RecordBlock();
  const auto t0 = Clock::now();
  std::uint64_t written = 0;
  std::uint64_t records = 0;
  {
    std::ofstream out(journal, std::ios::binary);
    while (written < size && out) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      written += block.size();
      records += kRecordsPerBlock;
    }
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", journal.c_str());
      fs::remove_all(dir);
      return 1;
    }
  }
  std::printf("journal: %.1f MiB, %llu records, written in %.1f s\n", static_cast<double>(written) / (1 << 20),
              static_cast<unsigned long long>(records), std::chrono::duration<double>(Clock::now() - t0).count());

  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"table", {}},
      {"--json", {"--json"}},
      {"--csv", {"--csv"}},
      {"--failed --serial 10009", {"--failed", "--serial", "10009"}},
      {"--since 2027-01-01", {"--since", "2027-01-01"}},
  };
  int failures = 0;
  std::printf("%-26s %10s %12s %14s\n", "history", "seconds", "MiB/s", "peak RSS KiB");
  for (const auto& c : cases) {
    const Run run = History(c.args);
    if (!run.ok) ++failures;
    std::printf("%-26s %10.2f %12.1f %14ld%s\n", c.name, run.seconds,
                static_cast<double>(written) / (1 << 20) / run.seconds, run.peak_kib, run.ok ? "" : "  FAILED");
  }
  fs::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
