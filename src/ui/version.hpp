#pragma once
// The program's own version, shown in the main window and in the About box.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/version.hpp"

namespace corvax {

inline constexpr std::uint16_t kProgramVersion = kVersionWord;  // major in the high byte
inline constexpr std::string_view kProgramBuild = kVersionBuild;

// "%02X.%02X %s" of the version bytes and the build text: "02.14 255B".
[[nodiscard]] std::string FormatVersionLabel();

}  // namespace corvax
