// The requests forwarded upstream and still in flight: the forward slots, the table from upstream
// id to slot, and the rules an upstream answer must pass before it is taken as the answer to one
// of them. A slot keeps how to reply to its client (a ReplyTarget: a UDP socket or a TCP
// connection). Every copy sent upstream carries an id drawn at random among the ids not in flight, and
// a question whose letters are in a case drawn at random (the upstream echoes the question, so a
// sender who did not see the query cannot repeat it). An answer counts only when it names a slot
// by its id, arrived on the pool socket that slot's copy left from (or, for a copy sent over TCP,
// on a connection of the upstream TCP client), comes from the address and port the copy went to, has qr set, and repeats the question byte for byte as it was sent.
//
// Also here: the reader of the single question of a message on the wire (the only place that
// looks at an upstream answer before it is accepted; bounds checked by the wire cursor), and the
// case scrambling of that question.
//
// Threads: ForwardTable owns no lock; the forwarder guards it with its upstream lock. The functions
// over messages are pure and safe from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "net/packet_pool.h"
#include "net/reply_target.h"
#include "net/udp_engine.h"
#include "shell/address.h"
#include "shell/secure_random.h"

// Where the question of a message stands on the wire: the name's bytes (labels without
// compression, the closing zero included) from offset 12, then type and class.
struct WireQuestion {
  uint16_t nameLength = 0;
  uint16_t qtype = 0;
  uint16_t qclass = 0;
};
constexpr size_t kWireQuestionOffset = 12;

// The one question of a message: false when the message is shorter than its header, does not
// hold exactly one question, or the name is compressed, has a label longer than 63 bytes, is
// longer than 255 bytes, or is cut off (as are type and class).
bool ReadWireQuestion(const uint8_t* message, size_t length, WireQuestion* out);

// Flips the case of the letters of the question name that the keyed stream of nonce selects.
// Applying it a second time with the same key and nonce restores the name. Only letters change:
// label lengths (at most 63) are never letters.
void ScrambleQuestionCase(uint8_t* message, const WireQuestion& question, const SipKey& key, uint64_t nonce);

// Keyed digest of the question's bytes exactly as they stand (name, type, class).
uint64_t QuestionDigest(const uint8_t* message, const WireQuestion& question, const SipKey& key);

// The serial a copy sent over TCP records instead of a pool socket's: answers taken from the
// upstream TCP client are checked with it (no pool socket ever has it).
constexpr uint32_t kStreamCopySerial = kNotAPoolSerial;

// One copy of a request as it was sent upstream.
struct SentUpstream {
  SocketAddress upstream;   // the address and port it went to
  uint32_t socketSerial;    // the pool socket it left from (kStreamCopySerial: over TCP)
  uint64_t questionDigest;  // QuestionDigest of the question as sent
  uint64_t caseNonce;       // the nonce of its question's case
  uint16_t questionLength;  // name bytes + 4
  uint16_t id;              // host order
  uint16_t clientId;        // network order, as in the client's message
  uint16_t udpLimit;        // the longest datagram the UDP client takes (0 over TCP)
  uint8_t keyBits;          // EDNS, DO and CD of the client's request: the cache key of its answer
  uint32_t questionId;      // the question in flight this copy leads (0: none), whose clients wait on it
};

// One request sent upstream. All zero = free. reply names no one once the partner's answer won.
struct ForwardSlot {
  int64_t sentTime;      // seconds since 1970; 0 = free
  ForwardSlot* partner;  // the same request sent to the other host
  ReplyTarget reply;
  SentUpstream sent;
};

// What an upstream datagram says about itself, read before any lock is taken.
struct AnswerFacts {
  uint16_t id = 0;  // host order
  bool response = false;       // qr set
  bool hasQuestion = false;    // ReadWireQuestion succeeded
  WireQuestion question;
  uint64_t questionDigest = 0;
};
AnswerFacts ReadAnswerFacts(const uint8_t* message, size_t length, const SipKey& key);

enum class AnswerVerdict {
  kAccepted,
  kUnknownId,        // no request in flight carries this id
  kWrongSocket,      // arrived on another socket than its query left from
  kWrongSource,      // not from the address and port the query went to
  kNotResponse,      // qr clear
  kQuestionDiffers,  // no question, or not the question sent, byte for byte
};
const char* AnswerVerdictText(AnswerVerdict verdict);

// The rules for an answer that arrived on pool socket serial (kStreamCopySerial: from the upstream
// TCP client, on a connection to source) from source, for the slot its id names. Pure.
AnswerVerdict CheckAnswer(const ForwardSlot& slot, const AnswerFacts& answer, uint32_t serial,
                          const sockaddr* source);

// The client network a request counts against in the forward table (IPv4 /24, IPv6 /56, an
// IPv4-mapped IPv6 client as its IPv4 address): a keyed digest, never 0. 0 for another family.
uint64_t ForwardNetworkOf(const sockaddr* client);

class ForwardTable {
 public:
  static constexpr int kSlots = 65520;
  // The share of the slots one client network may hold by default (percent).
  static constexpr uint32_t kDefaultNetworkShare = 10;

  ForwardTable();
  ForwardTable(const ForwardTable&) = delete;
  ForwardTable& operator=(const ForwardTable&) = delete;

  // Every slot free, every id unused, every network's count zero.
  void Clear();

  // ForwardNetworkShare: a client network may hold at most percent of the slots (1 to 100).
  void SetNetworkShare(uint32_t percent);
  int NetworkLimit() const { return networkLimit_; }

  // Takes up to wanted (1 or 2) slots for a request of client network (ForwardNetworkOf; 0 counts
  // against no network). First up to kReclaimPerTake slots whose request timed out (now - sent
  // time >= timeout) are freed, oldest first: onTimeout(slot) is called for each (still linked to
  // its partner), which is then unlinked from its partner and its id released. Then the slots
  // come from the free list. None when the network already holds its share (counted in
  // ShareRefusals), or when every slot is in flight and none timed out.
  // Returns how many were taken (their indices in out, in order); they are not yet filled. The
  // cost is the same whether the table is empty or nearly full.
  template <class OnTimeout>
  int Take(int wanted, int64_t now, int64_t timeout, int out[2], OnTimeout&& onTimeout, uint64_t network = 0);
  static constexpr int kReclaimPerTake = 8;

  // Gives slot index an id drawn from rng among the ids not in flight (one draw, whatever the
  // number in flight), records it in the id table and returns it (host order). The slot must have
  // been taken.
  uint16_t AssignId(int index, SecureRandom& rng);

  // The slot whose request in flight carries id (host order), or -1.
  int Find(uint16_t id) const {
    const uint16_t v = slotOfId_[id];
    return v == 0 ? -1 : v - 1;
  }

  // Frees the slot and its id, unlinks its partner and gives the slot back to its network.
  void Free(int index);

  ForwardSlot& operator[](int index) { return slots_[index]; }
  const ForwardSlot& operator[](int index) const { return slots_[index]; }
  int IndexOf(const ForwardSlot* slot) const { return static_cast<int>(slot - slots_.get()); }
  int FreeCount() const { return freeCount_; }
  // Slots held by the client network now.
  int NetworkCount(uint64_t network) const;
  // Requests refused because their network held its share.
  uint64_t ShareRefusals() const { return shareRefusals_.load(std::memory_order_relaxed); }

 private:
  struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
  };
  template <class T>
  using Array = std::unique_ptr<T[], FreeDeleter>;
  // The networks holding slots: open addressing, linear probing, twice as many places as slots.
  static constexpr uint32_t kNetworkPlaces = 1u << 17;
  struct NetworkPlace {
    uint64_t network;  // 0 = empty
    uint32_t count;
  };

  int TakeOne(uint64_t network);
  uint32_t FindNetwork(uint64_t network) const;  // its place, or kNetworkPlaces
  void CountNetwork(uint64_t network);
  void UncountNetwork(uint64_t network);
  void ReleaseId(uint16_t id);

  // Zeroed pages from the system for the slots: they cost memory only once requests have been
  // forwarded.
  Array<ForwardSlot> slots_;
  Array<uint16_t> slotOfId_;  // id -> slot index + 1; 0 = id unused
  // The free slots (a stack) and the slots in flight in the order they were taken (a list).
  Array<int32_t> freeStack_;
  int freeCount_ = 0;
  Array<int32_t> older_, newer_;  // the list's links; -1 = none
  Array<uint8_t> inFlight_;
  int oldest_ = -1, newest_ = -1;
  bool used_ = false;  // some slot, id or network count may be non-zero
  Array<uint64_t> networkOf_;  // the network each slot in flight counts against
  // The unused ids: freeIds_[0, freeIdCount_) in any order, idPlace_[id] its place there.
  Array<uint16_t> freeIds_;
  Array<uint32_t> idPlace_;
  uint32_t freeIdCount_ = 0;
  Array<NetworkPlace> networks_;
  int networkLimit_ = kSlots * static_cast<int>(kDefaultNetworkShare) / 100;
  std::atomic<uint64_t> shareRefusals_{0};
};

template <class OnTimeout>
int ForwardTable::Take(int wanted, int64_t now, int64_t timeout, int out[2], OnTimeout&& onTimeout, uint64_t network) {
  // The oldest requests in flight that timed out are freed first, a few at each take: each slot
  // is freed once, so the cost stays bounded whatever the table holds.
  for (int reclaimed = 0; reclaimed < kReclaimPerTake && oldest_ >= 0; ++reclaimed) {
    const int index = oldest_;
    ForwardSlot& slot = slots_[index];
    if (slot.sentTime != 0 && now - slot.sentTime < timeout) break;
    if (slot.sentTime != 0) onTimeout(static_cast<const ForwardSlot&>(slot));
    Free(index);
  }
  if (network != 0 && NetworkCount(network) + wanted > networkLimit_) {
    shareRefusals_.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  int taken = 0;
  while (taken < wanted) {
    const int index = TakeOne(network);
    if (index < 0) break;
    out[taken++] = index;
  }
  return taken;
}
