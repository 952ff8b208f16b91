// corvax_firm: the operator window.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/corvax_firm_app.hpp"
#include "app/start_options.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (corvax::StartActionFor(args)) {
    case corvax::StartAction::kHelp: std::fputs(corvax::UsageText().c_str(), stdout); return 0;
    case corvax::StartAction::kVersion: std::fputs(corvax::VersionText().c_str(), stdout); return 0;
    case corvax::StartAction::kRun: break;
  }
  // Qt would abort with a page of platform-plugin advice; one line tells the operator what to do.
  if (!corvax::DisplayAvailable([](const char* name) { return std::getenv(name); }, args)) {
    std::fputs(corvax::NoDisplayText().c_str(), stderr);
    return 1;
  }
  corvax::CCorvax_firmApp app(argc, argv);
  return app.InitInstance();
}
