/*
 * Implements the SipHash-2-4 keyed hash and a per-thread random generator built on it.
 * FillSystemRandom reads getrandom, falls back to /dev/urandom for whatever is still missing, and
 * aborts if neither fills the buffer; NewSipKey draws keys from it. SecureRandom hashes an
 * incrementing counter under its key to get 64-bit outputs, which Next16 slices into four 16-bit
 * values and Below maps onto a range without bias.
 */
#include "shell/secure_random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Called only with shifts from 13 to 32, so neither shift reaches 64.
inline uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void Round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = Rotl(v1, 13);
  v1 ^= v0;
  v0 = Rotl(v0, 32);
  v2 += v3;
  v3 = Rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = Rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = Rotl(v1, 17);
  v1 ^= v2;
  v2 = Rotl(v2, 32);
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];  // little-endian, as SipHash defines
  return v;
}

}  // namespace

uint64_t SipHash24(const SipKey& key, const void* data, size_t length) {
  const uint8_t* in = static_cast<const uint8_t*>(data);
  uint64_t v0 = 0x736f6d6570736575ULL ^ key.k0;
  uint64_t v1 = 0x646f72616e646f6dULL ^ key.k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ key.k0;
  uint64_t v3 = 0x7465646279746573ULL ^ key.k1;
  // Whole 8-byte words are compressed with two rounds each; length 11 gives whole = 8 and 3
  // leftover bytes.
  const size_t whole = length - length % 8;
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m = Load64(in + i);
    v3 ^= m;
    Round(v0, v1, v2, v3);
    Round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The final word holds the length's low byte in its top byte and the leftover bytes below it:
  // for length 11, the value 11 in byte 7 and input bytes 8 to 10 in bytes 0 to 2.
  uint64_t last = static_cast<uint64_t>(length & 0xff) << 56;
  for (size_t i = 0; i < length % 8; ++i) last |= static_cast<uint64_t>(in[whole + i]) << (8 * i);
  v3 ^= last;
  Round(v0, v1, v2, v3);
  Round(v0, v1, v2, v3);
  v0 ^= last;
  // Finalisation: the marker on v2, then four rounds.
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) Round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

void FillSystemRandom(void* out, size_t length) {
  uint8_t* p = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < length) {
    // Retried on EINTR; a zero return or any other failure falls through to /dev/urandom for the
    // bytes still missing.
    ssize_t n = getrandom(p + done, length - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (done == length) return;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  while (fd >= 0 && done < length) {
    ssize_t n = read(fd, p + done, length - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (!(n < 0 && errno == EINTR)) {
      // A read of zero bytes or an error other than EINTR ends the fallback.
      break;
    }
  }
  if (fd >= 0) close(fd);
  // A failed open leaves fd negative, skips the read loop and ends here.
  if (done != length) {
    std::fprintf(stderr, "Error: no system random source\n");
    std::abort();
  }
}

SipKey NewSipKey() {
  SipKey key;
  FillSystemRandom(&key, sizeof(key));
  return key;
}

SecureRandom::SecureRandom() : key_(NewSipKey()) {}

uint64_t SecureRandom::Next64() {
  // The counter is hashed as its 8 bytes in memory; each call takes a new value, so outputs do not
  // repeat until it wraps.
  uint64_t block = counter_++;
  return SipHash24(key_, &block, sizeof(block));
}

uint16_t SecureRandom::Next16() {
  // One 64-bit output serves four calls, lowest 16 bits first.
  if (spareCount_ == 0) {
    spare_ = Next64();
    spareCount_ = 4;
  }
  uint16_t v = static_cast<uint16_t>(spare_);
  spare_ >>= 16;
  --spareCount_;
  return v;
}

uint32_t SecureRandom::Below(uint32_t bound) {
  if (bound == 0) return 0;
  // Lemire's multiply-and-shift with rejection of the biased low range.
  uint64_t m = static_cast<uint64_t>(static_cast<uint32_t>(Next64())) * bound;
  uint32_t low = static_cast<uint32_t>(m);
  if (low < bound) {
    // Only the low 32 bits of each output are used. For bound 6, threshold = (2^32 − 6) mod 6 = 4,
    // so draws whose low half is 0 to 3 are taken again; since threshold < bound, it is computed
    // only when low < bound.
    const uint32_t threshold = static_cast<uint32_t>(-bound) % bound;
    while (low < threshold) {
      m = static_cast<uint64_t>(static_cast<uint32_t>(Next64())) * bound;
      low = static_cast<uint32_t>(m);
    }
  }
  // The high half of a 32-bit value times bound is always below bound.
  return static_cast<uint32_t>(m >> 32);
}

SecureRandom& SecureRandom::ThisThread() {
  // One generator per thread, seeded when that thread first calls this.
  thread_local SecureRandom generator;
  return generator;
}
