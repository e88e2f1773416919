// A blocking TCP test client for the stream tests: connects (optionally from a given loopback
// address), writes raw bytes or framed messages, reads framed messages, and tells whether the
// other side closed. Every wait has a time limit.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "net/packet_pool.h"
#include "net/tcp_framing.h"
#include "shell/address.h"

namespace tcp_test {

inline SocketAddress Endpoint(const char* text, uint16_t port) {
  AddressRecord record;
  TextToAddress(text, &record);
  sockaddr_storage storage;
  int length = RecordToSockaddr(record, port, &storage);
  SocketAddress out;
  std::memset(&out, 0, sizeof(out));
  if (length > 0) std::memcpy(&out, &storage, static_cast<size_t>(length));
  return out;
}

inline uint16_t PortOf(const sockaddr* address) {
  if (address->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
}

inline std::string Text(const sockaddr* address) {
  char text[kAddressTextSize];
  if (!SockaddrToText(address, text, sizeof(text))) return "?";
  return text;
}

inline std::string Text(const AddressRecord& record) {
  char text[kAddressTextSize];
  if (AddressToText(record.family, record.addr, text, sizeof(text), false) != 0) return "?";
  return text;
}

inline std::string Frame(const std::string& message) {
  std::string out(2, '\0');
  PutStreamPrefix(reinterpret_cast<uint8_t*>(&out[0]), static_cast<uint16_t>(message.size()));
  return out + message;
}

// A TCP port free on both the IPv4 and the IPv6 wildcard.
inline uint16_t FreeTcpPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int v4 = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SocketAddress a = Endpoint("0.0.0.0", 0);
    bind(v4, &a.sa, sizeof(a.in4));
    socklen_t length = sizeof(a);
    getsockname(v4, &a.sa, &length);
    const uint16_t port = PortOf(&a.sa);
    int v6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    SocketAddress b = Endpoint("::", port);
    const bool ok = bind(v6, &b.sa, sizeof(b.in6)) == 0;
    close(v4);
    close(v6);
    if (ok) return port;
  }
  return 0;
}

class Client {
 public:
  Client(const char* to, uint16_t port, const char* from = nullptr, int receiveBuffer = 0) {
    SocketAddress target = Endpoint(to, port);
    fd_ = socket(target.sa.sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (from != nullptr) {
      SocketAddress source = Endpoint(from, 0);
      if (bind(fd_, &source.sa, static_cast<socklen_t>(AddressLength(&source.sa))) != 0) return;
    }
    connected_ = connect(fd_, &target.sa, static_cast<socklen_t>(AddressLength(&target.sa))) == 0;
    socklen_t length = sizeof(local_);
    getsockname(fd_, &local_.sa, &length);
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }
  const sockaddr* Local() const { return &local_.sa; }

  bool SendRaw(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool Send(const std::string& message) { return SendRaw(Frame(message)); }

  // One framed message within the time limit.
  bool Read(std::string* message, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (buffer_.size() >= 2) {
        const size_t length = (static_cast<uint8_t>(buffer_[0]) << 8) | static_cast<uint8_t>(buffer_[1]);
        if (buffer_.size() >= 2 + length) {
          message->assign(buffer_, 2, length);
          buffer_.erase(0, 2 + length);
          return true;
        }
      }
      if (!Fill(deadline)) return false;
    }
  }

  // True when the other side closed (end of stream or reset) within the time limit; bytes that
  // come first are kept for Read.
  bool Closed(int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Fill(deadline)) {
    }
    return ended_;
  }

  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }
  // Closes with a reset.
  void Reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    Close();
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  // Reads what is there (waiting until the deadline). False at the end of the stream, a reset or
  // the deadline.
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    if (ended_ || fd_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) return true;
      ended_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  SocketAddress local_{};
  std::string buffer_;
};

}  // namespace tcp_test
