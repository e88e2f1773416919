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

class ForwardTable {
 public:
  static constexpr int kSlots = 65520;

  ForwardTable();
  ForwardTable(const ForwardTable&) = delete;
  ForwardTable& operator=(const ForwardTable&) = delete;

  // Every slot free, every id unused, the search back at slot 0.
  void Clear();

  // Searches from the slot after the last one taken, at most all slots, for up to wanted (1 or 2)
  // slots that are free or whose request timed out (now - sent time >= timeout). onTimeout(slot)
  // is called for a timed-out slot (still linked to its partner), which is then unlinked from its
  // partner and its id released.
  // Returns how many were taken (their indices in out, in order); they are not yet filled.
  template <class OnTimeout>
  int Take(int wanted, int64_t now, int64_t timeout, int out[2], OnTimeout&& onTimeout);

  // Gives slot index an id drawn from rng among the ids not in flight, records it in the id
  // table and returns it (host order). The slot must have been taken.
  uint16_t AssignId(int index, SecureRandom& rng);

  // The slot whose request in flight carries id (host order), or -1.
  int Find(uint16_t id) const {
    const uint16_t v = slotOfId_[id];
    return v == 0 ? -1 : v - 1;
  }

  // Frees the slot and its id and unlinks its partner.
  void Free(int index);

  ForwardSlot& operator[](int index) { return slots_[index]; }
  const ForwardSlot& operator[](int index) const { return slots_[index]; }
  int IndexOf(const ForwardSlot* slot) const { return static_cast<int>(slot - slots_.get()); }
  int FreeCount() const;

 private:
  struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
  };
  // Zeroed pages from the system: they cost memory only once requests have been forwarded.
  std::unique_ptr<ForwardSlot[], FreeDeleter> slots_;
  std::unique_ptr<uint16_t[], FreeDeleter> slotOfId_;  // id -> slot index + 1; 0 = id unused
  bool used_ = false;  // some slot or id may be non-zero
  int next_ = 0;
};

template <class OnTimeout>
int ForwardTable::Take(int wanted, int64_t now, int64_t timeout, int out[2], OnTimeout&& onTimeout) {
  int taken = 0;
  int index = next_;
  for (int visited = 0; visited < kSlots && taken < wanted; ++visited) {
    ForwardSlot& slot = slots_[index];
    bool take = slot.sentTime == 0;
    if (!take && now - slot.sentTime >= timeout) {
      take = true;
      onTimeout(static_cast<const ForwardSlot&>(slot));
      Free(index);
    }
    if (take) out[taken++] = index;
    index = index + 1 == kSlots ? 0 : index + 1;
  }
  if (taken > 0) {
    const int last = out[taken - 1];
    next_ = last + 1 == kSlots ? 0 : last + 1;
    used_ = true;
  }
  return taken;
}
