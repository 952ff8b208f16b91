/*
 * Tests how serial port names are gathered. It covers parsing a colon-separated list, natural
 * sorting with repeats removed and a size limit, and the environment override that replaces the
 * system scan. It also checks what the system scan itself may return.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "link/port_list.hpp"
#include "link/system_links.hpp"
#include "support/scoped_env.hpp"

namespace corvax {
namespace {

using test::ScopedEnv;
using Names = std::vector<std::string>;

TEST(PortList, ParsesColonSeparatedPaths) {
  struct Case {
    const char* text;
    Names expected;
  };
  // Empty segments are skipped, and repeats keep only their first position, so
  // "/dev/a:/dev/b:/dev/a:/dev/b" yields a then b.
  const Case cases[] = {
      {"", {}},
      {":::", {}},
      {"/dev/ttyS0", {"/dev/ttyS0"}},
      {"/dev/ttyUSB1:/dev/ttyS0", {"/dev/ttyUSB1", "/dev/ttyS0"}},  // given order kept
      {":/dev/a::/dev/b:", {"/dev/a", "/dev/b"}},
      {"/dev/a:/dev/b:/dev/a:/dev/b", {"/dev/a", "/dev/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParsePortList(c.text), c.expected);
  }
}

TEST(PortList, SortsNaturallyDropsRepeatsAndKeepsTheLimit) {
  struct Case {
    Names in;
    std::size_t max;
    Names expected;
  };
  // Digit runs compare by value, so ttyS2 comes before ttyS10. When values tie, the shorter run
  // comes first, as in tty1, tty01, tty001. A name that is a prefix of another sorts first. A
  // limit of 0 gives an empty list.
  const Case cases[] = {
      {{"/dev/ttyS10", "/dev/ttyS2", "/dev/ttyS1"}, 64, {"/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS10"}},
      {{"/dev/ttyUSB0", "/dev/ttyS0", "/dev/ttyACM0"}, 64, {"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB0"}},
      {{"/dev/ttyS1", "/dev/ttyS1", "/dev/ttyS0"}, 64, {"/dev/ttyS0", "/dev/ttyS1"}},
      {{"/dev/ttyS3", "/dev/ttyS1", "/dev/ttyS2"}, 2, {"/dev/ttyS1", "/dev/ttyS2"}},
      {{"/dev/ttyS1"}, 0, {}},
      {{"/dev/tty01", "/dev/tty1", "/dev/tty001"}, 64, {"/dev/tty1", "/dev/tty01", "/dev/tty001"}},
      {{"/dev/ttyUSB1x", "/dev/ttyUSB1"}, 64, {"/dev/ttyUSB1", "/dev/ttyUSB1x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SortedDistinct(c.in, c.max), c.expected);
  }
}

// A set override, even an empty one, replaces the system scan entirely. The limit is applied after
// repeats are dropped, so a limit of 1 keeps only sim-a.
TEST(ListSerialPorts, OverrideReplacesTheSystemList) {
  {
    ScopedEnv env(kSerialPortsEnv, "/tmp/sim-a::/tmp/sim-b:/tmp/sim-a");
    EXPECT_EQ(ListSerialPorts(64), (Names{"/tmp/sim-a", "/tmp/sim-b"}));
    EXPECT_EQ(ListSerialPorts(1), (Names{"/tmp/sim-a"}));
  }
  {
    ScopedEnv env(kSerialPortsEnv, "");
    EXPECT_TRUE(ListSerialPorts(64).empty());
  }
}

// With the override removed, every name must be a character device that stat can find, and
// controlling or pseudo-terminal nodes must be left out. The first entry must match the list taken
// with a limit of 1.
TEST(ListSerialPorts, SystemListHasOnlyDistinctDeviceNodesInOrder) {
  ::unsetenv(kSerialPortsEnv);
  const Names ports = ListSerialPorts(64);
  EXPECT_LE(ports.size(), 64u);
  EXPECT_TRUE(
      std::is_sorted(ports.begin(), ports.end(), [](const auto& a, const auto& b) { return NaturalLess(a, b); }));
  EXPECT_EQ(std::adjacent_find(ports.begin(), ports.end()), ports.end());
  for (const auto& p : ports) {
    SCOPED_TRACE(p);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // Terminals with no device behind them are not ports.
    EXPECT_NE(p.rfind("/dev/pts/", 0), 0u);
    EXPECT_NE(p, "/dev/tty");
    EXPECT_NE(p, "/dev/console");
    EXPECT_NE(p, "/dev/ptmx");
  }
  if (!ports.empty()) {
    EXPECT_EQ(ListSerialPorts(1), Names{ports.front()});
  }
}

}  // namespace
}  // namespace corvax
