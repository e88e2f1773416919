#include "shell/locks.h"

#include <chrono>
#include <thread>

void CriticalLock::Lock(int32_t site) {
  section_.lock();
  holder_.store(site, std::memory_order_relaxed);
}

void CriticalLock::Unlock() {
  holder_.store(0, std::memory_order_relaxed);
  section_.unlock();
}

SpinRWLock::SpinRWLock(int32_t maxReaders, int32_t spinCount, uint32_t sleepMs)
    : maxReaders_(maxReaders), spinCount_(spinCount), sleepMs_(sleepMs) {}

// Counts one attempt; after a series of spin count + 1 attempts, sleeps and starts a new series.
// A spin count of -1 spins for ever without sleeping.
void SpinRWLock::Pause(int32_t& attempts) {
  if (spinCount_ < 0) {
    std::this_thread::yield();
    return;
  }
  if (++attempts > spinCount_) {
    attempts = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs_));
  }
}

void SpinRWLock::LockRead(int32_t site, int32_t* holdCount) {
  int32_t attempts = 0;
  for (;;) {
    if (waitingWriters_.load() == 0) {
      int32_t now = counter_.fetch_add(1) + 1;
      if (now <= maxReaders_) {
        readerSite_.store(site, std::memory_order_relaxed);
        if (holdCount) *holdCount += 1;
        return;
      }
      counter_.fetch_sub(1);
    }
    Pause(attempts);
  }
}

void SpinRWLock::LockWrite(int32_t site, int32_t* holdCount) {
  waitingWriters_.fetch_add(1);
  int32_t attempts = 0;
  for (;;) {
    int32_t expected = 0;
    if (counter_.compare_exchange_strong(expected, maxReaders_ + 1)) {
      waitingWriters_.fetch_sub(1);
      writerSite_.store(site);
      if (holdCount) *holdCount += maxReaders_ + 1;
      return;
    }
    Pause(attempts);
  }
}

void SpinRWLock::Unlock(int32_t* holdCount) {
  if (holdCount && *holdCount <= 0) return;
  if (writerSite_.load() != 0) {
    writerSite_.store(0);
    counter_.fetch_sub(maxReaders_ + 1);
    if (holdCount) *holdCount -= maxReaders_ + 1;
  } else {
    counter_.fetch_sub(1);
    if (holdCount) *holdCount -= 1;
  }
}

namespace {

// The slot of the calling thread in every ReadMostlyLock: given out in turn on first use.
std::atomic<uint32_t> g_nextReadSlot{0};
int ReadSlot() {
  thread_local const int slot =
      static_cast<int>(g_nextReadSlot.fetch_add(1, std::memory_order_relaxed) % ReadMostlyLock::kSlots);
  return slot;
}

// One step of a wait: spins first, then yields, then sleeps.
void WaitStep(int& attempts) {
  ++attempts;
  if (attempts < 64) return;
  if (attempts < 256) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

void ReadMostlyLock::LockRead(int32_t /*site*/) {
  std::atomic<int32_t>& mine = slots_[ReadSlot()].readers;
  int attempts = 0;
  for (;;) {
    // The reader's mark, then the writer's door (and the writer: its door, then the marks), each
    // in one total order: a writer that went in is seen here, or sees this mark and waits for it.
    mine.fetch_add(1, std::memory_order_seq_cst);
    if (!writer_.load(std::memory_order_seq_cst)) return;
    mine.fetch_sub(1, std::memory_order_release);
    while (writer_.load(std::memory_order_acquire)) WaitStep(attempts);
  }
}

void ReadMostlyLock::UnlockRead() { slots_[ReadSlot()].readers.fetch_sub(1, std::memory_order_release); }

void ReadMostlyLock::LockWrite(int32_t site) {
  writers_.lock();
  writer_.store(true, std::memory_order_seq_cst);
  for (Slot& slot : slots_) {
    int attempts = 0;
    while (slot.readers.load(std::memory_order_seq_cst) != 0) WaitStep(attempts);
  }
  writerSite_.store(site, std::memory_order_relaxed);
}

void ReadMostlyLock::UnlockWrite() {
  writerSite_.store(0, std::memory_order_relaxed);
  writer_.store(false, std::memory_order_release);
  writers_.unlock();
}
