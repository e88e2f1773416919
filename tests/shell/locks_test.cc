/*
 * Tests the locks of shell/locks.h with real threads. A lock's state is read through its counter
 * and the site codes callers pass in. A thread's progress shows in an atomic flag it sets once it
 * holds the lock. Blocking is checked by waiting a fixed time and finding the flag still false,
 * and release by polling with Eventually. For SpinRWLock, a reader adds 1 to the counter and a
 * writer 65536.
 */
#include "shell/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Waits (bounded) until the condition holds.
template <class F>
bool Eventually(F f) {
  // Polls about every millisecond for about 2 seconds, then checks once more after the last sleep.
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

TEST(CriticalLock, HolderCodeAndReentry) {
  CriticalLock lock;
  {
    CriticalLockGuard g(lock, 10203);
    EXPECT_EQ(lock.HolderCode(), 10203);
    // A second guard on the same thread does not block; it replaces the holder code. After both
    // guards end, the code is back to 0.
    CriticalLockGuard again(lock, 42);  // re-entrant for the owner
    EXPECT_EQ(lock.HolderCode(), 42);
  }
  EXPECT_EQ(lock.HolderCode(), 0);
}

TEST(SpinRWLock, ReadersShareAndAWaitingWriterBlocksNewReaders) {
  SpinRWLock lock;
  lock.LockRead(1);
  std::atomic<bool> secondReaderIn{false};
  std::thread reader2([&] {
    lock.LockRead(2);
    secondReaderIn = true;
  });
  ASSERT_TRUE(Eventually([&] { return secondReaderIn.load(); })) << "two readers hold the lock together";
  // Counter counts the readers holding the lock.
  EXPECT_EQ(lock.Counter(), 2);

  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    lock.LockWrite(3);
    writerIn = true;
  });
  // The writer is registered as waiting but cannot enter while the two readers hold the lock.
  ASSERT_TRUE(Eventually([&] { return lock.WaitingWriters() == 1; }));

  std::atomic<bool> thirdReaderIn{false};
  std::thread reader3([&] {
    lock.LockRead(4);
    thirdReaderIn = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(writerIn.load()) << "the writer waits for the readers present";
  EXPECT_FALSE(thirdReaderIn.load()) << "a waiting writer keeps new readers out";

  lock.Unlock();  // first reader
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(writerIn.load());
  reader2.join();
  // reader2's thread has ended without releasing, so the main thread releases that share; Unlock
  // is not tied to the thread that locked.
  lock.Unlock();  // second reader (released on its behalf)
  ASSERT_TRUE(Eventually([&] { return writerIn.load(); }));
  writer.join();
  EXPECT_EQ(lock.WriterSite(), 3);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(thirdReaderIn.load()) << "no reader while the writer holds it";
  lock.Unlock();
  ASSERT_TRUE(Eventually([&] { return thirdReaderIn.load(); }));
  reader3.join();
  // ReaderSite holds the site of the reader that entered last, here reader3's 4.
  EXPECT_EQ(lock.ReaderSite(), 4);
  lock.Unlock();
  EXPECT_EQ(lock.Counter(), 0);
  EXPECT_EQ(lock.WriterSite(), 0);
}

TEST(SpinRWLock, GuardThatNeverAcquiredReleasesNothing) {
  SpinRWLock lock;
  lock.LockRead(1);
  int32_t hold = 0;
  // Unlock with a hold count of 0 releases nothing, so the read hold taken by LockRead(1) remains.
  lock.Unlock(&hold);  // a guard's release with hold count 0
  EXPECT_EQ(lock.Counter(), 1);
  lock.Unlock();
  EXPECT_EQ(lock.Counter(), 0);
}

TEST(SpinRWLock, GuardsReleaseOnEveryPath) {
  SpinRWLock lock;
  try {
    SpinRWGuard g(lock, 7, SpinRWGuard::Write);
    // A writer counts 65536. The throw unwinds the guard, whose destructor must release the lock
    // and clear the writer site.
    EXPECT_EQ(lock.Counter(), 65536);
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(lock.Counter(), 0);
  EXPECT_EQ(lock.WriterSite(), 0);
  {
    SpinRWGuard a(lock, 8, SpinRWGuard::Read);
    SpinRWGuard b(lock, 9, SpinRWGuard::Read);
    EXPECT_EQ(lock.Counter(), 2);
  }
  EXPECT_EQ(lock.Counter(), 0);
}

TEST(SpinRWLock, WritersExcludeEachOtherUnderContention) {
  RWGuarded<long> value;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread writes on every fourth pass, 500 times, so 4 threads give 2000. The read and the
    // write of v + 1 happen under one guard, so two writers that overlapped would lose counts.
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (i % 4 == 0) {
          auto w = value.Write(1);
          long v = *w;
          *w = v + 1;
        } else {
          auto r = value.Read(2);
          EXPECT_GE(*r, 0);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*value.Read(3), 4 * 500);
}

// Readers (each thread its own slot) share the lock; a writer waits for them, keeps new readers
// out while it waits and while it writes, and another writer waits for it.
TEST(ReadMostlyLock, ReadersShareAndAWriterWaitsForThemAndKeepsNewOnesOut) {
  ReadMostlyLock lock;
  lock.LockRead(1);
  std::atomic<bool> secondReaderIn{false}, releaseSecond{false};
  std::thread reader2([&] {
    // The guard keeps reader2 inside until releaseSecond is set. The main thread's LockRead(1) is
    // the other reader.
    ReadMostlyGuard read(lock, 2, ReadMostlyGuard::Read);
    secondReaderIn = true;
    while (!releaseSecond.load()) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(Eventually([&] { return secondReaderIn.load(); })) << "two readers hold the lock together";

  std::atomic<bool> writerIn{false}, releaseWriter{false};
  std::thread writer([&] {
    ReadMostlyGuard write(lock, 3, ReadMostlyGuard::Write);
    writerIn = true;
    while (!releaseWriter.load()) std::this_thread::sleep_for(1ms);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(writerIn.load()) << "the writer waits for the readers present";
  std::atomic<bool> thirdReaderIn{false};
  std::thread reader3([&] {
    ReadMostlyGuard read(lock, 4, ReadMostlyGuard::Read);
    thirdReaderIn = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(thirdReaderIn.load()) << "a waiting writer keeps new readers out";

  lock.UnlockRead();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(writerIn.load()) << "one reader is still in";
  releaseSecond = true;
  reader2.join();
  ASSERT_TRUE(Eventually([&] { return writerIn.load(); }));
  EXPECT_EQ(lock.WriterSite(), 3);
  std::atomic<bool> secondWriterIn{false};
  // writer2 starts while the first writer holds the lock and must not get in before releaseWriter
  // is set.
  std::thread writer2([&] {
    ReadMostlyGuard write(lock, 5, ReadMostlyGuard::Write);
    secondWriterIn = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(thirdReaderIn.load()) << "no reader while the writer holds it";
  EXPECT_FALSE(secondWriterIn.load()) << "writers exclude each other";
  releaseWriter = true;
  writer.join();
  writer2.join();
  reader3.join();
  // After the first writer lets go, reader3 and writer2 both get in, in either order.
  EXPECT_TRUE(thirdReaderIn.load() && secondWriterIn.load());
  EXPECT_EQ(lock.WriterSite(), 0);
}

// More threads than slots: readers that share a slot still count, and every write is exclusive.
TEST(ReadMostlyLock, ReadersAndWritersOfMoreThreadsThanSlots) {
  ReadMostlyLock lock;
  long value = 0;  // changed only under the write lock; an odd value is never seen by a reader
  std::atomic<int> oddSeen{0};
  std::vector<std::thread> threads;
  // kSlots + 4 threads make some threads share a slot.
  const int kThreads = ReadMostlyLock::kSlots + 4;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        // (i + t) % 8 == 0 makes each thread write 400 / 8 = 50 times. Each write adds 2, so a
        // reader could see an odd value only in the middle of a write.
        if ((i + t) % 8 == 0) {
          ReadMostlyGuard write(lock, 1, ReadMostlyGuard::Write);
          ++value;
          ++value;
        } else {
          ReadMostlyGuard read(lock, 2, ReadMostlyGuard::Read);
          if (value % 2 != 0) oddSeen.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(oddSeen.load(), 0);
  EXPECT_EQ(value, 2L * kThreads * 50);
}

}  // namespace
