// The forward table and the rules for upstream answers, without sockets: the question reader over
// good and broken messages, the case scrambling, the id table (random, unique, released), the
// search for slots with its time-outs, and a table of answers that must be dropped or taken.
#include "server/forward_table.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <utility>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A message with one question: header (id, flags, qdcount 1) and the given name labels.
Bytes Message(uint16_t id, uint16_t flags, const std::vector<std::string>& labels, uint16_t qtype = 1,
              uint16_t qclass = 1) {
  // The twelve header bytes hold the id and flags big-endian, a question count of 1 in bytes 4 and
  // 5, and zero answer, authority and additional counts, so the name always starts at offset 12.
  Bytes m = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), static_cast<uint8_t>(flags >> 8),
             static_cast<uint8_t>(flags), 0, 1, 0, 0, 0, 0, 0, 0};
  // Each label is written as a length byte and its text with no limit checked, so tests can build
  // labels of 64 bytes or names past 255 that the reader must refuse.
  for (const std::string& l : labels) {
    m.push_back(static_cast<uint8_t>(l.size()));
    m.insert(m.end(), l.begin(), l.end());
  }
  // The root label closes the name, followed by qtype and qclass big-endian. For {"www", "zone",
  // "test"} the name takes 1+3 + 1+4 + 1+4 + 1 = 15 bytes, the nameLength the cases expect.
  m.push_back(0);
  m.push_back(static_cast<uint8_t>(qtype >> 8));
  m.push_back(static_cast<uint8_t>(qtype));
  m.push_back(static_cast<uint8_t>(qclass >> 8));
  m.push_back(static_cast<uint8_t>(qclass));
  return m;
}

// Goes through TextToAddress and RecordToSockaddr so both IPv4 and IPv6 texts work; only the
// returned length is copied into a zeroed SocketAddress, so any bytes past it stay zero.
SocketAddress Endpoint(const char* text, uint16_t port) {
  AddressRecord record;
  EXPECT_TRUE(TextToAddress(text, &record));
  sockaddr_storage storage;
  int length = RecordToSockaddr(record, port, &storage);
  SocketAddress out;
  std::memset(&out, 0, sizeof(out));
  std::memcpy(&out, &storage, static_cast<size_t>(length));
  return out;
}

TEST(ReadWireQuestion, GoodAndBrokenMessages) {
  struct Case {
    const char* name;
    Bytes message;
    bool ok;
    uint16_t nameLength;
  };
  Bytes good = Message(1, 0x0100, {"www", "zone", "test"}, 28, 1);
  // A question for the root: the name is the single zero byte, so its length is 1.
  Bytes root = Message(1, 0x0100, {}, 2, 1);
  Bytes noQuestion = good;
  // Byte 5 is the low byte of the question count; 0 and 2 must both be refused.
  noQuestion[5] = 0;
  Bytes twoQuestions = good;
  twoQuestions[5] = 2;
  // The name here is a compression pointer (0xc0 0x0c) back to offset 12, which the reader
  // refuses.
  Bytes compressed = {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 0x0c, 0, 1, 0, 1};
  Bytes longLabel = Message(1, 0, {std::string(64, 'a')});
  // Three labels of 1+63 bytes, one of 1+61 and the closing zero: 192 + 62 + 1 = 255, the longest
  // name accepted.
  Bytes longest = Message(1, 0, {std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'),
                                 std::string(61, 'd')});  // 255 bytes with the closing zero
  // One letter more than the case above: 256 bytes, one past the limit.
  Bytes tooLong = Message(1, 0, {std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'),
                                 std::string(62, 'd')});
  // Dropping the last byte cuts qclass short.
  Bytes cutClass(good.begin(), good.end() - 1);
  // Sixteen bytes keep the header and the first label "\x03www" only, so the name has no end.
  Bytes cutName(good.begin(), good.begin() + 16);
  const Case cases[] = {
      {"good", good, true, 15},
      {"root name", root, true, 1},
      {"short header", Bytes(good.begin(), good.begin() + 11), false, 0},
      {"no question", noQuestion, false, 0},
      {"two questions", twoQuestions, false, 0},
      {"compressed name", compressed, false, 0},
      {"label of 64 bytes", longLabel, false, 0},
      {"name of 255 bytes", longest, true, 255},
      {"name of 256 bytes", tooLong, false, 0},
      {"class cut off", cutClass, false, 0},
      {"name cut off", cutName, false, 0},
  };
  for (const Case& c : cases) {
    WireQuestion q;
    // The name length is compared only for the cases that are read successfully.
    EXPECT_EQ(ReadWireQuestion(c.message.data(), c.message.size(), &q), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(q.nameLength, c.nameLength) << c.name;
    }
  }
  WireQuestion q;
  ASSERT_TRUE(ReadWireQuestion(good.data(), good.size(), &q));
  EXPECT_EQ(q.qtype, 28);
  EXPECT_EQ(q.qclass, 1);
}

// The key is random each run, so the bounds below allow for chance: 400 draws flip each letter
// about 200 times.
TEST(ScrambleQuestionCase, ChangesOnlyLettersAndUndoesItself) {
  const SipKey key = NewSipKey();
  const Bytes original = Message(7, 0x0100, {"ab-1", "Zone", "TEST"});
  WireQuestion q;
  ASSERT_TRUE(ReadWireQuestion(original.data(), original.size(), &q));
  std::set<std::string> forms;
  std::vector<int> flips(original.size(), 0);
  for (uint64_t nonce = 0; nonce < 400; ++nonce) {
    Bytes m = original;
    ScrambleQuestionCase(m.data(), q, key, nonce);
    for (size_t i = 0; i < m.size(); ++i) {
      if (m[i] == original[i]) continue;
      // A changed byte must lie inside the name and differ only in bit 0x20, the ASCII case bit.
      ASSERT_TRUE(i >= 12 && i < 12u + q.nameLength) << i;
      ASSERT_EQ(m[i] ^ original[i], 0x20) << i;
      ++flips[i];
    }
    forms.insert(std::string(m.begin(), m.end()));
    // Scrambling with the same key and nonce a second time flips the same letters back.
    ScrambleQuestionCase(m.data(), q, key, nonce);
    ASSERT_EQ(m, original);
  }
  // Every letter is flipped about half of the time; digits, '-' and label lengths never.
  for (size_t i = 12; i < 12u + q.nameLength; ++i) {
    const uint8_t c = original[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) {
      EXPECT_GT(flips[i], 120) << i;
      EXPECT_LT(flips[i], 280) << i;
    } else {
      EXPECT_EQ(flips[i], 0) << i;
    }
  }
  // The name has 10 letters, so 1024 forms are possible; 400 nonces are expected to yield about
  // 330 distinct ones.
  EXPECT_GT(forms.size(), 300u);
}

// A slot as the server fills it for one copy: sent to upstream from pool socket 7, question
// "www.zone.test" A IN scrambled with nonce 99.
struct Sent {
  SipKey caseKey{0x0123456789abcdefULL, 0xfedcba9876543210ULL};  // fixed: the case drawn is known
  SipKey digestKey = NewSipKey();
  ForwardSlot slot{};
  Bytes query;
  SocketAddress upstream = Endpoint("127.0.0.1", 5300);

  Sent() {
    query = Message(0x1234, 0x0100, {"www", "zone", "test"});
    WireQuestion q;
    EXPECT_TRUE(ReadWireQuestion(query.data(), query.size(), &q));
    const Bytes plain = query;
    // The query is scrambled in place as it goes upstream, so Answer echoes the scrambled letters.
    ScrambleQuestionCase(query.data(), q, caseKey, 99);
    EXPECT_NE(query, plain) << "the key and nonce of this test change some letter";
    // A nonzero sentTime marks the slot as in use; CheckAnswer takes nothing from a slot whose
    // sentTime is 0.
    slot.sentTime = 1000;
    slot.sent.id = 0x1234;
    slot.sent.upstream = upstream;
    slot.sent.socketSerial = 7;
    slot.sent.caseNonce = 99;
    // The question is the name plus 4 bytes of qtype and qclass: 15 + 4 = 19.
    slot.sent.questionLength = static_cast<uint16_t>(q.nameLength + 4);
    // The digest covers the scrambled name, and ReadAnswerFacts must use the same digestKey for an
    // answer to match it.
    slot.sent.questionDigest = QuestionDigest(query.data(), q, digestKey);
  }
  // The upstream's answer: the query with qr set and one answer record pointing at the question.
  Bytes Answer() const {
    Bytes a = query;
    // Sets QR; a[7] is the low byte of the answer count, now 1.
    a[2] |= 0x80;
    a[7] = 1;
    // Name pointer to offset 12, type A, class IN, TTL 60, four bytes of address 192.0.2.1.
    const uint8_t record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};
    a.insert(a.end(), record, record + sizeof(record));
    return a;
  }
};

TEST(CheckAnswer, OnlyTheAnswerToTheQuerySentIsTaken) {
  Sent sent;
  const SocketAddress otherHost = Endpoint("127.0.0.2", 5300);
  const SocketAddress otherPort = Endpoint("127.0.0.1", 5301);
  const SocketAddress v6 = Endpoint("::1", 5300);
  auto flipCase = [](Bytes a) {
    // Offset 12 is the length byte of "www", so 13 is its first letter.
    a[13] ^= 0x20;  // the first letter of the name
    return a;
  };
  auto setType = [](Bytes a, size_t offset, uint8_t v) {
    // Offsets count from the end of the 15-byte name: 1 is the low byte of qtype, 3 the low byte
    // of qclass.
    a[12 + 15 + offset] = v;
    return a;
  };
  Bytes lowerCase = sent.Answer();
  // Lowercasing gives the name exactly as the client wrote it; it still differs from the digest,
  // which covers the scrambled case.
  for (size_t i = 12; i < 12 + 15; ++i)
    if (lowerCase[i] >= 'A' && lowerCase[i] <= 'Z') lowerCase[i] ^= 0x20;
  Bytes qrClear = sent.Answer();
  qrClear[2] &= 0x7f;
  Bytes noQuestion = sent.Answer();
  noQuestion[5] = 0;
  Bytes otherId = sent.Answer();
  // Flipping the low bit of the id makes it name no slot.
  otherId[1] ^= 1;
  // Unscrambled, with one letter changed, so neither the case nor the name matches.
  Bytes otherName = Message(0x1234, 0x8180, {"www", "zone", "tesu"});
  Bytes headerOnly = sent.Answer();
  // Only the header is left, so there is no question to compare.
  headerOnly.resize(12);

  struct Case {
    const char* name;
    Bytes answer;
    const SocketAddress* source;
    uint32_t serial;
    AnswerVerdict expected;
  };
  const Case cases[] = {
      {"good", sent.Answer(), &sent.upstream, 7, AnswerVerdict::kAccepted},
      {"wrong source address", sent.Answer(), &otherHost, 7, AnswerVerdict::kWrongSource},
      {"wrong source port", sent.Answer(), &otherPort, 7, AnswerVerdict::kWrongSource},
      {"other family", sent.Answer(), &v6, 7, AnswerVerdict::kWrongSource},
      {"wrong socket", sent.Answer(), &sent.upstream, 8, AnswerVerdict::kWrongSocket},
      {"not a pool socket", sent.Answer(), &sent.upstream, 0, AnswerVerdict::kWrongSocket},
      {"qr clear", qrClear, &sent.upstream, 7, AnswerVerdict::kNotResponse},
      {"letter case differs", flipCase(sent.Answer()), &sent.upstream, 7, AnswerVerdict::kQuestionDiffers},
      {"name in the client's case", lowerCase, &sent.upstream, 7, AnswerVerdict::kQuestionDiffers},
      {"other name", otherName, &sent.upstream, 7, AnswerVerdict::kQuestionDiffers},
      {"type differs", setType(sent.Answer(), 1, 28), &sent.upstream, 7, AnswerVerdict::kQuestionDiffers},
      {"class differs", setType(sent.Answer(), 3, 3), &sent.upstream, 7, AnswerVerdict::kQuestionDiffers},
      {"no question", noQuestion, &sent.upstream, 7, AnswerVerdict::kQuestionDiffers},
      {"other id", otherId, &sent.upstream, 7, AnswerVerdict::kUnknownId},
      {"header only", headerOnly, &sent.upstream, 7, AnswerVerdict::kQuestionDiffers},
  };
  for (const Case& c : cases) {
    const AnswerFacts facts = ReadAnswerFacts(c.answer.data(), c.answer.size(), sent.digestKey);
    // Serial 7 is the socketSerial of the slot; each case changes one thing from "good" and
    // expects its own verdict.
    EXPECT_EQ(CheckAnswer(sent.slot, facts, c.serial, &c.source->sa), c.expected) << c.name;
  }
  // A free slot takes nothing.
  ForwardSlot free = sent.slot;
  free.sentTime = 0;
  const Bytes a = sent.Answer();
  EXPECT_EQ(CheckAnswer(free, ReadAnswerFacts(a.data(), a.size(), sent.digestKey), 7, &sent.upstream.sa),
            AnswerVerdict::kUnknownId);
  // The accepted answer, unscrambled, is the client's question again.
  Bytes restored = sent.Answer();
  WireQuestion q;
  ASSERT_TRUE(ReadWireQuestion(restored.data(), restored.size(), &q));
  // Scrambling again with the slot's key and nonce restores the client's letters.
  ScrambleQuestionCase(restored.data(), q, sent.caseKey, 99);
  EXPECT_EQ(std::string(restored.begin() + 12, restored.begin() + 27), std::string("\x03www\x04zone\x04test\x00", 15));
}

TEST(ForwardTable, IdsAreRandomUniqueWhileInFlightAndReleased) {
  ForwardTable table;
  SecureRandom random;
  std::set<uint16_t> ids;
  std::vector<int> indices;
  int out[2];
  // Fill every slot: each gets an id no other request in flight has.
  for (int i = 0; i < ForwardTable::kSlots; i += 2) {
    // The third argument works as the time-out: sent at 100 with 10, a slot times out at 110. This
    // callback fails the test if any slot is reported.
    ASSERT_EQ(table.Take(2, 100, 10, out, [](const ForwardSlot&) { FAIL() << "nothing timed out"; }), 2);
    for (int k = 0; k < 2; ++k) {
      table[out[k]].sentTime = 100;
      uint16_t id = table.AssignId(out[k], random);
      // A repeated id makes insert return false.
      ASSERT_TRUE(ids.insert(id).second) << "id " << id << " given twice";
      ASSERT_EQ(table.Find(id), out[k]);
      indices.push_back(out[k]);
    }
  }
  EXPECT_EQ(table.FreeCount(), 0);
  // With every slot in use and none timed out, Take hands out nothing and returns 0.
  EXPECT_EQ(table.Take(1, 100, 10, out, [](const ForwardSlot&) {}), 0) << "full: no slot";
  // The first ids drawn are not the slot numbers, nor in order.
  std::vector<uint16_t> first;
  for (int i = 0; i < 8; ++i) first.push_back(table[indices[static_cast<size_t>(i)]].sent.id);
  // Ids drawn by slot order would be 1 to 8 here; a random draw is expected to differ.
  EXPECT_NE(first, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // Freeing releases the id.
  const uint16_t id = table[indices[0]].sent.id;
  table.Free(indices[0]);
  EXPECT_EQ(table.Find(id), -1);
  EXPECT_EQ(table.FreeCount(), 1);
  // Clear returns every slot and releases every id.
  table.Clear();
  EXPECT_EQ(table.FreeCount(), ForwardTable::kSlots);
  EXPECT_EQ(table.Find(table[indices[1]].sent.id), -1);
}

TEST(ForwardTable, TimedOutSlotsAreFreedOldestFirstWithTheirIdsReleased) {
  ForwardTable table;
  SecureRandom random;
  int out[2];
  // A fresh table gives out slots from 0 upward.
  ASSERT_EQ(table.Take(2, 100, 10, out, [](const ForwardSlot&) {}), 2);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 1);
  for (int k = 0; k < 2; ++k) table[out[k]].sentTime = 100;
  table[0].partner = &table[1];
  table[1].partner = &table[0];
  const uint16_t first = table.AssignId(0, random);
  const uint16_t second = table.AssignId(1, random);
  EXPECT_NE(first, second);
  // At 105, five after sending, the pair is still in time and the callback must not run.
  ASSERT_EQ(table.Take(1, 105, 10, out, [](const ForwardSlot&) { FAIL(); }), 1);
  EXPECT_EQ(out[0], 2);
  table[2].sentTime = 105;
  table.AssignId(2, random);
  // At 110 the pair sent at 100 timed out (the one sent at 105 not yet): both are freed, oldest
  // first, their ids released, and the slots go back to the free list.
  std::vector<uint16_t> reported;
  // At 110 = 100 + 10 the pair is reported in sending order and freed before the new slot is
  // taken.
  ASSERT_EQ(table.Take(1, 110, 10, out, [&](const ForwardSlot& s) { reported.push_back(s.sent.id); }), 1);
  EXPECT_EQ(reported, (std::vector<uint16_t>{first, second}));
  EXPECT_EQ(table.Find(first), -1);
  EXPECT_EQ(table.Find(second), -1);
  EXPECT_NE(table.Find(table[2].sent.id), -1);
  EXPECT_EQ(table[0].partner, nullptr);
  // Three slots were used, two freed and one taken: kSlots - 3 + 2 - 1 = kSlots - 2.
  EXPECT_EQ(table.FreeCount(), ForwardTable::kSlots - 2);
}

TEST(ForwardTable, AFullTableTakesTheOldestTimedOutSlotAndFreedSlotsComeBack) {
  ForwardTable table;
  SecureRandom random;
  int out[2];
  for (int i = 0; i < ForwardTable::kSlots; ++i) {
    // Integer division gives slots 0 to 9999 the time 100, the next ten thousand 101, and so on.
    ASSERT_EQ(table.Take(1, 100 + i / 10000, 10, out, [](const ForwardSlot&) { FAIL(); }), 1);
    table[out[0]].sentTime = 100 + i / 10000;
    table.AssignId(out[0], random);
  }
  EXPECT_EQ(table.FreeCount(), 0);
  // At 105 nothing sent at 100 or later has reached its time-out of 10, so a full table refuses.
  EXPECT_EQ(table.Take(1, 105, 10, out, [](const ForwardSlot&) { FAIL(); }), 0) << "full, none timed out";
  // A slot answered goes back and is the next one taken.
  table.Free(4242);
  ASSERT_EQ(table.Take(1, 105, 10, out, [](const ForwardSlot&) { FAIL(); }), 1);
  // The slot just freed is the next one handed out.
  EXPECT_EQ(out[0], 4242);
  table[4242].sentTime = 105;
  table.AssignId(4242, random);
  // Time passes: the first requests (sent at 100) time out, and a take frees a few of them.
  int timedOut = 0;
  // At 110 only the slots sent at 100 have timed out; one take frees kReclaimPerTake of them and
  // uses 2, leaving kReclaimPerTake - 2 free.
  ASSERT_EQ(table.Take(2, 110, 10, out, [&](const ForwardSlot&) { ++timedOut; }), 2);
  EXPECT_EQ(timedOut, ForwardTable::kReclaimPerTake);
  EXPECT_EQ(table.FreeCount(), ForwardTable::kReclaimPerTake - 2);
}

// The share of one client network: past it, its requests get no slot, while other networks get
// theirs; slots given back (answered or timed out) count again.
TEST(ForwardTable, OneNetworkHoldsAtMostItsShare) {
  ForwardTable table;
  SecureRandom random;
  // A share of 1 allows each network one hundredth of the slots.
  table.SetNetworkShare(1);
  const int limit = ForwardTable::kSlots / 100;
  EXPECT_EQ(table.NetworkLimit(), limit);
  sockaddr_in a{}, b{}, sameNetwork{};
  a.sin_family = b.sin_family = sameNetwork.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.1", &a.sin_addr);
  inet_pton(AF_INET, "198.51.100.1", &b.sin_addr);
  inet_pton(AF_INET, "192.0.2.250", &sameNetwork.sin_addr);
  const uint64_t netA = ForwardNetworkOf(reinterpret_cast<sockaddr*>(&a));
  const uint64_t netB = ForwardNetworkOf(reinterpret_cast<sockaddr*>(&b));
  EXPECT_EQ(netA, ForwardNetworkOf(reinterpret_cast<sockaddr*>(&sameNetwork)));
  EXPECT_NE(netA, netB);
  int out[2];
  std::vector<int> held;
  for (int i = 0; i < limit; ++i) {
    ASSERT_EQ(table.Take(1, 100, 10, out, [](const ForwardSlot&) {}, netA), 1) << i;
    table[out[0]].sentTime = 100;
    table.AssignId(out[0], random);
    held.push_back(out[0]);
  }
  EXPECT_EQ(table.NetworkCount(netA), limit);
  EXPECT_EQ(table.Take(1, 100, 10, out, [](const ForwardSlot&) {}, netA), 0) << "past its share";
  // Each refused take adds one to the share refusal count.
  EXPECT_EQ(table.ShareRefusals(), 1u);
  ASSERT_EQ(table.Take(2, 100, 10, out, [](const ForwardSlot&) {}, netB), 2) << "another network";
  for (int k = 0; k < 2; ++k) table[out[k]].sentTime = 100;
  EXPECT_EQ(table.NetworkCount(netB), 2);
  // Freeing one of the network's slots lowers its count, so one more take is allowed.
  table.Free(held.back());
  EXPECT_EQ(table.NetworkCount(netA), limit - 1);
  ASSERT_EQ(table.Take(1, 100, 10, out, [](const ForwardSlot&) {}, netA), 1);
  table[out[0]].sentTime = 100;
  // Once they time out, the network's slots count no more (freed a few at each take).
  for (int i = 0; i < limit && table.NetworkCount(netA) > 0; ++i) table.Take(0, 200, 10, out, [](const ForwardSlot&) {});
  EXPECT_EQ(table.NetworkCount(netA), 0);
  EXPECT_EQ(table.NetworkCount(netB), 0);
  EXPECT_EQ(table.FreeCount(), ForwardTable::kSlots);
}

TEST(ForwardTable, NetworksAreIPv4Slash24AndIPv6Slash56) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"192.0.2.1", "192.0.2.254", true},         {"192.0.2.1", "192.0.3.1", false},
      {"2001:db8:0:100::1", "2001:db8:0:1ff::9", true}, {"2001:db8:0:100::1", "2001:db8:0:200::1", false},
      {"::ffff:192.0.2.9", "192.0.2.1", true},
  };
  for (const Case& c : cases) {
    sockaddr_storage sa{}, sb{};
    for (auto [text, storage] : {std::pair{c.a, &sa}, std::pair{c.b, &sb}}) {
      // A colon in the text selects IPv6.
      if (std::strchr(text, ':') != nullptr) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(storage);
        in6->sin6_family = AF_INET6;
        ASSERT_EQ(inet_pton(AF_INET6, text, &in6->sin6_addr), 1);
      } else {
        auto* in = reinterpret_cast<sockaddr_in*>(storage);
        in->sin_family = AF_INET;
        ASSERT_EQ(inet_pton(AF_INET, text, &in->sin_addr), 1);
      }
    }
    const uint64_t na = ForwardNetworkOf(reinterpret_cast<sockaddr*>(&sa));
    const uint64_t nb = ForwardNetworkOf(reinterpret_cast<sockaddr*>(&sb));
    // Both families must give a nonzero key.
    EXPECT_NE(na, 0u);
    EXPECT_EQ(na == nb, c.same) << c.a << " " << c.b;
  }
}

TEST(ForwardTable, ManyNetworksComeAndGoWithoutFillingTheCounts) {
  // More networks over time than the count table has places: each leaves no trace once its
  // slots are free.
  ForwardTable table;
  int out[2];
  for (uint32_t round = 0; round < 4; ++round) {
    std::vector<int> held;
    for (uint32_t n = 0; n < 60000; ++n) {
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(0x0A000000u + ((round * 60000 + n) << 8));
      const uint64_t net = ForwardNetworkOf(reinterpret_cast<sockaddr*>(&in));
      // Each take must succeed, so 60000 slots have to be free at once.
      ASSERT_EQ(table.Take(1, 100, 10, out, [](const ForwardSlot&) {}, net), 1);
      table[out[0]].sentTime = 100;
      held.push_back(out[0]);
      ASSERT_EQ(table.NetworkCount(net), 1);
    }
    // Freeing every slot must empty each network's count entry, or the later rounds would find no
    // places left.
    for (int index : held) table.Free(index);
    ASSERT_EQ(table.FreeCount(), ForwardTable::kSlots);
  }
}

}  // namespace
