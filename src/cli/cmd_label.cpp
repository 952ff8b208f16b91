// corvax_cli label: prints the label of a numbered logger again, from the factory store's record of
// the job that wrote its number, with the label settings the stations use.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/say.hpp"
#include "common/config.hpp"
#include "record/label.hpp"
#include "record/serial_text.hpp"
#include "serial/record_reader.hpp"

namespace corvax::cli {
namespace {

// Records of one number read to find its successful job (failed tries come before it).
constexpr std::size_t kRecordsOfOneNumber = 1000;

}  // namespace

int RunLabel(const LabelOptions& options) {
  const std::optional<std::uint32_t> serial =
      options.serial.size() <= kSerialTextMaxChars ? ParseSerialText(options.serial) : std::nullopt;
  if (!serial || *serial == 0) return Refuse(kExitRefused, kWrongSerial);

  const DatabaseSetting setting = ReadDatabaseSetting(ConfigDir());
  if (!setting.problem.empty()) return Refuse(kExitFailed, std::string(kCannotOpenDatabase) + setting.problem);
  DbStatus status;
  const std::unique_ptr<RecordReader> reader = OpenRecordReader(setting.location, status);
  if (reader == nullptr) return Refuse(kExitFailed, std::string(kCannotOpenDatabase) + status.description);

  UploadQuery query;
  query.serial = *serial;
  query.limit = kRecordsOfOneNumber;
  std::vector<StoredUpload> rows;
  if (status = reader->Uploads(query, rows); !status.ok()) {
    return Refuse(kExitFailed, std::string(kDatabaseError) + status.description);
  }
  // Newest first: the job that wrote the number into its logger.
  std::optional<UploadRecord> record;
  for (StoredUpload& row : rows) {
    if (row.result != 0) continue;
    record = StoredRecord(std::move(row));
    if (record) break;
  }
  if (!record) {
    return Refuse(kExitFailed, "The serial keys database has no record of serial number " + FormatSerial(*serial));
  }
  const std::string printed = PrintRecordLabel(ConfigDir(), *record);
  if (printed != kLabelPrinted) return Refuse(kExitFailed, "Label not printed: " + printed);
  std::printf("Label of serial number %s printed\n", FormatSerial(*serial).c_str());
  return kExitOk;
}

}  // namespace corvax::cli
