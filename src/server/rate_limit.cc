/*
 * Limits how fast answers go to each client network. Every answer is charged to an account keyed
 * by the masked client network, the answer kind and, for answers and empty answers, the folded
 * name and type. That key is a SipHash of these bytes under a key made at construction. Accounts
 * sit in sharded, set-associative tables, each shard with its own mutex. Each account holds a
 * balance in thousandths of an answer, refilled at rate per second and capped at one second. Check
 * returns send, drop or slip, and exempt clients skip accounting.
 */
#include "server/rate_limit.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "dns/dns_message.h"
#include "server/forward_table.h"
#include "shell/lock_sites.h"

namespace {

// Matches the ::ffff:0:0/96 prefix of IPv4 addresses carried in IPv6.
bool IsMappedIPv4(const uint8_t* a) {
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a, kPrefix, sizeof(kPrefix)) == 0;
}

// Keeps the first prefix bits and zeroes the rest. With prefix 20 over 4 bytes, bytes 0 and 1 stay
// whole. Byte 2 is masked by (0xFF00 >> 4) cut to 8 bits, which is 0xF0. Byte 3 is zeroed.
void ClearPast(uint8_t* bytes, size_t size, int prefix) {
  for (size_t i = 0; i < size; ++i) {
    const int bit = static_cast<int>(i) * 8;
    if (bit >= prefix)
      bytes[i] = 0;
    else if (bit + 8 > prefix)
      bytes[i] &= static_cast<uint8_t>(0xFF00u >> (prefix - bit));
  }
}

constexpr size_t kHeader = 12;

}  // namespace

// The rcode sits in the low 4 bits of byte 3, and ANCOUNT in bytes 6 and 7. Any rcode other than
// NXDOMAIN or success counts as an error.
AnswerKind ClassifyAnswer(const uint8_t* message, size_t length) {
  if (length < kHeader) return AnswerKind::kError;
  const int rcode = message[3] & 0x0F;
  if (rcode == DNS_RCODE_NXDOMAIN) return AnswerKind::kNameError;
  if (rcode != DNS_RCODE_OK) return AnswerKind::kError;
  const uint16_t ancount = static_cast<uint16_t>(message[6] << 8 | message[7]);
  return ancount == 0 ? AnswerKind::kNoData : AnswerKind::kAnswer;
}

// Returns 0 when the question cannot be read. Otherwise the length covers only the header and
// question, and the record counts are zeroed to match.
uint16_t MakeSlipAnswer(uint8_t* message, uint16_t length) {
  WireQuestion question;
  if (!ReadWireQuestion(message, length, &question)) return 0;
  message[2] |= 0x02;  // TC
  std::memset(message + 6, 0, 6);  // no answer, authority or additional records (no OPT either)
  return static_cast<uint16_t>(kWireQuestionOffset + question.nameLength + 4);
}

ResponseRateLimiter::ResponseRateLimiter() : key_(NewSipKey()) {
  // The parentheses value-initialise each account, so every key starts at 0, which marks an unused
  // slot.
  for (Shard& shard : shards_) shard.accounts.reset(new Account[kSetsPerShard * kWays]());
  SetExempt(kDefaultExempt);
}

// The new list is built outside the lock. Since the guard is destroyed before fresh, the old list
// is freed after the write lock is released. A null text leaves the list empty.
void ResponseRateLimiter::SetExempt(const char* text) {
  IPList fresh;
  if (text != nullptr) fresh.AddText(text, "Rate Limit Exempt List");
  const bool any = !fresh.Empty();
  ReadMostlyGuard guard(exemptLock_, lock_site::kRateLimitExemptWrite, ReadMostlyGuard::Write);
  std::swap(exempt_, fresh);
  exemptAny_.store(any, std::memory_order_relaxed);
}

// Mapped IPv6 addresses are checked against the IPv4 entries, so ::ffff:a.b.c.d matches an IPv4
// exemption.
bool ResponseRateLimiter::IsExempt(const sockaddr* client) const {
  if (client == nullptr || !exemptAny_.load(std::memory_order_relaxed)) return false;
  ReadMostlyGuard guard(exemptLock_, lock_site::kRateLimitExemptCheck, ReadMostlyGuard::Read);
  if (client->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(client);
    return exempt_.Matches(ntohl(in->sin_addr.s_addr), ntohs(in->sin_port));
  }
  if (client->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(client);
    const uint8_t* a = in6->sin6_addr.s6_addr;
    if (IsMappedIPv4(a)) {
      const uint32_t host = static_cast<uint32_t>(a[12]) << 24 | a[13] << 16 | a[14] << 8 | a[15];
      return exempt_.Matches(host, ntohs(in6->sin6_port));
    }
    return exempt_.Matches6(MakeIPv6Key(a), ntohs(in6->sin6_port));
  }
  return false;
}

void ResponseRateLimiter::Clear() {
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> guard(shard.lock);
    std::memset(static_cast<void*>(shard.accounts.get()), 0, sizeof(Account) * kSetsPerShard * kWays);
  }
}

// Writes the masked address followed by a family tag in byte 16, so IPv4 and IPv6 networks with
// equal leading bytes stay apart. Mapped addresses count as IPv4. Other families return false, and
// Check then sends.
bool ResponseRateLimiter::NetworkOf(const sockaddr* client, int ipv4Prefix, int ipv6Prefix, uint8_t out[17]) {
  std::memset(out, 0, 17);
  if (client == nullptr) return false;
  const uint8_t* v4 = nullptr;
  if (client->sa_family == AF_INET) {
    v4 = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(client)->sin_addr.s_addr);
  } else if (client->sa_family == AF_INET6) {
    const uint8_t* a = reinterpret_cast<const sockaddr_in6*>(client)->sin6_addr.s6_addr;
    if (IsMappedIPv4(a)) {
      v4 = a + 12;
    } else {
      std::memcpy(out, a, 16);
      ClearPast(out, 16, ipv6Prefix);
      out[16] = 6;
      return true;
    }
  } else {
    return false;
  }
  std::memcpy(out, v4, 4);
  ClearPast(out, 4, ipv4Prefix);
  out[16] = 4;
  return true;
}

RateVerdict ResponseRateLimiter::Check(const sockaddr* client, const uint8_t* answer, size_t length, uint64_t nowMs) {
  const uint32_t rate = rate_.load(std::memory_order_relaxed);
  // A rate of 0 turns limiting off.
  if (rate == 0 || IsExempt(client)) return RateVerdict::kSend;
  // The account: network, kind, and for answers and empty answers the name (letters folded) and,
  // for answers, the type.
  uint8_t buffer[17 + 1 + 2 + 256];
  if (!NetworkOf(client, ipv4Prefix_.load(std::memory_order_relaxed), ipv6Prefix_.load(std::memory_order_relaxed),
                 buffer))
    return RateVerdict::kSend;
  const AnswerKind kind = ClassifyAnswer(answer, length);
  size_t used = 17;
  buffer[used++] = static_cast<uint8_t>(kind);
  WireQuestion question;
  // Errors and name errors are keyed only by network and kind, so one network's errors share one
  // account. Empty answers write type 0, so all types of one name share one account.
  if ((kind == AnswerKind::kAnswer || kind == AnswerKind::kNoData) && ReadWireQuestion(answer, length, &question)) {
    const uint16_t qtype = kind == AnswerKind::kAnswer ? question.qtype : 0;
    buffer[used++] = static_cast<uint8_t>(qtype >> 8);
    buffer[used++] = static_cast<uint8_t>(qtype);
    const uint8_t* name = answer + kWireQuestionOffset;
    for (size_t i = 0; i < question.nameLength; ++i) {
      const uint8_t c = name[i];
      buffer[used++] = (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c | 0x20) : c;
    }
  }
  uint64_t key = SipHash24(key_, buffer, used);
  // 0 is kept for unused slots.
  if (key == 0) key = 1;
  // The shard comes from the remainder and the set from the quotient, so the two use different
  // parts of the key.
  Shard& shard = shards_[key % kShards];
  const size_t set = (key / kShards) % kSetsPerShard;
  // Each answer costs 1000, and r per millisecond is earned at rate r. At rate 5, full is 5000,
  // which allows five answers in a burst, and 200 ms earns one more.
  const int64_t full = static_cast<int64_t>(rate) * 1000;
  const uint32_t slip = slip_.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> guard(shard.lock);
  Account* ways = shard.accounts.get() + set * kWays;
  Account* account = nullptr;
  Account* oldest = nullptr;  // an unused account, else the one used longest ago
  for (size_t w = 0; w < kWays; ++w) {
    Account& a = ways[w];
    if (a.key == key) {
      account = &a;
      break;
    }
    // Prefers an empty slot (key 0). Otherwise it picks the slot with the smallest lastMs.
    if (oldest == nullptr || (oldest->key != 0 && (a.key == 0 || a.lastMs < oldest->lastMs))) oldest = &a;
  }
  if (account == nullptr) {
    // A new account (taking the place of the one used longest ago) starts with a full second.
    account = oldest;
    // Taking over a slot discards the history of the account that held it.
    account->key = key;
    account->lastMs = nowMs;
    account->balance = full;
    account->limitedRun = 0;
  } else if (nowMs > account->lastMs) {
    const uint64_t elapsed = nowMs - account->lastMs;
    // Earned at rate answers a second, at most one second's worth held.
    account->balance = elapsed >= 1000 ? full : account->balance + static_cast<int64_t>(elapsed) * rate;
    if (account->balance > full) account->balance = full;
    account->lastMs = nowMs;
  }
  if (account->balance >= 1000) {
    account->balance -= 1000;
    return RateVerdict::kSend;
  }
  limited_.fetch_add(1, std::memory_order_relaxed);
  // Every slip-th limited answer in a run slips instead of being dropped. With slip 2, limited
  // answers alternate between drop and slip.
  if (slip != 0 && ++account->limitedRun >= slip) {
    account->limitedRun = 0;
    slipped_.fetch_add(1, std::memory_order_relaxed);
    return RateVerdict::kSlip;
  }
  return RateVerdict::kDrop;
}
