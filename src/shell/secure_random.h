// Unpredictable numbers and keyed digests: what keeps the upstream ids, the upstream source ports
// and the letter case of upstream questions out of reach of a sender who only sees their effects.
//
// SipHash24 is the SipHash-2-4 keyed function (64-bit result, 128-bit key): a digest that no one
// without the key can steer. SecureRandom is a generator whose key comes from the system's
// random source (getrandom) and whose output is SipHash24 of a counter under that key, so knowing
// any number of its outputs tells nothing about the next one.
//
// Threads: SipHash24 is a pure function. A SecureRandom object belongs to one thread;
// SecureRandom::ThisThread() gives each thread its own, seeded on first use.
#pragma once

#include <cstddef>
#include <cstdint>

struct SipKey {
  uint64_t k0;
  uint64_t k1;
};

uint64_t SipHash24(const SipKey& key, const void* data, size_t length);

// Fills out with bytes from the system's random source (getrandom, else /dev/urandom). Aborts the
// process when neither can be read: nothing here may go on with a predictable key.
void FillSystemRandom(void* out, size_t length);

// A key from the system's random source.
SipKey NewSipKey();

class SecureRandom {
 public:
  SecureRandom();  // seeded from the system's random source
  explicit SecureRandom(const SipKey& key) : key_(key) {}

  uint64_t Next64();
  uint16_t Next16();
  // Uniform in [0, bound); bound 0 gives 0.
  uint32_t Below(uint32_t bound);

  // This thread's generator.
  static SecureRandom& ThisThread();

 private:
  SipKey key_;
  uint64_t counter_ = 0;
  uint64_t spare_ = 0;     // unused 16-bit pieces of the last output (Next16)
  int spareCount_ = 0;
};
