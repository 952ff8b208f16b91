/*
 * Helpers shared by the window tests: reading one integer column from an SQLite file, building a
 * window environment whose desktop hooks only write into a DesktopRecord, stripping clock stamps
 * and job separators from log text, and waiting for the serial source. The environment's lambdas
 * hold `desktop` by reference, so the record must outlive every window built from it.
 */
#include "support.hpp"

#include <sqlite3.h>

#include <QRegularExpression>
#include <QStringList>
#include <QTest>

namespace corvax::test {

std::vector<long long> Column(const std::string& path, const char* sql) {
  std::vector<long long> out;
  sqlite3* db = nullptr;
  // On a failed open or prepare the list stays empty; a step that ends in an error rather than
  // SQLITE_DONE leaves the rows read so far. sqlite3_finalize and sqlite3_close both accept a null
  // handle, so every path reaches them.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) out.push_back(sqlite3_column_int64(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

DlgEnvironment MakeTestEnv(const QTemporaryDir& config, DesktopRecord& desktop, std::vector<std::string> args,
                           std::vector<std::string> ports) {
  DlgEnvironment env;
  env.args = std::move(args);
  env.config_dir = config.path().toStdString() + "/";
  // The port list is moved into the lambda, and each call returns a copy of it.
  env.list_serial_ports = [ports = std::move(ports)] { return ports; };
  env.list_usb_bridges = [] { return std::vector<std::string>{}; };
  env.choose_firmware = [&desktop](QWidget*) {
    ++desktop.choose_calls;
    return desktop.next_choice;
  };
  env.choose_log_file = [&desktop](QWidget*) { return desktop.next_log_file; };
  env.open_url = [&desktop](const QUrl& url) { desktop.opened_urls.push_back(url.toString().toStdString()); };
  env.devices.upload = [](JobSession&) { return 1; };  // no journal either: devices.records is null
  return env;
}

QString WithoutStamps(const QString& log) {
  // Matches "hh:mm:ss" at the line start plus the space after it, so "12:03:44 Started" becomes
  // "Started", while a bare "12:03:44" becomes an empty line that is kept.
  static const QRegularExpression stamp(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d( |$)"));
  QStringList kept;
  for (QString line : log.split(QLatin1Char('\n'))) {
    const QRegularExpressionMatch m = stamp.match(line);
    if (m.hasMatch()) line.remove(0, static_cast<int>(m.capturedLength()));
    // Tested after the stamp is removed, so "10:00:00 ==== job 2" is dropped as well.
    if (line.startsWith(QStringLiteral("==== job "))) continue;
    kept << line;
  }
  return kept.join(QLatin1Char('\n'));
}

bool SerialSettled(const CCorvax_firmDlg& dlg) {
  return QTest::qWaitFor([&dlg] { return !dlg.SerialBusy(); }, 15000);
}

}  // namespace corvax::test
