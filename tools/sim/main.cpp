// corvax_sim: a simulated Corvax logger bootloader on a pseudo-terminal, for tests, benchmarks
// and trying the tool without hardware. See README.md.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "common/version.hpp"
#include "pty_port.hpp"
#include "recorder.hpp"
#include "sim_options.hpp"
#include "simulator.hpp"

namespace {

using corvax_sim::ParseNumber;

// CLI11 check for a number that fits in max (decimal or 0x-prefixed hexadecimal).
CLI::Validator NumberUpTo(std::uint32_t max) {
  // CLI11 treats an empty returned string as acceptance and any other text as the error shown to
  // the user.
  return CLI::Validator(
      [max](std::string& text) -> std::string {
        return ParseNumber(text, max) ? std::string() : "not a number from 0 to " + std::to_string(max);
      },
      "NUMBER");
}

}  // namespace

// Exit status: 2 for a rejected fault, 1 when the signalfd, the port or the recorder cannot be set
// up, otherwise whatever Simulator::Run returns.
int main(int argc, char** argv) {
  CLI::App app{"corvax_sim: a simulated logger bootloader on a pseudo-terminal"};
  app.set_version_flag("--version", "corvax_sim " + std::string(corvax::kVersionLabel));
  corvax_sim::SimOptions options;
  std::string generation;
  // Kept as text so that defaults and given values take the same ParseNumber path below.
  std::string device_code = "5";
  std::string firmware_version = "0xFFFF";
  std::string bootloader_version = "0x0102";
  std::vector<std::string> faults;

  app.add_option("--gen", generation, "logger generation: cx3 (USB) or hex (serial port)")
      ->required()
      ->check(CLI::IsMember({"cx3", "hex"}));
  app.add_option("--link", options.link_path, "path of the symlink that names the simulated port")->required();
  app.add_option("--record", options.record_dir, "folder that keeps what the logger received");
  app.add_option("--device-code", device_code, "cx3: device code in the information block")->check(NumberUpTo(0xFF));
  app.add_option("--fw-version", firmware_version, "cx3: firmware version (0xFFFF: none)")->check(NumberUpTo(0xFFFF));
  app.add_option("--bootloader-version", bootloader_version, "cx3: bootloader version")->check(NumberUpTo(0xFFFF));
  app.add_flag("--line-rate", options.line_rate, "take and give bytes no faster than the baud rate");
  app.add_flag("--vm-line", options.vm_line,
               "the pty is a virtual machine's serial port: bytes that arrive with a change of rate are "
               "taken at either rate");
  app.add_option("--fault", faults, "fault to show: NAME or NAME=N (repeatable)");
  // Returns from main on a parse error and also after --help or --version.
  CLI11_PARSE(app, argc, argv);

  options.generation = generation == "cx3" ? corvax_sim::Generation::kCx3 : corvax_sim::Generation::kHex;
  // The dereference relies on the text parsing with this same max: the option's check has already
  // accepted any given value, and the defaults above parse.
  options.device_code = static_cast<std::uint8_t>(*ParseNumber(device_code, 0xFF));
  options.firmware_version = static_cast<std::uint16_t>(*ParseNumber(firmware_version, 0xFFFF));
  options.bootloader_version = static_cast<std::uint16_t>(*ParseNumber(bootloader_version, 0xFFFF));
  // Faults are applied in the order given, so a later count for the same name replaces an earlier
  // one (garbage=3 then garbage=5 leaves 5); the first error stops with status 2.
  for (const std::string& fault : faults) {
    const std::string error = corvax_sim::ApplyFault(fault, options.faults);
    if (!error.empty()) {
      std::cerr << "corvax_sim: " << error << '\n';
      return 2;
    }
  }

  // Line-rate emulation times each byte in tens of microseconds; the default timer slack (50 us)
  // would add to every wait.
  if (options.line_rate) ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  // Stop requests arrive as readable data on a signalfd, handled by the event loop.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Blocked first, so SIGTERM and SIGINT stay pending and are read from the signalfd instead of
  // ending the process.
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  // A write that would raise SIGPIPE fails with EPIPE instead, so the process is not killed by it.
  signal(SIGPIPE, SIG_IGN);
  const corvax_sim::UniqueFd stop_fd(signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!stop_fd.valid()) {
    std::perror("corvax_sim: signalfd");
    return 1;
  }

  std::string error;
  std::optional<corvax_sim::PtyPort> port = corvax_sim::PtyPort::Open(options.link_path, &error);
  if (!port) {
    std::cerr << "corvax_sim: " << error << '\n';
    return 1;
  }
  // Created after the port: if it fails, returning destroys the port, whose destructor removes the
  // new symlink.
  corvax_sim::Recorder recorder(options.record_dir);
  if (!recorder.ok()) {
    std::cerr << "corvax_sim: cannot write into " << options.record_dir << '\n';
    return 1;
  }
  corvax_sim::Simulator simulator(options, *port, recorder, stop_fd.get());

  // Printed and flushed only once the port, its symlink and the recorder are ready, so a script
  // reading this line through a pipe may open the path at once.
  std::cout << options.link_path << '\n' << std::flush;
  return simulator.Run();
}
