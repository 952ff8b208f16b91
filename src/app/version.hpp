#pragma once
// The program's own version, shown in the main window and in the About box.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvax {

inline constexpr std::uint16_t kProgramVersion = 0x0214;  // major in the high byte
inline constexpr std::string_view kProgramBuild = "255B";

// "%02X.%02X %s" of the version bytes and the build text: "02.14 255B".
[[nodiscard]] std::string FormatVersionLabel();

}  // namespace corvax
