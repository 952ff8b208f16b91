#pragma once
// Control ids of the main window and the About box. Each widget carries its id as objectName
// ("1003"), so tests and tools find it.

namespace corvax {

inline constexpr int kIdOk = 1;
inline constexpr int kIdHelp = 32;
inline constexpr int kIdcLog = 1000;
inline constexpr int kIdcProgress = 1001;
inline constexpr int kIdcSelect = 1002;
inline constexpr int kIdcStart = 1003;
inline constexpr int kIdcSerial = 1004;
inline constexpr int kIdcName = 1006;
inline constexpr int kIdcSize = 1007;
inline constexpr int kIdcDate = 1008;
inline constexpr int kIdcVersion = 1009;
inline constexpr int kIdcExit = 1010;
inline constexpr int kIdcVersionLabel = 1011;
inline constexpr int kIdcSerialDatabase = 1013;
inline constexpr int kIdcSerialManual = 1014;
inline constexpr int kIdcSerialNone = 1015;
inline constexpr int kIdcDeviceCode = 1018;
inline constexpr int kIdcDeviceId = 1019;
inline constexpr int kIdcPort = 1020;
inline constexpr int kIdStatusBar = 0xE801;  // 59393

// Window menu command of the About box.
inline constexpr unsigned kIdmAboutBox = 0x0010;

}  // namespace corvax
