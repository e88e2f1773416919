// The stream framer: messages split at every byte and in one piece, length prefixes at the edges,
// pausing and resuming, the holding bound, and memory given back when idle.
#include "net/tcp_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds a two-byte length prefix with PutStreamPrefix and appends the message, so "one" becomes 5
// bytes; the size is cast to uint16_t, so messages must stay at most 65535 bytes.
std::string Frame(const std::string& message) {
  std::string out(2, '\0');
  PutStreamPrefix(reinterpret_cast<uint8_t*>(&out[0]), static_cast<uint16_t>(message.size()));
  return out + message;
}

// What one feeding run produced: every message handed to the callback, in order, and the result of
// the last Feed call.
struct Outcome {
  std::vector<std::string> messages;
  TcpFramer::Result last = TcpFramer::Result::kMore;
};

// Feeds stream in pieces of the given size (0: all at once).
Outcome FeedInPieces(const std::string& stream, size_t piece) {
  TcpFramer framer;
  Outcome out;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(stream.data());
  size_t left = stream.size();
  // A do-while, so an empty stream or a piece of 0 still makes exactly one Feed call and
  // overwrites the default result.
  do {
    // Piece 0 feeds everything left at once; with a 10-byte stream and pieces of 7, the calls get
    // 7 bytes and then 3.
    const size_t n = piece == 0 ? left : std::min(piece, left);
    // The callback always returns true, so the framer is never paused here.
    out.last = framer.Feed(p, n, [&](const uint8_t* m, uint16_t length) {
      out.messages.emplace_back(reinterpret_cast<const char*>(m), length);
      return true;
    });
    p += n;
    left -= n;
  } while (left > 0 && out.last != TcpFramer::Result::kError);
  return out;
}

TEST(TcpFramerTest, StreamsGiveTheSameMessagesWhereverTheyAreSplit) {
  // 65535 is the largest length a two-byte prefix can carry.
  const std::string longest(65535, 'L');
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> messages;
    TcpFramer::Result last;
  } cases[] = {
      {"three messages", Frame("one") + Frame("two") + Frame("three"), {"one", "two", "three"}, TcpFramer::Result::kMore},
      {"a one-byte message", Frame("x"), {"x"}, TcpFramer::Result::kMore},
      {"the longest message", Frame(longest) + Frame("after"), {longest, "after"}, TcpFramer::Result::kMore},
      {"an incomplete message at the end", Frame("done") + std::string("\x00\x05" "abc", 5), {"done"},
       TcpFramer::Result::kMore},
      {"a lone prefix byte", std::string("\x01", 1), {}, TcpFramer::Result::kMore},
      {"length 0", std::string("\x00\x00", 2), {}, TcpFramer::Result::kError},
      {"length 0 after a message", Frame("ok") + std::string("\x00\x00", 2) + Frame("never"), {"ok"},
       TcpFramer::Result::kError},
      {"length 65535 with short data", std::string("\xff\xff", 2) + "short", {}, TcpFramer::Result::kMore},
  };
  for (const Case& c : cases) {
    // Pieces of 1 split inside every prefix, and pieces of 4096 split the 65535-byte message many
    // times.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Outcome out = FeedInPieces(c.stream, piece);
      EXPECT_EQ(out.messages, c.messages);
      EXPECT_EQ(out.last, c.last);
    }
  }
}

TEST(TcpFramerTest, APausedFramerHoldsTheRestAndResumesInOrder) {
  TcpFramer framer;
  std::string stream;
  for (int i = 0; i < 5; ++i) stream += Frame("m" + std::to_string(i));
  // The prefix promises 4 bytes but only 2 follow, leaving the framer mid-message.
  stream += std::string("\x00\x04" "pa", 4);  // the start of a sixth
  std::vector<std::string> seen;
  auto takeTwo = [&](const uint8_t* m, uint16_t n) {
    seen.emplace_back(reinterpret_cast<const char*>(m), n);
    // Returning false on the 2nd, 4th and 6th message makes Feed pause there.
    return seen.size() % 2 != 0;  // pause after every second message
  };
  EXPECT_EQ(framer.Feed(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), takeTwo),
            TcpFramer::Result::kPaused);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(framer.HasComplete());
  // Feeding no bytes resumes delivery from what the framer already holds.
  EXPECT_EQ(framer.Feed(nullptr, 0, takeTwo), TcpFramer::Result::kPaused);
  EXPECT_EQ(seen.size(), 4u);
  // The 5th message is accepted, then only the incomplete sixth remains, so Held is its 2-byte
  // prefix plus "pa".
  EXPECT_EQ(framer.Feed(nullptr, 0, takeTwo), TcpFramer::Result::kMore);
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_TRUE(framer.MidMessage());
  EXPECT_EQ(framer.Held(), 4u);
  // "rt" completes the sixth message; it is the sixth seen, so the callback pauses again.
  EXPECT_EQ(framer.Feed(reinterpret_cast<const uint8_t*>("rt"), 2, takeTwo), TcpFramer::Result::kPaused);
  EXPECT_EQ(seen.back(), "part");
  EXPECT_EQ(framer.Held(), 0u);
  EXPECT_FALSE(framer.MidMessage());
}

TEST(TcpFramerTest, HoldingIsBoundedAndAnErrorSticksUntilReset) {
  TcpFramer framer(10);  // raised to one whole message
  const std::string many = Frame("a") + Frame(std::string(65535, 'b')) + Frame(std::string(60000, 'c'));
  auto pauseAtOnce = [](const uint8_t*, uint16_t) { return false; };
  // Paused after the first message with more than one whole message left: too much to hold.
  EXPECT_EQ(framer.Feed(reinterpret_cast<const uint8_t*>(many.data()), many.size(), pauseAtOnce),
            TcpFramer::Result::kError);
  EXPECT_TRUE(framer.Failed());
  auto any = [](const uint8_t*, uint16_t) { return true; };
  // After a failure even a valid one-byte frame still gives kError.
  EXPECT_EQ(framer.Feed(reinterpret_cast<const uint8_t*>("\x00\x01x"), 3, any), TcpFramer::Result::kError);
  framer.Reset();
  // Reset clears the failure, so the same frame is delivered and nothing is held.
  EXPECT_EQ(framer.Feed(reinterpret_cast<const uint8_t*>("\x00\x01x"), 3, any), TcpFramer::Result::kMore);
  EXPECT_EQ(framer.Held(), 0u);
}

}  // namespace
