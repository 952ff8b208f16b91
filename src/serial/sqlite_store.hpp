#pragma once
// SQLite 3 back end of the serial-number database. The file must already exist (a missing file
// is a failure, never a fresh numbering); its tables are created when missing. A reservation is
// an exclusive open-file-description lock on the database file itself, on the byte at
// kSqliteReservationBase + N: far above the bytes SQLite locks (around 0x40000000), so the two
// kinds never meet. Another station's try fails at once; the lock ends at release, at close, or
// when the process dies, and no file exists that could be deleted or recreated under it.

#include <memory>
#include <string>

#include "serial/serial_database.hpp"

namespace corvax {

// How long a writer waits for another station's write transaction, in milliseconds.
inline constexpr int kSqliteBusyTimeoutMs = 10000;

// Offset of serial number 0's reservation byte in the database file (1 TiB; no byte is written).
inline constexpr long long kSqliteReservationBase = 1LL << 40;

// Opens path; null with status filled on failure.
[[nodiscard]] std::unique_ptr<SerialStore> OpenSqliteStore(const std::string& path, DbStatus& status);

}  // namespace corvax
