/*
 * Builds reply targets for requests that came over UDP or TCP and sends each reply through the
 * engine that the target's transport names. The two factories return an empty target (transport
 * none) when no engine is given, so later calls on it do nothing. Otherwise they copy the client
 * address, and a missing client or local address becomes the none address. MaxReply, Send and Drop
 * each switch on the transport, and the none transport gives 0, false or nothing.
 */
#include "net/reply_target.h"

#include <cstring>

#include "net/stream_socket.h"
#include "net/udp_engine.h"

namespace {
void CopyClient(const sockaddr* client, SocketAddress* out) {
  std::memset(out, 0, sizeof(*out));
  const int length = client ? AddressLength(client) : 0;
  if (length > 0)
    std::memcpy(out, client, static_cast<size_t>(length));
  else
    SetNoneSocketAddress(out);
}
}  // namespace

const char* TransportName(Transport transport) {
  switch (transport) {
    case Transport::kUdp:
      return "UDP";
    case Transport::kTcp:
      return "TCP";
    case Transport::kNone:
      break;
  }
  return "none";
}

ReplyTarget ReplyTarget::Udp(UdpEngine* engine, int socket, const sockaddr* client, const AddressRecord* local) {
  ReplyTarget target;
  // Without an engine the target keeps transport none, so Send returns false and Drop does
  // nothing.
  if (engine == nullptr) return target;
  target.transport = Transport::kUdp;
  target.engine.udp = engine;
  target.udpSocket = socket;
  CopyClient(client, &target.client);
  if (local) target.local = *local; else SetNoneAddress(&target.local);
  return target;
}

ReplyTarget ReplyTarget::Tcp(TcpEngine* engine, TcpConnectionId connection, const sockaddr* client,
                             const AddressRecord* local) {
  ReplyTarget target;
  if (engine == nullptr) return target;
  target.transport = Transport::kTcp;
  target.engine.tcp = engine;
  target.connection = connection;
  CopyClient(client, &target.client);
  if (local) target.local = *local; else SetNoneAddress(&target.local);
  return target;
}

uint32_t ReplyTarget::MaxReply() const {
  switch (transport) {
    case Transport::kUdp:
      return kMaxDatagram;
    case Transport::kTcp:
      return kStreamMaxMessage;
    case Transport::kNone:
      break;
  }
  return 0;
}

bool ReplyTarget::Send(const void* data, uint32_t length) const {
  switch (transport) {
    case Transport::kUdp:
      // The reply leaves through the request's own socket, with local as its source and the client
      // as its destination.
      return engine.udp->SendTo(udpSocket, &client.sa, &local, length, data);
    case Transport::kTcp:
      return engine.tcp->Send(connection, data, length);
    case Transport::kNone:
      break;
  }
  return false;
}

void ReplyTarget::Drop() const {
  // UDP keeps nothing per request, so there is nothing to release.
  if (transport == Transport::kTcp) engine.tcp->Drop(connection);
}
