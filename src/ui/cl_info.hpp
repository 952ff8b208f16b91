#pragma once
// The program's command line. Its one switch, `master` (also -master, /master, --master), selects
// factory mode: serial numbers come from the database and the USB path may upload a version that
// is not newer than the logger's. Everything else on the command line (file names, other switches)
// is ignored without a message; --help and --version are answered before the window exists
// (app/start_options.hpp).

#include <string>
#include <string_view>
#include <vector>

namespace corvax {

// What the command line sets; both false unless `master` is given.
struct CommandLineFlags {
  bool factory_mode = false;
  bool allow_downgrade = false;
};

class CL_info {
 public:
  // flags: where ParseParam records the switch; not owned, must outlive this object.
  explicit CL_info(CommandLineFlags* flags) : m_pFlags(flags) {}
  virtual ~CL_info() = default;

  // One argument with its leading '/', '-' or "--" already removed (is_flag tells whether one was).
  // Exactly "master" (whole word, case-sensitive) sets both flags; the flags are not looked at.
  virtual void ParseParam(std::string_view param, bool is_flag, bool is_last);

  // Hands each argument after the program name to ParseParam in order, with a leading "--", or
  // else one leading '/' or '-', removed: master, -master, /master and --master all select factory
  // mode.
  void ParseCommandLine(const std::vector<std::string>& args);

  CommandLineFlags* m_pFlags;
};

}  // namespace corvax
