// TransportRpcPlugin's roles other than the bridge's pipe: state events cached before a
// transport instance exists, PDUs over the channel in the MobileClient role (joined before
// dispatch), the Server role without its server library, and the entry points' edge cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/plugin_entry_points.h"
#include "plugin/plugin_state.h"
#include "testing/log_capture.h"
#include "testing/plugin_test_support.h"
#include "testing/sim_channel_service.h"

namespace {

using plugin_test::Bytes;
using plugin_test::EventRecorder;
using plugin_test::Pattern;
using plugin_test::Pdu;
using plugin_test::Slice;

// kData names the peer object that carries PDUs in both directions, and kCommand is the command
// they ride under; the sent-message checks below expect kCommand on what the client sends.
constexpr char kData[] = "PrintRedirDataObj";
constexpr char kCommand[] = "KrtServiceMsgCmd";

class TransportRpcPluginTest : public ::testing::Test {
 protected:
  // Each test starts with an empty recorder, so the counts and waits below see only that test's
  // events.
  void SetUp() override { EventRecorder::Get().Clear(); }
  // Teardown expects 1 even when nothing is bound or a test already tore down, as BindingEdgeCases
  // shows; fixture members are destroyed only after this runs, so instance_ outlives the
  // unbinding.
  void TearDown() override { EXPECT_EQ(TearDownTransportPlugin(), 1); }

  plugin_test::ScopedHome home_;
  LogCapture capture_;
  // Built with EventRecorder::Callback, so every event the plugin dispatches to this record lands
  // in the recorder.
  TransportInstance instance_{&EventRecorder::Callback};
};

// A ready event raised before any transport record is bound is cached, and each later MobileClient
// binding dispatches it again: two bindings give two ChannelConnected events, so dispatching does
// not clear the cache.
TEST_F(TransportRpcPluginTest, StateEventWithoutInstanceIsDeliveredAtEveryLaterBinding) {
  PluginState& state = PluginState::Get();
  // Nothing may be bound yet; otherwise OnReady would reach a record directly instead of taking
  // the caching path under test.
  ASSERT_EQ(state.transport_instance(), nullptr);
  RCPtr<TransportRpcPlugin> plugin(new TransportRpcPlugin(&state.manager()));
  // Makes this the plugin that InitializeTransportPlugin will bind to; the OnReady call must come
  // after it.
  state.ExchangeCurrentPlugin(plugin);
  plugin->OnReady();
  EXPECT_TRUE(
      capture_.Contains("OnReady, The transport instance is not initialized, store the ready event "
                        "to be sent later."));
  EXPECT_TRUE(EventRecorder::Get().Events().empty());

  ASSERT_EQ(InitializeTransportPlugin(&instance_, MobileClient), 1);
  EXPECT_EQ(EventRecorder::Get().Count(ChannelConnected), 1);
  ASSERT_EQ(InitializeTransportPlugin(&instance_, MobileClient), 1);
  EXPECT_EQ(EventRecorder::Get().Count(ChannelConnected), 2);
  // The cached event number in the log is 1, which is ChannelConnected in TransportEvent.
  EXPECT_EQ(capture_.Count("InitializeTransportPlugin: dispatch the cached event(1) to transport "
                           "instance."),
            2);
  // Done and abort notifications go straight to the instance in this role.
  plugin->OnDone(1, nullptr);
  plugin->OnAbort(2, KRT_TRUE, 0);
  EXPECT_EQ(EventRecorder::Get().Count(MessageDone), 1);
  EXPECT_EQ(EventRecorder::Get().Count(MessageAborted), 1);
  // Drops this test's reference before the fixture's TearDown unbinds the record.
  plugin = nullptr;
}

TEST_F(TransportRpcPluginTest, BindingEdgeCases) {
  // 7 is none of the TransportRole values, so binding fails with 0 and writes no send callback.
  EXPECT_EQ(InitializeTransportPlugin(&instance_, 7), 0);
  EXPECT_EQ(instance_.sendCallback.load(), nullptr);
  EXPECT_EQ(TearDownTransportPlugin(), 1);
  EXPECT_EQ(TearDownTransportPlugin(), 1);  // nothing bound: does nothing

  // MobileClient without a plugin instance: nothing to bind.
  EXPECT_EQ(InitializeTransportPlugin(&instance_, MobileClient), 1);
  // The binding still returns 1 although there is no plugin to bind; the log line and the null
  // sendCallback are what show nothing happened.
  EXPECT_TRUE(capture_.Contains("Transport RPC Plugin hasn't been initialized."));
  EXPECT_EQ(instance_.sendCallback.load(), nullptr);
  // Sending with no plugin fails with 1 (TRANSPORT_FAILED) and logs instead of touching any
  // record.
  EXPECT_EQ(TransportRpcPlugin::SendPdu("12345678", 8), 1u);
  EXPECT_TRUE(capture_.Contains("SendPdu, TransportRpcPlugin isn't initialized."));
}

// In the Server role the binding calls ServerInitForSession with the record's sessionId and
// returns 0 when that fails; teardown still returns 1 and calls ServerExitForSession for the same
// session.
TEST_F(TransportRpcPluginTest, ServerRoleWithoutTheServerLibraryFails) {
  // Replaces the default kNoSession so both log lines can be matched on session 3.
  instance_.sessionId = 3;
  EXPECT_EQ(InitializeTransportPlugin(&instance_, Server), 0);
  EXPECT_TRUE(capture_.Contains(
      "InitializeTransportPlugin, Calling ServerInitForSession for session 3 failed."))
      << capture_.Dump();
  EXPECT_EQ(TearDownTransportPlugin(), 1);
  EXPECT_TRUE(
      capture_.Contains("TearDownTransportPlugin, Calling ServerExitForSession for session 3"));
}

TEST_F(TransportRpcPluginTest, MobileClientCarriesPdusOverTheChannel) {
  // The host creates the instance (bridge role), then a mobile client re-binds it.
  SimChannelService sim;
  int host_context = 0;
  void* handle = nullptr;
  // PluginInit must succeed before CreateInstance; CreateInstanceBeforeInitFails shows creation
  // failing otherwise.
  ASSERT_TRUE(KRTService_PluginInit(sim.query_interface()));
  ASSERT_TRUE(KRTService_PluginCreateInstance(&host_context, &handle));
  ASSERT_EQ(InitializeTransportPlugin(&instance_, MobileClient), 1);
  // The peer side connects the channel and creates both objects; ChannelConnected is awaited
  // before any message is delivered.
  sim.ConnectChannel();
  sim.CreatePeerObject("PrintRedirControlObj");
  sim.CreatePeerObject(kData);
  ASSERT_TRUE(EventRecorder::Get().WaitFor(ChannelConnected));

  // Agent to mobile client: whole PDUs and joined slices reach the event callback; bad
  // messages do not.
  const Bytes task = Pdu(0, Pattern(16, 1));
  // At 6000 bytes the payload is cut into a 4096-byte part and a 1904-byte part; the two
  // deliveries must join into one PDU of type 2 holding all 6000 bytes.
  const Bytes big = Pattern(6000, 2);
  ASSERT_TRUE(sim.DeliverMessage(kData, kCommand, {SimParam::Blob(task)}));
  // An integer parameter in place of the blob is logged and dropped without an event.
  ASSERT_TRUE(sim.DeliverMessage(kData, kCommand, {SimParam::Int(4)}));
  // A command other than kCommand is logged and dropped, even with a valid PDU.
  ASSERT_TRUE(sim.DeliverMessage(kData, "Other", {SimParam::Blob(task)}));
  ASSERT_TRUE(sim.DeliverMessage(
      kData, kCommand, {SimParam::Blob(Slice(8, 1, 2, Bytes(big.begin(), big.begin() + 4096)))}));
  ASSERT_TRUE(sim.DeliverMessage(
      kData, kCommand, {SimParam::Blob(Slice(8, 3, 2, Bytes(big.begin() + 4096, big.end())))}));
  // Exactly two DataReceived events are expected, the whole task and the joined PDU; WaitIdle then
  // lets any stray delivery land before the comparison.
  ASSERT_TRUE(EventRecorder::Get().WaitFor(DataReceived, 2));
  ASSERT_TRUE(sim.WaitIdle());
  EXPECT_EQ(EventRecorder::Get().Received(), (std::vector<Bytes>{task, Pdu(2, big)}));
  EXPECT_TRUE(capture_.Contains("OnInvoke, Failed to get the blob data."));
  EXPECT_TRUE(capture_.Contains("OnInvoke, Unknown command \"Other\"."));

  // Mobile client to agent: one untracked message with the PDU as its one blob.
  const Bytes reply = Pdu(0, Pattern(40, 3));
  // Calls the send callback the plugin wrote at binding; 0 means the frame was handed on.
  EXPECT_EQ(instance_.sendCallback.load()(reply.data(), static_cast<uint32_t>(reply.size())), 0u);
  ASSERT_TRUE(sim.WaitForSentMessages(1));
  auto sent = sim.SentMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, kCommand);
  EXPECT_FALSE(sent[0].tracked);
  ASSERT_EQ(sent[0].params.size(), 1u);
  EXPECT_EQ(sent[0].params[0], SimParam::Blob(reply));

  // Destroying the host's instance must reach the client-bound record as ChannelDisconnected.
  ASSERT_TRUE(KRTService_PluginDestroyInstance(handle));
  EXPECT_TRUE(EventRecorder::Get().WaitFor(ChannelDisconnected));
  EXPECT_TRUE(KRTService_PluginExit());
  EXPECT_TRUE(sim.WaitIdle());
  // After exit the simulator must report no API misuse and no blob or context left alive.
  EXPECT_EQ(sim.Misuses(), std::vector<std::string>());
  EXPECT_EQ(sim.live_blob_count(), 0u);
  EXPECT_EQ(sim.live_context_count(), 0u);
}

// Without PluginInit, creation fails and destroying an unknown handle fails, yet PluginExit still
// succeeds.
TEST_F(TransportRpcPluginTest, CreateInstanceBeforeInitFails) {
  void* handle = nullptr;
  int host_context = 0;
  EXPECT_FALSE(KRTService_PluginCreateInstance(&host_context, &handle));
  EXPECT_FALSE(KRTService_PluginDestroyInstance(reinterpret_cast<void*>(0x1234)));
  EXPECT_TRUE(KRTService_PluginExit());
}

}  // namespace
