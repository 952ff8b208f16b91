#pragma once
// Factory mode's guard on images: when the store's list of approved images holds any image, only
// those images go into loggers. Every front end asks here, with the digest of the selection (the
// very bytes a job sends), before it opens any port: the window at selection and at Start,
// corvax_cli upload --master, and each lane of a gang.

#include <optional>
#include <string>

#include "common/types.hpp"

namespace corvax {

class SerialSource;

// The first words of the refusal of an image that is not on the list.
inline constexpr std::string_view kTextNotApproved = "Image not approved for production";

// Outside factory mode: nothing. In factory mode: nothing when the list is empty or holds the
// image of info.sha256; else the refusal text (naming the SHA-256): the image is not on the list,
// or the list could not be read now and held images when this process last read it. A store that
// cannot be read is answered from what this process last learned from it (the last answer for this
// image); a store never read refuses nothing, so that a station whose store is down works on with a
// typed number as before. Uses the source's open store; a source without one opens the store its
// settings name (a station with no store set has no list). Runs on the source's thread.
[[nodiscard]] std::optional<std::string> ProductionImageRefusal(SerialSource& source, const FirmwareInfo& info);

// The same for a factory-mode front end that holds no open source (a typed number): the store
// named by the "cx_firm.ini" in config_dir.
[[nodiscard]] std::optional<std::string> ProductionImageRefusal(const std::string& config_dir,
                                                                const FirmwareInfo& info);

}  // namespace corvax
