// The far side of the test transport plugin, as a test sees it.
//
// The test transport plugin (test_transport_plugin.cc) stands in for libprkrtplugin in
// the client role: it installs its send function in the TransportInstance it is bound
// to, records every frame the client sends, and delivers the events and frames that the
// test pushes on a delivery thread of its own, as the real plugin's pipe listener does.
// A test loads the plugin through the transport manager and reaches this interface with
// dlsym(handle, "TestPlugin_Peer") or dlsym(RTLD_DEFAULT, ...).
//
// The peer lives in the plugin module: it is valid while the module is loaded, and
// delivery runs only between InitializeTransportPlugin and TearDownTransportPlugin.
#ifndef TESTING_TEST_TRANSPORT_PEER_H_
#define TESTING_TEST_TRANSPORT_PEER_H_

#include <pthread.h>

#include <cstdint>
#include <vector>

class TestTransportPeer {
 public:
  // Queues one event for the delivery thread; `data` (`length` bytes, may be null) is
  // copied, and the callback is given exactly that many bytes.
  virtual void Push(uint32_t event, const void* data, uint32_t length) = 0;
  // Waits until every pushed event was delivered and its eventCallback call returned.
  virtual bool WaitDelivered(uint32_t timeout_ms) = 0;
  // Result of the last eventCallback call.
  virtual int LastResult() = 0;
  // The delivery thread (valid while bound).
  virtual pthread_t DeliveryThread() = 0;
  // Frames written through sendCallback, in order, headers included.
  virtual std::vector<std::vector<uint8_t>> SentFrames() = 0;
  // What sendCallback returns from now on (0 = written, 1 = failed).
  virtual void SetSendResult(uint32_t result) = 0;
  // Role given to the last InitializeTransportPlugin, and whether the plugin is bound.
  virtual int Role() = 0;
  virtual bool Bound() = 0;

 protected:
  ~TestTransportPeer() = default;
};

using TestPluginPeerFn = TestTransportPeer* (*)();
inline constexpr char kTestPluginPeerSymbol[] = "TestPlugin_Peer";

#endif  // TESTING_TEST_TRANSPORT_PEER_H_
