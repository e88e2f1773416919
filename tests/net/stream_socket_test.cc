// The helpers shared by the TCP engine and the upstream TCP client: the wake-up of an event thread
// by many threads at once, which must never be lost.
#include "net/stream_socket.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Several threads queue work and signal while the event thread consumes the wake and takes the
// work, as fast as both can: the event thread takes work only when the eventfd is readable, so a
// swallowed wake leaves work queued with nothing to wake it, and the count below falls short.
TEST(EventWakeTest, EveryQueuedItemIsTakenWhenManyThreadsSignalAtOnce) {
  constexpr int kThreads = 4, kPerThread = 500000;
  EventWake wake;
  ASSERT_TRUE(wake.Open());
  std::mutex mutex;
  std::vector<int> queue;
  std::atomic<int> taken{0};
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    std::vector<int> batch;
    while (!stop.load()) {
      pollfd p{wake.Fd(), POLLIN, 0};
      // The time limit only lets the thread see the stop; work is taken on a wake alone.
      if (poll(&p, 1, 50) != 1) continue;
      wake.Consume();
      {
        std::lock_guard<std::mutex> guard(mutex);
        batch.swap(queue);
      }
      taken.fetch_add(static_cast<int>(batch.size()));
      batch.clear();
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        {
          std::lock_guard<std::mutex> guard(mutex);
          queue.push_back(i);
        }
        wake.Signal();
      }
    });
  for (std::thread& t : producers) t.join();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (taken.load() < kThreads * kPerThread && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop.store(true);
  consumer.join();
  EXPECT_EQ(taken.load(), kThreads * kPerThread);
}

// A signal with nothing pending makes the eventfd readable once; consuming it leaves nothing to
// read, and the next signal makes it readable again.
TEST(EventWakeTest, ASignalMakesTheEventfdReadableUntilConsumed) {
  EventWake wake;
  EXPECT_EQ(wake.Fd(), -1);
  ASSERT_TRUE(wake.Open());
  auto readable = [&] {
    pollfd p{wake.Fd(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  };
  EXPECT_FALSE(readable());
  wake.Signal();
  wake.Signal();
  EXPECT_TRUE(readable());
  wake.Consume();
  EXPECT_FALSE(readable());
  wake.Signal();
  EXPECT_TRUE(readable());
}

}  // namespace
