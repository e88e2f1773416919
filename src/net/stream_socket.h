// Helpers shared by the TCP engine and the upstream TCP client: the monotonic clock in
// milliseconds, the choice of listening addresses (the same rules as the UDP engine's sockets),
// opening a non-blocking listener, raising the open-file limit, counting connections per
// client address (an IPv4 address, or the /64 of an IPv6 address: one host of IPv6 usually
// holds a whole /64, so counting single addresses would not limit it), and the wake-up of an
// event thread by other threads (EventWake).
// Functions are safe from any thread; a ClientCounter belongs to one thread; EventWake says below.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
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

// The wake-up of an event thread that sleeps in epoll_wait: an eventfd in its epoll set, made
// readable by other threads after they queued work for it. A flag spares the system call while a
// wake is pending already. When the eventfd is readable, the event thread calls Consume and then
// takes the queued work. Consume empties the eventfd first and clears the flag after, so a Signal
// either finds the flag clear and makes the eventfd readable again, or finds it set and was queued
// before the take that follows. (Cleared the other way round, a Signal between the clear and the
// read would write a count that the read swallows: the flag would stay set with nothing to read,
// every later Signal would be skipped, and queued work would wait for ever.)
// Signal is safe from any thread, including the event thread; Open and Consume belong to the
// owner (Open before the event thread starts, Consume on it). Closes the eventfd when destroyed.
class EventWake {
 public:
  EventWake() = default;
  ~EventWake();
  EventWake(const EventWake&) = delete;
  EventWake& operator=(const EventWake&) = delete;

  // Makes the eventfd (non-blocking). False when it cannot be made; errno tells why.
  bool Open();
  // The eventfd to watch for reading, -1 before Open.
  int Fd() const { return fd_; }
  // After queuing work: wakes the event thread unless a wake is pending already.
  void Signal();
  // On the event thread, when the eventfd is readable, before taking the queued work.
  void Consume();

 private:
  int fd_ = -1;
  std::atomic<bool> pending_{false};
};
