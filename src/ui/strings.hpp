#pragma once
// The program's string table: operator texts loaded by number in the window and the About box.

#include <string_view>

namespace corvax {

inline constexpr int kIdsAboutBox = 101;
inline constexpr std::string_view kStrAboutBox = "&About corvax_firm...";  // About entry of the window menu
inline constexpr int kIdsCannotOpen = 103;
inline constexpr std::string_view kStrCannotOpen = "Cannot open";  // refused firmware file, before its path
inline constexpr int kIdsReady = 104;
inline constexpr std::string_view kStrReady = "Ready";  // status bar, pane 0
inline constexpr int kIdsProgressPane = 105;
inline constexpr std::string_view kStrProgressPane = " ";  // status bar, pane 1 (holds the progress bar)
inline constexpr int kIdsTitle = 106;
inline constexpr std::string_view kStrTitle = "Corvax Firmware Upload";  // end of the window title

// The state of the window's job in its status bar.
inline constexpr std::string_view kStrUploading = "Uploading...";
inline constexpr std::string_view kStrUploadSucceeded = "Upload succeeded";
inline constexpr std::string_view kStrUploadFailed = "Upload failed";
inline constexpr std::string_view kStrSaveLog = "Save &Log...";  // window menu and the log's menu

// The text of a string id above; empty for an unknown id.
[[nodiscard]] constexpr std::string_view LoadString(int id) {
  switch (id) {
    case kIdsAboutBox: return kStrAboutBox;
    case kIdsCannotOpen: return kStrCannotOpen;
    case kIdsReady: return kStrReady;
    case kIdsProgressPane: return kStrProgressPane;
    case kIdsTitle: return kStrTitle;
    default: return {};
  }
}

}  // namespace corvax
