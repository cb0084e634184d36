// Test-mode transport of the client role: PDUs over one local TCP connection.
//
// When the configuration enables test mode, the plugin listens on 127.0.0.1 at the
// configured port (10004 when none is set), accepts one test peer and exchanges with it
// the PDUs that otherwise travel over the pipes. A frame on the socket is a 32-bit length
// in the machine's byte order followed by that many bytes: one whole PDU, header included.
// The listener is bound to the loopback address only, so nothing outside the machine can
// reach it.
//
// The socket thread ("scoketThread") is the only reader; senders use the plugin's SendData
// under its socket send lock. The thread belongs to its TransportRpcPlugin, which stops
// and joins it in its destructor.
#ifndef PLUGIN_SOCKET_TRANSPORT_H_
#define PLUGIN_SOCKET_TRANSPORT_H_

#include <cstdint>

class TransportRpcPlugin;

inline constexpr uint16_t kDefaultCIModePort = 10004;
inline constexpr int kSocketListenBacklog = 5;

// Starts the socket thread for the plugin; logs and returns false when it cannot.
bool InitializeSocketConnection(TransportRpcPlugin* plugin);

// The thread procedure: listen, accept one peer, read its frames until it goes away.
void SocketThread(TransportRpcPlugin* plugin);

// Move exactly count bytes; a negative socket fails at once.
bool RecvDataFromSocket(int socket, void* buffer, uint32_t count);
bool SendDataToSocket(int socket, const void* data, uint32_t count);

#endif  // PLUGIN_SOCKET_TRANSPORT_H_
