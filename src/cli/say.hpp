#pragma once
// What corvax_cli says on standard error and the exit status it ends with: one table, so a refusal
// reads and ends the same whether the command line or the core's shared code refused. Every such
// line goes through the core's message sink, which main() points at standard error once.

#include <string>
#include <string_view>

namespace corvax::cli {

// Exit statuses of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;   // the job, the journal or the database failed
inline constexpr int kExitRefused = 2;  // a refused file, number or argument

// Texts; a trailing blank or ": " is followed by the file, value or reason.
inline constexpr std::string_view kWrongSerial = "Wrong serial number";
inline constexpr std::string_view kCannotOpen = "Cannot open ";
inline constexpr std::string_view kCannotWrite = "Cannot write ";
inline constexpr std::string_view kOnePortWithoutGang = "--port: only one port without --gang";
inline constexpr std::string_view kCannotOpenTrace = "Cannot open trace file ";
inline constexpr std::string_view kNoUsbBridge = "No USB bridge found";
inline constexpr std::string_view kNoSerialPort = "No serial port found";
inline constexpr std::string_view kNotASerial = "--serial: not a serial number: ";
inline constexpr std::string_view kNotADate = "--since: not a date (YYYY-MM-DD[THH:MM[:SS]]): ";
inline constexpr std::string_view kNoJournalPlace =
    "No place for the upload journal (neither XDG_STATE_HOME nor HOME is set)";
inline constexpr std::string_view kCannotOpenDatabase = "Cannot open serial keys database \n";
inline constexpr std::string_view kDatabaseError = "Database error\n";

// Points the core's message sink at standard error: each message as its text on its own line; a
// caption other than the application's name (a box title such as "RS232 Error") goes before it
// as "caption: ". Called once, first thing in main().
void InstallMessageSink();

// Says `text` as an error through the sink and returns `status`: `return Refuse(kExitRefused, ...)`.
int Refuse(int status, std::string_view text);

// Says `text` as a warning; the command goes on.
void Warn(std::string_view text);

}  // namespace corvax::cli
