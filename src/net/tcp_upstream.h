// The upstream TCP client: sends queries to upstream servers over TCP, each framed with its
// two-byte length, and hands every answer to the owner's callback with the upstream's address. It
// keeps connections open and reuses them: a query goes to an open connection to the same address
// and port that has room for one more query in flight (queries are pipelined on a connection),
// and a new connection is opened only when none has room. It knows sockets and streams, not DNS,
// except that it reads the first two bytes of a query and of an answer (the message id) to tell
// which queries of a connection are answered.
//
// How it works on this platform. One thread ("TCP::UpstreamThread") owns every socket: SendTo
// queues the query under a lock and wakes the thread (an EventWake), which picks or opens the
// connection, connects without blocking, writes and reads, all through one epoll set.
//
// Bounds and time-outs. Connections in total and per upstream, queries in flight per connection
// and bytes held (queued, waiting, unwritten and unanswered queries together) are limited. A query
// that would pass the bound of bytes held is refused (SendTo returns false). When every connection
// to its upstream has the most queries in flight and no other may be opened, a query waits, behind
// the queries to that upstream that wait already, until an answer or a closed connection leaves
// room; one that has waited the answer time-out is dropped. A query is dropped at once only when
// no connection to its upstream exists and none can be opened. A connect that does not finish
// within the connect time-out, and a connection whose queries get no answer for the answer
// time-out, are closed and their queries dropped; a connection with nothing in flight closes after
// the idle time-out. When an upstream closes (or resets) a connection that has queries still
// unanswered, each of them is sent once more on another connection (servers close idle
// connections, and a query sent at that moment would else be lost); a query is never sent a
// third time. Dropped queries are not reported: the caller's own wait for
// the answer (its forward slot) times out as for a lost datagram.
//
// Threads: Start and Stop belong to the owner and must not run concurrently with each other or
// with SendTo. SendTo may be called from any thread, including from inside a callback. Callbacks
// run on the client's thread, one after another, never overlapping.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/packet_pool.h"
#include "net/tcp_framing.h"
#include "shell/address.h"
#include "shell/platform.h"

// Called on the client's thread for every answer: the callback context, the connection's socket,
// the upstream's address, the local address of the connection, the length (1 to 65,535) and the
// bytes. The data buffer holds kStreamMaxMessage bytes and may be written by the callback. Nothing
// may be kept after it returns. The same signature as the UDP engine's handler, so one function
// can take the answers of both.
using UpstreamAnswerHandler = void (*)(void* context, int socket, const sockaddr* upstream,
                                       const AddressRecord* local, uint16_t length, uint8_t* data);

struct TcpUpstreamLimits {
  uint32_t maxConnections = 64;          // open at once, to all upstreams together
  uint32_t connectionsPerUpstream = 4;   // to one address and port
  uint32_t maxInFlight = 32;             // queries sent and not yet answered, per connection
  uint32_t connectTimeoutMs = 3000;      // to finish a connect
  uint32_t answerTimeoutMs = 10000;      // with queries in flight and no answer for this long
  uint32_t idleTimeoutMs = 10000;        // with nothing in flight
  size_t maxBufferedBytes = 4u << 20;    // queued, unwritten and unanswered queries
};

class TcpUpstream {
 public:
  static constexpr int kGraceSeconds = 5;

  explicit TcpUpstream(void* callbackContext = nullptr);
  virtual ~TcpUpstream();
  TcpUpstream(const TcpUpstream&) = delete;
  TcpUpstream& operator=(const TcpUpstream&) = delete;

  // Takes effect at the next Start. Null restores the no-op.
  void SetHandler(UpstreamAnswerHandler handler);
  // False when the thread or its event set cannot be made (logged); nothing is left running.
  bool Start(const TcpUpstreamLimits& limits = TcpUpstreamLimits());
  // Idempotent. Closes every connection; queries not yet answered are dropped.
  void Stop();
  bool Running() const { return run_ != nullptr; }

  // Queues one query for upstream (an IPv4 or IPv6 socket address with its port). False, with
  // nothing queued, when stopped, when length is below 2 or above 65,535, for another address
  // family, or when the bound of bytes held would be passed.
  bool SendTo(const sockaddr* upstream, const void* data, uint32_t length);

  struct Stats {
    uint32_t open = 0;           // connections open (or connecting) now
    uint64_t connects = 0;       // connections opened
    uint64_t reused = 0;         // queries sent on a connection that had carried an earlier one
    uint64_t sent = 0;           // queries written to a connection (a query sent again counts twice)
    uint64_t answers = 0;        // answers delivered
    uint64_t retried = 0;        // queries sent again after their connection closed
    uint64_t dropped = 0;        // queries dropped (bytes held, failed connects, time-outs, waits)
    uint64_t timeouts = 0;       // connections closed by the connect or answer time-out
    uint32_t waiting = 0;        // queries waiting now for room on a connection
    uint64_t waited = 0;         // queries that had to wait for room
    size_t bufferedBytes = 0;
  };
  Stats GetStats() const;

  struct Run;  // the started client's thread state (internal)

 private:
  static void EventLoop(Run& run);

  TcpUpstreamLimits limits_;
  void* context_;
  UpstreamAnswerHandler handler_;
  std::shared_ptr<Run> run_;
  ManagedThread thread_;
};
