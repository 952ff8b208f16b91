#pragma once
// The commands of corvax_cli. Each returns the process exit status: 0 success, 1 the job failed,
// 2 a refused file or bad arguments.

#include <optional>
#include <string>

namespace corvax::cli {

struct InfoOptions {
  std::string path;
  bool json = false;
};

struct DumpOptions {
  std::string path;
  std::optional<std::string> serial;
  std::string out;
};

struct UploadOptions {
  std::string path;
  std::optional<std::string> serial;
  bool master = false;
  std::string port = "auto";
};

struct SerialsOptions {
  std::optional<std::string> release;  // a claimed number to release (hexadecimal)
};

int RunInfo(const InfoOptions& options);
int RunDump(const DumpOptions& options);
int RunUpload(const UploadOptions& options);
int RunSerials(const SerialsOptions& options);

}  // namespace corvax::cli
