// The upstream side of the forwarder's link for tests without sockets: every copy of a request
// that would go upstream is kept (transport, destination, bytes) instead of being sent, and its
// answers are checked against kSerial (UDP) or the stream serial (TCP). Base is the class that
// declares the upstream seams: Forwarder::Link, or the server that implements it.
#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "net/packet_pool.h"
#include "net/reply_target.h"
#include "server/forward_table.h"
#include "shell/address.h"

template <class Base>
class CapturedCopies : public Base {
 public:
  using Base::Base;

  struct Copy {
    bool overTcp;
    SocketAddress destination;
    std::vector<uint8_t> message;
  };
  std::vector<Copy> copies;
  static constexpr uint32_t kSerial = 7;

  bool PrepareUpstream(bool overTcp, const sockaddr*, PoolTicket*, uint32_t* serial) override {
    *serial = overTcp ? kStreamCopySerial : kSerial;
    return true;
  }
  void SendUpstream(bool overTcp, PoolTicket*, const sockaddr* destination, uint16_t length,
                    const uint8_t* message) override {
    Copy copy{overTcp, {}, std::vector<uint8_t>(message, message + length)};
    std::memcpy(&copy.destination, destination, sizeof(sockaddr_in));
    copies.push_back(copy);
  }
  void CancelUpstream(bool, PoolTicket*) override {}
};

// An IPv4 address and port, as the copies' destinations are compared with.
inline SocketAddress Endpoint(const char* ip, uint16_t port) {
  SocketAddress a;
  std::memset(&a, 0, sizeof(a));
  a.in4.sin_family = AF_INET;
  a.in4.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.in4.sin_addr);
  return a;
}
