/*
 * Checks two job rules through a recording front end. One is whether a serial number is wanted for
 * each pairing of serial mode and database flag. The other is how the progress callback turns each
 * progress type into a recorded position or a log line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job/job.hpp"
#include "support/recording_front.hpp"

namespace corvax {
namespace {

using test::RecordingFront;

TEST(SerialNumberWanted, FollowsModeAndDatabase) {
  struct Case {
    SerialMode mode;
    bool db;
    bool wanted;
  };
  // The table gives the rule: Database mode wants a serial only when a database is present, Manual
  // always wants one, and None never does.
  const Case cases[] = {
      {SerialMode::Database, true, true}, {SerialMode::Database, false, false}, {SerialMode::Manual, false, true},
      {SerialMode::Manual, true, true},   {SerialMode::None, true, false},      {SerialMode::None, false, false},
  };
  for (const auto& c : cases) {
    RecordingFront f;
    f.mode = c.mode;
    f.db = c.db;
    EXPECT_EQ(f.Request().serial.wanted, c.wanted) << static_cast<int>(c.mode) << " db=" << c.db;
  }
}

TEST(JobProgressCallback, MapsTypesToLogAndProgress) {
  RecordingFront f;
  JobSession& s = f.Session();
  EXPECT_EQ(JobProgressCallback(kProgressReport, 512, "", &s), 0);
  // A report with a negative position and text adds a log line but no position, so the position
  // list ends up holding only 512.
  JobProgressCallback(kProgressReport, -1, "device found", &s);
  JobProgressCallback(kProgressFound, 0, "", &s);
  // Attempt and Done records add nothing to either list, whatever text they carry.
  JobProgressCallback(kProgressAttempt, 7, "ignored", &s);
  JobProgressCallback(kProgressDone, 9, "ignored", &s);
  EXPECT_EQ(f.positions, (std::vector<int>{512}));
  EXPECT_EQ(f.lines, (std::vector<std::string>{"device found", "Device found... Uploading... Please stand by..."}));
}

}  // namespace
}  // namespace corvax
