// How to answer one client request, whatever transport it came over: a small value that the
// request pipeline takes with the request and that a forward slot can keep until the upstream
// answer comes. For UDP it names the service engine, the socket of the request, the client and
// the arrival address (the reply leaves from that address through that socket); for TCP the TCP
// engine and the connection (the reply is framed and written after the replies queued before it).
// The client and arrival addresses are kept for both, for the logs and the access lists.
//
// A target is plain data: copy it freely. It does not own its engine; the engine must outlive
// every Send through it (the server owns its engines for its whole life). A TCP target whose
// connection has closed stays safe: Send then returns false and sends nothing.
//
// Threads: Send and Drop may be called from any thread, as the engines' own sends may.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "net/packet_pool.h"
#include "net/tcp_engine.h"
#include "shell/address.h"

class UdpEngine;

enum class Transport : uint8_t {
  kNone = 0,  // no one to answer
  kUdp = 1,
  kTcp = 2,
};

// The name of a transport for the logs: "UDP", "TCP" or "none".
const char* TransportName(Transport transport);

struct ReplyTarget {
  SocketAddress client{};       // the client's address and port
  AddressRecord local{};        // the address the request arrived on
  Transport transport = Transport::kNone;
  // The one of the two that the transport names (they share their bytes: a forward slot keeps a
  // target per request, so it is kept small).
  union {
    TcpConnectionId connection{};  // TCP: the connection of the request
    int32_t udpSocket;             // UDP: the service socket of the request
  };
  union {
    UdpEngine* udp;
    TcpEngine* tcp;
  } engine{nullptr};

  // A request that came over UDP on socket of engine, from client, at local.
  static ReplyTarget Udp(UdpEngine* engine, int socket, const sockaddr* client, const AddressRecord* local);
  // A request that came over TCP on connection of engine, from client, at local.
  static ReplyTarget Tcp(TcpEngine* engine, TcpConnectionId connection, const sockaddr* client,
                         const AddressRecord* local);

  bool Empty() const { return transport == Transport::kNone; }
  // Back to no one to answer (a forward slot whose partner's answer won).
  void Clear() { *this = ReplyTarget(); }

  // The longest reply the transport can carry: 8,192 bytes for a UDP datagram (the engine's
  // limit; the pipeline applies the client's own, smaller, limit), 65,535 for a TCP message.
  uint32_t MaxReply() const;
  // Sends one reply. False when nothing was sent: no one to answer, too long, the engine refused
  // it, or (TCP) the connection has closed.
  bool Send(const void* data, uint32_t length) const;
  // The request will get no reply. For TCP this frees its place among the connection's messages
  // in flight (the connection then reads on, or closes when the client had half-closed); for UDP
  // there is nothing to do.
  void Drop() const;
};
