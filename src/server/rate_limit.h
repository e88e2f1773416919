// Response rate limiting: how many UDP answers a second one client network gets for one kind of
// answer, so that the server cannot be used to reflect and amplify a flood at an address that
// someone else's queries forge as their source. The scheme of the rate limits of other DNS
// servers: the client's network (IPv4 /24, IPv6 /56 by default) and the kind of the answer
// (the same name and type; a name with no data of that type; any name error; any other error)
// name one account, which earns `rate` answers a second (a token bucket holding one second of
// them). An answer past the account's balance is not sent; every `slip`th of those is sent as an
// empty truncated answer instead (TC set, the question only: no bigger than the query), so that a
// real client behind a forged flood still gets through by asking again over TCP.
//
// Owns: a table of a fixed number of accounts (kAccounts; sets of four, the one used longest ago
// replaced), so a flood from many networks costs no memory beyond it; the settings; the list of
// exempt networks; the counters. TCP answers are never limited (the caller does not ask), nor
// clients of the exempt list, nor anything while the rate is 0.
//
// Threads: Check from every packet thread (the table is split in shards, each with its own lock);
// the setters from the settings thread.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "acl/ip_access_control.h"
#include "shell/locks.h"
#include "shell/secure_random.h"

enum class AnswerKind : uint8_t { kAnswer, kNoData, kNameError, kError };

// The kind of an answer on the wire (header and question read here, bounds checked by the wire
// question reader): NXDOMAIN, another error code, an empty answer (NODATA), or one with records.
AnswerKind ClassifyAnswer(const uint8_t* message, size_t length);

enum class RateVerdict : uint8_t { kSend, kDrop, kSlip };

// Builds the slip answer over the answer in message: the header with TC set and no records, and
// the question. Returns its length, or 0 when the answer holds no readable question (then it is
// dropped).
uint16_t MakeSlipAnswer(uint8_t* message, uint16_t length);

class ResponseRateLimiter {
 public:
  static constexpr size_t kShards = 32;
  static constexpr size_t kWays = 4;
  static constexpr size_t kSetsPerShard = 1024;
  static constexpr size_t kAccounts = kShards * kSetsPerShard * kWays;  // 131072 accounts, 4 MiB

  static constexpr uint32_t kDefaultRate = 100;
  static constexpr uint32_t kDefaultSlip = 2;
  static constexpr int kDefaultIPv4Prefix = 24;
  static constexpr int kDefaultIPv6Prefix = 56;
  static constexpr const char* kDefaultExempt = "127.0.0.0/8,::1";

  ResponseRateLimiter();
  ResponseRateLimiter(const ResponseRateLimiter&) = delete;
  ResponseRateLimiter& operator=(const ResponseRateLimiter&) = delete;

  // Answers a second per account; 0 switches the limit off.
  void SetRate(uint32_t perSecond) { rate_.store(perSecond, std::memory_order_relaxed); }
  uint32_t Rate() const { return rate_.load(std::memory_order_relaxed); }
  // Every slip-th limited answer goes out as a truncated answer; 0: none does, 1: every one.
  void SetSlip(uint32_t slip) { slip_.store(slip, std::memory_order_relaxed); }
  uint32_t Slip() const { return slip_.load(std::memory_order_relaxed); }
  // The length of the client network's prefix: IPv4 1 to 32, IPv6 1 to 128.
  void SetPrefixes(int ipv4, int ipv6) {
    ipv4Prefix_.store(ipv4, std::memory_order_relaxed);
    ipv6Prefix_.store(ipv6, std::memory_order_relaxed);
  }
  int IPv4Prefix() const { return ipv4Prefix_.load(std::memory_order_relaxed); }
  int IPv6Prefix() const { return ipv6Prefix_.load(std::memory_order_relaxed); }
  // The exempt clients, written as the IP lists (addresses and networks, IPv4 and IPv6); null or
  // empty: none.
  void SetExempt(const char* text);
  bool IsExempt(const sockaddr* client) const;
  // Every account forgotten (a new start).
  void Clear();

  // The verdict on one UDP answer (length bytes) to client at nowMs (a monotonic millisecond clock).
  RateVerdict Check(const sockaddr* client, const uint8_t* answer, size_t length, uint64_t nowMs);

  uint64_t Limited() const { return limited_.load(std::memory_order_relaxed); }  // dropped or slipped
  uint64_t Slipped() const { return slipped_.load(std::memory_order_relaxed); }

  // The client network as 16 bytes (IPv4, and IPv4-mapped IPv6: the first 4 bytes, then a marker
  // byte) with the bits past the prefix cleared; false for another family.
  static bool NetworkOf(const sockaddr* client, int ipv4Prefix, int ipv6Prefix, uint8_t out[17]);

 private:
  struct Account {
    uint64_t key;      // 0 = unused
    uint64_t lastMs;   // when its balance was last brought up to date
    int64_t balance;   // thousandths of an answer
    uint32_t limitedRun;  // limited answers since the last slip
  };
  struct Shard {
    std::mutex lock;
    std::unique_ptr<Account[]> accounts;
  };

  SipKey key_;
  std::atomic<uint32_t> rate_{kDefaultRate};
  std::atomic<uint32_t> slip_{kDefaultSlip};
  std::atomic<int> ipv4Prefix_{kDefaultIPv4Prefix};
  std::atomic<int> ipv6Prefix_{kDefaultIPv6Prefix};
  mutable ReadMostlyLock exemptLock_;
  IPList exempt_;
  std::atomic<bool> exemptAny_{false};
  std::array<Shard, kShards> shards_;
  std::atomic<uint64_t> limited_{0};
  std::atomic<uint64_t> slipped_{0};
};
