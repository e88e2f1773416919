#include "net/udp_engine.h"

#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "shell/exceptions.h"
#include "shell/log.h"
#include "shell/secure_random.h"
#include "shell/lock_sites.h"

namespace {

constexpr const char* kThreadName = "UDP::PacketThread";

void IgnorePacket(void*, int, const sockaddr*, const AddressRecord*, uint16_t, uint8_t*) {}

void SetNoneSockaddr(SocketAddress* address) {
  std::memset(address, 0, sizeof(*address));
  address->in4.sin_family = AF_INET;
  address->in4.sin_addr.s_addr = INADDR_NONE;
}

void ToSockaddr(const AddressRecord& record, uint16_t port, SocketAddress* out) {
  sockaddr_storage storage;
  int length = RecordToSockaddr(record, port, &storage);
  std::memset(out, 0, sizeof(*out));
  if (length > 0) std::memcpy(out, &storage, static_cast<size_t>(length));
}

// The arrival address from the packet information of a received message; zero bytes of the
// sender's family when there is none.
void ReadArrivalAddress(msghdr* message, int senderFamily, AddressRecord* local) {
  std::memset(local, 0, sizeof(*local));
  local->family = static_cast<uint16_t>(senderFamily);
  for (cmsghdr* c = CMSG_FIRSTHDR(message); c != nullptr; c = CMSG_NXTHDR(message, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
        c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      // The local address the datagram was accepted on: the header's destination for unicast,
      // the receiving interface's address for a broadcast (which cannot be a reply's source).
      std::memcpy(local->addr, &info.ipi_spec_dst, 4);
      local->family = AF_INET;
      return;
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
        c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      std::memcpy(local->addr, &info.ipi6_addr, 16);
      local->family = AF_INET6;
      return;
    }
  }
}

// Room for the one control message a send may carry: the source address as packet information.
constexpr size_t kSendControlSize = 64;
static_assert(CMSG_SPACE(sizeof(in6_pktinfo)) <= kSendControlSize, "room for IPV6_PKTINFO");
static_assert(CMSG_SPACE(sizeof(in_pktinfo)) <= kSendControlSize, "room for IP_PKTINFO");

// Fills message and vector for a send of length bytes at data to remote (remoteLength bytes), with
// the source address as packet information (written into control, kSendControlSize bytes) when
// local names a specific address.
void BuildSendMessage(const SocketAddress* remote, int remoteLength, const AddressRecord* local, const void* data,
                      uint32_t length, uint8_t* control, msghdr* message, iovec* vector) {
  std::memset(message, 0, sizeof(*message));
  message->msg_name = const_cast<SocketAddress*>(remote);
  message->msg_namelen = static_cast<socklen_t>(remoteLength);
  vector->iov_base = const_cast<void*>(data);
  vector->iov_len = length;
  message->msg_iov = vector;
  message->msg_iovlen = 1;

  if (local == nullptr || IsNoneAddress(*local) || IsAnyAddress(*local)) return;
  cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
  if (local->family == AF_INET) {
    in_pktinfo info;
    std::memset(&info, 0, sizeof(info));
    std::memcpy(&info.ipi_spec_dst, local->addr, 4);
    message->msg_control = control;
    message->msg_controllen = CMSG_SPACE(sizeof(info));
    std::memset(control, 0, message->msg_controllen);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(info));
    std::memcpy(CMSG_DATA(c), &info, sizeof(info));
  } else if (local->family == AF_INET6) {
    in6_pktinfo info;
    std::memset(&info, 0, sizeof(info));
    std::memcpy(&info.ipi6_addr, local->addr, 16);
    message->msg_control = control;
    message->msg_controllen = CMSG_SPACE(sizeof(info));
    std::memset(control, 0, message->msg_controllen);
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(info));
    std::memcpy(CMSG_DATA(c), &info, sizeof(info));
  }
}

void ReportSendFailure(int error) { LogError("WSASendTo failed. WSAGetLastError returned [%i]", error); }

}  // namespace

namespace {

// One socket of a port pool. fd, serial, port and which never change; sends and the retired
// fields are guarded by the pool lock; received belongs to the packet thread.
struct PoolSocket {
  int fd = -1;
  uint32_t serial = 0;
  uint16_t port = 0;
  int which = 0;              // the pool (address) it belongs to: 0 main, 1 second
  uint32_t bornMs = 0;
  uint32_t sends = 0;         // sends reserved on it (ended ones included, cancelled ones not)
  std::atomic<int32_t> inFlight{0};  // reservations not yet ended
  uint32_t received = 0;
  bool retired = false;
  uint32_t retiredMs = 0;
};

constexpr int kPoolEvents = 64;
// How often, at most, the packet thread of a pool looks for replaced sockets it may close.
constexpr uint32_t kPoolSweepMs = 50;
// Random ports drawn for one pool socket before the system is left to choose one.
constexpr int kPortAttempts = 32;

// The system's ephemeral port range: the ports it hands out itself for port 0, which no service
// expects to keep for its own.
void EphemeralRange(uint16_t* low, uint16_t* high) {
  *low = 32768;
  *high = 60999;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned a = 0, b = 0;
  if (in >> a >> b && a >= 1024 && a <= b && b <= 65535) {
    *low = static_cast<uint16_t>(a);
    *high = static_cast<uint16_t>(b);
  }
}

}  // namespace

// One packet thread's own state: the sockets it receives on (none of its own in a pool engine),
// the receive buffers it holds with their message headers, and the replies its callbacks queued.
// Touched only by that thread, and by Start before the thread runs and the Run's end after it.
struct UdpEngine::Lane {
  Run* run = nullptr;
  int sockets[2] = {-1, -1};
  int socketCount = 0;
  // A socket bound to one specific address takes datagrams for that address only: its arrival
  // address is known without packet information, and its replies leave from it without any.
  bool fixedLocal[2] = {false, false};
  AddressRecord boundLocal[2];
  // The receive buffers, held for the lane's whole life, and one message header for each.
  IoEvent* blocks[kReceiveBatch] = {};
  int blockCount = 0;
  mmsghdr messages[kReceiveBatch];
  iovec vectors[kReceiveBatch];
  // Sends made by the callbacks on this thread (replies through this engine, and sends through any
  // other engine), sent together after the batch that caused them: their bytes one after the other
  // in sendRoom, their addresses and packet information here. A send through a pool socket keeps
  // its reservation (the socket stays open) until it has left, and a send through another engine
  // keeps that engine's run (and so its sockets) alive until then.
  struct Pending {
    SocketAddress remote;
    alignas(cmsghdr) uint8_t control[kSendControlSize];
    int fd;
    PoolSocket* reserved;  // the pool socket whose reservation ends once it has left, or null
  };
  Pending pending[kSendBatch];
  mmsghdr pendingMessages[kSendBatch];
  iovec pendingVectors[kSendBatch];
  int pendingCount = 0;
  std::unique_ptr<uint8_t[]> sendRoom{new uint8_t[kSendRoom]};
  uint32_t sendUsed = 0;
  static constexpr int kHeldRuns = 4;
  std::shared_ptr<Run> held[kHeldRuns];
  int heldCount = 0;
  // The serial of the pool socket whose datagram is being delivered (0 otherwise).
  uint32_t deliveringSerial = 0;
  int lastReceived = 0;

  ~Lane() {
    ReturnIoEvents(blocks, static_cast<size_t>(blockCount));
    for (int fd : sockets)
      if (fd >= 0) close(fd);
  }

  // Takes the receive buffers that are still missing from the pool; false when it has none at all.
  bool TakeBlocks();

  void Deliver(IoEvent* event);

  // One recvmmsg on the socket, then the callbacks of what it brought (the sends they queued are
  // left for the caller's Flush). False when the socket is gone and the thread must end. Sets lastReceived to the number of datagrams it took. serial is
  // what DeliveringSocketSerial reports to those callbacks.
  // fixedLocal: the arrival address of every datagram of a socket bound to one address (no packet
  // information is asked for), or null.
  bool ReceiveBatch(int fd, int flags, uint32_t serial = 0, const AddressRecord* fixedLocal = nullptr);

  // Queues one send through fd of the engine whose run is target (this lane's own, or another
  // engine's, which is then kept alive until the send has left); reserved as in Pending.
  void Queue(const std::shared_ptr<Run>& target, int fd, const sockaddr* remote, int remoteLength,
             const AddressRecord* local, uint32_t length, const void* data, PoolSocket* reserved);
  // Sends what the callbacks queued: one sendmmsg per socket, each socket's datagrams in the order
  // they were queued. A datagram that cannot be sent is reported and skipped; the others still go.
  void Flush();
};

// What one started engine owns: its packet threads' lanes, the handler they run and the port pool.
// Shared by the engine and its packet thread, so that a thread that overstays Stop keeps them.
struct UdpEngine::Run {
  PacketHandler handler = IgnorePacket;
  void* context = nullptr;
  const UdpEngine* owner = nullptr;
  std::atomic<bool> stopping{false};
  std::vector<std::unique_ptr<Lane>> lanes;

  // The port pool (empty without one).
  PortPoolOptions pool;
  int poolCount = 0;                    // pools: one per address
  SocketAddress poolAddress[2];         // the address each pool binds (port replaced)
  std::mutex poolLock;                  // over active, retired, nextSerial and the sockets' fields
  std::vector<PoolSocket*> active[2];   // the sockets that take sends
  std::vector<PoolSocket*> retired;     // replaced sockets still receiving, oldest first
  uint32_t nextSerial = 1;
  uint16_t portLow = 32768, portHigh = 60999;
  int epollFd = -1;
  int wakeFd = -1;
  uint32_t lastSweepMs = 0;

  ~Run() {
    lanes.clear();
    for (auto& list : active)
      for (PoolSocket* p : list) ClosePoolSocket(p);
    for (PoolSocket* p : retired) ClosePoolSocket(p);
    if (epollFd >= 0) close(epollFd);
    if (wakeFd >= 0) close(wakeFd);
  }

  void ClosePoolSocket(PoolSocket* p) {
    if (epollFd >= 0) epoll_ctl(epollFd, EPOLL_CTL_DEL, p->fd, nullptr);
    close(p->fd);
    delete p;
  }

  // A new socket of pool `which` on a random port, registered with epoll; null when it could not
  // be made (printed). Under the pool lock (or before the packet thread runs).
  PoolSocket* OpenPoolSocket(int which);
  // Closes the replaced sockets that are done. Packet thread only.
  void SweepRetired(uint32_t now);
};

namespace {
// The lane whose packet thread this is (null on other threads).
thread_local UdpEngine::Lane* currentLane = nullptr;
}  // namespace

bool UdpEngine::Lane::TakeBlocks() {
  if (blockCount < kReceiveBatch) {
    blockCount += static_cast<int>(TakeIoEvents(blocks + blockCount, static_cast<size_t>(kReceiveBatch - blockCount)));
    for (int i = 0; i < blockCount; ++i) {
      vectors[i].iov_base = blocks[i]->data;
      vectors[i].iov_len = kMaxDatagram;
      msghdr& h = messages[i].msg_hdr;
      h.msg_name = &blocks[i]->remote;
      h.msg_iov = &vectors[i];
      h.msg_iovlen = 1;
      h.msg_control = blocks[i]->control;
    }
  }
  return blockCount > 0;
}

void UdpEngine::Lane::Deliver(IoEvent* event) {
  RunReported(kThreadName, [&] {
    run->handler(run->context, event->socket, &event->remote.sa, &event->local, event->length, event->data);
  });
}

void UdpEngine::Lane::Queue(const std::shared_ptr<Run>& target, int fd, const sockaddr* remote, int remoteLength,
                            const AddressRecord* local, uint32_t length, const void* data, PoolSocket* reserved) {
  if (pendingCount == kSendBatch || sendUsed + length > kSendRoom) Flush();
  if (target.get() != run) {
    int h = 0;
    while (h < heldCount && held[h] != target) ++h;
    if (h == heldCount) {
      if (heldCount == kHeldRuns) Flush();
      held[heldCount++] = target;
    }
  }
  Pending& p = pending[pendingCount];
  std::memset(&p.remote, 0, sizeof(p.remote));
  if (remoteLength > 0) std::memcpy(&p.remote, remote, static_cast<size_t>(remoteLength));
  p.fd = fd;
  p.reserved = reserved;
  uint8_t* bytes = sendRoom.get() + sendUsed;
  if (length > 0) std::memcpy(bytes, data, length);
  sendUsed += length;
  BuildSendMessage(&p.remote, remoteLength, local, bytes, length, p.control, &pendingMessages[pendingCount].msg_hdr,
                   &pendingVectors[pendingCount]);
  ++pendingCount;
}

void UdpEngine::Lane::Flush() {
  if (pendingCount == 0) return;
  // Gathers each socket's datagrams (in their order) and sends them with one sendmmsg: replies
  // mostly share the socket of their requests, and upstream queries spread over a few pool sockets.
  bool done[kSendBatch] = {};
  mmsghdr group[kSendBatch];
  for (int first = 0; first < pendingCount; ++first) {
    if (done[first]) continue;
    const int fd = pending[first].fd;
    int count = 0;
    for (int i = first; i < pendingCount; ++i) {
      if (done[i] || pending[i].fd != fd) continue;
      done[i] = true;
      group[count].msg_hdr = pendingMessages[i].msg_hdr;
      group[count].msg_len = 0;
      ++count;
    }
    int at = 0;
    while (at < count) {
      int sent = sendmmsg(fd, group + at, static_cast<unsigned>(count - at), MSG_NOSIGNAL);
      if (sent > 0) {
        at += sent;
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else {
        ReportSendFailure(sent < 0 ? errno : EIO);
        ++at;
      }
    }
  }
  // The reservations end and the other engines' runs are let go only now that everything has left.
  for (int i = 0; i < pendingCount; ++i)
    if (pending[i].reserved != nullptr) pending[i].reserved->inFlight.fetch_sub(1, std::memory_order_release);
  pendingCount = 0;
  sendUsed = 0;
  for (int h = 0; h < heldCount; ++h) held[h].reset();
  heldCount = 0;
}

bool UdpEngine::Lane::ReceiveBatch(int fd, int flags, uint32_t serial, const AddressRecord* fixedLocal) {
  lastReceived = 0;
  if (blockCount < kReceiveBatch && !TakeBlocks()) {  // memory exhausted: try again shortly
    usleep(1000);
    return true;
  }
  const int count = blockCount;
  for (int i = 0; i < count; ++i) {
    msghdr& h = messages[i].msg_hdr;
    h.msg_namelen = sizeof(SocketAddress);
    h.msg_controllen = fixedLocal ? 0 : kControlSize;
    h.msg_flags = 0;
    messages[i].msg_len = 0;
  }

  int received = recvmmsg(fd, messages, static_cast<unsigned>(count), flags, nullptr);
  if (received < 0) {
    const int error = errno;
    switch (error) {
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
      case EINTR:
      case ECONNREFUSED:  // an ICMP port-unreachable report: not news
        return true;
      case EBADF:
      case ENOTSOCK:
        return false;
      default:
        LogError("WSARecvFrom failed. WSAGetLastError returned [%i]", error);
        usleep(1000);  // a lasting fault must not turn into a busy loop
        return true;
    }
  }
  lastReceived = received;
  for (int i = 0; i < received; ++i) {
    IoEvent* event = blocks[i];
    msghdr& h = messages[i].msg_hdr;
    if (h.msg_namelen == 0) continue;  // the wake-up of Stop, not a datagram
    if (h.msg_flags & MSG_TRUNC) {
      LogError("GetQueuedCompletionStatus failed. GetLastError returned [%i]", EMSGSIZE);
      continue;
    }
    event->socket = fd;
    event->remoteLength = static_cast<int32_t>(h.msg_namelen);
    event->operation = kOpReceive;
    event->length = static_cast<uint16_t>(messages[i].msg_len);
    if (fixedLocal)
      event->local = *fixedLocal;
    else
      ReadArrivalAddress(&h, event->remote.sa.sa_family, &event->local);
    deliveringSerial = serial;
    Deliver(event);
    deliveringSerial = 0;
  }
  return true;
}


PoolSocket* UdpEngine::Run::OpenPoolSocket(int which) {
  SocketAddress address = poolAddress[which];
  const int family = address.sa.sa_family;
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    LogError("Could not create the main socket. WSAGetLastError returned [%i]", errno);
    return nullptr;
  }
  const int on = 1;
  int r = family == AF_INET6 ? setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on))
                             : setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
  if (r != 0) {
    LogError("Unable to return of packet information by the WSARecvMsg function on an IPv4 socket. "
             "WSAGetLastError returned [%i]", errno);
    close(fd);
    return nullptr;
  }
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  int room = kSocketReceiveRoom;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
  const socklen_t length = static_cast<socklen_t>(AddressLength(&address.sa));
  const uint32_t span = static_cast<uint32_t>(portHigh - portLow) + 1;
  int error = 0;
  bool bound = false;
  // Random ports first; should they all be taken, the system picks one (also at random on Linux).
  for (int attempt = 0; attempt <= kPortAttempts && !bound; ++attempt) {
    const uint16_t port =
        attempt < kPortAttempts ? static_cast<uint16_t>(portLow + SecureRandom::ThisThread().Below(span)) : 0;
    if (family == AF_INET6)
      address.in6.sin6_port = htons(port);
    else
      address.in4.sin_port = htons(port);
    if (bind(fd, &address.sa, length) == 0) {
      bound = true;
    } else {
      error = errno;
      if (error != EADDRINUSE) break;
    }
  }
  if (!bound) {
    LogError("Could not bind the main socket. WSAGetLastError returned [%i]", error);
    close(fd);
    return nullptr;
  }
  SocketAddress actual;
  socklen_t actualLength = sizeof(actual);
  if (getsockname(fd, &actual.sa, &actualLength) != 0) actual = address;
  auto* p = new PoolSocket;
  p->fd = fd;
  // 0 means "no pool socket", and kNotAPoolSerial is left to the owner's own marks.
  do {
    p->serial = nextSerial++;
  } while (p->serial == 0 || p->serial == kNotAPoolSerial);
  p->port = family == AF_INET6 ? ntohs(actual.in6.sin6_port) : ntohs(actual.in4.sin_port);
  p->which = which;
  p->bornMs = GetTickCount32();
  epoll_event ev;
  std::memset(&ev, 0, sizeof(ev));
  ev.events = EPOLLIN;
  ev.data.ptr = p;
  if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    LogError("Could not assign the socket to the IOCP handle. GetLastError returned [%i]", errno);
    close(fd);
    delete p;
    return nullptr;
  }
  return p;
}

void UdpEngine::Run::SweepRetired(uint32_t now) {
  std::lock_guard<std::mutex> guard(poolLock);
  if (retired.empty()) return;
  const size_t limit = static_cast<size_t>(pool.maxRetired > 0 ? pool.maxRetired : 0);
  const size_t excess = retired.size() > limit ? retired.size() - limit : 0;
  size_t kept = 0;
  for (size_t i = 0; i < retired.size(); ++i) {
    PoolSocket* p = retired[i];
    // A reservation still open means a send may be about to use the descriptor: never closed then.
    const bool done = p->inFlight.load(std::memory_order_acquire) == 0 &&
                      (i < excess || p->received >= p->sends || now - p->retiredMs >= pool.lingerMs);
    if (done)
      ClosePoolSocket(p);
    else
      retired[kept++] = p;
  }
  retired.resize(kept);
}

namespace {
// After a receive that brought only a few datagrams, the packet thread pauses briefly before it
// receives again, so that under load the next receive takes a batch instead of waking the thread
// for every datagram or two. Replies have already left when it pauses; a datagram that arrives
// meanwhile waits at most the pause. On loopback under dnsperf this cut the CPU time per datagram
// by about a quarter and raised the rate the client reached.
constexpr int kFewDatagrams = 8;
constexpr long kPauseNanoseconds = 30000;

void PauseAfterFew(int received) {
  if (received <= 0 || received >= kFewDatagrams) return;
  timespec pause{0, kPauseNanoseconds};
  nanosleep(&pause, nullptr);
}
}  // namespace

namespace {
// Marks the thread as the packet thread of lane while it lives.
struct CurrentLane {
  explicit CurrentLane(UdpEngine::Lane* lane) { currentLane = lane; }
  ~CurrentLane() { currentLane = nullptr; }
};
}  // namespace

void UdpEngine::PacketLoop(Run& run, Lane& lane) {
  if (run.poolCount > 0) {
    PoolLoop(run, lane);
    return;
  }
  CurrentLane current(&lane);
  if (lane.socketCount == 1) {
    // One socket: block in the receive itself (Stop's shutdown wakes it).
    while (!run.stopping.load(std::memory_order_relaxed)) {
      const bool goOn = lane.ReceiveBatch(lane.sockets[0], MSG_WAITFORONE, 0,
                                          lane.fixedLocal[0] ? &lane.boundLocal[0] : nullptr);
      lane.Flush();
      if (!goOn) break;
      PauseAfterFew(lane.lastReceived);
    }
    return;
  }
  pollfd fds[2];
  for (int i = 0; i < 2; ++i) fds[i] = pollfd{lane.sockets[i], POLLIN, 0};
  while (!run.stopping.load(std::memory_order_relaxed)) {
    int ready = poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      LogError("WSARecvFrom failed. WSAGetLastError returned [%i]", errno);
      usleep(1000);
      continue;
    }
    if (run.stopping.load(std::memory_order_relaxed)) break;
    int received = 0;
    bool goOn = true;
    for (int i = 0; i < 2 && goOn; ++i) {
      if (fds[i].revents == 0) continue;
      goOn = !(fds[i].revents & POLLNVAL) &&
             lane.ReceiveBatch(lane.sockets[i], MSG_DONTWAIT, 0, lane.fixedLocal[i] ? &lane.boundLocal[i] : nullptr);
      received += lane.lastReceived;
    }
    lane.Flush();
    if (!goOn) return;
    PauseAfterFew(received);
  }
}

// The packet thread of a pool engine: epoll over the pool sockets (and the wake-up of Stop), one
// receive batch per ready socket, then now and again the sweep of the replaced sockets.
void UdpEngine::PoolLoop(Run& run, Lane& lane) {
  CurrentLane current(&lane);
  run.lastSweepMs = GetTickCount32();
  epoll_event events[kPoolEvents];
  while (!run.stopping.load(std::memory_order_relaxed)) {
    int ready = epoll_wait(run.epollFd, events, kPoolEvents, static_cast<int>(kPoolSweepMs));
    if (ready < 0) {
      if (errno == EINTR) continue;
      LogError("WSARecvFrom failed. WSAGetLastError returned [%i]", errno);
      usleep(1000);
      continue;
    }
    if (run.stopping.load(std::memory_order_relaxed)) break;
    // A socket is made (and registered with epoll) under the pool lock by the thread of a send;
    // passing through the lock orders its making before this thread's reads of it.
    if (ready > 0) {
      std::lock_guard<std::mutex> seen(run.poolLock);
    }
    int received = 0;
    for (int i = 0; i < ready; ++i) {
      auto* p = static_cast<PoolSocket*>(events[i].data.ptr);
      if (p == nullptr) continue;  // the wake-up of Stop
      lane.ReceiveBatch(p->fd, MSG_DONTWAIT, p->serial);
      p->received += static_cast<uint32_t>(lane.lastReceived);
      received += lane.lastReceived;
    }
    lane.Flush();
    const uint32_t now = GetTickCount32();
    if (now - run.lastSweepMs >= kPoolSweepMs) {
      run.SweepRetired(now);
      run.lastSweepMs = now;
    }
    PauseAfterFew(received);
  }
}

UdpEngine::UdpEngine(void* callbackContext) : context_(callbackContext), handler_(IgnorePacket) {
  SetNoneSockaddr(&mainAddress_);
  SetNoneSockaddr(&secondAddress_);
}

UdpEngine::~UdpEngine() { Stop(); }

void UdpEngine::SetHandler(PacketHandler handler) { handler_ = handler ? handler : IgnorePacket; }

int32_t UdpEngine::OutstandingReceives() const {
  return outstanding_.load(std::memory_order_relaxed);
}

bool UdpEngine::Start(const AddressRecord* mainAddress, int family, uint16_t port,
                      const AddressRecord* secondAddress, uint16_t secondPort) {
  Stop();
  family_ = family == AF_INET6 ? AF_INET6 : AF_INET;

  AddressRecord main;
  if (mainAddress && !IsNoneAddress(*mainAddress) &&
      (mainAddress->family == AF_INET || mainAddress->family == AF_INET6))
    main = *mainAddress;
  else
    SetAnyAddress(&main, family_);
  ToSockaddr(main, port, &mainAddress_);

  SetNoneSockaddr(&secondAddress_);
  AddressRecord second;
  bool haveSecond = false;
  if (IsAnyAddress(main)) {
    if (main.family == AF_INET6) {
      SetAnyAddress(&second, AF_INET);
      haveSecond = true;
    } else if (family_ == AF_INET6) {
      SetAnyAddress(&second, AF_INET6);
      haveSecond = true;
    }
    if (haveSecond) ToSockaddr(second, port, &secondAddress_);
  } else if (secondAddress && !IsNoneAddress(*secondAddress) &&
             (secondAddress->family == AF_INET || secondAddress->family == AF_INET6)) {
    haveSecond = true;
    ToSockaddr(*secondAddress, secondPort, &secondAddress_);
  }

  auto run = std::make_shared<Run>();
  run->handler = handler_;
  run->context = context_;
  run->owner = this;
  const int socketCount = haveSecond ? 2 : 1;
  run_ = run;  // from here on a failure is undone by Stop
  SocketAddress* addresses[2] = {&mainAddress_, &secondAddress_};
  auto fail = [this]() {
    Stop();
    return false;
  };

  if (poolOptions_.socketsPerFamily > 0) {
    run->pool = poolOptions_;
    run->poolCount = socketCount;
    for (int i = 0; i < run->poolCount; ++i) run->poolAddress[i] = *addresses[i];
    EphemeralRange(&run->portLow, &run->portHigh);
    run->epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (run->epollFd < 0) {
      LogError("Could not create the IOCP. GetLastError returned [%i]", errno);
      return fail();
    }
    run->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event wake;
    std::memset(&wake, 0, sizeof(wake));
    wake.events = EPOLLIN;
    wake.data.ptr = nullptr;
    if (run->wakeFd < 0 || epoll_ctl(run->epollFd, EPOLL_CTL_ADD, run->wakeFd, &wake) != 0) {
      LogError("Could not create the Refill event. GetLastError returned [%i]", errno);
      return fail();
    }
    for (int i = 0; i < run->poolCount; ++i) {
      for (int k = 0; k < poolOptions_.socketsPerFamily; ++k) {
        PoolSocket* p = run->OpenPoolSocket(i);
        if (p == nullptr) return fail();
        run->active[i].push_back(p);
      }
    }
    run->lanes.push_back(std::unique_ptr<Lane>(new Lane));
    return StartThreads(run) || fail();
  }

  // The first packet thread's sockets take the addresses as given (and the ports the system
  // chooses for port 0); the others bind to the same addresses and ports.
  const bool reusePort = packetThreads_ > 1;
  for (int k = 0; k < packetThreads_; ++k) {
    run->lanes.push_back(std::unique_ptr<Lane>(new Lane));
    Lane& lane = *run->lanes.back();
    lane.socketCount = socketCount;
    if (!OpenLaneSockets(&lane, addresses, reusePort)) return fail();
    if (k == 0) {
      mainSocket_ = lane.sockets[0];
      secondSocket_ = lane.sockets[1];
    }
  }
  return StartThreads(run) || fail();
}

bool UdpEngine::OpenLaneSockets(Lane* lane, SocketAddress* const* addresses, bool reusePort) {
  for (int i = 0; i < lane->socketCount; ++i) {
    lane->sockets[i] = socket(addresses[i]->sa.sa_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (lane->sockets[i] < 0) {
      LogError("Could not create the main socket. WSAGetLastError returned [%i]", errno);
      return false;
    }
  }
  const int on = 1;
  for (int i = 0; i < lane->socketCount; ++i) {
    if (setsockopt(lane->sockets[i], SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
      LogError("Unable to allow LAN based broadcasts. WSAGetLastError returned [%i]", errno);
      return false;
    }
  }
  for (int i = 0; i < lane->socketCount; ++i) {
    if (!IsAnyAddress(&addresses[i]->sa)) {
      lane->fixedLocal[i] = true;
      continue;
    }
    int r = addresses[i]->sa.sa_family == AF_INET6
                ? setsockopt(lane->sockets[i], IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on))
                : setsockopt(lane->sockets[i], IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
    if (r != 0) {
      LogError("Unable to return of packet information by the WSARecvMsg function on an IPv4 socket. "
               "WSAGetLastError returned [%i]", errno);
      return false;
    }
  }
  for (int i = 0; i < lane->socketCount; ++i) {
    const int fd = lane->sockets[i];
    // The IPv6 wildcard leaves IPv4 to the IPv4 socket on the same port.
    if (addresses[i]->sa.sa_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    // Room in the system for the datagrams that wait (capped by the system).
    int room = kSocketReceiveRoom;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
    if (reusePort && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) {
      LogError("Could not bind the main socket. WSAGetLastError returned [%i]", errno);
      return false;
    }
    socklen_t length = static_cast<socklen_t>(AddressLength(&addresses[i]->sa));
    if (bind(fd, &addresses[i]->sa, length) != 0) {
      LogError("Could not bind the main socket. WSAGetLastError returned [%i]", errno);
      return false;
    }
    socklen_t bound = sizeof(SocketAddress);
    SocketAddress actual;
    if (getsockname(fd, &actual.sa, &bound) == 0 && actual.sa.sa_family == addresses[i]->sa.sa_family)
      *addresses[i] = actual;
    SockaddrToRecord(&addresses[i]->sa, &lane->boundLocal[i]);
  }
  return true;
}

bool UdpEngine::SentFromBoundAddress(int fd, const AddressRecord* local) const {
  if (local == nullptr || !run_) return false;
  for (const auto& lane : run_->lanes)
    for (int i = 0; i < lane->socketCount; ++i)
      if (lane->sockets[i] == fd)
        return lane->fixedLocal[i] && lane->boundLocal[i].family == local->family &&
               std::memcmp(lane->boundLocal[i].addr, local->addr, local->family == AF_INET6 ? 16 : 4) == 0;
  return false;
}

bool UdpEngine::StartThreads(const std::shared_ptr<Run>& run) {
  int32_t held = 0;
  for (auto& lane : run->lanes) {
    lane->run = run.get();
    lane->TakeBlocks();
    held += lane->blockCount;
  }
  outstanding_.store(held, std::memory_order_relaxed);
  for (auto& lane : run->lanes) {
    Lane* l = lane.get();
    threads_.push_back(std::unique_ptr<ManagedThread>(new ManagedThread));
    int error = 0;
    bool started = threads_.back()->Start(
        [run, l]() {
          InstallExceptionTranslator();
          RunReported(kThreadName, [&run, l]() { PacketLoop(*run, *l); });
        },
        &error);
    if (!started) {
      threads_.pop_back();
      LogError("Could not create the event processing thread. GetLastError returned [%i]", error);
      return false;
    }
  }
  return true;
}

void UdpEngine::Stop() {
  if (run_) {
    run_->stopping.store(true);
    // Wakes a receive or poll that is waiting; datagrams still queued stay readable.
    for (auto& lane : run_->lanes)
      for (int fd : lane->sockets)
        if (fd >= 0) shutdown(fd, SHUT_RD);
    if (run_->wakeFd >= 0) {
      const uint64_t one = 1;
      if (write(run_->wakeFd, &one, sizeof(one)) < 0) {
        // the counter cannot overflow from one write; the poll time-out wakes the thread anyway
      }
    }
    // One grace period for all the packet threads together.
    const uint32_t begin = GetTickCount32();
    bool late = false;
    for (auto& thread : threads_) {
      const uint32_t spent = GetTickCount32() - begin;
      const int64_t left = spent >= kGraceSeconds * 1000u ? 0 : static_cast<int64_t>(kGraceSeconds * 1000u - spent);
      if (thread->Running() && !thread->Join(left)) late = true;
    }
    threads_.clear();
    if (late) LogError("The packet processing thread did not properly terminate in %i seconds.", kGraceSeconds);
    run_.reset();  // closes the sockets and returns the buffers, or leaves that to a late thread
  }
  outstanding_.store(0, std::memory_order_relaxed);
  mainSocket_ = -1;
  secondSocket_ = -1;
}

std::vector<int> UdpEngine::Sockets() const {
  std::vector<int> sockets;
  if (run_)
    for (const auto& lane : run_->lanes)
      for (int i = 0; i < lane->socketCount; ++i) sockets.push_back(lane->sockets[i]);
  return sockets;
}

int UdpEngine::ChooseSocket(const sockaddr* destination) {
  if (secondSocket_ < 0) return mainSocket_;
  const int family = destination ? destination->sa_family : AF_UNSPEC;
  if (family != mainAddress_.sa.sa_family) return secondSocket_;
  if (family != secondAddress_.sa.sa_family) return mainSocket_;
  uint32_t n = static_cast<uint32_t>(sendCounter_.fetch_add(1)) + 1u;
  return (n & 1u) ? secondSocket_ : mainSocket_;
}

bool UdpEngine::SendTo(int socket, const sockaddr* remote, const AddressRecord* local, uint32_t length,
                       const void* data) {
  if (length > kMaxDatagram) return false;
  if (socket < 0 && run_ && run_->poolCount > 0) {
    PoolTicket ticket;
    if (remote == nullptr || !ReservePoolSocket(remote->sa_family, &ticket)) {
      LogError("WSASendTo failed. WSAGetLastError returned [%i]", EAFNOSUPPORT);
      return false;
    }
    return SendReserved(&ticket, remote, length, data);
  }
  const int remoteLength = remote ? AddressLength(remote) : 0;
  const int fd = socket >= 0 ? socket : ChooseSocket(remote);
  // A socket bound to the wanted source address sends from it anyway.
  if (SentFromBoundAddress(fd, local)) local = nullptr;
  if (Lane* lane = currentLane) {  // on a packet thread (of this engine or another): sent after its batch
    lane->Queue(run_, fd, remote, remoteLength, local, length, data, nullptr);
    return true;
  }
  SocketAddress destination;
  std::memset(&destination, 0, sizeof(destination));
  if (remoteLength > 0) std::memcpy(&destination, remote, static_cast<size_t>(remoteLength));
  msghdr message;
  iovec vector;
  alignas(cmsghdr) uint8_t control[kSendControlSize];
  BuildSendMessage(&destination, remoteLength, local, data, length, control, &message, &vector);
  for (;;) {
    if (sendmsg(fd, &message, MSG_NOSIGNAL) >= 0) return true;
    if (errno != EINTR) break;
  }
  ReportSendFailure(errno);
  return false;
}

bool UdpEngine::SendToHost(uint32_t length, const char* host, uint16_t port, const void* data) {
  if (length > kMaxDatagram) return false;
  AddressRecord address;
  if (!ResolveHost(host, family_, &address)) return false;
  SocketAddress remote;
  ToSockaddr(address, port, &remote);
  return SendTo(-1, &remote.sa, nullptr, length, data);
}

bool UdpEngine::ReservePoolSocket(int family, PoolTicket* ticket) {
  Run* run = run_.get();
  if (run == nullptr || run->poolCount == 0 || ticket == nullptr) return false;
  std::lock_guard<std::mutex> guard(run->poolLock);
  int which = -1;
  for (int i = 0; i < run->poolCount && which < 0; ++i)
    if (run->poolAddress[i].sa.sa_family == family && !run->active[i].empty()) which = i;
  if (which < 0) return false;
  std::vector<PoolSocket*>& list = run->active[which];
  const size_t index = SecureRandom::ThisThread().Below(static_cast<uint32_t>(list.size()));
  PoolSocket* p = list[index];
  const uint32_t now = GetTickCount32();
  const PortPoolOptions& o = run->pool;
  if ((o.sendsPerSocket != 0 && p->sends >= o.sendsPerSocket) || (o.lifetimeMs != 0 && now - p->bornMs >= o.lifetimeMs)) {
    // Used up: a socket on a fresh port takes its place; it keeps receiving until it is done.
    // Should no new socket be had (printed), the old one serves on.
    if (PoolSocket* fresh = run->OpenPoolSocket(which)) {
      p->retired = true;
      p->retiredMs = now;
      run->retired.push_back(p);
      list[index] = fresh;
      p = fresh;
    }
  }
  ++p->sends;
  p->inFlight.fetch_add(1, std::memory_order_relaxed);
  ticket->socket = p->fd;
  ticket->serial = p->serial;
  ticket->port = p->port;
  ticket->entry = p;
  return true;
}

bool UdpEngine::SendReserved(PoolTicket* ticket, const sockaddr* remote, uint32_t length, const void* data) {
  auto* p = static_cast<PoolSocket*>(ticket ? ticket->entry : nullptr);
  if (p == nullptr) return false;
  bool sent = false;
  const int remoteLength = remote ? AddressLength(remote) : 0;
  if (length <= kMaxDatagram && remoteLength > 0 && currentLane != nullptr) {
    // On a packet thread the query leaves with the thread's other sends after its batch; the
    // reservation (which keeps the socket open) ends then.
    ticket->entry = nullptr;
    currentLane->Queue(run_, p->fd, remote, remoteLength, nullptr, length, data, p);
    return true;
  }
  if (length <= kMaxDatagram && remoteLength > 0) {
    msghdr message;
    std::memset(&message, 0, sizeof(message));
    iovec vector{const_cast<void*>(data), length};
    message.msg_name = const_cast<sockaddr*>(remote);
    message.msg_namelen = static_cast<socklen_t>(remoteLength);
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    for (;;) {
      if (sendmsg(p->fd, &message, MSG_NOSIGNAL) >= 0) {
        sent = true;
        break;
      }
      if (errno != EINTR) {
        ReportSendFailure(errno);
        break;
      }
    }
  }
  ticket->entry = nullptr;
  // The last touch of the socket by this thread: from here on the packet thread may close it.
  p->inFlight.fetch_sub(1, std::memory_order_release);
  return sent;
}

void UdpEngine::CancelReserved(PoolTicket* ticket) {
  auto* p = static_cast<PoolSocket*>(ticket ? ticket->entry : nullptr);
  if (p == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(run_->poolLock);
    --p->sends;
  }
  ticket->entry = nullptr;
  p->inFlight.fetch_sub(1, std::memory_order_release);
}

uint32_t UdpEngine::DeliveringSocketSerial() { return currentLane ? currentLane->deliveringSerial : 0; }

std::vector<uint16_t> UdpEngine::PoolPorts() const {
  std::vector<uint16_t> ports;
  Run* run = run_.get();
  if (run == nullptr || run->poolCount == 0) return ports;
  std::lock_guard<std::mutex> guard(run->poolLock);
  for (const auto& list : run->active)
    for (const PoolSocket* p : list) ports.push_back(p->port);
  for (const PoolSocket* p : run->retired) ports.push_back(p->port);
  return ports;
}

bool UdpEngine::ResolveDestination(const char* host, uint16_t port, SocketAddress* out) {
  AddressRecord address;
  if (!ResolveHost(host, family_, &address)) return false;
  ToSockaddr(address, port, out);
  return true;
}

bool UdpEngine::ResolveHost(const char* host, int family, AddressRecord* out) {
  if (host == nullptr || out == nullptr) return false;
  if (TextToAddress(host, out)) return true;
  if (strcasecmp(host, "localhost") == 0) return SetLoopback(out, family);
  {
    CriticalLockGuard guard(lock_, lock_site::kHostCacheLookup);
    auto found = hostCache_.find(host);
    if (found != hostCache_.end()) {
      *out = found->second;
      return true;
    }
  }
  lookups_.fetch_add(1, std::memory_order_relaxed);
  AddressRecord resolved;
  if (!ResolveHostAddress(host, &resolved, family)) {
    SetNoneAddress(out);
    return false;
  }
  {
    CriticalLockGuard guard(lock_, lock_site::kHostCacheStore);
    hostCache_.emplace(host, resolved);
  }
  *out = resolved;
  return true;
}

bool UdpEngine::ResolveHostUncached(AddressRecord* out, const char* host) {
  if (host == nullptr || out == nullptr) return false;
  if (TextToAddress(host, out)) return true;
  if (strcasecmp(host, "localhost") == 0) return SetLoopback(out, family_);
  lookups_.fetch_add(1, std::memory_order_relaxed);
  if (ResolveHostAddress(host, out, family_)) return true;
  SetNoneAddress(out);
  return false;
}
