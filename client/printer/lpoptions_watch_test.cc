#include "client/printer/lpoptions_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/log_capture.h"
#include "testing/printer_test_util.h"
#include "testing/scoped_env.h"

namespace {

using namespace std::chrono_literals;
using printer_test::TempDir;
using printer_test::WaitUntil;
using printer_test::WriteFile;

namespace fs = std::filesystem;

// Which files are watched follows what libcups reads: CUPS_SERVERROOT or /etc/cups, and
// ~/.cups/lpoptions when HOME is set. CUPS_USER changes neither.
TEST(LpoptionsWatchPathsTest, TheFilesLibcupsReads) {
  const struct {
    const char* where;
    const char* server_root;
    const char* home;
    const char* cups_user;
    std::vector<std::string> paths;
  } cases[] = {
      {"both set",
       "/srv/cups-root",
       "/home/ann",
       nullptr,
       {"/srv/cups-root/lpoptions", "/home/ann/.cups/lpoptions"}},
      {"no CUPS_SERVERROOT: /etc/cups",
       nullptr,
       "/home/ann",
       nullptr,
       {"/etc/cups/lpoptions", "/home/ann/.cups/lpoptions"}},
      {"no HOME: the server's file only",
       "/srv/cups-root",
       nullptr,
       nullptr,
       {"/srv/cups-root/lpoptions"}},
      {"CUPS_USER names someone else",
       "/srv/cups-root",
       "/home/ann",
       "bob",
       {"/srv/cups-root/lpoptions", "/home/ann/.cups/lpoptions"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    ScopedEnv root("CUPS_SERVERROOT", c.server_root);
    ScopedEnv home("HOME", c.home);
    ScopedEnv user("CUPS_USER", c.cups_user);
    EXPECT_EQ(LpoptionsWatch::Paths(), c.paths);
  }
}

class LpoptionsWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.registered());
    fs::create_directory(server_root());
    fs::create_directory(home());
  }

  std::string server_root() const { return dir_ / "server-root"; }
  std::string home() const { return dir_ / "home"; }
  std::string server_file() const { return server_root() + "/lpoptions"; }
  std::string user_file() const { return home() + "/.cups/lpoptions"; }

  // Lets a callback that should not come have its chance to arrive.
  static void Settle() { std::this_thread::sleep_for(300ms); }
  // Waits for one more callback, and makes sure no second one follows for the same save.
  bool OneMore(int before) {
    if (!WaitUntil([&] { return calls_ > before; })) return false;
    Settle();
    return calls_ == before + 1;
  }

  TempDir dir_;
  LogCapture log_;
  ScopedEnv root_env_{"CUPS_SERVERROOT", server_root()};
  ScopedEnv home_env_{"HOME", home()};
  std::atomic<int> calls_{0};
};

// Neither file exists at the start and no ~/.cups either: nothing is created, and the
// saves `lpoptions` makes (a new file, a file rewritten in place, one renamed over) are
// each seen once, in either file; ~/.cups made after the start is picked up.
TEST_F(LpoptionsWatchTest, SavesToEitherFileAreSeen) {
  LpoptionsWatch watch([this] { ++calls_; });
  EXPECT_EQ(watch.watch_count(), 2u);
  EXPECT_FALSE(fs::exists(server_file())) << "the files are libcups's to make";
  EXPECT_FALSE(fs::exists(home() + "/.cups"));

  int calls = calls_;
  WriteFile(server_file(), "Default Office\n");
  ASSERT_TRUE(OneMore(calls)) << "a new server file";
  calls = calls_;
  WriteFile(server_file(), "Default Studio\n");
  ASSERT_TRUE(OneMore(calls)) << "the server file rewritten";

  calls = calls_;
  WriteFile(server_root() + "/cupsd.conf", "# another file\n");
  WriteFile(home() + "/.profile", "# another file\n");
  Settle();
  EXPECT_EQ(calls_, calls) << "files that are not lpoptions";

  ASSERT_TRUE(fs::create_directory(home() + "/.cups"));
  ASSERT_TRUE(WaitUntil([&] { return log_.Count(home() + "/.cups was created") == 1; }));
  Settle();
  calls = calls_;  // the directory appearing may count as a change
  WriteFile(user_file(), "Dest Office sides=two-sided-long-edge\n");
  ASSERT_TRUE(OneMore(calls)) << "a new user file in a new ~/.cups";

  calls = calls_;
  WriteFile(home() + "/.cups/lpoptions.new", "Default Office\n");
  ASSERT_EQ(std::rename((home() + "/.cups/lpoptions.new").c_str(), user_file().c_str()), 0);
  ASSERT_TRUE(OneMore(calls)) << "the user file replaced by rename";
}

// After destruction no callback runs, whatever is saved.
TEST_F(LpoptionsWatchTest, NoCallbackAfterDestruction) {
  {
    LpoptionsWatch watch([this] { ++calls_; });
    WriteFile(server_file(), "Default Office\n");
    ASSERT_TRUE(WaitUntil([&] { return calls_ == 1; }));
  }
  WriteFile(server_file(), "Default Studio\n");
  Settle();
  EXPECT_EQ(calls_, 1);
}

// A HOME whose parent does not exist cannot be watched: the server's file still is, and
// the log says why the other is not.
TEST_F(LpoptionsWatchTest, AnUnwatchableFileIsLeftOut) {
  const std::string gone = dir_ / "no/such/home";
  ScopedEnv home("HOME", gone.c_str());
  LpoptionsWatch watch([this] { ++calls_; });
  EXPECT_EQ(watch.watch_count(), 1u);
  EXPECT_EQ(log_.Count("LpoptionsWatch - " + gone + "/.cups/lpoptions is not watched"), 1);
  WriteFile(server_file(), "Default Office\n");
  EXPECT_TRUE(WaitUntil([&] { return calls_ == 1; }));
}

}  // namespace
