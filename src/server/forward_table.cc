#include "server/forward_table.h"

#include <netinet/in.h>

#include <cstring>
#include <new>

#include "dns/dns_message.h"
#include "dns/wire_cursor.h"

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
  return SipHash24(key, message + kWireQuestionOffset, static_cast<size_t>(question.nameLength) + 4);
}

AnswerFacts ReadAnswerFacts(const uint8_t* message, size_t length, const SipKey& key) {
  AnswerFacts facts;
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
  if (slot.sentTime == 0 || slot.sent.id != answer.id) return AnswerVerdict::kUnknownId;
  if (slot.sent.socketSerial == 0 || serial != slot.sent.socketSerial) return AnswerVerdict::kWrongSocket;
  if (!SameEndpoint(slot.sent.upstream, source)) return AnswerVerdict::kWrongSource;
  if (!answer.response) return AnswerVerdict::kNotResponse;
  if (!answer.hasQuestion || static_cast<uint32_t>(answer.question.nameLength) + 4 != slot.sent.questionLength ||
      answer.questionDigest != slot.sent.questionDigest)
    return AnswerVerdict::kQuestionDiffers;
  return AnswerVerdict::kAccepted;
}

ForwardTable::ForwardTable()
    : slots_(static_cast<ForwardSlot*>(std::calloc(kSlots, sizeof(ForwardSlot)))),
      slotOfId_(static_cast<uint16_t*>(std::calloc(65536, sizeof(uint16_t)))) {
  if (!slots_ || !slotOfId_) throw std::bad_alloc();
}

void ForwardTable::Clear() {
  if (used_) {
    std::memset(static_cast<void*>(slots_.get()), 0, sizeof(ForwardSlot) * kSlots);
    std::memset(slotOfId_.get(), 0, sizeof(uint16_t) * 65536);
  }
  used_ = false;
  next_ = 0;
}

uint16_t ForwardTable::AssignId(int index, SecureRandom& rng) {
  // At most kSlots of the 65536 ids are in flight, so a free one always exists; random draws find
  // one at once unless the table is nearly full, and then the scan from a random id does.
  uint16_t id = rng.Next16();
  for (int draw = 1; slotOfId_[id] != 0 && draw < 64; ++draw) id = rng.Next16();
  while (slotOfId_[id] != 0) id = static_cast<uint16_t>(id + 1);
  slotOfId_[id] = static_cast<uint16_t>(index + 1);
  slots_[index].sent.id = id;
  used_ = true;
  return id;
}

void ForwardTable::Free(int index) {
  ForwardSlot& slot = slots_[index];
  if (slot.sentTime != 0 && slotOfId_[slot.sent.id] == index + 1) slotOfId_[slot.sent.id] = 0;
  slot.sentTime = 0;
  if (slot.partner != nullptr) {
    slot.partner->partner = nullptr;
    slot.partner = nullptr;
  }
}

int ForwardTable::FreeCount() const {
  int n = 0;
  for (int i = 0; i < kSlots; ++i)
    if (slots_[i].sentTime == 0) ++n;
  return n;
}
