// Fuzz target for the stream framing: the input is a byte stream of length-prefixed messages. It
// is fed to one framer whole and to others split at every byte, in pieces whose sizes the input's
// own bytes choose, and with pauses after every message; all must give the same messages, each of
// 1 to 65,535 bytes, in the same order, and end in the same state, holding no more than allowed.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/tcp_framing.h"

namespace {

struct Run {
  std::vector<std::string> messages;
  TcpFramer::Result last = TcpFramer::Result::kMore;
  size_t held = 0;
};

// The framers hold up to the default bound, or the whole input when it is longer (so that a
// framer paused after its first message never runs out of room where the others do not).
size_t Bound(size_t size) { return std::max<size_t>(size, 2 * (kStreamPrefix + kStreamMaxMessage)); }

void Check(const TcpFramer& framer, size_t bound) {
  if (!framer.Failed() && framer.Held() > bound) abort();
}

// Feeds the stream in pieces: piece(i) gives the size of the next piece (at least 1).
template <class Piece>
Run Feed(const uint8_t* data, size_t size, Piece piece, bool pauseEach) {
  TcpFramer framer(Bound(size));
  Run run;
  auto sink = [&](const uint8_t* m, uint16_t n) {
    if (n == 0) abort();
    run.messages.emplace_back(reinterpret_cast<const char*>(m), n);
    return !pauseEach;
  };
  size_t at = 0, i = 0;
  while (at < size && run.last != TcpFramer::Result::kError) {
    size_t n = piece(i++, size - at);
    if (n == 0) n = 1;
    if (n > size - at) n = size - at;
    run.last = framer.Feed(data + at, n, sink);
    at += n;
    Check(framer, Bound(size));
    // A paused framer is resumed before it gets more bytes, as the engine does.
    while (run.last == TcpFramer::Result::kPaused) {
      run.last = framer.Feed(nullptr, 0, sink);
      Check(framer, Bound(size));
    }
  }
  run.held = framer.Failed() ? 0 : framer.Held();
  return run;
}

void Same(const Run& a, const Run& b) {
  if (a.messages != b.messages || a.last != b.last || a.held != b.held) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Run whole = Feed(data, size, [](size_t, size_t left) { return left; }, false);
  Same(whole, Feed(data, size, [](size_t, size_t) { return size_t{1}; }, false));
  Same(whole, Feed(data, size, [](size_t, size_t) { return size_t{1}; }, true));
  Same(whole, Feed(data, size, [data, size](size_t i, size_t) { return size_t{data[(i * 7) % size]} + 1; }, false));
  Same(whole, Feed(data, size, [](size_t, size_t left) { return left; }, true));

  // Every message is whole and in order: framing the messages again gives back the stream's start.
  std::string again;
  for (const std::string& m : whole.messages) {
    if (m.empty() || m.size() > kStreamMaxMessage) abort();
    uint8_t prefix[2];
    PutStreamPrefix(prefix, static_cast<uint16_t>(m.size()));
    again.append(reinterpret_cast<const char*>(prefix), 2);
    again += m;
  }
  if (again.size() > size || std::memcmp(again.data(), data, again.size()) != 0) abort();
  if (whole.last != TcpFramer::Result::kError && again.size() + whole.held != size) abort();
  return 0;
}
