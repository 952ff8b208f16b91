#pragma once
// Firmware selection without the window: decide by content what a file is and the texts of the
// "File Info" panel; and the job's reading of the selected file when it starts. The window and
// corvax_cli both use these.

#include <string>
#include <string_view>

#include "common/image_file.hpp"
#include "common/types.hpp"

namespace corvax {

struct SelectedFirmware {
  bool accepted = false;  // false: refused; message says why
  bool is_cx3 = false;    // true: CX3 image (USB path); false: HEX image (serial-port path)
  FirmwareInfo info;      // what the reader found, with the file's SHA-256
  std::string message;    // "Cannot open" + " " + path when refused (a second line for a file
                          // above the size limit)
};

// Reads the file at path. The file is opened once and offered to each image reader in turn (CX3
// first, then the HEX check); the first that takes it decides the kind. Nothing but a regular file
// of at most kMaxImageFileBytes is read, and the HEX check streams the file (constant memory).
// `previous` is the FirmwareInfo the caller held: a CX3 image fills only version, file_size,
// device_code, device_id, file_time and sha256 and leaves its other fields as they were.
SelectedFirmware ClassifyFirmware(const std::string& path, const FirmwareInfo& previous = {});

// The second line of the refusal of a file above kMaxImageFileBytes.
inline constexpr std::string_view kTextFileTooLarge =
    "The file is larger than 64 MiB; no firmware image is that large.";
// The job's line when the file on disk is no longer the one that was selected.
inline constexpr std::string_view kTextFileChanged = "File has changed since it was selected; select it again";

// The selected file as a job reads it when it starts: once, whole, into memory.
enum class SelectedImageState {
  kSame,         // content holds the very bytes that were selected
  kNotFound,     // the path names nothing any more
  kNotReadable,  // not a regular file, or it cannot be read
  kTooLarge,     // above kMaxImageFileBytes
  kChanged,      // size, last-write time or SHA-256 differ from the selection's (or the selection
                 // recorded none), or the file changed while it was read
};
struct SelectedImage {
  SelectedImageState state = SelectedImageState::kNotFound;
  ImageFileContent content;
};
[[nodiscard]] SelectedImage ReadSelectedImage(const std::string& path, const FirmwareInfo& selected);

// Texts of the panel for a selected path; all empty when path is empty.
struct PanelTexts {
  std::string name;         // the full path
  std::string size;         // "%d bytes"
  std::string date;         // strftime "%x" of the local file time
  std::string version;      // "%02x.%02x"
  std::string device_code;  // "%02X", or "??" for 0
  std::string device_id;    // the identifier, or "??" when empty
};
PanelTexts MakePanelTexts(const std::string& path, const FirmwareInfo& info);

// Window title: path + " " + "Corvax Firmware Upload".
std::string MakeWindowTitle(const std::string& path);

}  // namespace corvax
