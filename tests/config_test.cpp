// Settings files: the reader's table of cases, refused file kinds, the per-file lookup order and
// its messages, and the database location relative to the settings file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/config.hpp"
#include "common/message.hpp"
#include "support/in_child.hpp"
#include "support/scoped_env.hpp"

namespace corvax {
namespace {

namespace fs = std::filesystem;

// One row of the table. std::nullopt in expected means the key must not be found at all, which
// differs from a key with an empty value (the "empty value" row expects "").
struct IniCase {
  const char* name;
  std::string text;
  const char* section;
  const char* key;
  std::optional<std::string> expected;
};

TEST(FindIniValue, TableOfCases) {
  // long_value is 499 characters, the same figure later passed to ReadDatabaseSetting as its
  // limit. longer_value is 20 + 600 + 28 = 648 characters. Both rows expect the whole value back,
  // so FindIniValue itself cuts nothing; any length limit comes later.
  const std::string long_value(499, 'v');
  const std::string longer_value = "postgresql://u@h/db?" + std::string(600, 'x') + "&options=-csearch_path%3Dst2";
  // Names in sections and keys compare without case. In "first section of a name only", [S] counts
  // as the same name as [s], yet k under it is not found: only the first section of that name is
  // searched. The two "indented line" rows share one text: leading blanks neither join a line to
  // the one before nor hide its key.
  const IniCase cases[] = {
      {"plain", "[database]\nfilename=/data/s.db\n", "database", "filename", "/data/s.db"},
      {"names ignore case", "[DataBase]\nFileName = x\n", "database", "FILENAME", "x"},
      {"blanks around name and value", "  [ serial ]  \n\t sn1 \t=\t 0000ABCD \t\n", "serial", "sn1", "0000ABCD"},
      {"no trailing newline", "[serial]\nsn1=1", "serial", "sn1", "1"},
      {"CR LF", "[serial]\r\nsn1=12\r\n", "serial", "sn1", "12"},
      {"lone CR ends a line", "[a]\rk=1\r[serial]\rsn1=2\r", "serial", "sn1", "2"},
      {"first duplicate key wins", "[s]\nk=a\nk=b\n", "s", "k", "a"},
      {"first section of a name only", "[s]\nx=1\n[t]\n[S]\nk=late\n", "s", "k", std::nullopt},
      {"indented line is its own line", "[s]\nk=a\n  more=b\n", "s", "k", "a"},
      {"indented line is a key", "[s]\nk=a\n  more=b\n", "s", "more", "b"},
      {"';' inside a value is text", "[s]\nk=x ; not a comment\n", "s", "k", "x ; not a comment"},
      {"';' line is a comment", "[s]\n;k=commented\n  ; k=also\nk=real\n", "s", "k", "real"},
      {"'#' is not a comment", "[s]\n#k=1\n", "s", "#k", "1"},
      {"quotes removed", "[s]\nk=\" a b \"\nq='x'\n", "s", "k", " a b "},
      {"single quotes removed", "[s]\nq='x'\n", "s", "q", "x"},
      {"unmatched quote kept", "[s]\nk=\"x\n", "s", "k", "\"x"},
      {"value with '=' kept whole", "[s]\nk=a=b==\n", "s", "k", "a=b=="},
      {"empty value", "[s]\nk=\n", "s", "k", ""},
      {"499 characters intact", "[database]\nfilename=" + long_value + "\n", "database", "filename", long_value},
      {"long line intact", "[database]\nfilename=" + longer_value + "\n", "database", "filename", longer_value},
      {"junk lines skipped", "[s]\njunk\n=nokey\nk=1\n", "s", "k", "1"},
      {"key in another section", "[a]\nk=1\n[b]\n", "b", "k", std::nullopt},
      {"key before any section", "k=1\n[s]\n", "s", "k", std::nullopt},
      {"section without ']'", "[s\nk=1\n", "s", "k", "1"},
      {"byte-order mark", "\xEF\xBB\xBF[s]\nk=1\n", "s", "k", "1"},
      {"empty text", "", "s", "k", std::nullopt},
  };
  // SCOPED_TRACE labels any failure with the row's name. EXPECT_EQ, not ASSERT, lets every row run
  // after one fails.
  for (const IniCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindIniValue(c.text, c.section, c.key), c.expected);
  }
}

// Each test gets a new folder under /tmp and collects, in order, the text of every message passed
// to the message sink. TearDown puts back the sink that was there before and deletes the folder.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so the pattern must be a writable array. A null result
    // stops the test before root_ is set from it.
    char pattern[] = "/tmp/corvax_settings_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // SetMessageSink returns the sink it replaces, which is kept for TearDown. The lambda keeps
    // only the text and ignores the first argument and the icon.
    previous_sink_ =
        SetMessageSink([this](std::string_view, std::string_view text, MessageIcon) { messages_.emplace_back(text); });
  }
  void TearDown() override {
    SetMessageSink(std::move(previous_sink_));
    fs::remove_all(root_);
  }
  // The path is taken under root_. Missing parent folders are made first, and an existing file is
  // overwritten. The full path is returned for passing to the code under test.
  std::string Write(const fs::path& relative, const std::string& text) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path.string();
  }
  // exe, xdg, home and etc folders under the test's root.
  SettingsEnvironment Env() const {
    // config_dir_env is left as constructed, so a lookup with this environment searches the
    // folders unless a test sets it.
    SettingsEnvironment env;
    env.exe_dir = (root_ / "bin").string();
    env.xdg_config_home = (root_ / "xdg").string();
    env.home = (root_ / "home").string();
    env.system_dir = (root_ / "etc/corvax_firm").string();
    return env;
  }

  fs::path root_;
  std::vector<std::string> messages_;
  MessageSink previous_sink_;
};

TEST_F(SettingsTest, OnlyRegularFilesAreReadAndEachRefusalNamesThePath) {
  const std::string file = Write("a.ini", "[serial]\nsn1=0000ABCD\n");
  // ReadIniValue gives the value and, on failure, a problem text.
  EXPECT_EQ(ReadIniValue(file, "serial", "sn1").value, "0000ABCD");
  // The last argument caps the characters kept: "0000ABCD" with 4 becomes "0000". Upper-case
  // section and key names still match.
  EXPECT_EQ(ReadIniString(file, "SERIAL", "SN1", "", 4), "0000");
  EXPECT_EQ(ReadIniString(file, "serial", "missing", "dflt", 15), "dflt");

  const std::string fifo = (root_ / "fifo.ini").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // One byte past the size limit; the content is only newlines.
  const std::string big = Write("big.ini", std::string(kMaxSettingsFileBytes + 1, '\n'));
  const struct {
    std::string path;
    const char* problem;
  } refused[] = {
      {fifo, "is not a regular file"},            // would block a reader waiting for a writer
      {"/dev/zero", "is not a regular file"},     // would never end
      {root_.string(), "is not a regular file"},  // a folder
      {big, "is too large"},
      {(root_ / "absent.ini").string(), "not found"},
  };
  // Every refusal leaves no value. Its problem text quotes the path in double quotes and says why.
  for (const auto& r : refused) {
    SCOPED_TRACE(r.path);
    const IniRead read = ReadIniValue(r.path, "serial", "sn1");
    EXPECT_FALSE(read.value.has_value());
    EXPECT_NE(read.problem.find("\"" + r.path + "\""), std::string::npos) << read.problem;
    EXPECT_NE(read.problem.find(r.problem), std::string::npos) << read.problem;
  }
  // Through the string reader: the fallback, and one message for a file that is there but unusable.
  EXPECT_EQ(ReadIniString(fifo, "serial", "sn1", "fb", 15), "fb");
  // A second read of the same unusable file, with a different key, still falls back.
  EXPECT_EQ(ReadIniString(fifo, "serial", "other", "fb", 15), "fb");
  EXPECT_EQ(ReadIniString((root_ / "absent.ini").string(), "serial", "sn1", "", 15), "");
  // Across the two fifo reads and the absent file, exactly one message is expected, and it names
  // the fifo. The unusable file is reported once, and the absent file not at all.
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_NE(messages_[0].find(fifo), std::string::npos);
}

TEST_F(SettingsTest, EachFileIsTakenFromTheFirstFolderThatHoldsIt) {
  SettingsEnvironment env = Env();
  const std::string bin = (root_ / "bin/").string();
  const std::string xdg = (root_ / "xdg/corvax_firm/").string();
  const std::string home = (root_ / "home/.config/corvax_firm/").string();
  const std::string etc = (root_ / "etc/corvax_firm/").string();
  // Each folder ends in '/'. The exe folder is used as given, while the xdg folder gets
  // corvax_firm appended. The system folder is last.
  EXPECT_EQ(SettingsFolders(env), (std::vector<std::string>{bin, xdg, etc}));
  env.xdg_config_home.reset();
  // Without XDG_CONFIG_HOME, home/.config/corvax_firm takes the second place.
  EXPECT_EQ(SettingsFolders(env), (std::vector<std::string>{bin, home, etc}));
  // A fresh environment puts xdg back for the rest of the test.
  env = Env();

  // Nothing anywhere: the message lists every path looked at.
  SettingsLocation found = FindSettingsFile("cx_firm.ini", env);
  EXPECT_TRUE(found.path.empty());
  for (const std::string& folder : {bin, xdg, etc}) {
    EXPECT_NE(found.problem.find("\"" + folder + "cx_firm.ini\""), std::string::npos) << found.problem;
  }

  // Per file: each one comes from the first folder that has it.
  Write("etc/corvax_firm/cx_firm.ini", "");
  Write("etc/corvax_firm/sn.ini", "");
  EXPECT_EQ(FindSettingsFile("cx_firm.ini", env).path, etc + "cx_firm.ini");
  Write("xdg/corvax_firm/cx_firm.ini", "");
  EXPECT_EQ(FindSettingsFile("cx_firm.ini", env).path, xdg + "cx_firm.ini");
  Write("bin/cx_firm.ini", "");
  EXPECT_EQ(FindSettingsFile("cx_firm.ini", env).path, bin + "cx_firm.ini");
  // The lookup is per file. bin now holds cx_firm.ini, but sn.ini exists only under etc, so it
  // still comes from there.
  EXPECT_EQ(FindSettingsFile("sn.ini", env).path, etc + "sn.ini");

  // CORVAX_CONFIG_DIR replaces the search; a folder that is not there is said to be missing.
  env.config_dir_env = (root_ / "own").string();
  // The variable's folder becomes the only one searched, with '/' appended.
  EXPECT_EQ(SettingsFolders(env), (std::vector<std::string>{(root_ / "own/").string()}));
  found = FindSettingsFile("cx_firm.ini", env);
  EXPECT_TRUE(found.path.empty());
  EXPECT_NE(found.problem.find("\"" + *env.config_dir_env + "\" (CORVAX_CONFIG_DIR) does not exist"), std::string::npos)
      << found.problem;
  fs::create_directories(root_ / "own");
  found = FindSettingsFile("cx_firm.ini", env);
  // Once that folder exists, only the one candidate path is named as not found.
  EXPECT_EQ(found.problem, "settings file \"" + (root_ / "own/cx_firm.ini").string() + "\" not found");
  Write("own/cx_firm.ini", "");
  EXPECT_EQ(FindSettingsFile("cx_firm.ini", env).path, (root_ / "own/cx_firm.ini").string());
}

TEST_F(SettingsTest, AConfigFolderThatIsAFileOrMayNotBeSearchedIsSaidSo) {
  Write("plain-file", "");
  Write("locked/cx_firm.ini", "[help]\nhost=x\n");
  Write("bin/cx_firm.ini", "");
  // mkdtemp makes root_ 0700. The child running as user nobody needs search permission here to
  // reach any folder below.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  // Without the execute bit nothing inside can be looked up, though the listing could be read.
  ASSERT_EQ(::chmod((root_ / "locked").c_str(), 0600), 0);  // readable, not searchable
  // The first folder of the normal search gets the same treatment, for the case without the
  // variable.
  ASSERT_EQ(::chmod((root_ / "bin").c_str(), 0600), 0);
  const std::string named = "settings folder \"" + (root_ / "plain-file").string() + "\" (CORVAX_CONFIG_DIR)";
  const std::string locked = "settings folder \"" + (root_ / "locked").string() + "\" (CORVAX_CONFIG_DIR)";
  const struct {
    std::optional<std::string> config_dir;
    std::string problem;
  } cases[] = {
      {(root_ / "plain-file").string(), named + " is not a folder"},
      {(root_ / "plain-file/sub").string(),
       "settings folder \"" + (root_ / "plain-file/sub").string() + "\" (CORVAX_CONFIG_DIR) is not a folder"},
      {(root_ / "locked").string(), locked + " is not accessible: Permission denied"},
      // Without the variable: a folder of the lookup that may not be searched could hold the file.
      {std::nullopt,
       "settings file \"" + (root_ / "bin/cx_firm.ini").string() + "\" is not accessible: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    // Permissions bind root only when it gives up its privileges: the lookup runs as nobody.
    const test::ChildRun run = test::RunInChild([&](std::string& text) {
      // The group is dropped first, because after setuid the process can no longer change it.
      // Status 2 marks a failed drop, apart from a wrong result (1).
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 2;
      SettingsEnvironment env = Env();
      env.config_dir_env = c.config_dir;
      const SettingsLocation found = FindSettingsFile("cx_firm.ini", env);
      text = found.problem;
      // Success needs no path and no "absent" mark: these refusals must differ from a file that is
      // simply missing.
      return found.path.empty() && !found.absent ? 0 : 1;
    });
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.text, c.problem);
  }
  // Reported where a value is read, like a folder that does not exist.
  const test::ScopedEnv env(kConfigDirEnv, (root_ / "plain-file").string());
  // A bare file name is resolved through the lookup, which reads the real environment that
  // ScopedEnv set. The bad folder then shows up as one message.
  EXPECT_EQ(ReadIniString("cx_firm.ini", "help", "host", "", 15), "");
  EXPECT_EQ(messages_, std::vector<std::string>{named + " is not a folder"});
  // The execute bits go back so TearDown's remove_all can enter these folders and delete their
  // contents.
  ASSERT_EQ(::chmod((root_ / "locked").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((root_ / "bin").c_str(), 0700), 0);
}

TEST_F(SettingsTest, ProcessLookupFollowsTheEnvironmentAndReportsAMissingFolderOnce) {
  const std::string own = (root_ / "own").string();
  fs::create_directories(own);
  Write("own/sn.ini", "[serial]\nsn1=0000ABCD\n");
  {
    const test::ScopedEnv env(kConfigDirEnv, own);
    // ConfigDir() gives an empty prefix here. ConfigDir() + "sn.ini" is then a bare name, found
    // through the lookup that follows CORVAX_CONFIG_DIR.
    EXPECT_EQ(ConfigDir(), "");
    EXPECT_EQ(ReadIniString(ConfigDir() + "sn.ini", "serial", "sn1", "", 15), "0000ABCD");
    // A file that is missing from an existing folder gives the fallback and, as checked below, no
    // message.
    EXPECT_EQ(ReadIniString(ConfigDir() + "cx_firm.ini", "help", "host", "", 15), "");
  }
  EXPECT_TRUE(messages_.empty());
  {
    const test::ScopedEnv env(kConfigDirEnv, own + "/missing");
    EXPECT_EQ(ReadIniString("sn.ini", "serial", "sn1", "", 15), "");
    EXPECT_EQ(ReadIniString("cx_firm.ini", "help", "host", "", 15), "");
  }
  // Two reads under the missing folder produced exactly one message.
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], "settings folder \"" + own + "/missing\" (CORVAX_CONFIG_DIR) does not exist");
}

TEST_F(SettingsTest, DatabaseLocationIsRelativeToTheSettingsFileThatNamesIt) {
  const std::string dir = (root_ / "conf/").string();
  const struct {
    const char* ini;  // nullptr: no cx_firm.ini
    std::string location;
    std::string problem;
  } cases[] = {
      {"[database]\nfilename=serials.db\n", dir + "serials.db", ""},
      {"[database]\nfilename=sub/s.db\n", dir + "sub/s.db", ""},
      {"[database]\nfilename=/abs/s.db\n", "/abs/s.db", ""},
      {"[database]\nfilename=postgresql://u@h/db\n", "postgresql://u@h/db", ""},
      {"[database]\nfilename=\n", "", "no [database] filename in \"" + dir + "cx_firm.ini\""},
      {"[other]\n", "", "no [database] filename in \"" + dir + "cx_firm.ini\""},
      {nullptr, "", "settings file \"" + dir + "cx_firm.ini\" not found"},
  };
  // conf is rebuilt for each row so an earlier cx_firm.ini cannot leak into a case that expects
  // none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini == nullptr ? "none" : c.ini);
    fs::remove_all(root_ / "conf");
    fs::create_directories(root_ / "conf");
    if (c.ini != nullptr) Write("conf/cx_firm.ini", c.ini);
    const DatabaseSetting setting = ReadDatabaseSetting(dir, 499);
    EXPECT_EQ(setting.location, c.location);
    EXPECT_EQ(setting.problem, c.problem);
  }
  // Through the lookup, relative to the folder where the file was found.
  Write("own/cx_firm.ini", "[database]\nfilename=s.db\n");
  const test::ScopedEnv env(kConfigDirEnv, (root_ / "own").string());
  // With ConfigDir() empty, the name resolves against the folder where the lookup found
  // cx_firm.ini.
  EXPECT_EQ(ReadDatabaseSetting(ConfigDir(), 499).location, (root_ / "own/s.db").string());
  // The length limit applies to the setting as written.
  Write("own/cx_firm.ini", "[database]\nfilename=/" + std::string(600, 'd') + "\n");
  // The written value is 1 + 600 = 601 characters. The first 499 are kept, giving '/' followed by
  // 498 'd's.
  EXPECT_EQ(ReadDatabaseSetting(ConfigDir(), 499).location, "/" + std::string(498, 'd'));
}

}  // namespace
}  // namespace corvax
