#include "net/tcp_engine.h"

#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "net/stream_socket.h"
#include "shell/exceptions.h"
#include "shell/log.h"

namespace {

constexpr const char* kThreadName = "TCP::EventThread";
// epoll keys: a connection's key is its slot number; these lie above every slot number.
constexpr uint64_t kListenerKey = 1ull << 40;  // + listener index
constexpr uint64_t kWakeKey = 1ull << 41;
// Connections accepted per listener readiness, so that a flood of connects cannot starve reads.
constexpr int kAcceptBatch = 64;
// After the process ran out of descriptors (or memory) for a new connection, accepting rests.
constexpr int64_t kAcceptPauseMs = 100;
// Connections looked at, oldest first, for one to make room for a new connection.
constexpr int kEvictScan = 16;

void IgnoreMessage(void*, TcpConnectionId, const sockaddr*, const AddressRecord*, uint16_t, uint8_t*) {}

// One connection's slot. The fields above the marker belong to the event thread; those below it
// are shared with senders and guarded by the run's lock.
struct Connection {
  int fd = -1;
  SocketAddress peer{};
  AddressRecord local{};
  TcpFramer framer;
  size_t inputCounted = 0;       // framer bytes counted in the run's buffered total
  std::vector<uint8_t> writing;  // framed replies being written, taken from out
  size_t written = 0;            // bytes of writing already sent
  int64_t lastActivity = 0;      // accepted, message completed, or every reply written
  int32_t prev = -1, next = -1;  // the activity list, oldest first
  ClientKey client{};
  uint32_t mask = 0;             // events asked of epoll
  bool readClosed = false;       // the client half-closed (or the read side failed)
  bool paused = false;           // not read: too many messages in flight, or replies unread
  // ---- guarded by Run::lock ----
  uint32_t serial = 0;           // 0: the slot is free
  std::vector<uint8_t> out;      // framed replies queued by Send
  size_t queued = 0;             // bytes of out plus the unwritten rest of writing
  uint32_t inFlight = 0;         // messages delivered and not yet answered
  bool woken = false;            // in the wake list
};

}  // namespace

struct TcpEngine::Run {
  int listeners[2] = {-1, -1};
  SocketAddress listenAddresses[2];
  int listenerCount = 0;
  int epoll = -1;
  EventWake wake;                     // Send from another thread -> the event thread
  StreamHandler handler = IgnoreMessage;
  void* context = nullptr;
  TcpLimits limits;
  std::shared_ptr<std::atomic<uint32_t>> serials;
  std::atomic<bool> stopping{false};

  std::mutex lock;                    // over the guarded fields of every connection and wakeList
  std::vector<uint32_t> wakeList;     // slots with new output, or answered or dropped messages

  std::vector<Connection> connections;
  std::vector<uint32_t> freeSlots;
  int32_t oldest = -1, newest = -1;   // the activity list
  ClientCounter perClient;
  int64_t acceptPausedUntil = 0;
  bool acceptPaused = false;
  bool acceptFailing = false;         // the last accept failed (reported)
  size_t pendingRead = 0;             // bytes in readBuffer for the next Deliver
  std::unique_ptr<uint8_t[]> readBuffer{new uint8_t[kReadSize]};
  std::unique_ptr<uint8_t[]> deliverBuffer{new uint8_t[kStreamMaxMessage]};

  std::atomic<size_t> buffered{0};
  std::atomic<uint32_t> open{0};
  std::atomic<uint64_t> accepted{0}, refused{0}, evicted{0}, idleClosed{0}, messages{0}, replies{0},
      dropped{0}, framingErrors{0};

  ~Run() {
    for (Connection& c : connections)
      if (c.fd >= 0) close(c.fd);
    for (int fd : listeners)
      if (fd >= 0) close(fd);
    if (epoll >= 0) close(epoll);
  }

  void Wake() { wake.Signal(); }

  // --- the activity list (event thread) ---
  void Unlink(uint32_t slot) {
    Connection& c = connections[slot];
    if (c.prev >= 0) connections[c.prev].next = c.next; else oldest = c.next;
    if (c.next >= 0) connections[c.next].prev = c.prev; else newest = c.prev;
    c.prev = c.next = -1;
  }
  void Append(uint32_t slot) {
    Connection& c = connections[slot];
    c.prev = newest;
    c.next = -1;
    if (newest >= 0) connections[newest].next = static_cast<int32_t>(slot); else oldest = static_cast<int32_t>(slot);
    newest = static_cast<int32_t>(slot);
  }
  void Touch(uint32_t slot, int64_t now) {
    connections[slot].lastActivity = now;
    if (newest != static_cast<int32_t>(slot)) {
      Unlink(slot);
      Append(slot);
    }
  }

  // Messages in flight or output not yet written.
  bool Busy(uint32_t slot) {
    Connection& c = connections[slot];
    std::lock_guard<std::mutex> guard(lock);
    return c.inFlight > 0 || c.queued > 0;
  }

  void SetMask(uint32_t slot) {
    Connection& c = connections[slot];
    uint32_t want = 0;
    if (!c.readClosed && !c.paused) want |= EPOLLIN;
    if (c.written < c.writing.size()) want |= EPOLLOUT;
    if (want == c.mask) return;
    epoll_event e{};
    e.events = want;
    e.data.u64 = slot;
    if (epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &e) == 0) c.mask = want;
  }

  void Close(uint32_t slot) {
    Connection& c = connections[slot];
    if (c.fd < 0) return;
    size_t release = c.inputCounted;
    {
      std::lock_guard<std::mutex> guard(lock);
      release += c.queued;
      c.serial = 0;
      c.queued = 0;
      c.inFlight = 0;
      std::vector<uint8_t>().swap(c.out);
    }
    buffered.fetch_sub(release);
    epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
    c.framer.Reset();
    c.inputCounted = 0;
    std::vector<uint8_t>().swap(c.writing);
    c.written = 0;
    c.readClosed = c.paused = false;
    c.mask = 0;
    Unlink(slot);
    perClient.Remove(c.client);
    freeSlots.push_back(slot);
    open.fetch_sub(1);
  }

  void Admit(int fd, const SocketAddress& peer, int64_t now);
  bool EvictOne();
  void Accept(int index, int64_t now);
  void PauseAccepting(int64_t now, int error);
  void ResumeAccepting(int64_t now);
  void Read(uint32_t slot, int64_t now);
  void Deliver(uint32_t slot, int64_t now);
  bool DeliverOne(uint32_t slot, const uint8_t* message, uint16_t length);
  bool RoomToRead(uint32_t slot);
  void ResumeIfRoom(uint32_t slot, int64_t now);
  void Write(uint32_t slot, int64_t now);
  void StopReading(uint32_t slot);
  void FinishIfDone(uint32_t slot);
  void ProcessWakes(int64_t now);
  void ServiceWoken(const std::vector<uint32_t>& slots, int64_t now);
  void Expire(int64_t now);
  int TickMs() const;
};

namespace {
thread_local TcpEngine::Run* currentRun = nullptr;

void Refuse(int fd) {
  // A reset rather than an orderly close: the client learns at once that it was not taken.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  close(fd);
}
}  // namespace

bool TcpEngine::Run::EvictOne() {
  int32_t slot = oldest;
  for (int i = 0; i < kEvictScan && slot >= 0; ++i) {
    const int32_t next = connections[slot].next;
    Connection& c = connections[slot];
    if (c.written >= c.writing.size() && !Busy(static_cast<uint32_t>(slot))) {
      evicted.fetch_add(1, std::memory_order_relaxed);  // counted first: the client may look at once
      Close(static_cast<uint32_t>(slot));
      return true;
    }
    slot = next;
  }
  return false;
}

void TcpEngine::Run::Admit(int fd, const SocketAddress& peer, int64_t now) {
  const ClientKey key = MakeClientKey(&peer.sa);
  if (perClient.Count(key) >= limits.maxPerClient || (freeSlots.empty() && !EvictOne())) {
    refused.fetch_add(1, std::memory_order_relaxed);
    Refuse(fd);
    return;
  }
  const uint32_t slot = freeSlots.back();
  freeSlots.pop_back();
  Connection& c = connections[slot];
  c.fd = fd;
  c.peer = peer;
  SocketAddress local;
  socklen_t length = sizeof(local);
  if (getsockname(fd, &local.sa, &length) != 0 || !SockaddrToRecord(&local.sa, &c.local)) {
    std::memset(&c.local, 0, sizeof(c.local));
    c.local.family = peer.sa.sa_family;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  c.client = key;
  c.readClosed = c.paused = false;
  c.written = 0;
  uint32_t serial = serials->fetch_add(1) + 1;
  if (serial == 0) serial = serials->fetch_add(1) + 1;  // 0 names no connection
  {
    std::lock_guard<std::mutex> guard(lock);
    c.serial = serial;
    c.queued = 0;
    c.inFlight = 0;
  }
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = slot;
  if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e) != 0) {
    {
      std::lock_guard<std::mutex> guard(lock);
      c.serial = 0;
    }
    c.fd = -1;
    freeSlots.push_back(slot);
    refused.fetch_add(1, std::memory_order_relaxed);
    Refuse(fd);
    return;
  }
  c.mask = EPOLLIN;
  perClient.Add(key);
  c.lastActivity = now;
  Append(slot);
  open.fetch_add(1);
  accepted.fetch_add(1, std::memory_order_relaxed);
}

void TcpEngine::Run::PauseAccepting(int64_t now, int error) {
  // Reported once until an accept succeeds again, however long the fault lasts.
  if (!acceptFailing) LogError("TCP accept failed. Error [%i]", error);
  acceptFailing = true;
  acceptPaused = true;
  acceptPausedUntil = now + kAcceptPauseMs;
  for (int i = 0; i < listenerCount; ++i) {
    epoll_event e{};
    e.events = 0;
    e.data.u64 = kListenerKey + static_cast<uint64_t>(i);
    epoll_ctl(epoll, EPOLL_CTL_MOD, listeners[i], &e);
  }
}

void TcpEngine::Run::ResumeAccepting(int64_t now) {
  if (!acceptPaused || now < acceptPausedUntil) return;
  acceptPaused = false;
  for (int i = 0; i < listenerCount; ++i) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = kListenerKey + static_cast<uint64_t>(i);
    epoll_ctl(epoll, EPOLL_CTL_MOD, listeners[i], &e);
  }
}

void TcpEngine::Run::Accept(int index, int64_t now) {
  for (int i = 0; i < kAcceptBatch && !acceptPaused; ++i) {
    SocketAddress peer;
    socklen_t length = sizeof(peer);
    int fd = accept4(listeners[index], &peer.sa, &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      switch (errno) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
          return;
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
          continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          PauseAccepting(now, errno);
          return;
        default:
          PauseAccepting(now, errno);  // a lasting fault must not turn into a busy loop
          return;
      }
    }
    acceptFailing = false;
    Admit(fd, peer, now);
  }
}

bool TcpEngine::Run::DeliverOne(uint32_t slot, const uint8_t* message, uint16_t length) {
  Connection& c = connections[slot];
  uint32_t serial;
  {
    std::lock_guard<std::mutex> guard(lock);
    ++c.inFlight;
    serial = c.serial;
  }
  messages.fetch_add(1, std::memory_order_relaxed);
  std::memcpy(deliverBuffer.get(), message, length);
  RunReported(kThreadName, [&] {
    handler(context, TcpConnectionId{slot, serial}, &c.peer.sa, &c.local, length, deliverBuffer.get());
  });
  if (stopping.load(std::memory_order_relaxed)) return false;
  return RoomToRead(slot);
}

// Reading goes on while the connection has room for one more message in flight and its unwritten
// replies fill less than half their bound (a client that does not read its answers is not read).
bool TcpEngine::Run::RoomToRead(uint32_t slot) {
  Connection& c = connections[slot];
  std::lock_guard<std::mutex> guard(lock);
  return c.inFlight < limits.maxInFlight && c.queued < limits.maxOutputBytes / 2;
}

void TcpEngine::Run::ResumeIfRoom(uint32_t slot, int64_t now) {
  Connection& c = connections[slot];
  if (c.fd < 0 || !c.paused || !RoomToRead(slot)) return;
  c.paused = false;
  pendingRead = 0;
  Deliver(slot, now);  // the messages held since the pause, then reading again
}

// Runs the framer over what was read (or, with nothing read, over what it holds after a pause)
// and settles the input bytes it holds against the run's bound.
void TcpEngine::Run::Deliver(uint32_t slot, int64_t now) {
  Connection& c = connections[slot];
  const uint8_t* data = readBuffer.get();
  size_t size = 0;
  std::swap(size, pendingRead);
  bool any = false;
  TcpFramer::Result result = c.framer.Feed(data, size, [&](const uint8_t* m, uint16_t n) {
    any = true;
    return DeliverOne(slot, m, n);
  });
  if (any) Touch(slot, now);
  if (stopping.load(std::memory_order_relaxed)) return;
  const size_t held = c.framer.Held();
  if (held > c.inputCounted) {
    const size_t grow = held - c.inputCounted;
    if (buffered.fetch_add(grow) + grow > limits.maxBufferedBytes) result = TcpFramer::Result::kError;
  } else {
    buffered.fetch_sub(c.inputCounted - held);
  }
  c.inputCounted = held;
  if (result == TcpFramer::Result::kError) {
    // Nothing more is read; the replies of the good messages before the fault still go out,
    // then the connection closes.
    framingErrors.fetch_add(1, std::memory_order_relaxed);
    StopReading(slot);
    return;
  }
  c.paused = result == TcpFramer::Result::kPaused;
  SetMask(slot);
}

void TcpEngine::Run::Read(uint32_t slot, int64_t now) {
  Connection& c = connections[slot];
  if (c.paused || c.readClosed) return;
  ssize_t n;
  do {
    n = recv(c.fd, readBuffer.get(), kReadSize, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    Close(slot);  // reset, or another fault of the connection
    return;
  }
  if (n == 0) {
    // Half-closed: an incomplete message will never be completed; the messages in flight are
    // still answered, then the connection closes.
    StopReading(slot);
    return;
  }
  pendingRead = static_cast<size_t>(n);
  Deliver(slot, now);
}

void TcpEngine::Run::Write(uint32_t slot, int64_t now) {
  Connection& c = connections[slot];
  for (;;) {
    if (c.written >= c.writing.size()) {
      std::lock_guard<std::mutex> guard(lock);
      if (c.out.empty()) break;
      c.writing.swap(c.out);
      c.out.clear();
      c.written = 0;
    }
    ssize_t n = send(c.fd, c.writing.data() + c.written, c.writing.size() - c.written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      Close(slot);  // reset or closed by the client: what was left to write is dropped
      return;
    }
    c.written += static_cast<size_t>(n);
    {
      std::lock_guard<std::mutex> guard(lock);
      c.queued -= static_cast<size_t>(n);
    }
    buffered.fetch_sub(static_cast<size_t>(n));
    if (c.written >= c.writing.size()) {
      // Every reply taken so far is out: that is activity, and the memory is given back.
      std::vector<uint8_t>().swap(c.writing);
      c.written = 0;
      Touch(slot, now);
    }
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    if (c.out.empty() && c.out.capacity() > 0) std::vector<uint8_t>().swap(c.out);
  }
  SetMask(slot);
}

void TcpEngine::Run::StopReading(uint32_t slot) {
  Connection& c = connections[slot];
  c.readClosed = true;
  c.paused = false;
  buffered.fetch_sub(c.inputCounted);
  c.inputCounted = 0;
  c.framer.Reset();
  SetMask(slot);
  FinishIfDone(slot);
}

void TcpEngine::Run::FinishIfDone(uint32_t slot) {
  Connection& c = connections[slot];
  if (c.fd < 0 || !c.readClosed || c.written < c.writing.size() || Busy(slot)) return;
  Close(slot);
}

// Writes what Send queued and looks again at connections whose messages were answered or dropped:
// a paused one reads again, a half-closed one with nothing left closes. Repeats until no wake is
// left, since messages delivered on resuming may be answered at once.
void TcpEngine::Run::ProcessWakes(int64_t now) {
  std::vector<uint32_t> slots;
  for (;;) {
    slots.clear();
    {
      std::lock_guard<std::mutex> guard(lock);
      if (wakeList.empty()) return;
      slots.swap(wakeList);
      for (uint32_t slot : slots) connections[slot].woken = false;
    }
    ServiceWoken(slots, now);
  }
}

void TcpEngine::Run::ServiceWoken(const std::vector<uint32_t>& slots, int64_t now) {
  for (uint32_t slot : slots) {
    Connection& c = connections[slot];
    if (c.fd < 0) continue;
    Write(slot, now);
    if (c.fd < 0) continue;
    ResumeIfRoom(slot, now);
    FinishIfDone(slot);
  }
}

void TcpEngine::Run::Expire(int64_t now) {
  const int64_t idle = limits.idleTimeoutMs;
  const int64_t busy = std::max<int64_t>(idle, limits.inFlightTimeoutMs);
  int32_t slot = oldest;
  while (slot >= 0) {
    Connection& c = connections[slot];
    const int32_t next = c.next;
    if (now - c.lastActivity < idle) break;  // the rest are younger
    const bool working = c.written < c.writing.size() || Busy(static_cast<uint32_t>(slot));
    if (!working || now - c.lastActivity >= busy) {
      idleClosed.fetch_add(1, std::memory_order_relaxed);
      Close(static_cast<uint32_t>(slot));
    }
    slot = next;
  }
}

// How often the timeouts are looked at: an eighth of the idle timeout, between 5 and 250 ms.
int TcpEngine::Run::TickMs() const {
  return static_cast<int>(std::clamp<uint32_t>(limits.idleTimeoutMs / 8, 5, 250));
}

void TcpEngine::EventLoop(Run& run) {
  struct Current {
    explicit Current(Run* run) { currentRun = run; }
    ~Current() { currentRun = nullptr; }
  } current(&run);
  epoll_event events[kMaxEvents];
  int64_t lastExpiry = MonotonicMs();
  const int tick = run.TickMs();
  while (!run.stopping.load(std::memory_order_relaxed)) {
    int timeout = run.open.load(std::memory_order_relaxed) > 0 || run.acceptPaused ? tick : -1;
    int ready = epoll_wait(run.epoll, events, kMaxEvents, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      LogError("TCP event wait failed. Error [%i]", errno);
      usleep(1000);
      continue;
    }
    if (run.stopping.load(std::memory_order_relaxed)) break;
    int64_t now = MonotonicMs();
    for (int i = 0; i < ready && !run.stopping.load(std::memory_order_relaxed); ++i) {
      const uint64_t key = events[i].data.u64;
      const uint32_t what = events[i].events;
      if (key == kWakeKey) {
        run.wake.Consume();  // the wake list is taken by ProcessWakes below
      } else if (key >= kListenerKey) {
        run.Accept(static_cast<int>(key - kListenerKey), now);
      } else {
        const uint32_t slot = static_cast<uint32_t>(key);
        Connection& c = run.connections[slot];
        if (c.fd < 0) continue;  // closed by an earlier event of this round
        if (what & (EPOLLERR | EPOLLHUP)) {
          run.Close(slot);
          continue;
        }
        if (what & EPOLLOUT) {
          run.Write(slot, now);
          run.ResumeIfRoom(slot, now);
        }
        if (c.fd >= 0 && (what & EPOLLIN)) run.Read(slot, now);
      }
      // Replies made by the callbacks of this event leave now, before the next connection is read.
      run.ProcessWakes(now);
    }
    if (run.stopping.load(std::memory_order_relaxed)) break;
    run.ProcessWakes(now);
    run.ResumeAccepting(now);
    if (now - lastExpiry >= tick) {
      run.Expire(now);
      lastExpiry = now;
    }
  }
}

TcpEngine::TcpEngine(void* callbackContext)
    : context_(callbackContext), handler_(IgnoreMessage), serials_(std::make_shared<std::atomic<uint32_t>>(0)) {
  SetNoneSocketAddress(&mainAddress_);
  SetNoneSocketAddress(&secondAddress_);
}

TcpEngine::~TcpEngine() { Stop(); }

void TcpEngine::SetHandler(StreamHandler handler) { handler_ = handler ? handler : IgnoreMessage; }

bool TcpEngine::Start(const AddressRecord* mainAddress, int family, uint16_t port,
                      const AddressRecord* secondAddress, uint16_t secondPort, const TcpLimits& limits) {
  Stop();
  limits_ = limits;
  if (limits_.maxConnections == 0) limits_.maxConnections = 1;
  if (limits_.maxPerClient == 0) limits_.maxPerClient = 1;
  if (limits_.maxInFlight == 0) limits_.maxInFlight = 1;
  if (limits_.idleTimeoutMs == 0) limits_.idleTimeoutMs = 1;
  limits_.maxOutputBytes = std::max<uint32_t>(limits_.maxOutputBytes, kStreamPrefix + kStreamMaxMessage);
  ChooseListenAddresses(mainAddress, family, port, secondAddress, secondPort, &mainAddress_, &secondAddress_);

  auto run = std::make_shared<Run>();
  run->handler = handler_;
  run->context = context_;
  run->limits = limits_;
  run->serials = serials_;
  run->listenerCount = HasSecond() ? 2 : 1;
  run->listenAddresses[0] = mainAddress_;
  run->listenAddresses[1] = secondAddress_;
  run->connections.resize(limits_.maxConnections);
  run->freeSlots.reserve(limits_.maxConnections);
  for (uint32_t i = limits_.maxConnections; i > 0; --i) run->freeSlots.push_back(i - 1);
  run_ = run;  // from here on a failure is undone by Stop
  auto fail = [this]() {
    Stop();
    return false;
  };

  RaiseOpenFileLimit(limits_.maxConnections);
  run->epoll = epoll_create1(EPOLL_CLOEXEC);
  if (run->epoll < 0 || !run->wake.Open()) {
    LogError("Could not create the TCP event set. Error [%i]", errno);
    return fail();
  }
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = kWakeKey;
  epoll_ctl(run->epoll, EPOLL_CTL_ADD, run->wake.Fd(), &e);

  SocketAddress* addresses[2] = {&mainAddress_, &secondAddress_};
  for (int i = 0; i < run->listenerCount; ++i) {
    run->listeners[i] = OpenListener(addresses[i]);
    if (run->listeners[i] < 0) return fail();
    run->listenAddresses[i] = *addresses[i];
    epoll_event l{};
    l.events = EPOLLIN;
    l.data.u64 = kListenerKey + static_cast<uint64_t>(i);
    if (epoll_ctl(run->epoll, EPOLL_CTL_ADD, run->listeners[i], &l) != 0) {
      LogError("Could not create the TCP event set. Error [%i]", errno);
      return fail();
    }
  }

  int error = 0;
  bool started = thread_.Start(
      [run]() {
        InstallExceptionTranslator();
        RunReported(kThreadName, [&run]() { EventLoop(*run); });
      },
      &error);
  if (!started) {
    LogError("Could not create the TCP event thread. Error [%i]", error);
    return fail();
  }
  return true;
}

void TcpEngine::Stop() {
  if (run_) {
    run_->stopping.store(true);
    run_->Wake();
    if (thread_.Running() && !thread_.Join(kGraceSeconds * 1000))
      LogError("The TCP event thread did not properly terminate in %i seconds.", kGraceSeconds);
    run_.reset();  // closes the sockets, or leaves that to a late thread
  }
}

bool TcpEngine::Send(TcpConnectionId connection, const void* data, uint32_t length) {
  Run* run = run_.get();
  if (run == nullptr || connection.serial == 0 || connection.slot >= run->connections.size()) return false;
  Connection& c = run->connections[connection.slot];
  const size_t framed = kStreamPrefix + static_cast<size_t>(length);
  bool accepted = false;
  {
    std::lock_guard<std::mutex> guard(run->lock);
    if (c.serial != connection.serial) return false;
    if (c.inFlight > 0) --c.inFlight;
    if (length > 0 && length <= kStreamMaxMessage && c.queued + framed <= run->limits.maxOutputBytes &&
        run->buffered.load() + framed <= run->limits.maxBufferedBytes) {
      const size_t at = c.out.size();
      c.out.resize(at + framed);
      PutStreamPrefix(c.out.data() + at, static_cast<uint16_t>(length));
      std::memcpy(c.out.data() + at + kStreamPrefix, data, length);
      c.queued += framed;
      run->buffered.fetch_add(framed);
      accepted = true;
    }
    if (!c.woken) {
      c.woken = true;
      run->wakeList.push_back(connection.slot);
    }
  }
  (accepted ? run->replies : run->dropped).fetch_add(1, std::memory_order_relaxed);
  if (currentRun != run) run->Wake();
  return accepted;
}

void TcpEngine::Drop(TcpConnectionId connection) {
  Run* run = run_.get();
  if (run == nullptr || connection.serial == 0 || connection.slot >= run->connections.size()) return;
  Connection& c = run->connections[connection.slot];
  {
    std::lock_guard<std::mutex> guard(run->lock);
    if (c.serial != connection.serial) return;
    if (c.inFlight > 0) --c.inFlight;
    if (!c.woken) {
      c.woken = true;
      run->wakeList.push_back(connection.slot);
    }
  }
  if (currentRun != run) run->Wake();
}

TcpEngine::Stats TcpEngine::GetStats() const {
  Stats s;
  const Run* run = run_.get();
  if (run == nullptr) return s;
  s.open = run->open.load();
  s.accepted = run->accepted.load();
  s.refused = run->refused.load();
  s.evicted = run->evicted.load();
  s.idleClosed = run->idleClosed.load();
  s.messages = run->messages.load();
  s.replies = run->replies.load();
  s.dropped = run->dropped.load();
  s.framingErrors = run->framingErrors.load();
  s.bufferedBytes = run->buffered.load();
  return s;
}
