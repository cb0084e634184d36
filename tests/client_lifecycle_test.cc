// Runs the real client binary through the ways it can end before it ever talks to a
// host: disabled by the user, no usable log directory, components that cannot start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/child_process.h"

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ClientLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("client_lifecycle_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home" / ".kelvora");
    fs::create_directories(root_ / "tmp");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::map<std::string, std::string> Env() const {
    return {{"HOME", (root_ / "home").string()},
            {"KELVORA_SAFE_TMPDIR_ROOT", (root_ / "tmp").string()},
            {"LOOM_KRT_SERVICE_PLUGIN_DIR", (root_ / "no-plugin-here").string()},
            {"LD_PRELOAD", THREAD_COUNT_PRELOAD},
            {"THREAD_COUNT_FILE", (root_ / "threads").string()}};
  }

  void WritePreferences(const std::string& text) {
    std::ofstream(root_ / "home" / ".kelvora" / "print-preferences") << text;
  }

  // The client's only log file, read whole.
  std::string ClientLog() const {
    for (const auto& dir : fs::directory_iterator(root_ / "tmp")) {
      for (const auto& file : fs::directory_iterator(dir.path())) {
        if (file.path().filename().string().rfind("trevune-print-client-", 0) == 0) {
          return ReadAll(file.path());
        }
      }
    }
    return "";
  }

  fs::path root_;
};

TEST_F(ClientLifecycleTest, DisabledByThePreferenceFileExitsWithOneAndStartsNoThread) {
  WritePreferences("printRedirection.enabled = 0\n");
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{CLIENT_PATH},
        std::vector<std::string>{CLIENT_PATH, "--enable", "printRedirection.enabled=1"}}) {
    ChildResult result = RunChild(argv, Env());
    ASSERT_TRUE(result.exited) << result.output;
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_EQ(ReadAll(root_ / "threads"), "0\n");
    EXPECT_NE(ClientLog().find("main - print redirection feature is not enabled."),
              std::string::npos);
    // The person who started it learns why, on standard error, not only in the log.
    EXPECT_NE(result.output.find("trevune-print-redir-client: print redirection is turned off "
                                 "by printRedirection.enabled = 0 in " +
                                 (root_ / "home" / ".kelvora" / "print-preferences").string() +
                                 "; log: " + (root_ / "tmp").string() + "/kelvora-"),
              std::string::npos)
        << result.output;
  }
}

TEST_F(ClientLifecycleTest, UnusableLogDirectoryExitsWithThree) {
  std::ofstream(root_ / "not-a-dir") << "x";
  auto env = Env();
  env["KELVORA_SAFE_TMPDIR_ROOT"] = (root_ / "not-a-dir").string();
  ChildResult result = RunChild({CLIENT_PATH}, env);
  ASSERT_TRUE(result.exited) << result.output;
  EXPECT_EQ(result.status, 3) << result.output;
  EXPECT_NE(result.output.find("trevune-print-redir-client: not started: cannot set up its log "
                               "file: its private log directory /tmp/kelvora-<login> cannot be "
                               "used ("),
            std::string::npos)
      << result.output;
}

TEST_F(ClientLifecycleTest, MissingPluginMakesStartFailWithFive) {
  ChildResult result = RunChild({CLIENT_PATH, "extra", "arguments"}, Env());
  ASSERT_TRUE(result.exited) << result.output;
  EXPECT_EQ(result.status, 5) << result.output;
  const std::string log = ClientLog();
  EXPECT_NE(log.find("Start, failed to initialize the transport manager."), std::string::npos)
      << log;
  EXPECT_NE(log.find("main, failed to start redirection client."), std::string::npos) << log;
  // Standard error names the log and repeats the error lines that say why.
  EXPECT_NE(result.output.find("trevune-print-redir-client: failed to start; log: " +
                               (root_ / "tmp").string() + "/kelvora-"),
            std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find((root_ / "no-plugin-here").string() + "/libprkrtplugin.so"),
            std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("trevune-print-redir-client:   Start, failed to initialize the "
                               "transport manager.\n"),
            std::string::npos)
      << result.output;
}

TEST_F(ClientLifecycleTest, LogCleanerSettingsBeyondInt32NeverDeleteTheOpenLog) {
  // Values above the cleaner's 32-bit limits mean "very long", not a wrapped negative age
  // limit that makes every log, the one being written included, too old to keep.
  for (const char* line : {"printRedirection.maxLogKeepDays = 2147483648\n",
                           "printRedirection.maxLogKeepDays = 18446744073709551614\n"}) {
    SCOPED_TRACE(line);
    fs::remove_all(root_ / "tmp");
    fs::create_directories(root_ / "tmp");
    std::ofstream(root_ / "home" / ".kelvora" / "config") << line;
    ChildResult result = RunChild({CLIENT_PATH}, Env());
    ASSERT_TRUE(result.exited) << result.output;
    EXPECT_EQ(result.status, 5) << result.output;
    // Stopping the cleaner at exit waits for its first pass, so the pass has run.
    EXPECT_NE(ClientLog().find("main, failed to start redirection client."), std::string::npos);
  }
}

}  // namespace
