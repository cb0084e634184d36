// The agent's tasks as a real session receives them: the built libprkrtplugin.so in a
// simulated host starts the built client, and the simulated agent writes its version and
// its start command back to back, without waiting for the version's answer. Every one of
// 100 sessions must accept the start and redirect its printer: the client handles the
// tasks of a session one at a time, in the order they arrived.
#include <gtest/gtest.h>

#include <string>

#include "protocol/pdu.h"
#include "testing/session_rig.h"

#ifndef PLUGIN_PATH
#error "PLUGIN_PATH must name the built libprkrtplugin.so"
#endif

namespace {

constexpr char kQueue[] = "Order_Laser";
constexpr int kSessions = 100;

class TaskOrderSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = new SessionRig({PLUGIN_PATH, CLIENT_DIR, MARDOVEX_DIR});
    ASSERT_TRUE(rig_->Start()) << rig_->last_error();
    ASSERT_TRUE(rig_->lab().AddRawQueue(kQueue, rig_->lab().CapturePath("order")))
        << rig_->lab().last_error();
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }

  static inline SessionRig* rig_ = nullptr;
};

TEST_F(TaskOrderSessionTest, StartWrittenRightBehindTheVersionRedirectsEverySession) {
  ASSERT_NE(rig_, nullptr);
  for (int session = 0; session < kSessions; ++session) {
    SCOPED_TRACE("session " + std::to_string(session));
    SimChannelService sim;
    AgentDriver agent(sim);
    ASSERT_TRUE(rig_->OpenSession(sim)) << rig_->last_error();
    const pid_t pid = rig_->Connect(agent);
    ASSERT_GT(pid, 0);
    // Back to back: the start goes out before the version's answer could have come.
    ASSERT_TRUE(agent.SendTaskWord(TASK_TYPE_EXCHANGE_VERSION, MakeVersion(2, 1, 1)));
    ASSERT_TRUE(agent.StartPrinterMonitor());
    EXPECT_EQ(agent.WaitForPrinterCount(), 1u) << rig_->ClientLog(pid);
    EXPECT_TRUE(agent.PrinterIdOf(kQueue).has_value());
    EXPECT_TRUE(agent.WaitForTask(TASK_TYPE_EXCHANGE_VERSION));
    const std::string log = rig_->ClientLog(pid);
    EXPECT_EQ(log.find("printer redirection unsupported"), std::string::npos) << log;
    EXPECT_TRUE(agent.problems().empty());
    EXPECT_TRUE(rig_->CloseSession(sim)) << "a client process was left behind";
    EXPECT_TRUE(sim.Misuses().empty());
  }
}

}  // namespace
