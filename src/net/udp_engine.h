// The UDP engine: one or two UDP sockets of one service address (or of the upstream side), a
// packet thread that receives every datagram and hands it to the owner's callback, and sends:
// replies from the address a request arrived on through the socket of the request, and requests
// to named hosts. It knows sockets and addresses, not DNS.
//
// How it works on this platform. Each engine has one or more packet threads (SetPacketThreads;
// a pool engine always has one). Each packet thread holds exactly kReceiveBatch receive buffers
// (IoEvent blocks taken from the process-wide packet pool when the engine starts, given back when
// it stops): the socket's own receive buffer in the system already holds the datagrams that wait,
// so a thread needs only the buffers one recvmmsg fills. It receives with recvmmsg into all of them
// at once - blocking on a single socket, or after poll(2) over the two sockets - reads the arrival
// address from the IP_PKTINFO / IPV6_PKTINFO control message and runs the callback for each
// datagram in arrival order. A socket bound to one specific address asks for no packet
// information: every datagram it takes arrived at that address, and its replies leave from it
// without a control message. There are no worker threads and no hand-off between threads.
// With several packet threads, each has its own socket per address, all bound to the same address
// and port with SO_REUSEPORT: the system spreads the clients over them by their address and port
// (one client's datagrams keep coming to the same thread), and each thread receives, runs the
// callbacks and sends its replies on its own, sharing no lock with the others. With one packet
// thread the sockets do not set SO_REUSEPORT, so the port stays the engine's alone.
// Sends made on a packet thread - of this engine or of any other (replies from the callbacks,
// upstream queries of a service thread, relayed answers of the upstream thread) - are copied into
// that thread's send room (kSendRoom bytes) and leave together once the callbacks of the datagrams
// received together have run (or sooner, when kSendBatch are waiting or the room is full): one
// sendmmsg per socket, each socket's datagrams in the order they were queued. A send through
// another engine keeps that engine's sockets open until it has left, and a send through a
// reserved pool socket keeps its reservation until then. Sends from any other thread leave at once
// with sendmsg, straight from the caller's bytes. Either way a send carries the source address as
// packet information when a specific local address is given that the socket is not bound to. A
// send may name the socket of any packet thread: sockets of one address share it and its port, so
// the reply leaves from the same place.
//
// The port pool (upstream side). An engine given PortPoolOptions before Start does not bind one
// socket per address: it keeps, per address, a pool of sockets each bound to a port drawn at
// random (from a generator seeded by the system's random source) within the system's ephemeral
// range, and its packet thread waits on all of them with epoll. A send picks one of them at random.
// A socket is used for at most sendsPerSocket sends and for at most lifetimeMs; the send that
// finds it used up replaces it at once by a socket on a fresh random port. A replaced socket takes
// no more sends but keeps receiving (the answers to what it sent) until it has received as many
// datagrams as it sent, or lingerMs passed, or more than maxRetired replaced sockets are open;
// then the packet thread closes it. Every pool socket has a serial number that is never reused
// within a run (descriptor numbers are): a send reports the serial it left from, and a callback
// can ask for the serial of the socket its datagram arrived on. All pool sockets share the
// engine's one set of receive buffers, so the pool costs descriptors, not buffer memory.
//
// Stop wakes the packet threads by shutting down the receive side of their sockets (a pool engine:
// by its wake-up eventfd), waits up to 5 seconds for them all, then closes the sockets and gives
// the buffers back. A packet thread that does not end in time is left running on its own copy of
// the sockets and buffers (they are released when the last thread ends), so a restarted engine
// never shares a descriptor with it.
//
// Threads: Start and Stop belong to the owner and must not run concurrently with each other or
// with sends. SendTo, SendToHost, ResolveHost, ResolveHostUncached, ResolveDestination and the
// pool's ReservePoolSocket, SendReserved, CancelReserved and PoolPorts may be called from any
// thread, including from inside a callback (the pool's own lock is never held around a callback).
// Callbacks of one packet thread never overlap; with several packet threads, callbacks of the same
// engine run at the same time on different threads (the owner's callback must allow it).
// Callbacks of two engines run on different threads.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/packet_pool.h"
#include "shell/address.h"
#include "shell/locks.h"
#include "shell/platform.h"

// Called on the engine's packet thread for every received datagram: the callback context given
// at construction, the socket the datagram came in on, its sender (an IPv4 or IPv6 socket address),
// the address it arrived at (zero bytes of the sender's family when the system did not say), its
// length and its bytes. The data buffer holds kMaxDatagram bytes and may be written by the callback
// (a reply can be built in place and passed to SendTo). Nothing may be kept after it returns.
using PacketHandler = void (*)(void* context, int socket, const sockaddr* remote,
                               const AddressRecord* local, uint16_t length, uint8_t* data);

// The port pool of an engine (see above). socketsPerFamily 0: no pool.
struct PortPoolOptions {
  int socketsPerFamily = 0;
  uint32_t sendsPerSocket = 0;  // 0: no limit
  uint32_t lifetimeMs = 0;      // 0: no limit
  uint32_t lingerMs = 0;
  int maxRetired = 0;
};

// A serial number no pool socket ever has: the owner may use it to mark something that did not
// come through a pool socket.
constexpr uint32_t kNotAPoolSerial = 0xFFFFFFFFu;

// A pool socket reserved for one send (ReservePoolSocket), ended by SendReserved or CancelReserved.
struct PoolTicket {
  int socket = -1;
  uint32_t serial = 0;  // the pool socket's serial number
  uint16_t port = 0;    // its bound port, host order
  void* entry = nullptr;
};

class UdpEngine {
 public:
  // Receive buffers a packet thread holds (and the most datagrams one recvmmsg takes).
  static constexpr int kReceiveBatch = 64;
  // Replies a packet thread gathers before they leave, and the bytes they may take together.
  static constexpr int kSendBatch = 64;
  static constexpr uint32_t kSendRoom = 65536;
  // The receive buffer asked of the system for each socket (it holds the datagrams that wait; the
  // system caps it at net.core.rmem_max).
  static constexpr int kSocketReceiveRoom = 2500 * 1024;
  static constexpr int kGraceSeconds = 5;

  explicit UdpEngine(void* callbackContext = nullptr);
  virtual ~UdpEngine();
  UdpEngine(const UdpEngine&) = delete;
  UdpEngine& operator=(const UdpEngine&) = delete;

  // Takes effect at the next Start. Null restores the no-op.
  void SetHandler(PacketHandler handler);
  // Takes effect at the next Start (see "The port pool" above).
  void SetPortPool(const PortPoolOptions& options) { poolOptions_ = options; }
  // Packet threads of the engine, from the next Start on: at least 1 (a smaller count is taken as
  // 1). A pool engine always runs one.
  void SetPacketThreads(int count) { packetThreads_ = count < 1 ? 1 : count; }
  int PacketThreads() const { return packetThreads_; }

  // mainAddress / secondAddress: null or the none address for "not given". family: AF_INET or
  // AF_INET6, used for the wildcard and for resolving host names. Port 0 lets the system choose
  // (each socket its own). On false the reason has been logged and the engine is stopped again
  // with everything released.
  bool Start(const AddressRecord* mainAddress, int family, uint16_t port,
             const AddressRecord* secondAddress, uint16_t secondPort);
  // Idempotent; prints nothing unless the packet thread overstays its grace period.
  void Stop();

  // Sends one datagram to remote. socket < 0 lets ChooseSocket pick (a pool engine: a pool socket
  // of remote's family); a local address that is given
  // and not a wildcard becomes the source address. False for a length above kMaxDatagram (nothing
  // printed) or when the send fails (printed). On a packet thread (of any engine) the datagram is
  // queued and true means queued; a failure is printed when the queue is sent.
  bool SendTo(int socket, const sockaddr* remote, const AddressRecord* local, uint32_t length,
              const void* data);
  // Resolves host (through the host cache) in the engine's family and sends to it on port (a pool
  // engine: from a pool socket).
  bool SendToHost(uint32_t length, const char* host, uint16_t port, const void* data);

  // Port pool, from any thread. ReservePoolSocket picks a pool socket for a send to the family
  // (renewing it first when it is used up) and keeps it open until the reservation ends; false
  // without a pool socket of that family. SendReserved sends from it and ends the reservation
  // (false when the send failed, printed; on a packet thread it is queued as SendTo's, and the
  // reservation ends once it has left); CancelReserved ends it without sending.
  bool ReservePoolSocket(int family, PoolTicket* ticket);
  bool SendReserved(PoolTicket* ticket, const sockaddr* remote, uint32_t length, const void* data);
  void CancelReserved(PoolTicket* ticket);
  // Only inside a callback of a pool engine: the serial number of the socket the datagram came in
  // on (0 for a socket that is not a pool socket, or outside a callback).
  static uint32_t DeliveringSocketSerial();
  // The bound ports of the pool sockets open now, those that take sends and the replaced ones
  // still receiving (diagnostics and tests).
  std::vector<uint16_t> PoolPorts() const;
  bool HasPortPool() const { return poolOptions_.socketsPerFamily > 0; }

  // host in the engine's family (ResolveHost) with port: the socket address a send goes to.
  bool ResolveDestination(const char* host, uint16_t port, SocketAddress* out);

  // Address literal, "localhost" (loopback of the family), else the host cache, else the system
  // resolver, whose answer is then cached for good.
  bool ResolveHost(const char* host, int family, AddressRecord* out);
  // The same in the engine's family without the cache.
  bool ResolveHostUncached(AddressRecord* out, const char* host);

  // The socket for a send to destination that names none: with two sockets, the one whose family
  // matches; when both match, alternately.
  int ChooseSocket(const sockaddr* destination);

  bool Running() const { return run_ != nullptr; }
  // The sockets of the first packet thread (-1 when stopped, or for a second address not used).
  int MainSocket() const { return mainSocket_; }
  int SecondSocket() const { return secondSocket_; }
  // Every service socket of the engine, the first packet thread's first (tests and diagnostics).
  std::vector<int> Sockets() const;
  // The bound addresses (with the port the system gave when 0 was asked for). The second address
  // is the none address when there is no second socket.
  const sockaddr* MainAddress() const { return &mainAddress_.sa; }
  const sockaddr* SecondAddress() const { return &secondAddress_.sa; }
  int Family() const { return family_; }
  // Receive buffers the packet threads hold (kReceiveBatch each while running); 0 when stopped.
  int32_t OutstandingReceives() const;
  // How many times the system resolver was asked (diagnostics).
  uint32_t ResolverLookups() const { return lookups_.load(std::memory_order_relaxed); }

  struct Run;   // one started engine's lanes and port pool (internal)
  struct Lane;  // one packet thread's sockets, receive buffers and send queue (internal)

 private:
  // Creates, sets up and binds lane's sockets on addresses (the bound addresses are written back).
  // reusePort: the sockets share their address and port with the other packet threads' sockets.
  bool OpenLaneSockets(Lane* lane, SocketAddress* const* addresses, bool reusePort);
  bool StartThreads(const std::shared_ptr<Run>& run);
  // fd is a socket of this engine bound to exactly the address local names.
  bool SentFromBoundAddress(int fd, const AddressRecord* local) const;
  static void PacketLoop(Run& run, Lane& lane);
  static void PoolLoop(Run& run, Lane& lane);

  std::atomic<int32_t> sendCounter_{0};
  CriticalLock lock_;  // over hostCache_
  uint16_t family_ = AF_INET;
  int mainSocket_ = -1;
  int secondSocket_ = -1;
  SocketAddress mainAddress_;
  SocketAddress secondAddress_;
  void* context_;
  PacketHandler handler_;
  PortPoolOptions poolOptions_;
  int packetThreads_ = 1;
  std::unordered_map<std::string, AddressRecord> hostCache_;
  std::atomic<uint32_t> lookups_{0};
  std::shared_ptr<Run> run_;
  std::vector<std::unique_ptr<ManagedThread>> threads_;
  std::atomic<int32_t> outstanding_{0};
};
