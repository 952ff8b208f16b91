#include <cstdio>

#include "cli/commands.hpp"

namespace corvax::cli {

// Placeholders until the image readers and the jobs land.
int RunInfo(const InfoOptions&) { std::fprintf(stderr, "not built yet\n"); return 2; }
int RunDump(const DumpOptions&) { std::fprintf(stderr, "not built yet\n"); return 2; }
int RunUpload(const UploadOptions&) { std::fprintf(stderr, "not built yet\n"); return 2; }

}  // namespace corvax::cli
