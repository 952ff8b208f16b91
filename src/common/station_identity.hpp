#pragma once
// Who and where this process is, as records, claims and the audit trail name it.

#include <string>

namespace corvax {

// The machine's host name; empty when the system cannot say.
[[nodiscard]] std::string HostName();

// The effective user's login name; $USER, then the numeric user id, when the user database has
// no entry for it.
[[nodiscard]] std::string OsUserName();

}  // namespace corvax
