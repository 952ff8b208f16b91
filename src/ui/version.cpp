/*
 * Builds the version label: the version word's high and low bytes as two-digit hex, then the build
 * text.
 */
#include "ui/version.hpp"

#include <array>
#include <cstdio>

namespace corvax {

std::string FormatVersionLabel() {
  std::array<char, 32> buf{};
  std::snprintf(buf.data(), buf.size(), "%02X.%02X %.*s", (kProgramVersion >> 8) & 0xFFU, kProgramVersion & 0xFFU,
                static_cast<int>(kProgramBuild.size()), kProgramBuild.data());
  return buf.data();
}

}  // namespace corvax
