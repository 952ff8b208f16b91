#include <cstdio>

#include "cli/commands.hpp"

namespace corvax::cli {

// Placeholder until the image readers land.
int RunDump(const DumpOptions&) { std::fprintf(stderr, "not built yet\n"); return 2; }

}  // namespace corvax::cli
