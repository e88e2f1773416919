#include "net/tcp_framing.h"

#include <algorithm>
#include <cstdint>

TcpFramer::TcpFramer(size_t maxHeld)
    : maxHeld_(std::max<size_t>(maxHeld, kStreamPrefix + kStreamMaxMessage)) {}

namespace {
// The length a prefix declares; the caller has checked that both bytes are there.
size_t DeclaredLength(const uint8_t* prefix) { return (static_cast<size_t>(prefix[0]) << 8) | prefix[1]; }
}  // namespace

size_t TcpFramer::FramedLength(const uint8_t* p, size_t n) {
  if (n < kStreamPrefix) return 0;
  const size_t length = DeclaredLength(p);
  if (length == 0) return SIZE_MAX;
  return n >= kStreamPrefix + length ? kStreamPrefix + length : 0;
}

bool TcpFramer::MidMessage() const {
  const size_t n = Held();
  if (n == 0) return false;
  const size_t framed = FramedLength(held_.data() + start_, n);
  return framed == 0;
}

bool TcpFramer::HasComplete() const {
  const size_t n = Held();
  if (n == 0) return false;
  const size_t framed = FramedLength(held_.data() + start_, n);
  return framed != 0 && framed != SIZE_MAX;
}

void TcpFramer::Reset() {
  std::vector<uint8_t>().swap(held_);
  start_ = 0;
  failed_ = false;
}

void TcpFramer::Compact() {
  if (start_ == 0) return;
  if (start_ >= held_.size()) {
    std::vector<uint8_t>().swap(held_);  // nothing held: no memory kept
  } else {
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(start_));
  }
  start_ = 0;
}

void TcpFramer::Keep(const uint8_t* data, size_t size) {
  Compact();
  if (size > 0) held_.insert(held_.end(), data, data + size);
  if (held_.empty() && held_.capacity() > 0) std::vector<uint8_t>().swap(held_);
  if (held_.size() > maxHeld_) failed_ = true;
}

TcpFramer::Result TcpFramer::Feed(const uint8_t* data, size_t size, Sink sink, void* context) {
  if (failed_) return Result::kError;
  if (data == nullptr) size = 0;

  // 1. Messages held from an earlier pause, and the incomplete message at the end of what is held.
  while (Held() > 0) {
    const uint8_t* p = held_.data() + start_;
    const size_t framed = FramedLength(p, Held());
    if (framed == SIZE_MAX) {
      failed_ = true;
      return Result::kError;
    }
    if (framed == 0) {
      // Incomplete: take from data what completes it (the prefix first, then the body).
      Compact();
      if (Held() < kStreamPrefix) {
        const size_t take = std::min(kStreamPrefix - Held(), size);
        held_.insert(held_.end(), data, data + take);
        data += take;
        size -= take;
        if (Held() < kStreamPrefix) return Result::kMore;
      }
      const size_t total = kStreamPrefix + DeclaredLength(held_.data());
      if (total == kStreamPrefix) {  // a zero length prefix
        failed_ = true;
        return Result::kError;
      }
      const size_t take = std::min(total - Held(), size);
      held_.insert(held_.end(), data, data + take);
      data += take;
      size -= take;
      if (Held() < total) return Result::kMore;
      continue;  // now complete: delivered by the next round
    }
    start_ += framed;
    const bool more = sink(context, p + kStreamPrefix, static_cast<uint16_t>(framed - kStreamPrefix));
    if (!more) {
      Keep(data, size);
      return failed_ ? Result::kError : Result::kPaused;
    }
  }
  if (start_ != 0 || held_.capacity() != 0) {
    std::vector<uint8_t>().swap(held_);
    start_ = 0;
  }

  // 2. Complete messages straight from data, without copying.
  while (size > 0) {
    const size_t framed = FramedLength(data, size);
    if (framed == SIZE_MAX) {
      failed_ = true;
      return Result::kError;
    }
    if (framed == 0) break;
    const bool more = sink(context, data + kStreamPrefix, static_cast<uint16_t>(framed - kStreamPrefix));
    data += framed;
    size -= framed;
    if (!more) {
      Keep(data, size);
      return failed_ ? Result::kError : Result::kPaused;
    }
  }

  // 3. The start of the next message, kept for the next call.
  Keep(data, size);
  return failed_ ? Result::kError : Result::kMore;
}
