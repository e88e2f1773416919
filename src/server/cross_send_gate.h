// The gate of the sends that cross from one engine's thread to another engine: a forward from a
// service thread (UDP or TCP) through the upstream engine or the upstream TCP client, a relayed
// answer from an upstream thread through a service engine (or a TCP request it drops). The server
// opens it once every engine is started and closes it before any is stopped, waiting for the sends
// already inside: an engine is never started or stopped under a send of another thread.
//
// Threads: Enter and Leave from any thread; senders never wait, a closed gate makes them skip the
// send. Open and CloseAndDrain on the thread that starts and stops the engines.
#pragma once

#include <atomic>
#include <thread>

class CrossSendGate {
 public:
  bool Enter() {
    inside_.fetch_add(1);
    if (open_.load()) return true;
    inside_.fetch_sub(1);
    return false;
  }
  void Leave() { inside_.fetch_sub(1); }
  void Open() { open_.store(true); }
  void CloseAndDrain() {
    open_.store(false);
    while (inside_.load() != 0) std::this_thread::yield();
  }

 private:
  std::atomic<bool> open_{false};
  std::atomic<int> inside_{0};
};
