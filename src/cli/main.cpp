// corvax_cli: the command-line front end. Argument parsing only; every command lives in its own
// file and runs the same core code as the window.
#include <CLI/CLI.hpp>
#include <string>

#include "cli/commands.hpp"
#include "cli/say.hpp"
#include "common/trace.hpp"
#include "common/version.hpp"

// Declares the options of every subcommand, parses once, then runs the one subcommand given.
// Upload is reached by falling through every other subcommand's parsed() check, so checks added
// later must go above the upload steps.
int main(int argc, char** argv) {
  // Installed before anything can refuse, so parse-time, command and core messages all reach
  // standard error in the same form.
  corvax::cli::InstallMessageSink();
  CLI::App app{"corvax_cli: firmware upload for Corvax data loggers"};
  // Exactly one subcommand: none, or two, is a parse error (exit 2), and at most one parsed()
  // check below can be true.
  app.require_subcommand(1);
  app.set_version_flag("--version", "corvax_cli " + std::string(corvax::kVersionLabel));

  corvax::cli::InfoOptions info;
  auto* info_cmd = app.add_subcommand("info", "Show what the File Info panel shows for an image");
  info_cmd->add_option("file", info.path, "Firmware image (*.hex or *.cx3)")->required();
  info_cmd->add_flag("--json", info.json, "Print one JSON object");

  corvax::cli::DumpOptions dump;
  auto* dump_cmd = app.add_subcommand("dump", "Write what an upload would send, without a device");
  dump_cmd->add_option("file", dump.path, "Firmware image")->required();
  dump_cmd->add_option("--serial", dump.serial, "Serial number to place (hexadecimal)");
  dump_cmd->add_option("--out", dump.out, "Output file")->required();

  corvax::cli::UploadOptions upload;
  auto* upload_cmd = app.add_subcommand("upload", "Upload an image to a logger");
  upload_cmd->add_option("file", upload.path, "Firmware image")->required();
  upload_cmd->add_option("--serial", upload.serial, "Serial number to write (hexadecimal)");
  upload_cmd->add_flag("--master", upload.master, "Factory mode: allow a downgrade, numbers from the database");
  // Each --port given appends to upload.ports; the checks below decide whether the list is one
  // port or a gang.
  upload_cmd->add_option("--port", upload.ports,
                         "Serial port (HEX) or USB bridge (CX3: device path or usb-serial:ID), or auto; "
                         "repeatable with --gang");
  upload_cmd->add_flag("--json", upload.json, "JSON Lines events on standard output");
  upload_cmd->add_flag("--gang", upload.gang, "Program every listed (default: every found) bridge or port at once");

  corvax::cli::HistoryOptions history;
  auto* history_cmd =
      app.add_subcommand("history", "List the upload records of the local journal (with --db: of the factory store)");
  history_cmd->add_option("--serial", history.serial, "Only records of this serial number (hexadecimal)");
  history_cmd->add_option("--since", history.since, "Only records from this UTC date on (YYYY-MM-DD[THH:MM[:SS]])");
  history_cmd->add_flag("--failed", history.failed, "Only failed jobs");
  auto* history_json = history_cmd->add_flag("--json", history.json, "JSON Lines, one record per line");
  // Giving --csv and --json together is a parse error, which ends with exit 2 through the catch
  // below.
  history_cmd->add_flag("--csv", history.csv, "Comma-separated values with a header line")->excludes(history_json);
  // Kept outside HistoryOptions so that "--db" with no value can be told apart from no --db at
  // all, through history_db_opt->count().
  std::string history_db;
  auto* history_db_opt =
      history_cmd
          ->add_option("--db", history_db,
                       "Read the factory store (SQLite file or postgresql:// URI; cx_firm.ini's without a value) "
                       "instead of the journal")
          ->expected(0, 1);

  corvax::cli::SerialsOptions serials;
  auto* serials_cmd = app.add_subcommand(
      "serials", "List the open claims of the serial-number database (numbers that may be in a logger, unrecorded)");
  serials_cmd->add_option("--release", serials.release,
                          "Release the claim of this number (hexadecimal) once its logger has been checked");
  corvax::cli::ApproveOptions approve;
  auto* approve_cmd = app.add_subcommand(
      "approve", "Approve an image for production (factory mode then programs only approved images)");
  approve_cmd->add_option("file", approve.path, "Firmware image to approve");
  approve_cmd->add_option("--note", approve.note, "Why it is approved (kept with it and in the audit trail)");
  approve_cmd->add_flag("--list", approve.list, "List the approved images");
  approve_cmd->add_flag("--json", approve.json, "With --list: JSON Lines, one image per line");
  approve_cmd->add_option("--revoke", approve.revoke, "Take the image of this SHA-256 off the list");

  corvax::cli::AuditOptions audit;
  auto* audit_cmd = app.add_subcommand("audit", "List the audit trail of the factory store");
  audit_cmd->add_option("--since", audit.since, "Only rows from this UTC date on (YYYY-MM-DD[THH:MM[:SS]])");
  audit_cmd->add_flag("--json", audit.json, "JSON Lines, one row per line");

  corvax::cli::LabelOptions label;
  auto* label_cmd = app.add_subcommand("label", "Print the label of a numbered logger again (from the factory store)");
  label_cmd->add_option("serial", label.serial, "Serial number (hexadecimal)")->required();

  corvax::cli::ServeOptions serve;
  auto* serve_cmd = app.add_subcommand("serve", "Serve the line dashboard: the store's uploads, live, in a browser");
  serve_cmd->add_option("--listen", serve.listen, "Address to listen on, HOST:PORT (default 127.0.0.1:8470)");
  serve_cmd->add_option("--db", serve.db, "The store (SQLite file or postgresql:// URI) instead of cx_firm.ini's");
  serve_cmd->add_option("--token-file", serve.token_file,
                        "File holding the token every request needs (required beyond loopback)");
  std::string trace_file;
  // Belongs to upload only; the trace file is opened below, on the upload path alone.
  upload_cmd->add_option("--trace", trace_file,
                         "Write every byte on the wire, line change and protocol step to this file "
                         "(default: $CORVAX_TRACE)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help, the version or the parse error and returns CLI11's code. --help
    // and --version give 0 and end with kExitOk; every real parse error ends with kExitRefused,
    // like other refusals.
    const int rc = app.exit(e);
    return rc == 0 ? corvax::cli::kExitOk : corvax::cli::kExitRefused;
  }

  if (info_cmd->parsed()) return corvax::cli::RunInfo(info);
  if (dump_cmd->parsed()) return corvax::cli::RunDump(dump);
  if (serials_cmd->parsed()) return corvax::cli::RunSerials(serials);
  if (history_cmd->parsed()) {
    // --db given, even without a value, selects the factory store: an empty history.db means
    // cx_firm.ini's store, while an unset one means the local journal.
    if (history_db_opt->count() > 0) history.db = history_db;
    return corvax::cli::RunHistory(history);
  }
  if (serve_cmd->parsed()) return corvax::cli::RunServe(serve);
  if (approve_cmd->parsed()) return corvax::cli::RunApprove(approve);
  if (audit_cmd->parsed()) return corvax::cli::RunAudit(audit);
  if (label_cmd->parsed()) return corvax::cli::RunLabel(label);
  // Checked before any trace file is opened, so "--port a --port b" without --gang refuses with
  // exit 2 and leaves no trace behind.
  if (upload.ports.size() > 1 && !upload.gang) {
    return corvax::cli::Refuse(corvax::cli::kExitRefused, corvax::cli::kOnePortWithoutGang);
  }
  // A single --port without --gang moves to upload.port; for example "--port /dev/ttyUSB0" gives
  // upload.port "/dev/ttyUSB0". With --gang the list stays in upload.ports.
  if (!upload.ports.empty() && !upload.gang) upload.port = upload.ports.front();
  // The wire trace is process-wide and in place before the job opens any port.
  if (trace_file.empty()) trace_file = corvax::TraceFileSetting("");
  // A trace file that cannot be opened refuses the upload with exit 2, naming the file and the
  // reason, before any port is touched.
  if (std::string error; !corvax::StartTraceFile(trace_file, &error)) {
    return corvax::cli::Refuse(corvax::cli::kExitRefused,
                               std::string(corvax::cli::kCannotOpenTrace) + trace_file + ": " + error);
  }
  // RunUpload's status is the process's exit status.
  return corvax::cli::RunUpload(upload);
}
