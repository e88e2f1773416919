// The TCP engine: the listening sockets of one service address (both families for a wildcard, as
// the UDP engine has), the connections accepted on them, and one event thread that reads every
// connection, splits its bytes into messages (two-byte length framing, TcpFramer) and hands each
// complete message to the owner's callback with a handle to reply through. Replies may be sent
// later, from any thread, in any order; each is written with its length prefix. It knows sockets
// and streams, not DNS.
//
// How it works on this platform. Sockets are non-blocking and watched by one epoll set on the
// event thread, which accepts, reads, delivers, writes and closes; no other thread touches a
// connection's socket. A connection lives in a slot of a fixed table sized by the connection
// limit; a handle (TcpConnectionId) is the slot number and the connection's serial number, so a
// handle whose connection has closed (or whose slot now holds a newer connection) is recognised
// and its reply dropped: a handle stays safe to use for ever. Send appends the framed reply to
// the connection's output under the engine's lock and, from another thread, wakes the event
// thread (an eventfd), which writes it; replies made inside a callback leave once the messages of
// that read have been delivered.
//
// Bounds. Connections in total and per client address (IPv4 address, or IPv6 /64) are limited;
// when the table is full, a new connection takes the place of the connection that has been idle
// longest with nothing in flight, and when there is none it is refused (closed at once). A
// connection may have a limited number of messages delivered and not yet answered (in flight);
// beyond it, or while its unwritten replies fill half their bound (a client that does not read
// its answers), the engine stops reading that connection until replies go out. Each connection holds
// at most one incomplete message (2 + 65,535 bytes) of input and a bounded amount of unwritten
// output; all connections together hold at most a bounded number of buffered bytes. A connection
// with nothing in flight is closed after the idle timeout without a complete message received or
// a reply written (so a client that sends nothing, or a byte now and then, is closed); one with
// messages in flight after the in-flight timeout. A client that half-closes still gets the replies
// of its messages in flight, then the connection closes; a reset drops what was left to write.
//
// Stop wakes the event thread, waits up to 5 seconds for it, then closes every socket. An event
// thread that does not end in time is left running on its own copy of the sockets and buffers
// (released when it ends), so a restarted engine never shares a descriptor with it.
//
// Threads: Start and Stop belong to the owner and must not run concurrently with each other or
// with sends. Send and Drop may be called from any thread, including from inside a callback.
// Callbacks of one engine run on its event thread, one after another, never overlapping.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/packet_pool.h"
#include "net/tcp_framing.h"
#include "shell/address.h"
#include "shell/platform.h"

// One connection of a TCP engine, as the callback sees it. Copyable, meaningful only to the
// engine that made it; {0, 0} names no connection.
struct TcpConnectionId {
  uint32_t slot = 0;
  uint32_t serial = 0;  // never 0 for a real connection
};

// Called on the engine's event thread for every complete message: the callback context given at
// construction, the connection (to reply through), the client's address, the address the
// connection was accepted on, the message's length (1 to 65,535) and its bytes. The data buffer
// holds kStreamMaxMessage bytes and may be written by the callback (a reply can be built in place
// and passed to Send). Nothing may be kept after it returns except the connection id.
using StreamHandler = void (*)(void* context, TcpConnectionId connection, const sockaddr* remote,
                               const AddressRecord* local, uint16_t length, uint8_t* data);

// The limits of one engine, given to Start. Defaults suit a public server on a small machine.
struct TcpLimits {
  // Connections open at once, all clients together. Each idle connection costs a descriptor and
  // a few hundred bytes here (plus the system's socket buffers), so 1,000 is cheap; the start
  // raises the process's soft limit of open files to make room for them.
  uint32_t maxConnections = 1000;
  // Connections of one client address (IPv6: one /64). 20 lets a resolver or a NAT keep several
  // connections while no single client can take more than a fiftieth of the default table.
  uint32_t maxPerClient = 20;
  // Closes a connection with nothing in flight when it has neither completed a message nor
  // finished writing a reply for this long. Resolvers reuse a connection within seconds; 10 s
  // keeps that and bounds how long a silent or trickling client holds a slot.
  uint32_t idleTimeoutMs = 10000;
  // The same for a connection with messages in flight or replies waiting to be written: longer
  // than the server's wait for an upstream answer (10 s by default), so a forwarded answer still
  // finds its connection, and bounded for messages that will never be answered.
  uint32_t inFlightTimeoutMs = 30000;
  // Messages delivered and not yet answered (or dropped), per connection; past it the engine
  // stops reading the connection until one is answered.
  uint32_t maxInFlight = 32;
  // Bytes of replies waiting to be written, per connection: room for two replies of the largest
  // size. A reply that does not fit is dropped (Send returns false).
  uint32_t maxOutputBytes = 2 * (kStreamPrefix + kStreamMaxMessage);
  // Input and output bytes buffered by all connections together. A connection whose incomplete
  // message would pass it is read no more (its input is dropped, the replies of its earlier
  // messages still go out, then it closes, as after a zero length prefix); a reply that would
  // pass it is dropped.
  size_t maxBufferedBytes = 64u << 20;
};

class TcpEngine {
 public:
  static constexpr int kGraceSeconds = 5;
  static constexpr int kMaxEvents = 64;
  // Bytes read from one connection at a time.
  static constexpr size_t kReadSize = 65536;

  explicit TcpEngine(void* callbackContext = nullptr);
  virtual ~TcpEngine();
  TcpEngine(const TcpEngine&) = delete;
  TcpEngine& operator=(const TcpEngine&) = delete;

  // Takes effect at the next Start. Null restores the no-op (messages are then dropped).
  void SetHandler(StreamHandler handler);

  // The listening sockets, chosen as the UDP engine chooses its sockets: the main address with
  // port (the wildcard of family when none is given) and, for a wildcard, the wildcard of the other
  // family on the same port when family is IPv6 or the main address is IPv6 (IPv6 sockets are
  // IPv6-only); for a specific address, the second address with secondPort when given. Port 0
  // lets the system choose (each socket its own). On false the reason has been logged and the
  // engine is stopped again with everything released.
  bool Start(const AddressRecord* mainAddress, int family, uint16_t port,
             const AddressRecord* secondAddress, uint16_t secondPort, const TcpLimits& limits = TcpLimits());
  // Idempotent; prints nothing unless the event thread overstays its grace period.
  void Stop();

  // Queues one reply on the connection, written with its length prefix after the replies queued
  // before it. False, with nothing sent, when the connection has closed (or the handle is stale),
  // length is 0 or above 65,535, or the connection's or the engine's output bound would be passed.
  // Counts one message of the connection as answered.
  bool Send(TcpConnectionId connection, const void* data, uint32_t length);
  // Counts one message of the connection as answered without a reply (a dropped request), so
  // that it no longer holds the connection open or its reading back. Stale handles are ignored.
  void Drop(TcpConnectionId connection);

  bool Running() const { return run_ != nullptr; }
  // The listening addresses (with the port the system gave when 0 was asked for). The second is
  // the none address when there is no second socket.
  const sockaddr* MainAddress() const { return &mainAddress_.sa; }
  const sockaddr* SecondAddress() const { return &secondAddress_.sa; }
  bool HasSecond() const { return !IsNoneAddress(&secondAddress_.sa); }
  const TcpLimits& Limits() const { return limits_; }

  // Counters for diagnostics and tests (0 when stopped).
  struct Stats {
    uint32_t open = 0;             // connections open now
    uint64_t accepted = 0;         // connections taken into the table
    uint64_t refused = 0;          // closed at once: the table or the client's share was full
    uint64_t evicted = 0;          // closed to make room for a new connection
    uint64_t idleClosed = 0;       // closed by the idle or in-flight timeout
    uint64_t messages = 0;         // messages delivered to the callback
    uint64_t replies = 0;          // replies taken by Send
    uint64_t dropped = 0;          // replies refused by Send
    uint64_t framingErrors = 0;    // connections no longer read: a zero length prefix, or too much input
    size_t bufferedBytes = 0;      // input and output bytes held now
  };
  Stats GetStats() const;

  struct Run;  // one started engine's sockets, table and thread state (internal)

 private:
  static void EventLoop(Run& run);

  SocketAddress mainAddress_;
  SocketAddress secondAddress_;
  TcpLimits limits_;
  void* context_;
  StreamHandler handler_;
  // Serial numbers continue across restarts, so a handle from an earlier run never matches.
  std::shared_ptr<std::atomic<uint32_t>> serials_;
  std::shared_ptr<Run> run_;
  ManagedThread thread_;
};
