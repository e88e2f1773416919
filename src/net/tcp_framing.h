// Framing of DNS messages on a byte stream (TCP): each message is a two-byte length in network
// order followed by that many bytes, so a message holds 1 to 65,535 bytes. TcpFramer turns the
// bytes of one connection, as they arrive in pieces of any size, into complete messages; it is the
// one place where the lengths of a stream are checked. It knows bytes, not DNS.
//
// A framer keeps at most one incomplete message (2 + 65,535 bytes) plus, after its sink asked it
// to pause, the unread rest of the last piece it was fed; nothing else. Memory it no longer needs
// is given back, so an idle framer holds no heap memory.
//
// Threads: a framer belongs to one thread at a time (no locking inside).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

// The longest message a stream can carry.
constexpr uint32_t kStreamMaxMessage = 65535;
// The bytes of a message's length prefix.
constexpr uint32_t kStreamPrefix = 2;

// Writes the length prefix of a message of length bytes (at most kStreamMaxMessage).
inline void PutStreamPrefix(uint8_t* out, uint16_t length) {
  out[0] = static_cast<uint8_t>(length >> 8);
  out[1] = static_cast<uint8_t>(length & 0xff);
}

class TcpFramer {
 public:
  enum class Result {
    kMore,      // everything fed was taken; waiting for more bytes
    kPaused,    // the sink asked to stop; the rest is held until Feed is called again
    kError,     // a length prefix of 0 (or the holding limit was passed); the stream is unusable
  };

  // Called for each complete message: its bytes (valid during the call only) and its length
  // (1 to 65,535). Returning false pauses the framer after this message.
  using Sink = bool (*)(void* context, const uint8_t* message, uint16_t length);

  // maxHeld bounds the bytes held between calls; it is raised to at least one whole framed
  // message (2 + 65,535), which is always accepted.
  explicit TcpFramer(size_t maxHeld = 2 * (kStreamPrefix + kStreamMaxMessage));

  // Delivers the messages held from an earlier pause, then those completed by data (size may be
  // 0: a resume after a pause). The sink is called in stream order. After kError the framer
  // delivers nothing more until Reset.
  Result Feed(const uint8_t* data, size_t size, Sink sink, void* context);

  // The same with any callable bool(const uint8_t*, uint16_t).
  template <class F>
  Result Feed(const uint8_t* data, size_t size, F&& sink) {
    using T = std::remove_reference_t<F>;
    return Feed(data, size,
                [](void* c, const uint8_t* m, uint16_t n) -> bool { return (*static_cast<T*>(c))(m, n); },
                const_cast<void*>(static_cast<const void*>(&sink)));
  }

  // Bytes held between calls (an incomplete message, or the rest after a pause).
  size_t Held() const { return held_.size() - start_; }
  // True when held bytes end in an incomplete message (a prefix or part of a body).
  bool MidMessage() const;
  // True when a complete message is held (the framer was paused before it).
  bool HasComplete() const;
  bool Failed() const { return failed_; }
  // Forgets everything held and any error; gives the memory back.
  void Reset();

 private:
  // Length of the framed message starting at p with n bytes available: 0 when incomplete,
  // SIZE_MAX for a zero length prefix.
  static size_t FramedLength(const uint8_t* p, size_t n);
  void Keep(const uint8_t* data, size_t size);
  void Compact();

  std::vector<uint8_t> held_;
  size_t start_ = 0;  // first byte of held_ not yet delivered
  size_t maxHeld_;
  bool failed_ = false;
};
