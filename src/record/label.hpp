#pragma once
// The label of a numbered logger: "cx_firm.ini" [label] names a printer and a template; after a
// factory job whose number was recorded the template, with the job's values filled in, goes to the
// printer as it is (ZPL or any text the printer takes raw).
//
//   printer=tcp://HOST:PORT  a raw socket (port 9100 of most label printers)
//   printer=lp:QUEUE         a raw print queue: `lp -d QUEUE -o raw` runs (no shell) with the
//                            label on its standard input
//   template=PATH            a relative path is taken from the folder of that cx_firm.ini
//
// Placeholders: {serial} ("%08X"), {version} ("02.16"), {device_id}, {date} (the job's UTC day,
// "YYYY-MM-DD") and {sha256_8} (the first 8 hex digits of the image's SHA-256).
//
// Sending has one time limit for everything (name lookup aside: connect and send, or the queue's
// command start to end). A label that could not be printed never changes a job's result.
//
// Thread: a LabelPrinter keeps no state between prints and may print from several threads.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "record/upload_record.hpp"

namespace corvax {

inline constexpr std::chrono::milliseconds kLabelLimit{5000};
// What the record's `label` holds when the label went to the printer.
inline constexpr std::string_view kLabelPrinted = "printed";

struct LabelSettings {
  std::string printer;        // "tcp://HOST:PORT" or "lp:QUEUE"; empty: no label printer
  std::string template_path;  // absolute, or as written when no settings file was found
};

// The [label] settings of the cx_firm.ini in config_dir (ending in '/'; empty: the lookup).
[[nodiscard]] LabelSettings ReadLabelSettings(const std::string& config_dir);

// tmpl with every placeholder replaced by the record's value; other text stays as it is.
[[nodiscard]] std::string FillLabelTemplate(std::string_view tmpl, const UploadRecord& record);

// Sends text to printer within limit. Empty on success, else the reason for the operator.
[[nodiscard]] std::string SendLabel(const std::string& printer, std::string_view text,
                                    std::chrono::milliseconds limit = kLabelLimit);

class LabelPrinter {
 public:
  explicit LabelPrinter(LabelSettings settings, std::chrono::milliseconds limit = kLabelLimit)
      : settings_(std::move(settings)), limit_(limit) {}
  // Reads the template, fills it in from record and sends it: kLabelPrinted, or why the label was
  // not printed.
  [[nodiscard]] std::string Print(const UploadRecord& record) const;
  [[nodiscard]] const LabelSettings& Settings() const { return settings_; }

 private:
  LabelSettings settings_;
  std::chrono::milliseconds limit_;
};

// The printer the settings in config_dir ask for; null when [label] printer is not set.
[[nodiscard]] std::shared_ptr<LabelPrinter> SettingsLabelPrinter(const std::string& config_dir);

// Prints record's label with the settings in config_dir, as after its job (a label printed again):
// kLabelPrinted, or why not (also when no printer is set).
[[nodiscard]] std::string PrintRecordLabel(const std::string& config_dir, const UploadRecord& record);

}  // namespace corvax
