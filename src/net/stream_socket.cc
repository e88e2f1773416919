/*
 * Gathers the helpers that stream sockets share. They read the monotonic clock, pick the main and
 * second listening addresses, open a bound non-blocking listener and raise the open-file soft
 * limit. A ClientCounter counts live connections per ClientKey in a hash map and erases a key once
 * its count reaches zero. EventWake pairs an eventfd with an atomic flag: Signal writes only while
 * no wake is pending, and Consume reads and then clears the flag.
 */
#include "net/stream_socket.h"

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "shell/log.h"

int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SetNoneSocketAddress(SocketAddress* address) {
  std::memset(address, 0, sizeof(*address));
  address->in4.sin_family = AF_INET;
  address->in4.sin_addr.s_addr = INADDR_NONE;
}

namespace {
// When RecordToSockaddr cannot convert the record, out stays all zeros.
void ToSocketAddress(const AddressRecord& record, uint16_t port, SocketAddress* out) {
  sockaddr_storage storage;
  int length = RecordToSockaddr(record, port, &storage);
  std::memset(out, 0, sizeof(*out));
  if (length > 0) std::memcpy(out, &storage, static_cast<size_t>(length));
}

bool Usable(const AddressRecord* address) {
  return address && !IsNoneAddress(*address) && (address->family == AF_INET || address->family == AF_INET6);
}
}  // namespace

void ChooseListenAddresses(const AddressRecord* mainAddress, int family, uint16_t port,
                           const AddressRecord* secondAddress, uint16_t secondPort, SocketAddress* main,
                           SocketAddress* second) {
  // Any family other than AF_INET6 is taken as IPv4.
  family = family == AF_INET6 ? AF_INET6 : AF_INET;
  AddressRecord first;
  if (Usable(mainAddress))
    first = *mainAddress;
  else
    SetAnyAddress(&first, family);
  ToSocketAddress(first, port, main);
  SetNoneSocketAddress(second);
  if (IsAnyAddress(first)) {
    AddressRecord other;
    if (first.family == AF_INET6) {
      SetAnyAddress(&other, AF_INET);
      ToSocketAddress(other, port, second);
    } else if (family == AF_INET6) {
      SetAnyAddress(&other, AF_INET6);
      ToSocketAddress(other, port, second);
    }
  } else if (Usable(secondAddress)) {
    ToSocketAddress(*secondAddress, secondPort, second);
  }
}

int OpenListener(SocketAddress* address) {
  char text[kAddressTextSize] = "?";
  SockaddrToText(&address->sa, text, sizeof(text));
  // The port is read only for the log messages below.
  const uint16_t port = ntohs(address->sa.sa_family == AF_INET6 ? address->in6.sin6_port : address->in4.sin_port);
  int fd = socket(address->sa.sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    LogError("Could not create the TCP socket for %s:%hu. Error [%i]", text, port, errno);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // The IPv6 wildcard leaves IPv4 to the IPv4 socket on the same port.
  if (address->sa.sa_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  if (bind(fd, &address->sa, static_cast<socklen_t>(AddressLength(&address->sa))) != 0) {
    LogError("Could not bind the TCP socket to %s:%hu. Error [%i]", text, port, errno);
    close(fd);
    return -1;
  }
  if (listen(fd, SOMAXCONN) != 0) {
    LogError("Could not listen on the TCP socket %s:%hu. Error [%i]", text, port, errno);
    close(fd);
    return -1;
  }
  SocketAddress actual;
  socklen_t length = sizeof(actual);
  // This writes back the port the system chose when port 0 was asked for. The result is kept only
  // when its family matches.
  if (getsockname(fd, &actual.sa, &length) == 0 && actual.sa.sa_family == address->sa.sa_family) *address = actual;
  return fd;
}

void RaiseOpenFileLimit(uint32_t extra) {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Nothing is done when the soft limit is unlimited or already at the hard limit. Example: soft
  // 1024, hard 4096, extra 10000 gives want 11024, which is capped to 4096.
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= limit.rlim_max) return;
  rlim_t want = limit.rlim_cur + extra;
  if (limit.rlim_max != RLIM_INFINITY) want = std::min(want, limit.rlim_max);
  if (want <= limit.rlim_cur) return;
  limit.rlim_cur = want;
  setrlimit(RLIMIT_NOFILE, &limit);
}

ClientKey MakeClientKey(const sockaddr* address) {
  ClientKey key;
  key.family = address->sa_family;
  if (address->sa_family == AF_INET) {
    // For IPv4 the 32-bit address in network byte order becomes the key. For IPv6 the first 8
    // bytes, the /64, become the key. Any other family leaves bits at 0, so all such clients share
    // one key per family.
    key.bits = reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
  } else if (address->sa_family == AF_INET6) {
    std::memcpy(&key.bits, reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr, 8);
  }
  return key;
}

uint32_t ClientCounter::Count(const ClientKey& key) const {
  auto found = counts_.find(key);
  return found == counts_.end() ? 0 : found->second;
}

void ClientCounter::Add(const ClientKey& key) { ++counts_[key]; }

void ClientCounter::Remove(const ClientKey& key) {
  auto found = counts_.find(key);
  if (found == counts_.end()) return;
  // Erasing at zero keeps Clients equal to the number of clients with a live connection. Removing
  // an unknown key is ignored.
  if (--found->second == 0) counts_.erase(found);
}

EventWake::~EventWake() {
  if (fd_ >= 0) close(fd_);
}

bool EventWake::Open() {
  // A second Open after a success keeps the existing eventfd.
  if (fd_ < 0) fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd_ >= 0;
}

void EventWake::Signal() {
  // Only the Signal that turns the flag from clear to set writes, so many Signals before one
  // Consume cost one system call.
  if (!pending_.exchange(true)) {
    const uint64_t one = 1;
    ssize_t ignored = write(fd_, &one, sizeof(one));
    (void)ignored;
  }
}

void EventWake::Consume() {
  uint64_t count;
  // Without the semaphore flag one read resets the eventfd counter to zero, however many writes
  // came before.
  ssize_t ignored = read(fd_, &count, sizeof(count));
  (void)ignored;
  pending_.store(false);
}
