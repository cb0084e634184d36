// The client role in test mode: PDUs over a local TCP connection with a test peer, as the
// configuration's "printRedirection.CIMode" asks for.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "plugin/fd_io.h"
#include "plugin/plugin_entry_points.h"
#include "plugin/plugin_state.h"
#include "testing/log_capture.h"
#include "testing/plugin_test_support.h"

namespace {

using plugin_test::Bytes;
using plugin_test::EventRecorder;
using plugin_test::Pattern;
using plugin_test::Pdu;
using plugin_test::RawFrame;
using plugin_test::Slice;

// A port nobody listens on right now.
uint16_t FreePort() {
  // Binding to port 0 lets the kernel pick an unused port, which getsockname reads back; the
  // socket is then closed so the plugin can bind that port.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t size = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

bool PortIsFree(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  // SO_REUSEADDR matches the plugin's own bind options, so a port the plugin can bind also counts
  // as free here.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return free;
}

int ConnectOnce(in_addr_t address_host_order, uint16_t port, in_addr_t raw = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // A nonzero raw address is used as given, already in network order; otherwise the host-order
  // address is converted.
  address.sin_addr.s_addr = raw != 0 ? raw : htonl(address_host_order);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A socket frame: the 32-bit length and the bytes.
Bytes Framed(const Bytes& pdu) {
  // The length is copied in the machine's byte order, as the socket framing requires; an empty PDU
  // gives just the 4-byte prefix.
  Bytes out(4 + pdu.size());
  const uint32_t length = static_cast<uint32_t>(pdu.size());
  memcpy(out.data(), &length, 4);
  if (!pdu.empty()) memcpy(out.data() + 4, pdu.data(), pdu.size());
  return out;
}
// Just a length prefix with no body, for frames whose bytes never come or whose length itself is
// at fault.
Bytes Length(uint32_t length) {
  Bytes out(4);
  memcpy(out.data(), &length, 4);
  return out;
}

class SocketTransportTest : public ::testing::Test {
 protected:
  void SetUp() override { EventRecorder::Get().Clear(); }
  void TearDown() override {
    ClosePeer();
    // The peer is closed first, so the socket thread's receive ends before the plugin is torn
    // down.
    EXPECT_EQ(TearDownTransportPlugin(), 1);
  }

  // Binds the plugin in `role` with test mode on and the given port line.
  void Start(const std::string& port_line, int role = Client) {
    home_.WriteConfig("printRedirection.CIMode=true\n" + port_line);
    ASSERT_EQ(InitializeTransportPlugin(&instance_, role), 1);
  }
  void StartOnFreePort() {
    port_ = FreePort();
    Start("printRedirection.Port=" + std::to_string(port_) + "\n");
  }
  // Connects the test peer, retrying while the plugin's thread is still setting up.
  void ConnectPeer() {
    // The listener is opened on the plugin's own thread, so the first attempts can be refused
    // until it is listening.
    ASSERT_TRUE(plugin_test::WaitUntil([&] {
      peer_ = ConnectOnce(INADDR_LOOPBACK, port_);
      return peer_ >= 0;
    }));
    // A TCP connection alone is not enough; the test also waits for the plugin to report the
    // channel as connected.
    ASSERT_TRUE(EventRecorder::Get().WaitFor(ChannelConnected));
  }
  void PeerSends(const Bytes& bytes) {
    ASSERT_EQ(send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  Bytes PeerReceives(size_t n) {
    Bytes bytes(n);
    EXPECT_EQ(ReadFully(peer_, -1, bytes.data(), n), ReadResult::kOk);
    return bytes;
  }
  void ClosePeer() {
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
  }
  uint32_t SendPdu(const Bytes& pdu) {
    auto send_fn = instance_.sendCallback.load();
    // 99 stands for no send callback at all, distinct from the 0 and 1 the send callback returns.
    return send_fn == nullptr ? 99 : send_fn(pdu.data(), static_cast<uint32_t>(pdu.size()));
  }

  plugin_test::ScopedHome home_;
  LogCapture capture_;
  TransportInstance instance_{&EventRecorder::Callback};
  uint16_t port_ = 0;
  int peer_ = -1;
};

TEST_F(SocketTransportTest, PeerExchangesPdusUntilItCloses) {
  StartOnFreePort();
  ConnectPeer();
  EXPECT_TRUE(capture_.Contains("SocketThread, peer socket connected"));

  // Peer to client: whole PDUs as they are, slices joined.
  const Bytes task = Pdu(0, Pattern(20, 1));
  const Bytes big = Pattern(10000, 2);
  PeerSends(Framed(task));
  // uniqueId 4 carries big in a first slice of 4096 bytes and a last slice of 5904, which arrive
  // joined as one type-2 PDU of 10000 bytes.
  PeerSends(Framed(Slice(4, 1, 2, Bytes(big.begin(), big.begin() + 4096))));
  PeerSends(Framed(Slice(4, 3, 2, Bytes(big.begin() + 4096, big.end()))));
  // A PDU with no payload is delivered as well, making the third event.
  PeerSends(Framed(Pdu(1, Bytes{})));
  ASSERT_TRUE(EventRecorder::Get().WaitFor(DataReceived, 3));
  EXPECT_EQ(EventRecorder::Get().Received(),
            (std::vector<Bytes>{task, Pdu(2, big), Pdu(1, Bytes{})}));

  // Client to peer: the length, then the PDU.
  const Bytes reply = Pdu(0, Pattern(70000, 3));
  EXPECT_EQ(SendPdu(reply), 0u);
  // The peer sees the 4-byte length first, then the 70000-byte PDU.
  EXPECT_EQ(PeerReceives(4), Length(static_cast<uint32_t>(reply.size())));
  EXPECT_EQ(PeerReceives(reply.size()), reply);

  // The peer goes away between a length and its PDU.
  PeerSends(Length(100));
  ClosePeer();
  ASSERT_TRUE(EventRecorder::Get().WaitFor(ChannelDisconnected));
  EXPECT_TRUE(capture_.Contains("RecvDataFromSocket, recv() return zero"));
  // The half-sent frame still yields only one disconnect event.
  EXPECT_EQ(EventRecorder::Get().Count(ChannelDisconnected), 1);
  // With the socket closed and reset to -1, the send callback now reports failure.
  EXPECT_EQ(SendPdu(reply), 1u);  // nobody to send to
  EXPECT_EQ(EventRecorder::Get().Received().size(), 3u);
}

TEST_F(SocketTransportTest, BadFramesFromThePeerAreRefused) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool ends;
    const char* log;
  };
  // Only the 4 GiB length ends the connection; the other three faults are refused while the
  // connection stays open.
  const std::vector<Case> cases = {
      {"length 0", Length(0), false, "SocketThread, empty frame refused."},
      {"frame shorter than a header", Framed(Bytes{1, 2, 3, 4, 5}), false,
       "SocketThread, frame of 5 bytes is not one whole PDU, refused."},
      {"PDU length disagrees with the frame", Framed(RawFrame(0, 100, Pattern(4, 0))), false,
       "SocketThread, frame of 12 bytes is not one whole PDU, refused."},
      {"length of 4 GiB", Length(0xFFFFFFFF), true,
       "SocketThread, frame length 4294967295 exceeds the limit of 268435464 bytes, connection "
       "closed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventRecorder::Get().Clear();
    capture_.Clear();
    // Each case gets a fresh plugin on a fresh port, because the thread accepts only one peer.
    StartOnFreePort();
    ConnectPeer();
    PeerSends(c.bytes);
    ASSERT_TRUE(capture_.WaitFor(c.log, plugin_test::kWait)) << capture_.Dump();
    if (!c.ends) {
      // A good PDU after the bad frame proves the connection survived the refusal.
      const Bytes good = Pdu(2, Pattern(30, 4));
      PeerSends(Framed(good));
      ASSERT_TRUE(EventRecorder::Get().WaitFor(DataReceived));
      EXPECT_EQ(EventRecorder::Get().Received(), std::vector<Bytes>{good});
      ClosePeer();
    }
    // Ending cases disconnect on their own; the others after the peer closes above.
    ASSERT_TRUE(EventRecorder::Get().WaitFor(ChannelDisconnected));
    ClosePeer();
    // Teardown inside the loop lets the next case start clean; the fixture's TearDown calls it
    // once more and also expects 1.
    EXPECT_EQ(TearDownTransportPlugin(), 1);
  }
}

TEST_F(SocketTransportTest, DefaultPortIs10004) {
  port_ = 10004;
  if (!PortIsFree(port_)) GTEST_SKIP() << "port 10004 is in use on this machine";
  // With no port line, GetCIModePort yields nothing and the thread falls back to the default.
  Start("");  // test mode without a "Port" line
  ConnectPeer();
  RCPtr<TransportRpcPlugin> plugin = PluginState::Get().current_plugin();
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->socket_port(), 10004);
}

TEST_F(SocketTransportTest, ListensOnLoopbackOnly) {
  in_addr_t other = 0;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
      in_addr_t address = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
      // The first IPv4 address whose top byte is not 127, so it lies outside the loopback range.
      if ((ntohl(address) >> 24) != 127) {
        other = address;
        break;
      }
    }
    freeifaddrs(list);
  }
  if (other == 0) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
  StartOnFreePort();
  ConnectPeer();  // loopback works (and the thread now listens no more)
  ClosePeer();
  ASSERT_TRUE(EventRecorder::Get().WaitFor(ChannelDisconnected));
  EXPECT_EQ(TearDownTransportPlugin(), 1);

  // A fresh listener: not reachable through the machine's other address.
  EventRecorder::Get().Clear();
  StartOnFreePort();
  RCPtr<TransportRpcPlugin> plugin = PluginState::Get().current_plugin();
  // socket_port is set only after listen succeeds, so this waits until the listener is up.
  ASSERT_TRUE(plugin_test::WaitUntil([&] { return plugin->socket_port() == port_; }));
  // The raw address comes from getifaddrs in network order; the connection must fail because the
  // listener is bound to loopback only.
  int outside = ConnectOnce(0, port_, other);
  EXPECT_LT(outside, 0) << "the test listener answered on a non-loopback address";
  if (outside >= 0) close(outside);
  // The same listener still accepts over loopback, so the refusal above came from the address, not
  // from a dead listener.
  ConnectPeer();
}

TEST_F(SocketTransportTest, TearDownWithoutAPeerReturns) {
  StartOnFreePort();
  RCPtr<TransportRpcPlugin> plugin = PluginState::Get().current_plugin();
  // Waiting for the port means the thread has reached accept with no peer coming.
  ASSERT_TRUE(plugin_test::WaitUntil([&] { return plugin->socket_port() == port_; }));
  // Dropping the test's reference before teardown keeps the test from being the holder of the
  // plugin.
  plugin = nullptr;
  EXPECT_EQ(TearDownTransportPlugin(), 1);
  // The port can be bound again, so teardown closed the listener.
  EXPECT_TRUE(PortIsFree(port_));
  EXPECT_EQ(instance_.sendCallback.load(), nullptr);
}

TEST_F(SocketTransportTest, OtherRolesEndTheThreadWithDisconnected) {
  // Server role: the thread must not listen at all.
  Start("printRedirection.Port=" + std::to_string(FreePort()) + "\n", Server);
  ASSERT_TRUE(EventRecorder::Get().WaitFor(ChannelDisconnected));
  EXPECT_TRUE(capture_.Contains("SocketThread, wrong entry for mac/linux client."));
  // Nothing of the server's own session setup runs on this path.
  EXPECT_FALSE(capture_.Contains("ServerInitForSession"));
  EXPECT_EQ(EventRecorder::Get().Count(ChannelConnected), 0);
}

}  // namespace
