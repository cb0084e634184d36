// The log cleaner of a real client in a real session, with a small count limit: the
// host's plugin log lies in the same folder, is often the oldest file there, and is still
// being written. It must survive the client's cleaning pass and keep receiving the host's
// lines; the limit applies to the logs of processes that have ended.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/pdu.h"
#include "testing/session_rig.h"
#include "testing/text_count.h"
#include "testing/wait_until.h"

#ifndef PLUGIN_PATH
#error "PLUGIN_PATH must name the built libprkrtplugin.so"
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using test_support::CountOccurrences;

// The id of a process that has ended.
pid_t EndedPid() {
  pid_t pid = -1;
  const char* argv[] = {"true", nullptr};
  if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return -1;
  }
  waitpid(pid, nullptr, 0);
  return pid;
}

class LiveLogSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = new SessionRig({PLUGIN_PATH, CLIENT_DIR, MARDOVEX_DIR});
    ASSERT_TRUE(rig_->Start()) << rig_->last_error();
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }

  // The host's log file (this process's plugin log).
  static fs::path HostLogPath() {
    const std::string suffix = "-" + std::to_string(getpid()) + ".log";
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(rig_->root() + "/logs", ec)) {
      const std::string name = entry.path().filename();
      if (name.rfind("trevune-print-krtplugin-", 0) == 0 && name.size() > suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return entry.path();
      }
    }
    return {};
  }

  static inline SessionRig* rig_ = nullptr;
};

TEST_F(LiveLogSessionTest, SmallCountLimitKeepsTheHostsLogAndCountsOnlyEndedOnes) {
  ASSERT_NE(rig_, nullptr);
  for (int max_count : {1, 2}) {
    SCOPED_TRACE("maxLogCount " + std::to_string(max_count));
    rig_->WriteSettings("printRedirection.maxLogCount = " + std::to_string(max_count) + "\n", "");
    SimChannelService sim;
    AgentDriver agent(sim);
    ASSERT_TRUE(rig_->OpenSession(sim)) << rig_->last_error();
    const fs::path host_log = HostLogPath();
    ASSERT_FALSE(host_log.empty());
    // Only the host's log is left from earlier sessions.
    for (const auto& entry : fs::directory_iterator(host_log.parent_path())) {
      if (entry.path() != host_log) fs::remove(entry.path());
    }
    // Three logs of clients that have ended, all stamped later than anything the host
    // writes during the test: the host's log is the oldest file of the folder.
    const auto now = fs::file_time_type::clock::now();
    const pid_t ended = EndedPid();
    ASSERT_GT(ended, 0);
    std::vector<fs::path> ended_logs;  // newest first
    for (int i = 0; i < 3; ++i) {
      ended_logs.push_back(host_log.parent_path() /
                           ("trevune-print-client-2026-12-13_05000" + std::to_string(i) + "-000-" +
                            std::to_string(ended) + ".log"));
      std::ofstream(ended_logs.back()) << "an ended client's log\n";
      fs::last_write_time(ended_logs.back(), now + std::chrono::minutes(40 - 10 * i));
    }

    const pid_t pid = rig_->Connect(agent);
    ASSERT_GT(pid, 0);
    // The client's first cleaning pass removes the ended logs beyond the limit.
    const int removals = 3 - max_count;
    EXPECT_TRUE(test_support::WaitUntil([&] {
      return CountOccurrences(rig_->ClientLog(pid), "DeleteOldFiles, fs::remove ") >= removals;
    })) << rig_->ClientLog(pid);
    EXPECT_EQ(agent.ExchangeVersion(MakeVersion(2, 1, 2)), 0x03020001u);
    const std::string client_log = rig_->ClientLog(pid);
    EXPECT_EQ(CountOccurrences(client_log, "DeleteOldFiles, fs::remove "), removals) << client_log;
    EXPECT_EQ(client_log.find(host_log.string()), std::string::npos) << client_log;
    for (size_t i = 0; i < ended_logs.size(); ++i) {
      EXPECT_EQ(fs::exists(ended_logs[i]), static_cast<int>(i) < max_count) << ended_logs[i];
    }

    // The host goes on writing into the file it has open, which is still there.
    ASSERT_TRUE(fs::exists(host_log));
    const auto size_before = fs::file_size(host_log);
    EXPECT_TRUE(rig_->CloseSession(sim)) << "a client process was left behind";
    EXPECT_TRUE(fs::exists(host_log));
    EXPECT_GT(fs::file_size(host_log), size_before);
  }
}

}  // namespace
