/*
 * Exercises RPCPluginInstance end to end against the simulated channel service in the RpcTest
 * fixture: registering and connecting, creating the control and data objects when the peer creates
 * its own, and reaching ready once both connect (directly or through a side channel). It also
 * covers losing readiness, refused connections, sending tracked and untracked messages, receiving
 * messages, and dropping notifications for unknown handles. Every test creates an instance through
 * the manager and ends the same way: it drops its own reference, then destroys the instance by its
 * registry handle. Parameterised suites cover each data-object path and each service call that can
 * fail on the way to ready.
 */
#include "plugin/rpc/rpc_plugin_instance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/rpc_test_fixture.h"

namespace {

using InstanceTest = RpcTest;

// Sends one message with a blob parameter the way the bridge does.
bool SendBlob(RPCManager& manager, RPCPluginInstance& instance, const std::string& bytes,
              Bool track, RPCChannelType type = RPC_CHANNEL_TYPE_DATA) {
  // Starts null so that a failed CreateMessage leaves nothing for the caller to destroy.
  void* context = nullptr;
  if (!instance.CreateMessage(&context, type)) return false;
  const KRTRPC_ChannelContextInterface contexts = manager.context_interface();
  const KRTRPC_VariantInterface variants = manager.variant_interface();
  // Each message carries the service command and exactly one blob parameter; a reader refuses
  // other shapes.
  contexts.SetCommand(context, kKrtServiceMsgCmd);
  KRT_VARIANT blob;
  variants.VariantInit(&blob);
  variants.VariantSetBlob(&blob, static_cast<uint32_t>(bytes.size()), bytes.data());
  contexts.AddParam(context, &blob);
  variants.VariantClear(&blob);
  // A message stays the caller's until InvokeMessage succeeds, so only a failed send has to be
  // destroyed here.
  if (instance.InvokeMessage(context, track, type)) return true;
  instance.DestroyMessage(context);
  return false;
}

// Readiness needs both objects connected; the control object alone must not call OnReady.
TEST_F(InstanceTest, BecomesReadyWhenThePeerCreatesBothObjects) {
  InitManager();
  RCPtr<TestInstance> instance = CreateInstance();
  ASSERT_TRUE(instance);
  EXPECT_EQ(sim_.registered_sink_count(), 1u);
  EXPECT_EQ(instance->host_context(), &host_context_);

  // Control object first: not ready until the data object connects as well.
  sim_.SetAutoConnectObjects(false);
  ConnectPeer();
  ASSERT_TRUE(sim_.WaitUntil([&] { return sim_.HasObject(kDataName); }));
  // With neither option hook turned on, the flags are the base options 5 plus option bit 0x08:
  // 0x05 | 0x08 = 0x0D.
  EXPECT_EQ(sim_.ObjectFlags(kControlName), 0x0Du);
  EXPECT_EQ(sim_.ObjectFlags(kDataName), 0x0Du);
  ASSERT_TRUE(sim_.SetObjectState(kControlName, KRT_OBJECT_STATE_CONNECTED));
  ASSERT_TRUE(sim_.WaitIdle());
  EXPECT_TRUE(instance->control_connected());
  EXPECT_FALSE(instance->is_ready());
  // The recorded OnReady count is still zero, so the hook has not run.
  EXPECT_EQ(instance->record()->Read([&] { return instance->record()->ready; }), 0);

  ASSERT_TRUE(sim_.SetObjectState(kDataName, KRT_OBJECT_STATE_CONNECTED));
  ASSERT_TRUE(WaitReady(instance));
  EXPECT_EQ(sim_.connect_calls(), 1);
  EXPECT_EQ(manager_->last_session_type.load(), KRT_SESSION_TYPE_CLASSIC);
  EXPECT_TRUE(Logged("Creating control object: PrintRedirControlObj\n"));
  EXPECT_TRUE(Logged("Creating data object: PrintRedirDataObj\n"));
  EXPECT_TRUE(Logged("Channel object \"PrintRedirDataObj\" created with flags 0xd\n"));
  // Already ready, so the wait returns 0 at once.
  EXPECT_EQ(instance->WaitUntilReadyOrRejected(1000), 0);
  EXPECT_EQ(manager_->instance_ready_waits.load(), 1);

  // The handle is saved first: after the reset the test holds no reference, and destruction goes
  // through the registry handle.
  void* handle = instance->handle();
  instance.reset();
  EXPECT_TRUE(manager_->KRTPluginDestroyInstance(handle));
  ExpectNoLiveInstances();
  // Destruction has unregistered the sink and destroyed both channel objects.
  EXPECT_EQ(sim_.registered_sink_count(), 0u);
  EXPECT_TRUE(sim_.ObjectNames().empty());
}

// When the channel is already connected at registration, the instance connects without waiting for
// a state notification.
TEST_F(InstanceTest, RegisteringOnAConnectedChannelConnectsAtOnce) {
  InitManager();
  sim_.ConnectChannel();
  ASSERT_TRUE(sim_.WaitIdle());
  // The peer objects exist before the instance does, so the instance must learn of them without a
  // fresh creation notification.
  sim_.CreatePeerObject(kControlName);
  sim_.CreatePeerObject(kTcpDataName);
  void* handle = nullptr;
  RCPtr<TestInstance> instance = CreateInstance(&handle);
  EXPECT_TRUE(Logged("Simulating connect callback\n"));
  EXPECT_TRUE(instance->connect_requested());
  // The TCP data object's name is one of ours as well.
  ASSERT_TRUE(WaitReady(instance));
  EXPECT_TRUE(sim_.HasObject(kTcpDataName));

  instance.reset();
  EXPECT_TRUE(manager_->KRTPluginDestroyInstance(handle));
  // Destroying the instance disconnects the channel it connected.
  EXPECT_TRUE(Logged("Simulating disconnect callback\n"));
  EXPECT_EQ(sim_.channel_state(), KRT_CHANNEL_STATE_DISCONNECTED);
}

// Only exact names count: a name with a suffix, an unrelated name and an empty name all leave the
// instance without objects.
TEST_F(InstanceTest, PeerObjectsWithOtherNamesCreateNothing) {
  InitManager();
  void* handle = nullptr;
  RCPtr<TestInstance> instance = CreateInstance(&handle);
  sim_.ConnectChannel();
  sim_.CreatePeerObject("PrintRedirControlObjX");
  sim_.CreatePeerObject("SomethingElse");
  sim_.SendPeerObjectNotification("");
  ASSERT_TRUE(sim_.WaitIdle());
  EXPECT_TRUE(sim_.ObjectNames().empty());
  EXPECT_FALSE(instance->has_control_object());
  EXPECT_FALSE(instance->has_data_object());
  instance.reset();
  EXPECT_TRUE(manager_->KRTPluginDestroyInstance(handle));
}

// Each way the data object can connect on the client side, by the options the peer reports.
struct SidePathCase {
  // Label of the case; not used in the generated test name.
  const char* where;
  int32_t session_type;
  uint32_t peer_options;
  int32_t expected_request;  // 0: connects without a side channel
  // Flags expected on both created objects.
  uint32_t expected_flags;
};

class SidePathTest : public RpcTest, public ::testing::WithParamInterface<SidePathCase> {};

TEST_P(SidePathTest, DataObjectConnectsThroughTheRightPath) {
  const SidePathCase& c = GetParam();
  // Session type and peer options are set before InitManager, so the first object creation already
  // sees them.
  sim_.SetSessionType(c.session_type);
  sim_.SetObjectOptions(kDataName, c.peer_options);
  InitManager();
  void* handle = nullptr;
  RCPtr<TestInstance> instance = CreateInstance(&handle);
  ConnectPeer();
  ASSERT_TRUE(WaitReady(instance));
  // Both objects are created with the same flags, whatever path the data object takes.
  EXPECT_EQ(sim_.ObjectFlags(kDataName), c.expected_flags);
  EXPECT_EQ(sim_.ObjectFlags(kControlName), c.expected_flags);
  const std::vector<SimSideChannelRequest> requests = sim_.SideChannelRequests();
  if (c.expected_request == 0) {
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(sim_.ObjectState(kDataName), KRT_OBJECT_STATE_CONNECTED);
  } else {
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].object, kDataName);
    EXPECT_EQ(requests[0].type, c.expected_request);
    EXPECT_EQ(requests[0].token_name, kToken);
    // A side-channel path ends in the side-channel-connected state rather than plain connected.
    EXPECT_EQ(sim_.ObjectState(kDataName), KRT_OBJECT_STATE_SIDE_CHANNEL_CONNECTED);
  }
  // Reaching ready clears the pending side-channel flag on every path.
  EXPECT_FALSE(instance->side_channel_pending());
  instance.reset();
  EXPECT_TRUE(manager_->KRTPluginDestroyInstance(handle));
}

// Peer options 0x10 and 0x20 together mean connected as is. 0x10 alone asks for request type 1,
// and 0x20 or 0x40 alone asks for type 2. 0x50 asks for type 1 in a classic session but type 3 in
// a SURGE session. In SURGE sessions the flags are 0x4D, which is 0x0D plus 0x40. Bits below 0x10
// (0x0F) change nothing.
INSTANTIATE_TEST_SUITE_P(
    ClientPaths, SidePathTest,
    ::testing::Values(
        SidePathCase{"no options: connected as is", KRT_SESSION_TYPE_CLASSIC, 0x00, 0, 0x0D},
        SidePathCase{"0x30: both side bits, connected", KRT_SESSION_TYPE_CLASSIC, 0x30, 0, 0x0D},
        SidePathCase{"0x10: virtual side channel", KRT_SESSION_TYPE_CLASSIC, 0x10, 1, 0x0D},
        SidePathCase{"0x20: TCP side channel", KRT_SESSION_TYPE_CLASSIC, 0x20, 2, 0x0D},
        SidePathCase{"0x40 alone: TCP side channel", KRT_SESSION_TYPE_CLASSIC, 0x40, 2, 0x0D},
        SidePathCase{"0x50 in a classic session: virtual", KRT_SESSION_TYPE_CLASSIC, 0x50, 1, 0x0D},
        SidePathCase{"0x50 in a SURGE session: overlay", KRT_SESSION_TYPE_SURGE, 0x50, 3, 0x4D},
        SidePathCase{"0x70 in a SURGE session: connected", KRT_SESSION_TYPE_SURGE, 0x70, 0, 0x4D},
        SidePathCase{"other bits are ignored", KRT_SESSION_TYPE_CLASSIC, 0x0F, 0, 0x0D}),
    [](const ::testing::TestParamInfo<SidePathCase>& info) {
      // Names are built from the index because gtest test names may hold only letters, digits and
      // underscores, and the labels have spaces.
      return "Case" + std::to_string(info.index);
    });

// Minimal options make the base 1 instead of 5, and omitting option 8 drops bit 0x08, so the flags
// become 0x01.
TEST_F(InstanceTest, ObjectOptionHooksChangeTheFlags) {
  manager_->configure_instance = [](TestInstance* instance) {
    instance->minimal_options = true;
    instance->omit_option8 = true;
  };
  InitManager();
  void* handle = nullptr;
  RCPtr<TestInstance> instance = CreateInstance(&handle);
  ConnectPeer();
  ASSERT_TRUE(WaitReady(instance));
  EXPECT_EQ(sim_.ObjectFlags(kControlName), 0x01u);
  instance.reset();
  EXPECT_TRUE(manager_->KRTPluginDestroyInstance(handle));
}

// With automatic side channels off, the instance stays pending after its request until the test
// reports the side channel connected.
TEST_F(InstanceTest, SideChannelStatesDriveReadiness) {
  sim_.SetObjectOptions(kDataName, 0x20);
  sim_.SetAutoSideChannel(false);
  InitManager();
  void* handle = nullptr;
  RCPtr<TestInstance> instance = CreateInstance(&handle);
  ConnectPeer();
  ASSERT_TRUE(sim_.WaitUntil([&] { return instance->side_channel_pending(); }));
  EXPECT_FALSE(instance->is_ready());

  // A second "connected" while the side channel is pending asks for nothing more.
  ASSERT_TRUE(sim_.SetObjectState(kDataName, KRT_OBJECT_STATE_CONNECTED));
  ASSERT_TRUE(sim_.WaitIdle());
  // Still exactly the one request made when the data object first connected.
  EXPECT_EQ(sim_.SideChannelRequests().size(), 1u);

  // Only this side-channel-connected state completes the data object and makes the instance ready.
  ASSERT_TRUE(sim_.SetObjectState(kDataName, KRT_OBJECT_STATE_SIDE_CHANNEL_CONNECTED));
  ASSERT_TRUE(WaitReady(instance));
  EXPECT_FALSE(instance->side_channel_pending());
  instance.reset();
  EXPECT_TRUE(manager_->KRTPluginDestroyInstance(handle));
}

// Side-channel-connected is accepted only after the instance itself asked for a side channel;
// otherwise the data object stays unconnected.
TEST_F(InstanceTest, SideChannelConnectedWithoutPendingIsRefused) {
  sim_.SetAutoConnectObjects(false);
  InitManager();
  void* handle = nullptr;
  RCPtr<TestInstance> instance = CreateInstance(&handle);
  ConnectPeer();
  ASSERT_TRUE(sim_.WaitUntil([&] { return instance->has_data_object(); }));
  ASSERT_TRUE(sim_.SetObjectState(kControlName, KRT_OBJECT_STATE_CONNECTED));
  ASSERT_TRUE(sim_.SetObjectState(kDataName, KRT_OBJECT_STATE_SIDE_CHANNEL_CONNECTED));
  ASSERT_TRUE(sim_.WaitIdle());
  EXPECT_TRUE(Logged("Side channel was not pending when connected was received.\n"));
  EXPECT_FALSE(instance->data_connected());
  EXPECT_FALSE(instance->is_ready());
  instance.reset();
  EXPECT_TRUE(manager_->KRTPluginDestroyInstance(handle));
}

// With the virtual side channel unavailable, the request fails. The control object is still
// connected, but ready is never reached.
TEST_F(InstanceTest, FailedSideChannelRequestLeavesTheInstanceNotReady) {
  sim_.SetObjectOptions(kDataName, 0x10);
  sim_.SetSideChannelAvailable(KRT_SIDE_CHANNEL_VIRTUAL, false);
  InitManager();
  void* handle = nullptr;
  RCPtr<TestInstance> instance = CreateInstance(&handle);
  ConnectPeer();
  ASSERT_TRUE(sim_.WaitUntil([&] { return Logged("Side channel request failed.\n"); }));
  ASSERT_TRUE(sim_.WaitIdle());
  EXPECT_TRUE(instance->control_connected());
  EXPECT_FALSE(instance->is_ready());
  instance.reset();
  EXPECT_TRUE(manager_->KRTPluginDestroyInstance(handle));
}

// OnNotReady runs once per transition out of ready, however many objects go away.
TEST_F(InstanceTest, StopsBeingReadyOnceWhenAnObjectGoes) {
  InitManager();
  void* handle = nullptr;
  RCPtr<TestInstance> instance = CreateInstance(&handle);
  auto record = instance->record();
  ConnectPeer();
  ASSERT_TRUE(WaitReady(instance));

  // Losing the control object calls OnNotReady and destroys the instance's own control object too.
  sim_.DestroyPeerObject(kControlName);
  ASSERT_TRUE(record->WaitFor([&] { return record->not_ready == 1; }));
  ASSERT_TRUE(sim_.WaitIdle());
  EXPECT_FALSE(instance->is_ready());
  EXPECT_FALSE(instance->has_control_object());
  EXPECT_FALSE(sim_.HasObject(kControlName));

  // The data object going next finds the instance already not ready, so no second OnNotReady runs.
  sim_.DestroyPeerObject(kDataName);
  ASSERT_TRUE(sim_.WaitIdle());
  EXPECT_FALSE(instance->has_data_object());
  EXPECT_EQ(record->Read([&] { return record->not_ready; }), 1);
  EXPECT_EQ(record->Read([&] { return record->ready; }), 1);

  // The peer comes back: ready again, once.
  ConnectPeer();
  // Recreating both peer objects makes the instance ready a second time, and OnReady runs exactly
  // once more.
  ASSERT_TRUE(record->WaitFor([&] { return record->ready == 2; }));
  instance.reset();
  EXPECT_TRUE(manager_->KRTPluginDestroyInstance(handle));
  // Destroying a ready instance counts as a second transition out of ready.
  EXPECT_EQ(record->Read([&] { return record->not_ready; }), 2);
}

TEST_F(InstanceTest, RefusesANewConnectionAfterItsFirstReadyWhenAsked) {
  // The test instance, so configured, turns on discarding new connections at its first ready.
  manager_->configure_instance = [](TestInstance* instance) { instance->discard_on_ready = true; };
  InitManager();
  void* handle = nullptr;
  RCPtr<TestInstance> instance = CreateInstance(&handle);
  auto record = instance->record();
  ConnectPeer();
  ASSERT_TRUE(WaitReady(instance));
  EXPECT_TRUE(instance->discard_new_connections());

  sim_.DisconnectChannel();
  ASSERT_TRUE(record->WaitFor([&] { return record->not_ready == 1; }));
  ASSERT_TRUE(sim_.WaitIdle());
  EXPECT_FALSE(instance->channel_connected());
  sim_.ConnectChannel();
  ASSERT_TRUE(sim_.WaitIdle());
  EXPECT_TRUE(Logged("New connection discarded by request.\n"));
  // The discarded reconnection never calls Connect, so the channel stays disconnected and OnReady
  // is not called again.
  EXPECT_EQ(sim_.connect_calls(), 1);
  EXPECT_EQ(sim_.channel_state(), KRT_CHANNEL_STATE_DISCONNECTED);
  EXPECT_EQ(record->Read([&] { return record->ready; }), 1);
  instance.reset();
  EXPECT_TRUE(manager_->KRTPluginDestroyInstance(handle));
}

// Without discarding, a new channel connection connects again and the instance becomes ready
// again.
TEST_F(InstanceTest, WithoutTheRequestANewConnectionConnectsAgain) {
  InitManager();
  void* handle = nullptr;
  RCPtr<TestInstance> instance = CreateInstance(&handle);
  auto record = instance->record();
  ConnectPeer();
  ASSERT_TRUE(WaitReady(instance));
  sim_.DisconnectChannel();
  ASSERT_TRUE(sim_.WaitIdle());
  sim_.ConnectChannel();
  ASSERT_TRUE(record->WaitFor([&] { return record->ready == 2; }));
  EXPECT_EQ(sim_.connect_calls(), 2);
  instance.reset();
  EXPECT_TRUE(manager_->KRTPluginDestroyInstance(handle));
}

// The simulator refuses the connect, so the channel disconnects without ever connecting; this is
// the rejected path.
TEST_F(InstanceTest, RejectedConnectSignalsTheWaiter) {
  sim_.SetAcceptConnect(false);
  InitManager();
  void* handle = nullptr;
  RCPtr<TestInstance> instance = CreateInstance(&handle);
  sim_.ConnectChannel();
  // 1 means rejected; the long timeout only bounds the wait.
  EXPECT_EQ(instance->WaitUntilReadyOrRejected(20000), 1);
  EXPECT_TRUE(Logged("Rejected\n"));
  auto record = instance->record();
  EXPECT_TRUE(record->WaitFor([&] { return record->rejected == 1; }));
  // The rejected event is manual-reset, so it stays signalled and a zero-millisecond wait still
  // returns 1.
  EXPECT_EQ(instance->WaitUntilReadyOrRejected(0), 1);
  instance.reset();
  EXPECT_TRUE(manager_->KRTPluginDestroyInstance(handle));
}

// No peer connects here, so after 50 ms the wait gives -1 and logs that the instance is not ready.
TEST_F(InstanceTest, WaitUntilReadyTimesOut) {
  InitManager();
  void* handle = nullptr;
  RCPtr<TestInstance> instance = CreateInstance(&handle);
  EXPECT_EQ(instance->WaitUntilReadyOrRejected(50), -1);
  EXPECT_TRUE(Logged("Not ready\n"));
  instance.reset();
  EXPECT_TRUE(manager_->KRTPluginDestroyInstance(handle));
}

// Each message test starts from a ready instance. TearDown destroys that instance and checks that
// no instance outlives it.
class MessageTest : public RpcTest {
 protected:
  void SetUp() override {
    RpcTest::SetUp();
    InitManager();
    instance_ = CreateInstance(&handle_);
    ConnectPeer();
    ASSERT_TRUE(WaitReady(instance_));
  }
  void TearDown() override {
    // The fixture's reference goes first, so destruction by handle removes the last one.
    instance_.reset();
    EXPECT_TRUE(manager_->KRTPluginDestroyInstance(handle_));
    ExpectNoLiveInstances();
    RpcTest::TearDown();
  }

  void* handle_ = nullptr;
  RCPtr<TestInstance> instance_;
};

// Untracked sends never touch the pending count or the service's pending list, and produce no
// OnDone or OnAbort.
TEST_F(MessageTest, UntrackedMessagesNeverChangeThePendingCount) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(SendBlob(*manager_, *instance_, "pdu-" + std::to_string(i), KRT_FALSE));
    EXPECT_EQ(instance_->pending_count(), 0);
  }
  ASSERT_TRUE(sim_.WaitForSentMessages(3));
  const std::vector<SimSentMessage> sent = sim_.SentMessages();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].object, kDataName);
    EXPECT_EQ(sent[i].command, kKrtServiceMsgCmd);
    ASSERT_EQ(sent[i].params.size(), 1u);
    EXPECT_EQ(sent[i].params[0], SimParam::Blob("pdu-" + std::to_string(i)));
    EXPECT_FALSE(sent[i].tracked);
  }
  EXPECT_TRUE(sim_.PendingMessageIds().empty());
  // The service has nothing pending for an untracked message, so completing one fails.
  EXPECT_FALSE(sim_.CompleteMessage(sent[0].id));
  ASSERT_TRUE(sim_.WaitIdle());
  auto record = instance_->record();
  EXPECT_TRUE(record->Read([&] { return record->done.empty() && record->aborted.empty(); }));
  // With nothing tracked, the no-pending event stays signalled, so even a zero-millisecond wait
  // succeeds.
  EXPECT_TRUE(instance_->WaitForPendingMessages(0));
}

TEST_F(MessageTest, TrackedMessagesAreCountedUntilDoneOrAborted) {
  for (int i = 0; i < 3; ++i) {
    // The first message goes on the control object and the rest on the data object, to check that
    // the channel type picks the object.
    ASSERT_TRUE(SendBlob(*manager_, *instance_, "t" + std::to_string(i), KRT_TRUE,
                         i == 0 ? RPC_CHANNEL_TYPE_CONTROL : RPC_CHANNEL_TYPE_DATA));
  }
  EXPECT_EQ(instance_->pending_count(), 3);
  ASSERT_TRUE(sim_.WaitForSentMessages(3));
  const std::vector<SimSentMessage> sent = sim_.SentMessages();
  EXPECT_EQ(sent[0].object, kControlName);
  for (const SimSentMessage& message : sent) EXPECT_TRUE(message.tracked);
  // Tracked messages are still outstanding, so the wait fails and logs the count; the log uses the
  // plural for 3 and the singular for 1.
  EXPECT_FALSE(instance_->WaitForPendingMessages(20));
  EXPECT_TRUE(Logged("3 messages still pending\n"));

  auto record = instance_->record();
  // Completing a message calls OnDone with its request id and lowers the count by one.
  ASSERT_TRUE(sim_.CompleteMessage(sent[0].id));
  ASSERT_TRUE(record->WaitFor([&] { return record->done.size() == 1; }));
  EXPECT_EQ(record->Read([&] { return record->done[0]; }), sent[0].id);
  EXPECT_EQ(instance_->pending_count(), 2);

  // Aborting one lowers the count as well, through OnAbort.
  ASSERT_TRUE(sim_.AbortMessage(sent[1].id));
  ASSERT_TRUE(record->WaitFor([&] { return record->aborted.size() == 1; }));
  EXPECT_EQ(record->Read([&] { return record->aborted[0]; }), sent[1].id);
  EXPECT_EQ(instance_->pending_count(), 1);
  EXPECT_FALSE(instance_->WaitForPendingMessages(20));
  EXPECT_TRUE(Logged("1 message still pending\n"));

  // The data object goes away: the service aborts what was still outstanding on it.
  sim_.DestroyPeerObject(kDataName);
  ASSERT_TRUE(record->WaitFor([&] { return record->aborted.size() == 2; }));
  EXPECT_EQ(record->Read([&] { return record->aborted[1]; }), sent[2].id);
  EXPECT_EQ(instance_->pending_count(), 0);
  // The count is back at zero, so the no-pending event is set again and the wait returns at once.
  EXPECT_TRUE(instance_->WaitForPendingMessages(1000));
  // A late acknowledgement of an aborted message changes nothing.
  RPCManager::OnMsgDone(handle_, sent[1].id, nullptr);
  EXPECT_EQ(instance_->pending_count(), 0);
  // The aborted id is no longer tracked, so the late OnMsgDone neither lowers the count nor
  // reaches OnDone.
  EXPECT_EQ(record->Read([&] { return record->done.size(); }), 1u);
}

// Each failing service call makes the message operation return false with its own log line, and a
// failed send is never counted.
TEST_F(MessageTest, FailedSendsAreReportedAndLeaveTheCountAlone) {
  sim_.SetFailing(SimCall::kInvoke);
  EXPECT_FALSE(SendBlob(*manager_, *instance_, "x", KRT_TRUE));
  EXPECT_TRUE(Logged("Failed to send message (Invoke failed)\n"));
  EXPECT_EQ(instance_->pending_count(), 0);
  EXPECT_TRUE(instance_->WaitForPendingMessages(0));
  sim_.SetFailing(SimCall::kInvoke, false);

  sim_.SetFailing(SimCall::kCreateContext);
  void* context = nullptr;
  EXPECT_FALSE(instance_->CreateMessage(&context, RPC_CHANNEL_TYPE_DATA));
  EXPECT_TRUE(Logged("Failed to create message (CreateContext failed)\n"));
  EXPECT_EQ(context, nullptr);
  sim_.SetFailing(SimCall::kCreateContext, false);

  ASSERT_TRUE(instance_->CreateMessage(&context, RPC_CHANNEL_TYPE_DATA));
  sim_.SetFailing(SimCall::kDestroyContext);
  // A failed destroy leaves the message with the caller; once the service works again, the same
  // context is destroyed.
  EXPECT_FALSE(instance_->DestroyMessage(context));
  EXPECT_TRUE(Logged("Failed to destroy message (DestroyContext failed)\n"));
  sim_.SetFailing(SimCall::kDestroyContext, false);
  EXPECT_TRUE(instance_->DestroyMessage(context));

  // Post mode that cannot be set: the message still goes, and no notification follows.
  sim_.SetFailing(SimCall::kSetOption);
  ASSERT_TRUE(SendBlob(*manager_, *instance_, "post", KRT_FALSE));
  EXPECT_TRUE(Logged("Unable to set post mode for krtservice.\n"));
  ASSERT_TRUE(sim_.WaitForSentMessages(1));
  // When post mode cannot be set, the message still goes, sent as untracked.
  EXPECT_FALSE(sim_.SentMessages()[0].tracked);
}

// After the data object is gone, a data message fails for lack of an object. A control message
// fails because the instance is not ready, even though its object still exists.
TEST_F(MessageTest, NoMessagesWithoutObjectsOrReadiness) {
  sim_.DestroyPeerObject(kDataName);
  auto record = instance_->record();
  ASSERT_TRUE(record->WaitFor([&] { return record->not_ready == 1; }));
  ASSERT_TRUE(sim_.WaitIdle());
  void* context = nullptr;
  EXPECT_FALSE(instance_->CreateMessage(&context, RPC_CHANNEL_TYPE_DATA));
  EXPECT_TRUE(Logged("Failed to create message (hChannel == NULL)\n"));
  EXPECT_FALSE(instance_->CreateMessage(&context, RPC_CHANNEL_TYPE_CONTROL));
  EXPECT_TRUE(Logged("Failed to create message (not ready)\n"));
  EXPECT_EQ(context, nullptr);
}

// Every delivered message reaches OnInvoke from either object. The test instance's reader records
// the command, the parameter count and the first parameter, so refused shapes are visible as well.
TEST_F(MessageTest, ReceivedMessagesReachOnInvoke) {
  auto record = instance_->record();
  ASSERT_TRUE(sim_.DeliverMessage(kDataName, kKrtServiceMsgCmd, {SimParam::Blob("hello")}));
  ASSERT_TRUE(sim_.DeliverMessage(kControlName, kKrtServiceMsgCmd, {SimParam::Blob("ctl")}));
  // Messages a reader must refuse: another command, no or two parameters, not a blob,
  // a command longer than the reader's buffer.
  ASSERT_TRUE(sim_.DeliverMessage(kDataName, "OtherCmd", {SimParam::Blob("x")}));
  ASSERT_TRUE(sim_.DeliverMessage(kDataName, kKrtServiceMsgCmd, {}));
  ASSERT_TRUE(sim_.DeliverMessage(kDataName, kKrtServiceMsgCmd,
                                  {SimParam::Blob("a"), SimParam::Blob("b")}));
  // A non-blob parameter is recorded by its type: a 4-byte integer here, raw type 8 next.
  ASSERT_TRUE(sim_.DeliverMessage(kDataName, kKrtServiceMsgCmd, {SimParam::Int(7)}));
  ASSERT_TRUE(sim_.DeliverMessage(kDataName, kKrtServiceMsgCmd, {SimParam::OfType(8)}));
  // A 40-character command is longer than the reader's buffer, so the reader marks it not read and
  // keeps an empty command.
  ASSERT_TRUE(sim_.DeliverMessage(kDataName, std::string(40, 'K'), {SimParam::Blob("y")}));
  ASSERT_TRUE(record->WaitFor([&] { return record->received.size() == 8; }));
  const std::vector<ReceivedMessage> got = record->Read([&] { return record->received; });
  EXPECT_EQ(got[0].command, kKrtServiceMsgCmd);
  EXPECT_EQ(got[0].param_count, 1);
  EXPECT_EQ(got[0].first_type, KRT_VT_BLOB);
  EXPECT_EQ(std::string(got[0].first_blob.begin(), got[0].first_blob.end()), "hello");
  EXPECT_EQ(std::string(got[1].first_blob.begin(), got[1].first_blob.end()), "ctl");
  EXPECT_EQ(got[2].command, "OtherCmd");
  EXPECT_EQ(got[3].param_count, 0);
  EXPECT_EQ(got[4].param_count, 2);
  EXPECT_EQ(got[5].first_type, KRT_VT_I4);
  EXPECT_EQ(got[6].first_type, 8);
  EXPECT_FALSE(got[7].command_ok);
  EXPECT_EQ(got[7].command, "");
}

// Once its instance is destroyed, a handle no longer resolves. Each manager entry point then only
// logs and returns.
TEST_F(InstanceTest, NotificationsForAGoneInstanceAreDropped) {
  InitManager();
  void* handle = nullptr;
  RCPtr<TestInstance> instance = CreateInstance(&handle);
  auto record = instance->record();
  ConnectPeer();
  ASSERT_TRUE(WaitReady(instance));
  // A tracked message is still outstanding when the instance goes, so the service aborts it during
  // destruction.
  ASSERT_TRUE(SendBlob(*manager_, *instance, "in flight", KRT_TRUE));
  instance.reset();
  // Destroying disconnects: the service aborts the outstanding message while the instance
  // is going or gone; either way nothing reaches a dead instance.
  ASSERT_TRUE(manager_->KRTPluginDestroyInstance(handle));
  ASSERT_TRUE(sim_.WaitIdle());
  EXPECT_TRUE(record->Read([&] { return record->destroyed; }));
  ExpectNoLiveInstances();

  // The expected log text contains the handle printed with %p, so it is built with the same
  // formatting.
  const std::string not_found = "RPCPlugin 0x" + [&] {
    char text[32];
    std::snprintf(text, sizeof(text), "%p", handle);
    return std::string(text);
  }() + " not found";
  const int before = CountLogged(not_found);
  int context = 0;
  RPCManager::OnConnectionStateChanged(handle, 2, 2, nullptr);
  RPCManager::OnChannelStateChanged(handle, 2, 2, nullptr);
  RPCManager::OnPeerChannelObjectCreated(handle, kControlName, nullptr);
  RPCManager::OnControlMsgInvoke(handle, &context, nullptr);
  RPCManager::OnDataMsgInvoke(handle, &context, nullptr);
  RPCManager::OnChannelControlObjectStateChanged(handle, nullptr);
  RPCManager::OnChannelDataObjectStateChanged(handle, nullptr);
  RPCManager::OnMsgDone(handle, 1, nullptr);
  RPCManager::OnMsgAbort(handle, 1, KRT_TRUE, 0);
  // One "not found" line for each of the nine entry points called above.
  EXPECT_EQ(CountLogged(not_found) - before, 9);
  // A null handle prints as "(nil)" with %p under glibc. The other value was never handed out as a
  // handle, and neither call does anything but log.
  RPCManager::OnMsgDone(nullptr, 1, nullptr);
  RPCManager::OnConnectionStateChanged(reinterpret_cast<void*>(0xDEADBEEF), 2, 2, nullptr);
  EXPECT_TRUE(Logged("RPCPlugin 0x(nil) not found"));
  // No dropped notification reached the service: Connect was called only by the original
  // connection.
  EXPECT_EQ(sim_.connect_calls(), 1);
}

// Connection and channel states the handlers do not cover are logged and ignored, and nothing
// calls Connect.
TEST_F(InstanceTest, StatesOutsideTheTablesAreLoggedAndIgnored) {
  InitManager();
  void* handle = nullptr;
  RCPtr<TestInstance> instance = CreateInstance(&handle);
  sim_.SendConnectionNotification(7, 7);
  // A move from PENDING to CONNECTED in the connection handler is not acted on, and the current
  // state is logged too.
  sim_.SendConnectionNotification(KRT_CHANNEL_STATE_PENDING, KRT_CHANNEL_STATE_CONNECTED);
  sim_.SendChannelNotification(9, 9);
  sim_.SendChannelNotification(KRT_CHANNEL_STATE_PENDING, KRT_CHANNEL_STATE_PENDING);
  ASSERT_TRUE(sim_.WaitIdle());
  EXPECT_TRUE(Logged("State unknown7 is not handled\n"));
  EXPECT_TRUE(Logged("State PENDING is not handled\n"));
  EXPECT_TRUE(Logged("   but the current state is PENDING\n"));
  EXPECT_TRUE(Logged("State unknown9 is not handled.\n"));
  EXPECT_TRUE(Logged("State PENDING is not handled.\n"));
  EXPECT_EQ(sim_.connect_calls(), 0);

  sim_.SetAutoConnectObjects(false);
  ConnectPeer();
  ASSERT_TRUE(sim_.WaitUntil([&] { return instance->has_data_object(); }));
  // Object states 5, 1, -1 and 42 are all outside what the object handlers act on, so neither
  // object becomes connected.
  for (int32_t state : {5, 1, -1, 42}) {
    ASSERT_TRUE(sim_.SetObjectState(kControlName, state));
    ASSERT_TRUE(sim_.SetObjectState(kDataName, state));
  }
  ASSERT_TRUE(sim_.WaitIdle());
  EXPECT_TRUE(Logged("State PENDING_AND_PEER_OBJ_CREATED is not handled.\n"));
  // A state with no name is logged by its number.
  EXPECT_TRUE(Logged("State unknown[42] is not handled.\n"));
  EXPECT_FALSE(instance->control_connected());
  EXPECT_FALSE(instance->data_connected());
  EXPECT_TRUE(instance->has_control_object());
  instance.reset();
  EXPECT_TRUE(manager_->KRTPluginDestroyInstance(handle));
}

// Every service call made on the way to ready fails once in turn: the failure is logged,
// the instance is simply not ready (or not connected), and nothing leaks or crashes.
struct FailingCallCase {
  // Service call that fails throughout the test.
  SimCall call;
  const char* message;  // expected in the log
  bool ready;           // whether the instance gets ready all the same
};

class FailingCallTest : public RpcTest, public ::testing::WithParamInterface<FailingCallCase> {};

// The case runs with peer options 0x20, so the path includes a TCP side-channel request as one of
// the calls that can fail.
TEST_P(FailingCallTest, IsLoggedAndRefused) {
  const FailingCallCase& c = GetParam();
  sim_.SetObjectOptions(kDataName, 0x20);
  InitManager();
  // Failing starts after InitManager, so only the instance's own calls fail.
  sim_.SetFailing(c.call);
  void* handle = nullptr;
  // Creation still succeeds when a later call fails, even when registering the sink does; the
  // instance is left in the registry.
  const bool created = manager_->KRTPluginCreateInstance(&host_context_, &handle);
  EXPECT_TRUE(created);
  ConnectPeer();
  ASSERT_TRUE(sim_.WaitIdle());
  EXPECT_TRUE(Logged(c.message)) << c.message;
  // The registry gives a counted reference from the handle, because this test skipped the fixture
  // helper.
  RCPtr<RPCPluginInstance> instance = RPCPluginInstanceRegistry().Find(handle);
  ASSERT_TRUE(instance);
  EXPECT_EQ(instance->is_ready(), c.ready);
  instance.reset();
  EXPECT_TRUE(manager_->KRTPluginDestroyInstance(handle));
  ASSERT_TRUE(sim_.WaitIdle());
  ExpectNoLiveInstances();
  // Failing is turned off again, so the next case starts with a working service.
  sim_.SetFailing(c.call, false);
}

// When reading the state fails, it reads as UNINITIALIZED. When reading the options fails, they
// count as none, so the data object is taken as connected. When reading the session type fails,
// the classic flags 0xd are used and the instance still gets ready.
INSTANTIATE_TEST_SUITE_P(
    Calls, FailingCallTest,
    ::testing::Values(
        FailingCallCase{SimCall::kRegisterChannelNotifySink,
                        "Channel.v1.RegisterChannelNotifySink() failed\n", false},
        FailingCallCase{SimCall::kConnect, "Channel.v1.Connect() failed\n", false},
        FailingCallCase{SimCall::kCreateChannelObject,
                        "Failed to create channel object \"PrintRedirControlObj\"\n", false},
        FailingCallCase{SimCall::kGetObjectState, "State UNINITIALIZED is not handled.\n", false},
        // Unknown options count as none: the data object is taken as connected.
        FailingCallCase{SimCall::kGetObjectOptions, "Obtain DataObj options failed \n", true},
        FailingCallCase{SimCall::kRequestSideChannel, "Side channel request failed.\n", false},
        FailingCallCase{SimCall::kGetSessionType,
                        "Channel object \"PrintRedirDataObj\" created "
                        "with flags 0xd\n",
                        true}),
    [](const ::testing::TestParamInfo<FailingCallCase>& info) {
      return "Case" + std::to_string(info.index);
    });

// ChannelDisconnect reports the failed Disconnect but still tries to destroy the objects and
// leaves the instance not ready.
TEST_F(InstanceTest, FailingTeardownCallsAreLogged) {
  InitManager();
  void* handle = nullptr;
  RCPtr<TestInstance> instance = CreateInstance(&handle);
  ConnectPeer();
  ASSERT_TRUE(WaitReady(instance));
  sim_.SetFailing(SimCall::kDisconnect);
  sim_.SetFailing(SimCall::kDestroyChannelObject);
  EXPECT_FALSE(instance->ChannelDisconnect());
  EXPECT_TRUE(Logged("Channel.v1.Disconnect() failed\n"));
  EXPECT_TRUE(Logged("Failed to destroy channel object \"PrintRedirDataObj\"\n"));
  EXPECT_FALSE(instance->is_ready());
  sim_.SetFailing(SimCall::kUnregisterChannelNotifySink);
  EXPECT_FALSE(instance->UnregisterChannelSink());
  EXPECT_TRUE(Logged("Channel.v1.UnregisterChannelNotifySink() failed\n"));
  // After the failed unregister, the sink counts as unregistered, so a second call succeeds and
  // only logs that no sink is registered.
  EXPECT_TRUE(instance->UnregisterChannelSink());
  EXPECT_TRUE(Logged("Channel sink not registered\n"));
  instance.reset();
  EXPECT_TRUE(manager_->KRTPluginDestroyInstance(handle));
  ExpectNoLiveInstances();
  // The service kept the objects it failed to destroy; they are its own business now.
  sim_.SetFailing(SimCall::kDestroyChannelObject, false);
}

// A sender thread keeps sending while the peer's data object is destroyed and recreated 20 times.
// Each round needs exactly one more OnNotReady and one more OnReady, and no send may use a
// destroyed object.
TEST_F(InstanceTest, ConcurrentSendsAndDisconnectsNeverUseADestroyedObject) {
  InitManager();
  void* handle = nullptr;
  RCPtr<TestInstance> instance = CreateInstance(&handle);
  auto record = instance->record();
  ConnectPeer();
  ASSERT_TRUE(WaitReady(instance));
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    while (!stop.load()) {
      if (SendBlob(*manager_, *instance, "load", KRT_FALSE)) ++sent;
    }
  });
  for (int round = 0; round < 20; ++round) {
    // Let the sender get some messages through while ready, then pull the object away.
    const int before = sent.load();
    // Waits until at least one more send succeeds, so each round pulls the object away
    // mid-traffic.
    bool ok = sim_.WaitUntil([&] { return sent.load() > before; });
    sim_.DestroyPeerObject(kDataName);
    ok = ok && record->WaitFor([&] { return record->not_ready == round + 1; });
    sim_.CreatePeerObject(kDataName);
    // The ready count starts at 1 from setup, so round r expects r + 2 after the object comes
    // back.
    ok = ok && record->WaitFor([&] { return record->ready == round + 2; });
    EXPECT_TRUE(ok) << "round " << round;
    // Later rounds would only time out once the counts fall out of step, so the loop ends at the
    // first failed round.
    if (!ok) break;
  }
  // The sender is stopped and joined before the instance is released, so no send outlives the
  // test's reference.
  stop = true;
  sender.join();
  EXPECT_GT(sent.load(), 0);
  instance.reset();
  EXPECT_TRUE(manager_->KRTPluginDestroyInstance(handle));
}

}  // namespace
