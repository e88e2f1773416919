#include "net/tcp_upstream.h"

#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "net/stream_socket.h"
#include "shell/exceptions.h"
#include "shell/log.h"

namespace {

constexpr const char* kThreadName = "TCP::UpstreamThread";
constexpr uint64_t kWakeKey = ~0ull;
constexpr int kMaxEvents = 64;
constexpr size_t kReadSize = 65536;

void IgnoreAnswer(void*, int, const sockaddr*, const AddressRecord*, uint16_t, uint8_t*) {}

bool SameDestination(const SocketAddress& a, const SocketAddress& b) {
  if (a.sa.sa_family != b.sa.sa_family) return false;
  if (a.sa.sa_family == AF_INET)
    return a.in4.sin_port == b.in4.sin_port && a.in4.sin_addr.s_addr == b.in4.sin_addr.s_addr;
  return a.in6.sin6_port == b.in6.sin6_port && std::memcmp(&a.in6.sin6_addr, &b.in6.sin6_addr, 16) == 0 &&
         a.in6.sin6_scope_id == b.in6.sin6_scope_id;
}

// One query: where it goes and its framed bytes.
struct Query {
  SocketAddress upstream;
  std::string framed;
  bool resent = false;       // already sent once on a connection that closed
  int64_t waitingSince = 0;  // when it began to wait for room on a connection
};

struct Connection {
  int fd = -1;
  uint64_t key = 0;              // epoll key, unique for the client's life
  SocketAddress upstream{};
  AddressRecord local{};
  bool connected = false;
  bool used = false;             // has carried a query
  int64_t opened = 0;
  int64_t lastProgress = 0;      // connected, an answer, or the first query in flight
  int64_t lastActivity = 0;
  std::string out;               // framed queries not yet written
  size_t written = 0;
  std::deque<Query> inFlight;    // written or being written, not yet answered
  TcpFramer framer;
  uint32_t mask = 0;
  bool failed = false;           // a write failed: closed at the next safe point, its queries sent again
};

// The queries to one upstream that wait for room on a connection, in arrival order.
struct WaitLine {
  SocketAddress upstream{};
  std::deque<Query> queries;
};

}  // namespace

struct TcpUpstream::Run {
  int epoll = -1;
  EventWake wake;                // SendTo -> the client's thread
  UpstreamAnswerHandler handler = IgnoreAnswer;
  void* context = nullptr;
  TcpUpstreamLimits limits;
  std::atomic<bool> stopping{false};

  std::mutex lock;               // over submitted
  std::vector<Query> submitted;

  std::list<Connection> connections;  // the thread's own
  std::list<WaitLine> waiting;        // the thread's own; one line per upstream with queries waiting
  uint64_t nextKey = 1;
  std::unique_ptr<uint8_t[]> readBuffer{new uint8_t[kReadSize]};
  std::unique_ptr<uint8_t[]> deliverBuffer{new uint8_t[kStreamMaxMessage]};

  std::atomic<size_t> buffered{0};
  std::atomic<uint32_t> open{0};
  std::atomic<uint32_t> waitingNow{0};
  std::atomic<uint64_t> connects{0}, reused{0}, sent{0}, answers{0}, retried{0}, dropped{0}, timeouts{0},
      waited{0};

  ~Run() {
    for (Connection& c : connections)
      if (c.fd >= 0) close(c.fd);
    if (epoll >= 0) close(epoll);
  }

  void Wake() { wake.Signal(); }

  void Drop(const Query& q) {
    buffered.fetch_sub(q.framed.size());
    dropped.fetch_add(1, std::memory_order_relaxed);
  }

  void SetMask(Connection& c) {
    uint32_t want = EPOLLIN;
    if (!c.connected || c.written < c.out.size()) want |= EPOLLOUT;
    if (want == c.mask) return;
    epoll_event e{};
    e.events = want;
    e.data.u64 = c.key;
    if (epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &e) == 0) c.mask = want;
  }

  std::list<Connection>::iterator Find(uint64_t key) {
    for (auto it = connections.begin(); it != connections.end(); ++it)
      if (it->key == key) return it;
    return connections.end();
  }

  // Closes a connection. Its unanswered queries are sent once more when resend is set, else dropped.
  // Then the queries waiting for room get the place it leaves. Never closes another connection (a
  // write that fails on one only marks it), so callers may hold iterators to the others.
  void Close(std::list<Connection>::iterator it, bool resend, int64_t now) {
    Connection& c = *it;
    epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    std::deque<Query> left;
    left.swap(c.inFlight);
    connections.erase(it);
    open.fetch_sub(1);
    for (Query& q : left) {
      if (resend && !q.resent) {
        q.resent = true;
        retried.fetch_add(1, std::memory_order_relaxed);
        Assign(std::move(q), now);
      } else {
        Drop(q);
      }
    }
    for (auto line = waiting.begin(); line != waiting.end();) {
      auto next = std::next(line);
      Serve(line, now);
      line = next;
    }
  }

  // Closes the connections whose write failed, sending their queries again; repeats while the
  // resent queries make more fail.
  void CloseFailed(int64_t now) {
    for (;;) {
      auto it = std::find_if(connections.begin(), connections.end(), [](const Connection& c) { return c.failed; });
      if (it == connections.end()) return;
      Close(it, true, now);
    }
  }

  std::list<WaitLine>::iterator LineOf(const SocketAddress& upstream) {
    for (auto it = waiting.begin(); it != waiting.end(); ++it)
      if (SameDestination(it->upstream, upstream)) return it;
    return waiting.end();
  }

  std::list<Connection>::iterator Open(const SocketAddress& upstream, int64_t now);
  std::list<Connection>::iterator Pick(const SocketAddress& upstream, int64_t now, bool* mayWait);
  void Place(std::list<Connection>::iterator it, Query query, int64_t now);
  void Assign(Query query, int64_t now);
  void Wait(Query query, int64_t now);
  void Serve(std::list<WaitLine>::iterator line, int64_t now);
  void Write(std::list<Connection>::iterator it, int64_t now);
  void Read(std::list<Connection>::iterator it, int64_t now);
  void TakeSubmitted(int64_t now);
  void Expire(int64_t now);
  int TickMs() const;
};

std::list<Connection>::iterator TcpUpstream::Run::Open(const SocketAddress& upstream, int64_t now) {
  int fd = socket(upstream.sa.sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return connections.end();
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  int r;
  do {
    r = connect(fd, &upstream.sa, static_cast<socklen_t>(AddressLength(&upstream.sa)));
  } while (r != 0 && errno == EINTR);
  if (r != 0 && errno != EINPROGRESS) {
    close(fd);
    return connections.end();
  }
  connections.emplace_back();
  auto it = std::prev(connections.end());
  Connection& c = *it;
  c.fd = fd;
  c.key = nextKey++;
  c.upstream = upstream;
  c.connected = r == 0;
  c.opened = c.lastProgress = c.lastActivity = now;
  epoll_event e{};
  e.events = EPOLLIN | EPOLLOUT;
  e.data.u64 = c.key;
  if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e) != 0) {
    close(fd);
    connections.erase(it);
    return connections.end();
  }
  c.mask = e.events;
  open.fetch_add(1);
  connects.fetch_add(1, std::memory_order_relaxed);
  return it;
}

// The open connection to upstream with the fewest queries in flight if one has room, else a new
// one if the limits allow it. End when there is none: *mayWait then tells whether the query may
// wait for room (every connection is full, or no more may be opened) or must be dropped (no
// connection to the upstream exists and none could be opened).
std::list<Connection>::iterator TcpUpstream::Run::Pick(const SocketAddress& upstream, int64_t now, bool* mayWait) {
  auto best = connections.end();
  uint32_t toUpstream = 0;
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    if (!SameDestination(it->upstream, upstream)) continue;
    ++toUpstream;
    if (it->failed || it->inFlight.size() >= limits.maxInFlight) continue;
    if (best == connections.end() || it->inFlight.size() < best->inFlight.size()) best = it;
  }
  if (best != connections.end()) return best;
  *mayWait = true;
  if (toUpstream < limits.connectionsPerUpstream && connections.size() < limits.maxConnections) {
    best = Open(upstream, now);
    if (best == connections.end() && toUpstream == 0) *mayWait = false;
  }
  return best;
}

void TcpUpstream::Run::Place(std::list<Connection>::iterator it, Query query, int64_t now) {
  Connection& c = *it;
  if (c.used) reused.fetch_add(1, std::memory_order_relaxed);
  c.used = true;
  if (c.inFlight.empty()) c.lastProgress = now;
  c.out += query.framed;
  c.inFlight.push_back(std::move(query));
  sent.fetch_add(1, std::memory_order_relaxed);
  if (c.connected) Write(it, now);
}

// A query behind others to the same upstream joins their line (arrival order); otherwise it goes
// out at once, waits, or is dropped as Pick says.
void TcpUpstream::Run::Assign(Query query, int64_t now) {
  auto line = LineOf(query.upstream);
  if (line != waiting.end()) {
    Wait(std::move(query), now);
    Serve(line, now);
    return;
  }
  bool mayWait = false;
  auto it = Pick(query.upstream, now, &mayWait);
  if (it != connections.end())
    Place(it, std::move(query), now);
  else if (mayWait)
    Wait(std::move(query), now);
  else
    Drop(query);
}

void TcpUpstream::Run::Wait(Query query, int64_t now) {
  auto line = LineOf(query.upstream);
  if (line == waiting.end()) {
    waiting.emplace_back();
    line = std::prev(waiting.end());
    line->upstream = query.upstream;
  }
  query.waitingSince = now;
  line->queries.push_back(std::move(query));
  waitingNow.fetch_add(1, std::memory_order_relaxed);
  waited.fetch_add(1, std::memory_order_relaxed);
}

// Sends the waiting queries of a line, first come first, while connections have room; the line
// goes when it is empty.
void TcpUpstream::Run::Serve(std::list<WaitLine>::iterator line, int64_t now) {
  while (!line->queries.empty()) {
    bool mayWait = false;
    auto it = Pick(line->upstream, now, &mayWait);
    if (it == connections.end() && mayWait) break;
    Query q = std::move(line->queries.front());
    line->queries.pop_front();
    waitingNow.fetch_sub(1, std::memory_order_relaxed);
    if (it != connections.end())
      Place(it, std::move(q), now);
    else
      Drop(q);
  }
  if (line->queries.empty()) waiting.erase(line);
}

void TcpUpstream::Run::Write(std::list<Connection>::iterator it, int64_t now) {
  Connection& c = *it;
  while (c.written < c.out.size()) {
    ssize_t n = send(c.fd, c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      c.failed = true;  // closed by CloseFailed, which sends its queries again
      return;
    }
    c.written += static_cast<size_t>(n);
  }
  if (c.written >= c.out.size()) {
    std::string().swap(c.out);
    c.written = 0;
    c.lastActivity = now;
  }
  SetMask(c);
}

void TcpUpstream::Run::Read(std::list<Connection>::iterator it, int64_t now) {
  Connection& c = *it;
  ssize_t n;
  do {
    n = recv(c.fd, readBuffer.get(), kReadSize, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    Close(it, true, now);  // closed or reset by the upstream
    return;
  }
  const int fd = c.fd;
  const SocketAddress upstream = c.upstream;
  const AddressRecord local = c.local;
  const size_t before = c.inFlight.size();
  TcpFramer::Result result = c.framer.Feed(readBuffer.get(), static_cast<size_t>(n), [&](const uint8_t* m, uint16_t length) {
    // Only an answer to a query of this connection is passed on, and it answers that query.
    if (length < 2) return true;
    auto q = std::find_if(c.inFlight.begin(), c.inFlight.end(),
                          [&](const Query& query) { return std::memcmp(query.framed.data() + 2, m, 2) == 0; });
    if (q == c.inFlight.end()) return true;
    buffered.fetch_sub(q->framed.size());
    c.inFlight.erase(q);
    c.lastProgress = c.lastActivity = now;
    answers.fetch_add(1, std::memory_order_relaxed);
    std::memcpy(deliverBuffer.get(), m, length);
    RunReported(kThreadName, [&] { handler(context, fd, &upstream.sa, &local, length, deliverBuffer.get()); });
    return true;
  });
  if (result == TcpFramer::Result::kError) {
    Close(it, false, now);
    return;
  }
  // Answered queries left room: the queries waiting for this upstream go first.
  if (c.inFlight.size() < before) {
    auto line = LineOf(upstream);
    if (line != waiting.end()) Serve(line, now);
  }
}

void TcpUpstream::Run::TakeSubmitted(int64_t now) {
  std::vector<Query> queries;
  {
    std::lock_guard<std::mutex> guard(lock);
    queries.swap(submitted);
  }
  for (Query& q : queries) Assign(std::move(q), now);
}

void TcpUpstream::Run::Expire(int64_t now) {
  for (auto it = connections.begin(); it != connections.end();) {
    auto next = std::next(it);
    Connection& c = *it;
    if (!c.connected && now - c.opened >= limits.connectTimeoutMs) {
      timeouts.fetch_add(1, std::memory_order_relaxed);
      Close(it, false, now);
    } else if (c.connected && !c.inFlight.empty() && now - c.lastProgress >= limits.answerTimeoutMs) {
      timeouts.fetch_add(1, std::memory_order_relaxed);
      Close(it, false, now);
    } else if (c.inFlight.empty() && now - c.lastActivity >= limits.idleTimeoutMs) {
      Close(it, false, now);
    }
    it = next;
  }
  // A query that has waited the answer time-out for room is dropped (the oldest are in front).
  for (auto line = waiting.begin(); line != waiting.end();) {
    auto next = std::next(line);
    while (!line->queries.empty() && now - line->queries.front().waitingSince >= limits.answerTimeoutMs) {
      Drop(line->queries.front());
      line->queries.pop_front();
      waitingNow.fetch_sub(1, std::memory_order_relaxed);
    }
    if (line->queries.empty()) waiting.erase(line);
    line = next;
  }
}

int TcpUpstream::Run::TickMs() const {
  const uint32_t shortest = std::min({limits.connectTimeoutMs, limits.answerTimeoutMs, limits.idleTimeoutMs});
  return static_cast<int>(std::clamp<uint32_t>(shortest / 8, 5, 250));
}

void TcpUpstream::EventLoop(Run& run) {
  epoll_event events[kMaxEvents];
  const int tick = run.TickMs();
  int64_t lastExpiry = MonotonicMs();
  while (!run.stopping.load(std::memory_order_relaxed)) {
    const int timeout = run.connections.empty() && run.waiting.empty() ? -1 : tick;
    int ready = epoll_wait(run.epoll, events, kMaxEvents, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      LogError("TCP event wait failed. Error [%i]", errno);
      usleep(1000);
      continue;
    }
    if (run.stopping.load(std::memory_order_relaxed)) break;
    const int64_t now = MonotonicMs();
    for (int i = 0; i < ready; ++i) {
      const uint64_t key = events[i].data.u64;
      if (key == kWakeKey) {
        run.wake.Consume();  // before the take: see EventWake
        run.TakeSubmitted(now);
        run.CloseFailed(now);
        continue;
      }
      auto it = run.Find(key);
      if (it == run.connections.end()) continue;  // closed by an earlier event of this round
      const uint32_t what = events[i].events;
      if (!it->connected) {
        if (!(what & (EPOLLOUT | EPOLLERR | EPOLLHUP))) continue;
        int error = 0;
        socklen_t length = sizeof(error);
        getsockopt(it->fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0 || (what & (EPOLLERR | EPOLLHUP))) {
          run.Close(it, false, now);  // the connect failed: sending again would fail the same way
          continue;
        }
        it->connected = true;
        it->lastProgress = now;
        SocketAddress local;
        socklen_t localLength = sizeof(local);
        if (getsockname(it->fd, &local.sa, &localLength) == 0) SockaddrToRecord(&local.sa, &it->local);
        run.Write(it, now);
        run.CloseFailed(now);
        continue;
      }
      if (what & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
        run.Read(it, now);
        it = run.Find(key);
        if (it != run.connections.end() && (what & EPOLLOUT) && !it->failed) run.Write(it, now);
      } else if (what & EPOLLOUT) {
        run.Write(it, now);
      }
      run.CloseFailed(now);
    }
    if (now - lastExpiry >= tick) {
      run.Expire(now);
      run.CloseFailed(now);
      lastExpiry = now;
    }
  }
}

TcpUpstream::TcpUpstream(void* callbackContext) : context_(callbackContext), handler_(IgnoreAnswer) {}

TcpUpstream::~TcpUpstream() { Stop(); }

void TcpUpstream::SetHandler(UpstreamAnswerHandler handler) { handler_ = handler ? handler : IgnoreAnswer; }

bool TcpUpstream::Start(const TcpUpstreamLimits& limits) {
  Stop();
  limits_ = limits;
  if (limits_.maxConnections == 0) limits_.maxConnections = 1;
  if (limits_.connectionsPerUpstream == 0) limits_.connectionsPerUpstream = 1;
  if (limits_.maxInFlight == 0) limits_.maxInFlight = 1;
  auto run = std::make_shared<Run>();
  run->handler = handler_;
  run->context = context_;
  run->limits = limits_;
  run_ = run;
  run->epoll = epoll_create1(EPOLL_CLOEXEC);
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = kWakeKey;
  if (run->epoll < 0 || !run->wake.Open() || epoll_ctl(run->epoll, EPOLL_CTL_ADD, run->wake.Fd(), &e) != 0) {
    LogError("Could not create the TCP event set. Error [%i]", errno);
    Stop();
    return false;
  }
  int error = 0;
  bool started = thread_.Start(
      [run]() {
        InstallExceptionTranslator();
        RunReported(kThreadName, [&run]() { EventLoop(*run); });
      },
      &error);
  if (!started) {
    LogError("Could not create the TCP upstream thread. Error [%i]", error);
    Stop();
    return false;
  }
  return true;
}

void TcpUpstream::Stop() {
  if (!run_) return;
  run_->stopping.store(true);
  run_->Wake();
  if (thread_.Running() && !thread_.Join(kGraceSeconds * 1000))
    LogError("The TCP upstream thread did not properly terminate in %i seconds.", kGraceSeconds);
  run_.reset();
}

bool TcpUpstream::SendTo(const sockaddr* upstream, const void* data, uint32_t length) {
  Run* run = run_.get();
  if (run == nullptr || upstream == nullptr || length < 2 || length > kStreamMaxMessage) return false;
  if (upstream->sa_family != AF_INET && upstream->sa_family != AF_INET6) return false;
  const size_t framed = kStreamPrefix + static_cast<size_t>(length);
  if (run->buffered.fetch_add(framed) + framed > run->limits.maxBufferedBytes) {
    run->buffered.fetch_sub(framed);
    run->dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  Query q;
  std::memset(&q.upstream, 0, sizeof(q.upstream));
  std::memcpy(&q.upstream, upstream, static_cast<size_t>(AddressLength(upstream)));
  q.framed.resize(framed);
  PutStreamPrefix(reinterpret_cast<uint8_t*>(&q.framed[0]), static_cast<uint16_t>(length));
  std::memcpy(&q.framed[kStreamPrefix], data, length);
  {
    std::lock_guard<std::mutex> guard(run->lock);
    run->submitted.push_back(std::move(q));
  }
  run->Wake();
  return true;
}

TcpUpstream::Stats TcpUpstream::GetStats() const {
  Stats s;
  const Run* run = run_.get();
  if (run == nullptr) return s;
  s.open = run->open.load();
  s.connects = run->connects.load();
  s.reused = run->reused.load();
  s.sent = run->sent.load();
  s.answers = run->answers.load();
  s.retried = run->retried.load();
  s.dropped = run->dropped.load();
  s.timeouts = run->timeouts.load();
  s.waiting = run->waitingNow.load();
  s.waited = run->waited.load();
  s.bufferedBytes = run->buffered.load();
  return s;
}
