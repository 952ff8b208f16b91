#pragma once
// PostgreSQL back end of the serial-number database, through libpq. The tables carry an
// append-order column (id) and a unique index on ser_num.f_ser_num (added to tables made by
// older stations when they are opened). A reservation is a session
// advisory lock keyed by the ser_num_temp table and the number, so stations sharing the tables
// share the keys; it ends at release, when the connection closes, or when the process dies.
// Texts from libpq can echo connection parameters: every text this store returns has the
// connection's password removed.

#include <memory>
#include <string>
#include <string_view>

#include "serial/serial_database.hpp"

namespace corvax {

// Connecting gives up after this many seconds unless the URI sets connect_timeout itself.
inline constexpr int kPgConnectTimeoutS = 10;
// Any single statement is cancelled by the server after this many milliseconds.
inline constexpr int kPgStatementTimeoutMs = 10000;
// The station itself gives up on any call after this many milliseconds, whatever the server or
// the network does: the call is cancelled and the store fails from then on.
inline constexpr int kPgCallTimeoutMs = 10000;

// Opens the database named by uri; null with status filled on failure.
[[nodiscard]] std::unique_ptr<SerialStore> OpenPostgresStore(const std::string& uri, DbStatus& status,
                                                             int call_timeout_ms = kPgCallTimeoutMs);

// text with the password of uri (as written and percent-decoded) and any "user:password@" or
// "password=..." it contains replaced by "****".
[[nodiscard]] std::string RedactPassword(std::string_view text, std::string_view uri);

}  // namespace corvax
