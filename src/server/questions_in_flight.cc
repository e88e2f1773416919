/*
 * Lets clients that ask the same question share one upstream query. JoinAt builds a key from the
 * question bytes (name lower-cased), the key bits and the upstream transport. It then either makes
 * the caller lead a new question under a fresh id, or queues the caller as a waiter on the
 * question already in flight. Take, Fail and ExpireAt remove a question and hand back its waiters,
 * keeping byKey_, keyOfId_ and the allWaiters_ total in step under the one mutex. AnswerForWaiter
 * then rewrites the lead's answer for each waiter.
 */
#include "server/questions_in_flight.h"

#include <cstring>

#include "dns/dns_message.h"
#include "server/forward_table.h"
#include "server/udp_answer_size.h"

namespace {

// Folds only the ASCII letters A to Z. Label length octets (0 to 63) lie below 'A', so they pass
// through unchanged.
inline uint8_t Lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

}  // namespace

QuestionsInFlight::Join QuestionsInFlight::JoinAt(int64_t now, const uint8_t* message, uint16_t length,
                                                  uint8_t keyBits, bool overTcp, const ReplyTarget& client,
                                                  uint16_t udpLimit, uint32_t* id) {
  // Read once before the lock is taken, so a change made during the call applies from the next
  // join.
  const uint32_t maxWaiters = maxWaiters_.load(std::memory_order_relaxed);
  WireQuestion q;
  // With no readable question, *id is not written and the caller forwards alone.
  if (message == nullptr || !ReadWireQuestion(message, length, &q)) return Join::kAlone;
  // The key: the question in lower case, the key bits and the transport upstream.
  const size_t questionBytes = q.nameLength + 4u;
  std::string key(questionBytes + 2, '\0');
  for (size_t i = 0; i < questionBytes; ++i)
    key[i] = static_cast<char>(i < q.nameLength ? Lower(message[kDnsHeaderSize + i]) : message[kDnsHeaderSize + i]);
  key[questionBytes] = static_cast<char>(keyBits);
  key[questionBytes + 1] = overTcp ? 't' : 'u';


  std::lock_guard<std::mutex> guard(lock_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) {
    Question& question = byKey_[key];
    // Skips 0 and any id still in use, so when nextId_ wraps around, two live questions never
    // share an id.
    do {
      question.id = ++nextId_;
    } while (question.id == 0 || keyOfId_.count(question.id) != 0);
    question.created = now;
    question.keyBits = keyBits;
    // The lead's bytes are stored as it sent them, not the lower-cased key.
    question.question.assign(reinterpret_cast<const char*>(message + kDnsHeaderSize), questionBytes);
    keyOfId_[question.id] = key;
    *id = question.id;
    return Join::kLead;
  }
  Question& question = it->second;
  // With MaxWaiters at 0 this test always holds, so a second asker goes alone while the first
  // still leads.
  if (question.waiters.size() >= maxWaiters || allWaiters_ >= kMaxAllWaiters) return Join::kAlone;
  WaitingClient w;
  w.reply = client;
  std::memcpy(&w.clientId, message, 2);
  w.flags = dns_wire_flags(message);
  w.udpLimit = udpLimit;
  w.nameLength = q.nameLength;
  // Keeps the waiter's own letter case, so its answer echoes its name exactly.
  std::memcpy(w.name, message + kDnsHeaderSize, q.nameLength);
  question.waiters.push_back(w);
  ++allWaiters_;
  coalesced_.fetch_add(1, std::memory_order_relaxed);
  *id = question.id;
  return Join::kWaiting;
}

bool QuestionsInFlight::Take(uint32_t id, ReleasedQuestion* out) {
  std::lock_guard<std::mutex> guard(lock_);
  auto named = keyOfId_.find(id);
  if (named == keyOfId_.end()) return false;
  auto it = byKey_.find(named->second);
  // The id is dropped even when its key is missing, so a stale id cannot be taken twice.
  keyOfId_.erase(named);
  if (it == byKey_.end()) return false;
  out->question = std::move(it->second.question);
  out->keyBits = it->second.keyBits;
  out->waiters = std::move(it->second.waiters);
  allWaiters_ -= out->waiters.size();
  byKey_.erase(it);
  return true;
}

void QuestionsInFlight::ExpireAt(int64_t now, uint32_t timeout, std::vector<ReleasedQuestion>* out) {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto it = byKey_.begin(); it != byKey_.end();) {
    Question& q = it->second;
    // A question stays only while it is younger than timeout and its time is not in the future. A
    // clock that went back, or a timeout of 0, expires it.
    if (now - q.created < static_cast<int64_t>(timeout) && now >= q.created) {
      ++it;
      continue;
    }
    ReleasedQuestion released;
    released.question = std::move(q.question);
    released.keyBits = q.keyBits;
    released.waiters = std::move(q.waiters);
    allWaiters_ -= released.waiters.size();
    // Once the id is erased, a late answer's Take finds nothing and returns false.
    keyOfId_.erase(q.id);
    out->push_back(std::move(released));
    it = byKey_.erase(it);
  }
}

// The ids carry on from nextId_, because only the tables and the waiter total are reset.
void QuestionsInFlight::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  byKey_.clear();
  keyOfId_.clear();
  allWaiters_ = 0;
}

size_t QuestionsInFlight::Questions() {
  std::lock_guard<std::mutex> guard(lock_);
  return byKey_.size();
}

size_t QuestionsInFlight::Waiters() {
  std::lock_guard<std::mutex> guard(lock_);
  return allWaiters_;
}

// Too short an answer is returned untouched. The name copy keeps the length, because every
// waiter's name matched the lead's key and so has the lead's name length. The flags keep the
// answer's own bits with AA cleared and RD and CD taken from the waiter. The answer is cut to size
// only over UDP.
uint16_t AnswerForWaiter(uint8_t* message, uint16_t length, const WaitingClient& client) {
  if (length < kDnsHeaderSize + client.nameLength) return length;
  std::memcpy(message, &client.clientId, 2);
  std::memcpy(message + kDnsHeaderSize, client.name, client.nameLength);
  uint16_t flags = dns_wire_flags(message);
  flags = static_cast<uint16_t>((flags & ~(DNS_FLAG_AA | DNS_FLAG_RD | DNS_FLAG_CD)) |
                                (client.flags & (DNS_FLAG_RD | DNS_FLAG_CD)));
  message[2] = static_cast<uint8_t>(flags >> 8);
  message[3] = static_cast<uint8_t>(flags);
  return client.reply.transport == Transport::kUdp ? TruncateAnswer(message, length, client.udpLimit) : length;
}
