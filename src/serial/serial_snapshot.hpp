#pragma once
// The serial number a job works with, fixed when the job starts: the window's radio buttons and
// field, or the command line's choice, may change during the job and then apply to the next one.

#include <cstdint>

#include "common/types.hpp"

namespace corvax {

// Where a job's number came from.
enum class SerialOrigin {
  None,    // no number is written
  Draw,    // drawn from the database and claimed there for this job
  Typed,   // typed by the operator (or given with --serial)
  Preset,  // the "sn.ini" preset
};

struct SerialSnapshot {
  std::uint32_t number = 0;  // the number to write when wanted
  bool wanted = false;       // whether the job writes a serial number at all
  SerialOrigin origin = SerialOrigin::None;
  bool claimed = false;  // a typed number claimed in the store for this job (factory mode)

  // The store holds a claim of the number for this job: it is recorded after success, released
  // after a job that wrote nothing, and otherwise stays claimed.
  [[nodiscard]] constexpr bool Claimed() const { return origin == SerialOrigin::Draw || claimed; }
};

// The rule by which a number is written: Manual mode, or Database mode with the database
// available.
[[nodiscard]] constexpr bool SerialNumberWanted(SerialMode mode, bool db_available) {
  return (mode == SerialMode::Database && db_available) || mode == SerialMode::Manual;
}

}  // namespace corvax
