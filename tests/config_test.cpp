#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/config.hpp"

namespace corvax {
namespace {

TEST(ReadIniString, SectionsAndKeysIgnoreCaseJunkLinesAreSkippedValuesBounded) {
  const auto path = std::filesystem::temp_directory_path() / "corvax_config_test.ini";
  {
    std::ofstream out(path);
    out << "[Database]\nFileName = /data/serials.db\nthis line is junk\n[serial]\nsn1=0000ABCD\n";
  }
  EXPECT_EQ(ReadIniString(path, "database", "filename", "", 499), "/data/serials.db");
  EXPECT_EQ(ReadIniString(path, "SERIAL", "SN1", "", 15), "0000ABCD");
  EXPECT_EQ(ReadIniString(path, "serial", "sn1", "", 4), "0000");
  EXPECT_EQ(ReadIniString(path, "serial", "missing", "dflt", 15), "dflt");
  EXPECT_EQ(ReadIniString(path.string() + ".absent", "serial", "sn1", "", 15), "");
  std::filesystem::remove(path);
}

TEST(ConfigDir, EnvironmentOverridesAndEndsInSlash) {
  ::setenv("CORVAX_CONFIG_DIR", "/tmp/some/dir", 1);
  EXPECT_EQ(ConfigDir(), "/tmp/some/dir/");
  ::unsetenv("CORVAX_CONFIG_DIR");
  const std::string dir = ConfigDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
}

}  // namespace
}  // namespace corvax
