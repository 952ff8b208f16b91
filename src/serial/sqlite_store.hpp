#pragma once
// SQLite 3 back end of the serial-number database. The file must already exist (a missing file
// is a failure, never a fresh numbering); its tables are created when missing. A reservation is
// an exclusive open-file-description lock on byte N of the sidecar file "<db>.lock": another
// station's try fails at once, and the lock ends at release, at close, or when the process dies.

#include <memory>
#include <string>

#include "serial/serial_database.hpp"

namespace corvax {

// How long a writer waits for another station's write transaction, in milliseconds.
inline constexpr int kSqliteBusyTimeoutMs = 10000;

// Opens path; null with status filled on failure.
[[nodiscard]] std::unique_ptr<SerialStore> OpenSqliteStore(const std::string& path, DbStatus& status);

}  // namespace corvax
