/*
 * Reads and case-scrambles the single question of a DNS message, judges an upstream answer against
 * the slot its id names, and keeps the forward table's bookkeeping. That bookkeeping is a stack of
 * free slots, a doubly linked list of slots in flight from oldest to newest, a swap-remove pool of
 * unused ids with each id's place in it, and an open-addressed count of slots per client network.
 * TakeOne puts a slot at the newest end and counts its network, and AssignId then gives it an id.
 * Free undoes both and unlinks any partner. Clear resets everything, zeroing the large arrays only
 * once used_ was set.
 */
#include "server/forward_table.h"

#include <netinet/in.h>

#include <cstring>
#include <new>

#include "dns/dns_message.h"
#include "dns/wire_cursor.h"

// The header is 12 bytes: the id and flags are skipped, qdcount is read, and the three other
// counts are skipped. The reader's ok() reports any overrun, so it is checked after the reads.
// Example: the name 1 'a' 1 'b' 0 gives nameLength 2 + 2 + 1 = 5.
bool ReadWireQuestion(const uint8_t* message, size_t length, WireQuestion* out) {
  dnswire::Reader r(message, length);
  r.skip(4);
  const uint16_t qdcount = r.u16();
  r.skip(6);
  if (!r.ok() || qdcount != 1) return false;
  size_t nameLength = 0;
  for (;;) {
    const uint8_t label = r.u8();
    if (!r.ok() || label > 63) return false;  // cut off, or compressed (0xC0) / reserved label types
    nameLength += 1u + label;
    // The count includes each length byte and the closing zero, so it is the exact span that the
    // scrambler and the digest cover.
    if (nameLength > 255) return false;
    if (label == 0) break;
    r.skip(label);
  }
  const uint16_t qtype = r.u16();
  const uint16_t qclass = r.u16();
  if (!r.ok()) return false;
  out->nameLength = static_cast<uint16_t>(nameLength);
  out->qtype = qtype;
  out->qclass = qclass;
  return true;
}

// One SipHash of {nonce, block number} yields 64 selection bits for each 64 name bytes. For
// example, byte 70 uses block 1, bit 6. The choice depends only on the key, the nonce and the
// position, never on the current case, so a second pass flips the same bytes back.
void ScrambleQuestionCase(uint8_t* message, const WireQuestion& question, const SipKey& key, uint64_t nonce) {
  uint8_t* name = message + kWireQuestionOffset;
  uint64_t bits = 0;
  for (size_t i = 0; i < question.nameLength; ++i) {
    if (i % 64 == 0) {
      const uint64_t block[2] = {nonce, i / 64};
      bits = SipHash24(key, block, sizeof(block));
    }
    const uint8_t c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (letter && ((bits >> (i % 64)) & 1u)) name[i] = static_cast<uint8_t>(c ^ 0x20);
  }
}

uint64_t QuestionDigest(const uint8_t* message, const WireQuestion& question, const SipKey& key) {
  // The digest covers the name plus 4 bytes of type and class, case included. An answer that
  // echoes the name in another case, or with another type or class, gets a different digest.
  return SipHash24(key, message + kWireQuestionOffset, static_cast<size_t>(question.nameLength) + 4);
}

AnswerFacts ReadAnswerFacts(const uint8_t* message, size_t length, const SipKey& key) {
  AnswerFacts facts;
  // The id is read big-endian into host order. The qr flag needs byte 2, so a shorter message
  // keeps the default fields.
  if (length >= 2) facts.id = static_cast<uint16_t>(message[0] << 8 | message[1]);
  if (length >= 3) facts.response = dns_wire_flag(message, DNS_FLAG_QR);
  facts.hasQuestion = ReadWireQuestion(message, length, &facts.question);
  if (facts.hasQuestion) facts.questionDigest = QuestionDigest(message, facts.question, key);
  return facts;
}

const char* AnswerVerdictText(AnswerVerdict verdict) {
  switch (verdict) {
    case AnswerVerdict::kAccepted: return "accepted";
    case AnswerVerdict::kUnknownId: return "bad request id";
    case AnswerVerdict::kWrongSocket: return "wrong socket";
    case AnswerVerdict::kWrongSource: return "wrong source";
    case AnswerVerdict::kNotResponse: return "not a response";
    case AnswerVerdict::kQuestionDiffers: return "question differs";
  }
  return "?";
}

namespace {

bool SameEndpoint(const SocketAddress& expected, const sockaddr* source) {
  // Ports and addresses are compared in network order on both sides. Any family other than IPv4 or
  // IPv6 never matches.
  if (source == nullptr || source->sa_family != expected.sa.sa_family) return false;
  if (source->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(source);
    return in->sin_port == expected.in4.sin_port && in->sin_addr.s_addr == expected.in4.sin_addr.s_addr;
  }
  if (source->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(source);
    return in6->sin6_port == expected.in6.sin6_port &&
           std::memcmp(&in6->sin6_addr, &expected.in6.sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

}  // namespace

AnswerVerdict CheckAnswer(const ForwardSlot& slot, const AnswerFacts& answer, uint32_t serial,
                          const sockaddr* source) {
  // A sentTime of 0 marks a free slot, so a stale id-table entry cannot pass. The checks run in a
  // fixed order, and the first failing rule is the verdict.
  if (slot.sentTime == 0 || slot.sent.id != answer.id) return AnswerVerdict::kUnknownId;
  // A recorded serial of 0 is refused, so a slot without a recorded socket never accepts an
  // answer.
  if (slot.sent.socketSerial == 0 || serial != slot.sent.socketSerial) return AnswerVerdict::kWrongSocket;
  if (!SameEndpoint(slot.sent.upstream, source)) return AnswerVerdict::kWrongSource;
  if (!answer.response) return AnswerVerdict::kNotResponse;
  // questionLength was stored as name bytes + 4, so the lengths are compared on that basis before
  // the digests.
  if (!answer.hasQuestion || static_cast<uint32_t>(answer.question.nameLength) + 4 != slot.sent.questionLength ||
      answer.questionDigest != slot.sent.questionDigest)
    return AnswerVerdict::kQuestionDiffers;
  return AnswerVerdict::kAccepted;
}

namespace {
template <class T>
T* Zeroed(size_t count) {
  // calloc returns zeroed memory, which the table relies on as its empty state. A null result
  // throws like a failed new.
  auto* p = static_cast<T*>(std::calloc(count, sizeof(T)));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

const SipKey& NetworkKey() {
  // A function-local static is initialized once, on first use, and thread-safely. Every call in
  // the process shares one key.
  static const SipKey key = NewSipKey();
  return key;
}
}  // namespace

// Byte 7 tags the family, so an IPv4 prefix and an IPv6 prefix with the same leading bytes hash
// apart. A client at ::ffff:a.b.c.d hashes exactly like a.b.c.d. A digest of 0 is turned into 1
// because 0 means "no network".
uint64_t ForwardNetworkOf(const sockaddr* client) {
  uint8_t bytes[8] = {0};
  if (client == nullptr) return 0;
  if (client->sa_family == AF_INET) {
    std::memcpy(bytes, &reinterpret_cast<const sockaddr_in*>(client)->sin_addr.s_addr, 3);  // /24
    bytes[7] = 4;
  } else if (client->sa_family == AF_INET6) {
    const uint8_t* a = reinterpret_cast<const sockaddr_in6*>(client)->sin6_addr.s6_addr;
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a, kMapped, sizeof(kMapped)) == 0) {
      std::memcpy(bytes, a + 12, 3);
      bytes[7] = 4;
    } else {
      std::memcpy(bytes, a, 7);  // /56
      bytes[7] = 6;
    }
  } else {
    return 0;
  }
  const uint64_t digest = SipHash24(NetworkKey(), bytes, sizeof(bytes));
  return digest == 0 ? 1 : digest;
}

ForwardTable::ForwardTable()
    : slots_(Zeroed<ForwardSlot>(kSlots)),
      slotOfId_(Zeroed<uint16_t>(65536)),
      freeStack_(Zeroed<int32_t>(kSlots)),
      older_(Zeroed<int32_t>(kSlots)),
      newer_(Zeroed<int32_t>(kSlots)),
      inFlight_(Zeroed<uint8_t>(kSlots)),
      networkOf_(Zeroed<uint64_t>(kSlots)),
      freeIds_(Zeroed<uint16_t>(65536)),
      idPlace_(Zeroed<uint32_t>(65536)),
      networks_(Zeroed<NetworkPlace>(kNetworkPlaces)) {
  // The arrays arrive zeroed with used_ false, so Clear only builds the free stack and the id
  // pool.
  Clear();
}

void ForwardTable::Clear() {
  // While used_ is false the zeroed arrays are still zero, so their memset is skipped.
  if (used_) {
    std::memset(static_cast<void*>(slots_.get()), 0, sizeof(ForwardSlot) * kSlots);
    std::memset(slotOfId_.get(), 0, sizeof(uint16_t) * 65536);
    std::memset(inFlight_.get(), 0, kSlots);
    std::memset(static_cast<void*>(networks_.get()), 0, sizeof(NetworkPlace) * kNetworkPlaces);
  }
  used_ = false;
  // Slot 0 is taken first, then 1, 2, ...
  for (int i = 0; i < kSlots; ++i) freeStack_[i] = kSlots - 1 - i;
  freeCount_ = kSlots;
  oldest_ = newest_ = -1;
  for (uint32_t id = 0; id < 65536; ++id) {
    freeIds_[id] = static_cast<uint16_t>(id);
    // The pool starts in id order, and each id's place is its own value.
    idPlace_[id] = id;
  }
  freeIdCount_ = 65536;
}

void ForwardTable::SetNetworkShare(uint32_t percent) {
  if (percent < 1) percent = 1;
  if (percent > 100) percent = 100;
  // Example: the default 10 percent of 65520 slots is 6552; 1 percent is 655.
  networkLimit_ = static_cast<int>(static_cast<int64_t>(kSlots) * percent / 100);
}

int ForwardTable::TakeOne(uint64_t network) {
  if (freeCount_ == 0) return -1;
  // The slot is popped from the stack and linked as newest. oldest_ therefore stays the first
  // candidate that Take reclaims.
  const int index = freeStack_[--freeCount_];
  used_ = true;
  inFlight_[index] = 1;
  older_[index] = newest_;
  newer_[index] = -1;
  if (newest_ >= 0)
    newer_[newest_] = index;
  else
    oldest_ = index;
  newest_ = index;
  networkOf_[index] = network;
  if (network != 0) CountNetwork(network);
  return index;
}

uint16_t ForwardTable::AssignId(int index, SecureRandom& rng) {
  // At most kSlots of the 65536 ids are in flight, so an unused one always exists: one draw among
  // them, whatever their number.
  const uint32_t place = static_cast<uint32_t>(rng.Next64() % freeIdCount_);
  const uint16_t id = freeIds_[place];
  // Swap-remove: the last pool entry fills the drawn place and its idPlace_ is updated, so the
  // pool stays dense. slotOfId_ holds index + 1 so that 0 can mean unused.
  const uint16_t last = freeIds_[--freeIdCount_];
  freeIds_[place] = last;
  idPlace_[last] = place;
  slotOfId_[id] = static_cast<uint16_t>(index + 1);
  slots_[index].sent.id = id;
  return id;
}

void ForwardTable::ReleaseId(uint16_t id) {
  slotOfId_[id] = 0;
  // The id is pushed at the end of the pool and its place is recorded there.
  freeIds_[freeIdCount_] = id;
  idPlace_[id] = freeIdCount_++;
}

void ForwardTable::Free(int index) {
  ForwardSlot& slot = slots_[index];
  // The id is released only while the id table still points at this slot. A slot that was freed
  // already, or never given an id, gives back nothing.
  if (slot.sentTime != 0 && slotOfId_[slot.sent.id] == index + 1) ReleaseId(slot.sent.id);
  slot.sentTime = 0;
  // Both links are cleared, so the partner no longer points at a freed slot.
  if (slot.partner != nullptr) {
    slot.partner->partner = nullptr;
    slot.partner = nullptr;
  }
  // The first Free clears inFlight_, so a second Free stops here and the slot is never pushed onto
  // the stack or unlinked twice.
  if (!inFlight_[index]) return;
  inFlight_[index] = 0;
  const int older = older_[index], newer = newer_[index];
  if (older >= 0)
    newer_[older] = newer;
  else
    oldest_ = newer;
  if (newer >= 0)
    older_[newer] = older;
  else
    newest_ = older;
  if (networkOf_[index] != 0) UncountNetwork(networkOf_[index]);
  networkOf_[index] = 0;
  freeStack_[freeCount_++] = index;
}

uint32_t ForwardTable::FindNetwork(uint64_t network) const {
  // The mask wraps the probe because kNetworkPlaces is a power of two. A counted network holds a
  // slot, so fewer than 65521 of the 131072 places are used, and an empty place ends the search.
  for (uint32_t place = static_cast<uint32_t>(network) & (kNetworkPlaces - 1);; place = (place + 1) & (kNetworkPlaces - 1)) {
    if (networks_[place].network == network) return place;
    if (networks_[place].network == 0) return kNetworkPlaces;
  }
}

int ForwardTable::NetworkCount(uint64_t network) const {
  if (network == 0) return 0;
  const uint32_t place = FindNetwork(network);
  return place == kNetworkPlaces ? 0 : static_cast<int>(networks_[place].count);
}

void ForwardTable::CountNetwork(uint64_t network) {
  uint32_t place = static_cast<uint32_t>(network) & (kNetworkPlaces - 1);
  while (networks_[place].network != 0 && networks_[place].network != network) place = (place + 1) & (kNetworkPlaces - 1);
  networks_[place].network = network;
  ++networks_[place].count;
}

void ForwardTable::UncountNetwork(uint64_t network) {
  uint32_t place = FindNetwork(network);
  if (place == kNetworkPlaces) return;
  // The entry is removed only when its count reaches zero.
  if (--networks_[place].count != 0) return;
  // The place is emptied and the entries after it in its run move back (no tombstones: the
  // table never fills with the networks of the past).
  uint32_t hole = place;
  networks_[hole] = NetworkPlace{0, 0};
  for (uint32_t next = (hole + 1) & (kNetworkPlaces - 1); networks_[next].network != 0;
       next = (next + 1) & (kNetworkPlaces - 1)) {
    const uint32_t home = static_cast<uint32_t>(networks_[next].network) & (kNetworkPlaces - 1);
    // Moves back when its home is not in (hole, next], cyclically.
    const bool stays = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
    if (stays) continue;
    networks_[hole] = networks_[next];
    networks_[next] = NetworkPlace{0, 0};
    hole = next;
  }
}
