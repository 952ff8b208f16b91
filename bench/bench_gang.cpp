// Gang mode against corvax_sim: four simulated loggers under line-rate emulation (115200 baud
// while transferring), a 256 KiB image, programmed by `corvax_cli upload --gang`, against one
// logger programmed alone by `corvax_cli upload --port`. Goal: gang / alone <= 1.10 (four loggers
// in the time of one). Also the cost of appending one upload record to the local journal.
//
// Prints plain numbers; exit status 0 even when the goal is missed (it is a measurement).

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "record/upload_record.hpp"
#include "support/cx3_builder.hpp"
#include "support/sim_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint32_t kImageSize = 256 * 1024;
constexpr int kLanes = 4;
constexpr int kRounds = 3;
constexpr int kRecordWrites = 2000;

std::vector<std::uint8_t> MakeImage() {
  corvax::test::Cx3Image spec;
  spec.size = kImageSize;
  spec.header = 0x100;
  spec.device_id = "B";
  spec.content_seed = 7;
  return corvax::test::BuildCx3(spec);
}

// Seconds the command took; negative when it failed, after the end of its output.
double Timed(const std::string& command, const fs::path& log) {
  const auto t0 = Clock::now();
  const int status = std::system((command + " >" + log.string() + " 2>&1").c_str());
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return s;
  std::printf("failed: %s\n", command.c_str());
  (void)std::system(("tail -n 8 " + log.string()).c_str());
  return -s;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("bench_gang_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path image = dir / "bench.cx3";
  corvax::test::WriteBytes(image, MakeImage());
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  ::setenv("CORVAX_CONFIG_DIR", (dir.string() + "/").c_str(), 1);

  // Fresh simulated loggers for every measurement: each serves exactly one session, as a logger
  // on a fixture does.
  auto start_sims = [](int count, std::string& paths) {
    std::vector<std::unique_ptr<corvax::test::SimProcess>> sims;
    paths.clear();
    for (int i = 0; i < count; ++i) {
      sims.push_back(std::make_unique<corvax::test::SimProcess>(std::vector<std::string>{"--gen", "cx3", "--line-rate"},
                                                                corvax::test::SimProcess::Recording::kOff));
      paths += (i > 0 ? ":" : "") + sims.back()->link_path();
    }
    ::setenv("CORVAX_USB_PORTS", paths.c_str(), 1);
    return sims;
  };

  const std::string cli = CORVAX_CLI_PATH;
  std::vector<double> alone;
  std::vector<double> gang;
  bool ok = true;
  for (int round = 0; round < kRounds; ++round) {
    std::string paths;
    double a = 0;
    {
      const auto sims = start_sims(1, paths);
      a = Timed(cli + " upload " + image.string() + " --port " + paths, dir / "out.txt");
    }
    double g = 0;
    {
      const auto sims = start_sims(kLanes, paths);
      g = Timed(cli + " upload " + image.string() + " --gang", dir / "out.txt");
    }
    ok = ok && a > 0 && g > 0;
    alone.push_back(std::abs(a));
    gang.push_back(std::abs(g));
  }
  const double a = Median(alone);
  const double g = Median(gang);
  std::printf("gang of %d, line rate 115200, 256 KiB: %s, alone %.3f s, gang %.3f s (median of %d), ratio %.4f "
              "(goal <= 1.10: %s)\n",
              kLanes, ok ? "ok" : "FAILED", a, g, kRounds, g / a, g / a <= 1.10 ? "met" : "missed");

  // One record appended to the journal: open, one write, close.
  corvax::JournalWriter writer((dir / "records.jsonl").string());
  corvax::UploadRecord record;
  record.time = std::chrono::system_clock::now();
  record.station = "bench";
  record.file = image.string();
  record.sha256 = std::string(64, '0');
  record.last_line = "upload succeeded";
  const auto t0 = Clock::now();
  int failed = 0;
  for (int i = 0; i < kRecordWrites; ++i) {
    std::string error;
    failed += writer.Write(record, error) ? 0 : 1;
  }
  const double per = std::chrono::duration<double>(Clock::now() - t0).count() / kRecordWrites;
  std::printf("journal: %.1f us per record (%d records, %d failed)\n", per * 1e6, kRecordWrites, failed);

  fs::remove_all(dir);
  return 0;
}
