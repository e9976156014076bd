/*
 * Builds small installations in a temporary data folder, runs the report over them and compares
 * the text it writes. The fixture points XDG_DATA_HOME at that folder and pins the zone and the
 * clock, so that the paths and the start time are known in advance. Each test lays out its files
 * or environment first and then calls Report, which hands back the text and the result. The cases
 * run from no product folder, through a full and a versionless one, to environments that end the
 * report early.
 */
#include "desktop/win/application/diagnostic.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdlib.h>
#include <string>
#include <time.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/manual_clock.h"
#include "testing/test_database.h"

namespace {

using ::testing::ElementsAreArray;

// 2024-03-05 14:07:09 UTC.
constexpr int64_t kNow = 1709647629 * int64_t{1000000};
constexpr char kHeader[] = "\n\n\n\n========================================================";

// Sets an environment variable for one test, and puts it back.
class ScopedEnv {
 public:
  // A null `value` removes the variable. The old value is copied before setenv, which may
  // invalidate what getenv returned, and tzset makes a changed TZ take effect. `name` is kept as a
  // pointer and must outlive the object.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
    tzset();
  }
  // An earlier empty value comes back as empty, not as unset: had_ tells the two apart.
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
    tzset();
  }

 private:
  const char* const name_;
  bool had_ = false;
  std::string old_;
};

// Makes missing parent folders too, so writing app-1.0/cef.log also creates the version folder.
// The stream is a temporary that closes within the statement.
void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class DiagnosticTest : public ::testing::Test {
 protected:
  // Makes the data folder but not the product's: a test that writes nothing is the never-installed
  // machine.
  DiagnosticTest() { std::filesystem::create_directories(data_); }
  // Runs before the members go, so the folder is removed while the environment still names it; the
  // variables are restored after.
  ~DiagnosticTest() override { std::filesystem::remove_all(root_); }

  // The report's text, and whether it got through.
  std::string Report(bool* complete) {
    std::FILE* report = std::tmpfile();
    EXPECT_NE(report, nullptr);
    *complete = diagnostic::GenerateDiagnostic(report);
    // Reading after writing on one stream needs a reposition in between; this also returns to the
    // report's first byte.
    std::rewind(report);
    std::string text;
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), report)) > 0) text.append(buffer, n);
    std::fclose(report);
    return text;
  }

  const std::string root_ = syncer::testing::NewTestPath();
  const std::string data_ = root_ + "/data";
  const std::string product_ = data_ + "/Plix";
  ScopedEnv zone_{"TZ", "UTC"};
  ScopedEnv data_home_{"XDG_DATA_HOME", data_.c_str()};
  syncer::testing::ManualClock clock_{kNow};
};

TEST_F(DiagnosticTest, NeverInstalledGivesEveryNotFoundLineAndStillCompletes) {
  bool complete = false;
  // A file that cannot be found has its BEGIN line but no END line. The missing product folder is
  // reported twice, by the listing and again by the search for version folders, the second time
  // without a BEGIN line.
  const std::string expected = std::string(kHeader) + "\n" +
                               "Beginning diagnostics at Tue Mar  5 14:07:09 2024\n"
                               "====== BEGIN Dump " +
                               data_ +
                               "/SquirrelTemp/SquirrelSetup.log BEGIN ======\n"
                               "Could not find " +
                               data_ +
                               "/SquirrelTemp/SquirrelSetup.log.\n"
                               "Win32 Error: No such file or directory\n"
                               "====== BEGIN Dir " +
                               product_ +
                               " BEGIN ======\n"
                               "File is not a directory: " +
                               product_ +
                               "\n"
                               "====== BEGIN Dump " +
                               product_ +
                               "/SquirrelSetup.log BEGIN ======\n"
                               "Could not find " +
                               product_ +
                               "/SquirrelSetup.log.\n"
                               "Win32 Error: No such file or directory\n"
                               "File is not a directory: " +
                               product_ + "\n";
  EXPECT_EQ(Report(&complete), expected);
  EXPECT_TRUE(complete);
}

TEST_F(DiagnosticTest, InstalledVersionsHaveTheirLogsCopied) {
  WriteFile(data_ + "/SquirrelTemp/SquirrelSetup.log", "setup line\n");
  WriteFile(product_ + "/SquirrelSetup.log", "");
  WriteFile(product_ + "/Update.exe", "12345");
  WriteFile(product_ + "/app-1.0/cef.log", "cef says\n");
  // The report adds no line end of its own: the END marker is expected on the same line as this
  // text.
  WriteFile(product_ + "/app-1.0/plix.log", "no line end");
  WriteFile(product_ + "/app-2.0/plix.log", std::string(3000, 'x') + "\n");  // three chunks
  // Matches app-* by name but is a file: the listing must show it, the log dumps must not.
  WriteFile(product_ + "/app-notes.txt", "not a folder");
  bool complete = false;
  const std::string text = Report(&complete);
  EXPECT_TRUE(complete);

  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  // The header's four empty lines, then the rest.
  ASSERT_GT(lines.size(), 5u);
  const std::vector<std::string> head = {
      "====== BEGIN Dump " + data_ + "/SquirrelTemp/SquirrelSetup.log BEGIN ======", "setup line",
      "====== END " + data_ + "/SquirrelTemp/SquirrelSetup.log END ======",
      "====== BEGIN Dir " + product_ + " BEGIN ======"};
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 6, lines.begin() + 10), ElementsAreArray(head));

  // The listing, in the directory's own order.
  size_t i = 10;
  std::set<std::string> listed;
  for (; i < lines.size() && lines[i].rfind("  ", 0) == 0; ++i) listed.insert(lines[i]);
  EXPECT_EQ(listed, (std::set<std::string>{"  .   <DIR>", "  ..   <DIR>", "  SquirrelSetup.log   0 bytes",
                                           "  Update.exe   5 bytes", "  app-1.0   <DIR>", "  app-2.0   <DIR>",
                                           "  app-notes.txt   12 bytes"}));
  ASSERT_LT(i + 2, lines.size());
  EXPECT_EQ(lines[i], "====== END Dir " + product_ + " END ======");
  // An empty file: its BEGIN line straight before its END line.
  EXPECT_EQ(lines[i + 1], "====== BEGIN Dump " + product_ + "/SquirrelSetup.log BEGIN ======");
  EXPECT_EQ(lines[i + 2], "====== END " + product_ + "/SquirrelSetup.log END ======");

  // The version folders in either order; the file in between is passed over.
  const std::string one = "====== BEGIN Dump " + product_ + "/app-1.0/cef.log BEGIN ======\ncef says\n====== END " +
                          product_ + "/app-1.0/cef.log END ======\n====== BEGIN Dump " + product_ +
                          "/app-1.0/plix.log BEGIN ======\nno line end====== END " + product_ +
                          "/app-1.0/plix.log END ======\n";
  // app-2.0 was given no cef.log: the error lines take the place of the text and END line, and
  // plix.log is still copied.
  const std::string two = "====== BEGIN Dump " + product_ + "/app-2.0/cef.log BEGIN ======\nCould not find " +
                          product_ + "/app-2.0/cef.log.\nWin32 Error: No such file or directory\n====== BEGIN Dump " +
                          product_ + "/app-2.0/plix.log BEGIN ======\n" + std::string(3000, 'x') + "\n====== END " +
                          product_ + "/app-2.0/plix.log END ======\n";
  const std::string tail = text.substr(text.find("====== END " + product_ + "/SquirrelSetup.log END ======\n") +
                                       ("====== END " + product_ + "/SquirrelSetup.log END ======\n").size());
  EXPECT_TRUE(tail == one + two || tail == two + one) << tail;
}

TEST_F(DiagnosticTest, ProductFolderWithoutVersionsEndsWithTheFailedSearch) {
  WriteFile(product_ + "/Update.exe", "");
  WriteFile(product_ + "/SquirrelSetup.log", "ok\n");
  bool complete = false;
  const std::string text = Report(&complete);
  EXPECT_TRUE(complete);
  const std::string last = "Could not find first file: " + product_ + "/app-*\n";
  ASSERT_GE(text.size(), last.size());
  EXPECT_EQ(text.substr(text.size() - last.size()), last);
  // The search starts at the listing's end because the log in SquirrelTemp, which this test does
  // not write, puts an error line before it. None may follow: the product's own log exists, and
  // the failed version search names no system error.
  EXPECT_EQ(text.find("Win32 Error", text.find("====== END Dir")), std::string::npos);
}

TEST_F(DiagnosticTest, FolderLookupsAndLongPathsEndTheReport) {
  struct Case {
    std::string what;
    const char* config_home;
    const char* home;
    std::string data_home;
    std::string last_line;
  };
  // The folder has 241 characters; with /SquirrelTemp/SquirrelSetup.log below it the path has 272.
  const std::string long_folder = "/" + std::string(240, 'd');
  // Each case lets the earlier steps pass so that its own is the one to fail: the second sets a
  // config folder and lacks only the data folder.
  const std::vector<Case> cases = {
      {"no roaming folder", nullptr, nullptr, data_, "Could not determine CSIDL_APPDATA."},
      {"no data folder", "/config", nullptr, "", "Could not determine CSIDL_LOCAL_APPDATA."},
      {"a data folder too long for the installer log", "/config", "/home", long_folder,
       "Could not determine the Squirrel path."},
  };
  for (const Case& c : cases) {
    ScopedEnv config("XDG_CONFIG_HOME", c.config_home);
    ScopedEnv home("HOME", c.home);
    // An empty data_home stands for an unset variable. These three objects end with each pass,
    // which puts the fixture's XDG_DATA_HOME back before the next case.
    ScopedEnv data("XDG_DATA_HOME", c.data_home.empty() ? nullptr : c.data_home.c_str());
    bool complete = true;
    const std::string text = Report(&complete);
    EXPECT_FALSE(complete) << c.what;
    const std::string last = c.last_line + "\n";
    ASSERT_GE(text.size(), last.size()) << c.what;
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << c.what;
  }
}

}  // namespace
