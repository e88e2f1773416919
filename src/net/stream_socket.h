// Helpers shared by the TCP engine and the upstream TCP client: the monotonic clock in
// milliseconds, the choice of listening addresses (the same rules as the UDP engine's sockets),
// opening a non-blocking listener, raising the open-file limit, and counting connections per
// client address (an IPv4 address, or the /64 of an IPv6 address: one host of IPv6 usually
// holds a whole /64, so counting single addresses would not limit it).
// Functions are safe from any thread; a ClientCounter belongs to one thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <unordered_map>

#include "net/packet_pool.h"
#include "shell/address.h"

// Milliseconds of the monotonic clock (64-bit, no wrap-around).
int64_t MonotonicMs();

// IPv4 255.255.255.255 with port 0: the mark for "no socket address".
void SetNoneSocketAddress(SocketAddress* address);

// The main address with port (the wildcard of family when none is given) and the second address:
// for a wildcard main address, the wildcard of the other family on the same port when the main
// address is IPv6 or family is IPv6; for a specific one, secondAddress with secondPort when given.
// *second becomes the none address when there is no second socket.
void ChooseListenAddresses(const AddressRecord* mainAddress, int family, uint16_t port,
                           const AddressRecord* secondAddress, uint16_t secondPort, SocketAddress* main,
                           SocketAddress* second);

// A non-blocking TCP listener bound to *address (IPv6 sockets IPv6-only, address reuse on); the
// bound address, with the port the system chose, is written back. -1 on failure (logged).
int OpenListener(SocketAddress* address);

// Raises the process's soft limit of open files by extra descriptors, up to the hard limit.
void RaiseOpenFileLimit(uint32_t extra);

// The client a connection counts against.
struct ClientKey {
  uint64_t bits = 0;
  uint16_t family = 0;
  bool operator==(const ClientKey& other) const { return bits == other.bits && family == other.family; }
};
ClientKey MakeClientKey(const sockaddr* address);

class ClientCounter {
 public:
  uint32_t Count(const ClientKey& key) const;
  void Add(const ClientKey& key);
  void Remove(const ClientKey& key);
  size_t Clients() const { return counts_.size(); }

 private:
  struct Hash {
    size_t operator()(const ClientKey& key) const { return std::hash<uint64_t>()(key.bits ^ (uint64_t{key.family} << 56)); }
  };
  std::unordered_map<ClientKey, uint32_t, Hash> counts_;
};
