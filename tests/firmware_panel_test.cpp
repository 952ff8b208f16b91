#include <gtest/gtest.h>

#include <cstring>

#include "job/firmware_file.hpp"

namespace corvax {
namespace {

FirmwareInfo Info(std::uint16_t version, std::uint32_t code, const char* id) {
  FirmwareInfo info;
  info.version = version;
  info.device_code = code;
  info.file_size = 1234;
  // Copies at most size - 1 bytes and leaves the last byte of the array as it was, so a long
  // identifier is cut off.
  std::strncpy(info.device_id.data(), id, info.device_id.size() - 1);
  return info;
}

TEST(PanelTexts, FormatsVersionCodeAndIdentifier) {
  struct Case {
    std::uint16_t version;
    std::uint32_t code;
    const char* id;
    const char* v;
    const char* c;
    const char* d;
  };
  // 0x1A0B gives "1a.0b", while code 0x1A3 gives "1A3": two digits is a minimum width, not a
  // limit, and 0x05 pads to "05".
  const Case cases[] = {
      {0x0216, 0x05, "CX3 logger", "02.16", "05", "CX3 logger"},
      {0x1A0B, 0x1A3, "", "1a.0b", "1A3", "??"},
      {0x0213, 0, "", "02.13", "??", "??"},
  };
  for (const auto& c : cases) {
    const PanelTexts t = MakePanelTexts("/fw/a.hex", Info(c.version, c.code, c.id));
    EXPECT_EQ(t.name, "/fw/a.hex");
    EXPECT_EQ(t.size, "1234 bytes");
    EXPECT_EQ(t.version, c.v);
    EXPECT_EQ(t.device_code, c.c);
    EXPECT_EQ(t.device_id, c.d);
    EXPECT_FALSE(t.date.empty());
  }
}

TEST(PanelTexts, EmptyPathEmptiesEverything) {
  const PanelTexts t = MakePanelTexts("", Info(0x0216, 5, "x"));
  EXPECT_TRUE(t.name.empty() && t.size.empty() && t.date.empty() && t.version.empty() && t.device_code.empty() &&
              t.device_id.empty());
  // The title is the path, a space, then the name; with no path the leading space remains.
  EXPECT_EQ(MakeWindowTitle(""), " Corvax Firmware Upload");
  EXPECT_EQ(MakeWindowTitle("/fw/a.cx3"), "/fw/a.cx3 Corvax Firmware Upload");
}

}  // namespace
}  // namespace corvax
