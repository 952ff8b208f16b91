/*
 * Routes every core message to standard error as one flushed line, putting captions other than the
 * application's name before it, and builds the command line's refusal and warning helpers on that
 * sink.
 */
#include "cli/say.hpp"

#include <cstdio>

#include "common/message.hpp"

namespace corvax::cli {

void InstallMessageSink() {
  SetMessageSink([](std::string_view caption, std::string_view text, MessageIcon) {
    std::string line;
    if (caption != kAppName) {
      line += caption;
      line += ": ";
    }
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  });
}

int Refuse(int status, std::string_view text) {
  ShowMessage(kAppName, text, MessageIcon::Error);
  return status;
}

void Warn(std::string_view text) { ShowMessage(kAppName, text, MessageIcon::Warning); }

}  // namespace corvax::cli
