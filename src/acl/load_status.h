// When a list was last loaded and whether that load worked: written by the thread that loads the
// list (the settings or the reload and report threads), read by the metrics and the status page.
// Lock-free; a reader may see the time of one load with the result of the next, never a torn value.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

class ListLoadStatus {
 public:
  // One load tried now; ok when it gave the list its entries (or the host).
  void Record(bool ok) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    lastTry_.store(now, std::memory_order_relaxed);
    if (ok) lastGood_.store(now, std::memory_order_relaxed);
    lastFailed_.store(!ok, std::memory_order_relaxed);
  }
  int64_t LastGood() const { return lastGood_.load(std::memory_order_relaxed); }
  int64_t LastTry() const { return lastTry_.load(std::memory_order_relaxed); }
  bool LastFailed() const { return lastFailed_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> lastGood_{0};
  std::atomic<int64_t> lastTry_{0};
  std::atomic<bool> lastFailed_{false};
};
