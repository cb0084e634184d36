// The host's bridge, driven through the simulated channel service: the plugin is created
// as the host creates it, the agent's end readies the channel, and a stand-in client
// (testing/pipe_echo_client.cc, which echoes every frame) is started on the pipes.
#include "plugin/pipe_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "generated/install_layout.h"
#include "plugin/plugin_entry_points.h"
#include "plugin/plugin_state.h"
#include "plugin/transport_rpc_mgr.h"
#include "protocol/pdu.h"
#include "testing/log_capture.h"
#include "testing/plugin_test_support.h"
#include "testing/recording_pipe_owner.h"
#include "testing/sim_channel_service.h"

namespace {

using plugin_test::Bytes;
using plugin_test::EventFrameBytes;
using plugin_test::WaitUntil;
using plugin_test::Pattern;
using plugin_test::Pdu;
using plugin_test::RawFrame;
using plugin_test::Slice;
using plugin_test::TaskPdu;

constexpr char kControl[] = "PrintRedirControlObj";
constexpr char kData[] = "PrintRedirDataObj";
constexpr char kCommand[] = "KrtServiceMsgCmd";

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_dir_ = home_.root() + "/client";
    std::filesystem::create_directories(client_dir_);
    std::filesystem::create_symlink(PIPE_ECHO_CLIENT, client_dir_ + "/trevune-print-redir-client");
    setenv(PipeServer::kClientDirectoryEnv, client_dir_.c_str(), 1);
    ASSERT_TRUE(KRTService_PluginInit(sim_.query_interface()));
    ASSERT_TRUE(KRTService_PluginCreateInstance(&host_context_, &handle_));
  }

  void TearDown() override {
    DestroyInstance();
    EXPECT_TRUE(KRTService_PluginExit());
    unsetenv(PipeServer::kClientDirectoryEnv);
    WaitUntil([] { return ChildrenOfUs().empty(); });
    for (pid_t child : ChildrenOfUs()) {
      ADD_FAILURE() << "client process " << child << " left behind, state "
                    << plugin_test::ProcessState(child) << "\n"
                    << capture_.Dump();
    }
  }

  void DestroyInstance() {
    if (handle_ != nullptr) {
      EXPECT_TRUE(KRTService_PluginDestroyInstance(handle_));
      handle_ = nullptr;
    }
  }

  // The remote agent opens the channel and its two objects: the instance becomes ready.
  void ConnectAgent() {
    sim_.ConnectChannel();
    sim_.CreatePeerObject(kControl);
    sim_.CreatePeerObject(kData);
  }

  PipeServer* Server() {
    RCPtr<TransportRpcPlugin> plugin = PluginState::Get().current_plugin();
    return plugin ? dynamic_cast<PipeServer*>(plugin->pipe()) : nullptr;
  }

  // Blobs of the messages the agent received, in order.
  std::vector<Bytes> AgentReceived() {
    std::vector<Bytes> blobs;
    for (const SimSentMessage& m : sim_.SentMessages()) {
      EXPECT_EQ(m.command, kCommand);
      EXPECT_EQ(m.object, kData);
      EXPECT_FALSE(m.tracked);
      EXPECT_EQ(m.params.size(), 1u);
      if (m.params.size() == 1 && m.params[0].type == KRT_VT_BLOB)
        blobs.push_back(m.params[0].bytes);
    }
    return blobs;
  }
  int CountReceived(const Bytes& blob) {
    int n = 0;
    for (const Bytes& b : AgentReceived()) n += b == blob;
    return n;
  }
  bool WaitReceived(const Bytes& blob, int count = 1) {
    return sim_.WaitUntil([&] { return CountReceived(blob) >= count; });
  }
  bool AgentSends(const Bytes& pdu) {
    return sim_.DeliverMessage(kData, kCommand, {SimParam::Blob(pdu)});
  }
  static std::vector<pid_t> ChildrenOfUs() { return plugin_test::ChildrenOf(getpid()); }

  plugin_test::ScopedHome home_;
  LogCapture capture_;
  SimChannelService sim_;
  std::string client_dir_;
  int host_context_ = 0;
  void* handle_ = nullptr;
};

TEST_F(BridgeTest, ForwardsBetweenAgentAndClientUntilDestroyed) {
  // A descriptor the host has open without close-on-exec: the client must not inherit it.
  const int null_fd = open("/dev/null", O_RDONLY);
  const int inherited = fcntl(null_fd, F_DUPFD, 100);
  close(null_fd);
  ASSERT_GE(inherited, 100);
  ConnectAgent();
  ASSERT_TRUE(WaitReceived(EventFrameBytes(ChannelConnected))) << capture_.Dump();
  close(inherited);

  PipeServer* server = Server();
  ASSERT_NE(server, nullptr);
  const pid_t pid = server->child_pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(plugin_test::OpenFds(pid), (std::set<int>{0, 1, 2}));
  EXPECT_TRUE(
      capture_.Contains("CloseHandles, closing file descriptor: " + std::to_string(inherited)))
      << capture_.Dump();

  // The agent's PDUs reach the client and come back unchanged, slices included (the
  // bridge never joins them); an empty payload travels as an 8-byte frame.
  const std::vector<Bytes> pdus = {Pdu(0, Bytes{}),
                                   TaskPdu(1),
                                   Pdu(2, Pattern(70000, 1)),
                                   Pdu(1, Pattern(1 << 20, 2)),
                                   Slice(3, 1, 2, Pattern(4096, 3)),
                                   Slice(3, 3, 2, Bytes{})};
  for (const Bytes& pdu : pdus) ASSERT_TRUE(AgentSends(pdu));
  for (const Bytes& pdu : pdus) EXPECT_TRUE(WaitReceived(pdu)) << pdu.size();

  // The bridge's own send function goes to the agent, never to the client.
  TransportInstance* instance = PluginState::Get().transport_instance();
  ASSERT_NE(instance, nullptr);
  const Bytes direct = Pdu(0, std::string("direct"));
  EXPECT_EQ(instance->sendCallback.load()(direct.data(), static_cast<uint32_t>(direct.size())), 0u);
  ASSERT_TRUE(WaitReceived(direct));
  ASSERT_TRUE(AgentSends(TaskPdu(77)));
  ASSERT_TRUE(WaitReceived(TaskPdu(77)));
  EXPECT_EQ(CountReceived(direct), 1);

  // Destroying the instance stops the client: it exits 0, is collected and the listener
  // ends (once the last reference has gone, which may be on the service's thread).
  DestroyInstance();
  EXPECT_TRUE(capture_.WaitFor(
      "ReapChild, client process " + std::to_string(pid) + " exited with status 0.",
      plugin_test::kWait))
      << capture_.Dump();
  ASSERT_TRUE(capture_.WaitFor("PipeListeningProc, exit work thread!", plugin_test::kWait));
  EXPECT_TRUE(capture_.Contains("PipeListeningProc, pipe closed during shutdown"));
  EXPECT_FALSE(capture_.Contains("error happens on readpipe"));
  EXPECT_TRUE(WaitUntil([&] { return plugin_test::ProcessState(pid) == 0; }));
  EXPECT_EQ(sim_.Misuses(), std::vector<std::string>());
}

TEST_F(BridgeTest, KilledClientEndsTheListenerWithOneStopTask) {
  ConnectAgent();
  ASSERT_TRUE(WaitReceived(EventFrameBytes(ChannelConnected)));
  const pid_t pid = Server()->child_pid();
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitReceived(TaskPdu(TASK_TYPE_STOP_PRINTER_SERVER))) << capture_.Dump();
  ASSERT_TRUE(Server()->WaitListenerEnded(plugin_test::kWait));
  EXPECT_TRUE(capture_.Contains("PipeListeningProc, error happens on readpipe"));
  EXPECT_TRUE(capture_.Contains("ReapChild, client process " + std::to_string(pid) +
                                " was ended by signal 9."));
  EXPECT_EQ(plugin_test::ProcessState(pid), 0);  // collected, no zombie

  // The channel readies again: the ended client is not started a second time.
  sim_.DestroyPeerObject(kControl);
  sim_.CreatePeerObject(kControl);
  ASSERT_TRUE(capture_.WaitFor("Initialize, the client process has ended and is not started again.",
                               plugin_test::kWait))
      << capture_.Dump();
  EXPECT_TRUE(ChildrenOfUs().empty());
  DestroyInstance();
  EXPECT_EQ(CountReceived(TaskPdu(TASK_TYPE_STOP_PRINTER_SERVER)), 1);
}

TEST_F(BridgeTest, SecondReadyKeepsTheRunningClient) {
  ConnectAgent();
  ASSERT_TRUE(WaitReceived(EventFrameBytes(ChannelConnected)));
  const pid_t pid = Server()->child_pid();

  // The control object goes and comes back: not ready, then ready again.
  sim_.DestroyPeerObject(kControl);
  sim_.CreatePeerObject(kControl);
  ASSERT_TRUE(WaitReceived(EventFrameBytes(ChannelConnected), 2)) << capture_.Dump();
  // (The client's echo of it may find the channel not ready and be dropped.)
  EXPECT_EQ(capture_.Count("SendEvent, send event[0] to client."), 1);
  EXPECT_TRUE(
      capture_.Contains("Initialize, pipe server already running, keep the client process " +
                        std::to_string(pid) + "."));
  EXPECT_EQ(Server()->child_pid(), pid);
  EXPECT_EQ(ChildrenOfUs(), std::vector<pid_t>{pid});
  EXPECT_TRUE(Server()->listener_running());
  ASSERT_TRUE(AgentSends(TaskPdu(5)));
  EXPECT_TRUE(WaitReceived(TaskPdu(5)));
}

TEST_F(BridgeTest, BadChannelMessagesAreLoggedAndDropped) {
  ConnectAgent();
  ASSERT_TRUE(WaitReceived(EventFrameBytes(ChannelConnected)));
  const Bytes good = TaskPdu(1);
  struct Bad {
    const char* name;
    std::string command;
    std::vector<SimParam> params;
    const char* log;
  };
  const std::vector<Bad> cases = {
      {"another command",
       "OtherCmd",
       {SimParam::Blob(good)},
       "OnInvoke, Unknown command \"OtherCmd\"."},
      {"two parameters",
       kCommand,
       {SimParam::Blob(good), SimParam::Blob(good)},
       "OnInvoke, The exchanged para # is different between client/agent sides."},
      {"no parameter",
       kCommand,
       {},
       "OnInvoke, The exchanged para # is different between client/agent sides."},
      {"an integer parameter",
       kCommand,
       {SimParam::Int(7)},
       "OnInvoke, Failed to get the blob data."},
      {"a blob shorter than a header",
       kCommand,
       {SimParam::Blob(Bytes{1, 2, 3, 4, 5})},
       "OnInvoke, blob of 5 bytes is not one whole PDU, dropped."},
      {"a blob whose length field disagrees",
       kCommand,
       {SimParam::Blob(RawFrame(0, 400, Pattern(4, 0)))},
       "OnInvoke, blob of 12 bytes is not one whole PDU, dropped."},
      {"a blob carrying an event frame",
       kCommand,
       {SimParam::Blob(EventFrameBytes(StopClient))},
       "OnInvoke, blob carries an event frame, dropped."},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.Clear();
    ASSERT_TRUE(sim_.DeliverMessage(kData, c.command, c.params));
    EXPECT_TRUE(capture_.WaitFor(c.log, plugin_test::kWait)) << capture_.Dump();
  }
  ASSERT_TRUE(AgentSends(good));
  ASSERT_TRUE(WaitReceived(good));
  // Only the ready event and the good PDU ever reached the client (and came back).
  EXPECT_EQ(AgentReceived(), (std::vector<Bytes>{EventFrameBytes(ChannelConnected), good}));
  EXPECT_TRUE(Server()->listener_running());
  EXPECT_TRUE(sim_.WaitUntil([&] { return sim_.live_blob_count() == 0; }));
}

TEST_F(BridgeTest, WritesFromSeveralThreadsReachTheClientWhole) {
  // The channel service may call from several threads at once: every frame written to the
  // client must stay whole, or the client's stream of frames would shift.
  ConnectAgent();
  ASSERT_TRUE(WaitReceived(EventFrameBytes(ChannelConnected)));
  PipeServer* server = Server();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 40;
  std::vector<Bytes> sent;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      // Up to ~200 KiB: far beyond what one pipe write moves at once.
      // (Type 3 would be a command to the stand-in client.)
      sent.push_back(Pdu(static_cast<uint32_t>(t % 3), Pattern(static_cast<size_t>(i * 5003 + t),
                                                               static_cast<uint8_t>(i + 50 * t))));
    }
  }
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const Bytes& frame = sent[static_cast<size_t>(t * kPerThread + i)];
        EXPECT_TRUE(server->WritePipe(reinterpret_cast<const char*>(frame.data()),
                                      static_cast<uint32_t>(frame.size())));
        if (i % 10 == 0) {
          EXPECT_TRUE(server->SendEvent(MessageDone));
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  ASSERT_TRUE(sim_.WaitForSentMessages(1 + sent.size() + kThreads * 4, plugin_test::kWait));
  const std::vector<Bytes> received = AgentReceived();
  std::map<Bytes, int> counts;
  for (const Bytes& blob : received) ++counts[blob];
  for (const Bytes& frame : sent) EXPECT_EQ(counts[frame], 1);
  EXPECT_EQ(counts[EventFrameBytes(MessageDone)], kThreads * 4);
  EXPECT_EQ(received.size(), 1 + sent.size() + kThreads * 4);
  EXPECT_TRUE(server->listener_running());
}

struct ClientFault {
  const char* name;
  const char* command;
  const char* log;
};

class BridgeClientFaultTest : public BridgeTest,
                              public ::testing::WithParamInterface<ClientFault> {};

TEST_P(BridgeClientFaultTest, GarbageFromTheClientEndsTheListener) {
  ConnectAgent();
  ASSERT_TRUE(WaitReceived(EventFrameBytes(ChannelConnected)));
  const pid_t pid = Server()->child_pid();
  ASSERT_TRUE(AgentSends(Pdu(3, std::string(GetParam().command))));
  ASSERT_TRUE(capture_.WaitFor(GetParam().log, plugin_test::kWait)) << capture_.Dump();
  ASSERT_TRUE(WaitReceived(TaskPdu(TASK_TYPE_STOP_PRINTER_SERVER)));
  ASSERT_TRUE(Server()->WaitListenerEnded(plugin_test::kWait));
  DestroyInstance();
  EXPECT_EQ(CountReceived(TaskPdu(TASK_TYPE_STOP_PRINTER_SERVER)), 1);
  EXPECT_TRUE(WaitUntil([&] { return plugin_test::ProcessState(pid) == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BridgeClientFaultTest,
    ::testing::Values(ClientFault{"HugeLength", "garbage",
                                  "ReadPipe, PDU payload length 4294967040 exceeds the limit of "
                                  "268435456 bytes, frame refused."},
                      ClientFault{"Truncated", "truncated", "ReadPipe, Read PDU data failed."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BridgeTest, ClientThatCannotStartFailsTheReadyStep) {
  const std::string empty_dir = home_.root() + "/empty";
  std::filesystem::create_directories(empty_dir);
  setenv(PipeServer::kClientDirectoryEnv, empty_dir.c_str(), 1);
  ConnectAgent();
  ASSERT_TRUE(capture_.WaitFor("Initialize, SpwanChildProcess failed.", plugin_test::kWait))
      << capture_.Dump();
  EXPECT_TRUE(capture_.Contains("SpawnChildProcess, execvp " + empty_dir +
                                "/trevune-print-redir-client failed. error = No such file or "
                                "directory."));
  EXPECT_FALSE(capture_.Contains("Send channel connected event"));
  EXPECT_TRUE(ChildrenOfUs().empty());
}

TEST(PipeServerTest, DestroyingAnUnstartedServerDoesNotBlock) {
  LogCapture capture;
  { PipeServer server(nullptr); }
  EXPECT_TRUE(capture.Contains("SendEvent, WritePipe() failed."));
  EXPECT_TRUE(capture.Contains("~PipeServer, Send event to stop pipe client."));
}

// A pipe server handed a recording owner, with no plugin, no channel service and no
// process-wide state: the client's frames and the stop task at its end go to that owner.
// With an owner that cannot send, the stop task's failure is logged.
struct OwnerCase {
  const char* name;
  uint32_t send_result;
  bool failure_logged;
};

class PipeServerOwnerTest : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(PipeServerOwnerTest, FramesAndTheStopTaskGoToTheOwnerItWasGiven) {
  plugin_test::ScopedHome home;
  LogCapture capture;
  const std::string client_dir = home.root() + "/client";
  std::filesystem::create_directories(client_dir);
  std::filesystem::create_symlink(PIPE_ECHO_CLIENT, client_dir + "/trevune-print-redir-client");
  setenv(PipeServer::kClientDirectoryEnv, client_dir.c_str(), 1);

  RecordingPipeOwner owner(GetParam().send_result);
  const Bytes first = Pdu(1, Pattern(100, 5));
  const Bytes second = Pdu(2, Pattern(70000, 6));  // more than one pipe buffer of the default size
  {
    PipeServer server(&owner);
    ASSERT_TRUE(server.Initialize());
    for (const Bytes& frame : {first, second}) {
      ASSERT_TRUE(server.WritePipe(reinterpret_cast<const char*>(frame.data()),
                                   static_cast<uint32_t>(frame.size())));
    }
    ASSERT_TRUE(WaitUntil([&] { return owner.received().size() >= 2; })) << capture.Dump();
    EXPECT_EQ(owner.received(), (std::vector<Bytes>{first, second}));
    EXPECT_TRUE(owner.sent().empty());
    // The client ends on the stop event; the listener then sends the stop task.
    ASSERT_TRUE(server.SendEvent(StopClient));
    ASSERT_TRUE(server.WaitListenerEnded(plugin_test::kWait));
  }
  unsetenv(PipeServer::kClientDirectoryEnv);
  EXPECT_EQ(owner.sent(), std::vector<Bytes>{TaskPdu(TASK_TYPE_STOP_PRINTER_SERVER)});
  EXPECT_TRUE(owner.events().empty());
  EXPECT_EQ(capture.Contains("SendTask, SendData failed."), GetParam().failure_logged);
}

INSTANTIATE_TEST_SUITE_P(Owners, PipeServerOwnerTest,
                         ::testing::Values(OwnerCase{"Sends", TRANSPORT_OK, false},
                                           OwnerCase{"CannotSend", TRANSPORT_FAILED, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PipeServerTest, ClientProgramPathHonoursAnAbsoluteDirectoryOnly) {
  // The installed directory follows the configured prefix (under the default /usr it is
  // /usr/lib/kelvora/trevune/quorilanePrinting; the package test checks those paths).
  const std::string installed =
      std::string(PR_INSTALL_CLIENT_DIR) + "/trevune-print-redir-client";
  unsetenv(PipeServer::kClientDirectoryEnv);
  EXPECT_EQ(PipeServer::ClientProgramPath(), installed);
  setenv(PipeServer::kClientDirectoryEnv, "/opt/build/client", 1);
  EXPECT_EQ(PipeServer::ClientProgramPath(), "/opt/build/client/trevune-print-redir-client");
  setenv(PipeServer::kClientDirectoryEnv, "relative/dir", 1);
  EXPECT_EQ(PipeServer::ClientProgramPath(), installed);
  setenv(PipeServer::kClientDirectoryEnv, ("/" + std::string(5000, 'x')).c_str(), 1);
  EXPECT_EQ(PipeServer::ClientProgramPath(), "");
  unsetenv(PipeServer::kClientDirectoryEnv);
}

TEST(PluginEntryPointTest, TokenNameIsCutToTheBuffer) {
  char small[5];
  memset(small, 'x', sizeof(small));
  EXPECT_EQ(KRTService_PluginGetTokenName(small, sizeof(small)), 1);
  EXPECT_STREQ(small, "Prin");
  char large[64];
  EXPECT_EQ(KRTService_PluginGetTokenName(large, sizeof(large)), 1);
  EXPECT_STREQ(large, "PrintRedir");
  char one[1] = {'x'};
  EXPECT_EQ(KRTService_PluginGetTokenName(one, 1), 1);
  EXPECT_EQ(one[0], '\0');
  EXPECT_EQ(KRTService_PluginGetTokenName(nullptr, 10), 0);
  EXPECT_EQ(KRTService_PluginGetTokenName(large, 0), 0);
}

}  // namespace
