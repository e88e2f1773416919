#include "server/udp_answer_size.h"

#include <cstring>

#include "dns/dns_message.h"
#include "server/forward_table.h"

namespace {

// The longest UDP answer to a request without EDNS, and the most the server sends to one with it
// (whatever larger size it advertises: the size that passes real networks unfragmented).
constexpr uint16_t kClassicUdpAnswer = 512;
constexpr uint16_t kEdnsUdpAnswer = 1232;

}  // namespace

uint16_t UdpAnswerLimit(const uint8_t* message, size_t length) {
  DnsSections sections;
  if (dns_message_sections(message, length, &sections) != 0 || sections.optEnd < sections.optStart + 11 ||
      message[sections.optStart] != 0)
    return kClassicUdpAnswer;
  // The OPT record: the root name, its type, then the UDP size in place of a class.
  const uint16_t advertised = static_cast<uint16_t>(message[sections.optStart + 3] << 8 | message[sections.optStart + 4]);
  if (advertised <= kClassicUdpAnswer) return kClassicUdpAnswer;
  return advertised < kEdnsUdpAnswer ? advertised : kEdnsUdpAnswer;
}

uint16_t TruncateAnswer(uint8_t* message, uint16_t length, uint16_t limit) {
  if (length <= limit || length < kDnsHeaderSize) return length;
  {
    // Additional records other than OPT go first, without TC: they help, the answer is whole.
    DnsSections s;
    const uint16_t arcount = static_cast<uint16_t>(message[10] << 8 | message[11]);
    if (dns_message_sections(message, length, &s) == 0) {
      const size_t optLength = s.optEnd - s.optStart;
      if (arcount > (optLength > 0 ? 1 : 0) && s.authorityEnd + optLength <= limit) {
        std::memmove(message + s.authorityEnd, message + s.optStart, optLength);
        dns_wire_set_counts(message, static_cast<uint16_t>(message[4] << 8 | message[5]), s.ancount, s.nscount,
                            optLength > 0 ? 1 : 0);
        return static_cast<uint16_t>(s.authorityEnd + optLength);
      }
    }
  }
  // What stays: the header, the question and the OPT record, when they fit; no record of the
  // answer, authority or additional sections (the client asks again over TCP).
  size_t questionEnd = kDnsHeaderSize, optStart = 0, optLength = 0;
  DnsSections sections;
  WireQuestion question;
  if (dns_message_sections(message, length, &sections) == 0) {
    questionEnd = sections.answerStart;
    optStart = sections.optStart;
    optLength = sections.optEnd - sections.optStart;
  } else if (ReadWireQuestion(message, length, &question)) {
    questionEnd = kWireQuestionOffset + question.nameLength + 4u;
  }
  if (questionEnd > limit) questionEnd = kDnsHeaderSize;  // (a question longer than 500 bytes cannot be)
  if (questionEnd + optLength > limit) optLength = 0;
  if (optLength > 0) std::memmove(message + questionEnd, message + optStart, optLength);
  dns_wire_set_flag(message, DNS_FLAG_TC);
  // No answer or authority records.
  dns_wire_set_counts(message, questionEnd > kDnsHeaderSize ? 1 : 0, 0, 0, optLength > 0 ? 1 : 0);
  return static_cast<uint16_t>(questionEnd + optLength);
}
