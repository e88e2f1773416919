// Fuzz target for what the server reads of an upstream datagram before it is accepted: the facts
// (id, qr, the one question and its digest) and the checks against a slot in flight. The question
// must lie inside the datagram, and scrambling its case twice must give the datagram back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "server/forward_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  const AnswerFacts facts = ReadAnswerFacts(data, size, key);
  ForwardSlot slot{};
  slot.sentTime = 1;
  slot.sent.id = facts.id;
  slot.sent.socketSerial = 1;
  slot.sent.upstream.in4.sin_family = AF_INET;
  slot.sent.questionLength = static_cast<uint16_t>(facts.question.nameLength + 4);
  slot.sent.questionDigest = facts.questionDigest;
  const AnswerVerdict verdict = CheckAnswer(slot, facts, 1, &slot.sent.upstream.sa);
  if (!facts.hasQuestion) {
    if (verdict == AnswerVerdict::kAccepted) abort();
    return 0;
  }
  if (facts.question.nameLength < 1 || facts.question.nameLength > 255) abort();
  if (kWireQuestionOffset + facts.question.nameLength + 4u > size) abort();
  if (verdict != (facts.response ? AnswerVerdict::kAccepted : AnswerVerdict::kNotResponse)) abort();
  std::vector<uint8_t> copy(data, data + size);
  ScrambleQuestionCase(copy.data(), facts.question, key, size);
  const AnswerFacts scrambled = ReadAnswerFacts(copy.data(), copy.size(), key);
  if (!scrambled.hasQuestion || scrambled.question.nameLength != facts.question.nameLength) abort();
  ScrambleQuestionCase(copy.data(), facts.question, key, size);
  if (std::memcmp(copy.data(), data, size) != 0) abort();
  return 0;
}
