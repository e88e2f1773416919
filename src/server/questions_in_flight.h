// The questions in flight upstream, for sharing one upstream query among identical questions:
// while a question waits for its answer, the clients that ask the same question (the key of the
// cache of forwarded answers: name in any letter case, type, class, EDNS, DO and CD, and the same
// transport upstream) wait on that query instead of sending their own, and all get its answer.
// Each question holds at most MaxWaiters clients (past that a client's query is forwarded on its
// own), and all questions together at most kMaxAllWaiters.
//
// A question enters with the query that leads it (Join: kLead) and leaves when its answer
// arrives (Take) or when its lead failed: not sent, timed out, or older than the time-out (Fail,
// Expire). The clients it held are then handed back to the caller, who answers them.
//
// Threads: any; one mutex over the table, held only to look up, add or take out.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/reply_target.h"

// One client waiting on a question another client's query asked.
struct WaitingClient {
  ReplyTarget reply;
  uint16_t clientId = 0;   // network order, as in its request
  uint16_t flags = 0;      // its request's flags (RD and CD are given back)
  uint16_t udpLimit = 0;   // the longest UDP answer it takes (0 over TCP)
  uint16_t nameLength = 0;
  uint8_t name[256];       // its question name on the wire, in its letter case
};

// What a question that leaves holds: its question bytes (name, type, class, as its lead asked
// it), its key bits and its waiting clients (the client whose query leads it is answered by its
// own forward).
struct ReleasedQuestion {
  std::string question;
  uint8_t keyBits = 0;
  std::vector<WaitingClient> waiters;
};

class QuestionsInFlight {
 public:
  static constexpr uint32_t kDefaultMaxWaiters = 256;
  static constexpr uint32_t kMaxAllWaiters = 65536;

  // 0: no sharing (every query goes upstream on its own; questions are still led, so that a failed
  // one is known to serve-stale).
  void SetMaxWaiters(uint32_t perQuestion) { maxWaiters_.store(perQuestion); }
  uint32_t MaxWaiters() const { return maxWaiters_.load(); }

  enum class Join : uint8_t {
    kLead,     // no such question in flight: it is now, led by this query (*id names it)
    kWaiting,  // the client waits on the question in flight
    kAlone,    // the message has no question to share, or the bound is reached (0 with sharing off)
  };
  // The request in message (length bytes) with its key bits, sent over TCP or not. The client is
  // added as a waiter (client: its reply target; the rest is read from the message).
  Join JoinAt(int64_t now, const uint8_t* message, uint16_t length, uint8_t keyBits, bool overTcp,
              const ReplyTarget& client, uint16_t udpLimit, uint32_t* id);

  // The answer of question id arrived: it leaves, its waiters go to *out (false: no such
  // question).
  bool Take(uint32_t id, ReleasedQuestion* out);
  // The lead of question id failed (not sent, or timed out): the same, for the caller to answer
  // its waiters as a failure.
  bool Fail(uint32_t id, ReleasedQuestion* out) { return Take(id, out); }
  // Every question led longer than timeout seconds ago leaves; each goes to *out.
  void ExpireAt(int64_t now, uint32_t timeout, std::vector<ReleasedQuestion>* out);

  // Every question leaves without its waiters being told (before the engines start).
  void Clear();
  // Questions in flight and clients waiting, for the status.
  size_t Questions();
  size_t Waiters();
  // The clients that waited on a question instead of sending their own query.
  uint64_t Coalesced() const { return coalesced_.load(std::memory_order_relaxed); }

 private:
  struct Question {
    uint32_t id = 0;
    int64_t created = 0;
    uint8_t keyBits = 0;
    std::string question;
    std::vector<WaitingClient> waiters;
  };
  std::atomic<uint32_t> maxWaiters_{kDefaultMaxWaiters};
  std::atomic<uint64_t> coalesced_{0};
  std::mutex lock_;  // over the four below
  std::unordered_map<std::string, Question> byKey_;
  std::unordered_map<uint32_t, std::string> keyOfId_;
  uint32_t nextId_ = 0;
  size_t allWaiters_ = 0;
};

// The answer in message (length bytes, a buffer of kDnsMaxMessage bytes) made the answer to a
// waiting client: its id, its question name bytes, its RD and CD bits, AA cleared, cut to its UDP
// size. The new length.
uint16_t AnswerForWaiter(uint8_t* message, uint16_t length, const WaitingClient& client);
