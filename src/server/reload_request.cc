/*
 * One process-wide flag: the signal handler raises it through RequestReload, and TakeReloadRequest
 * reads and clears it in one step.
 */
#include "server/reload_request.h"

#include <atomic>

namespace {
std::atomic<bool> gReloadRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler stores into it");
}  // namespace

void RequestReload() { gReloadRequested.store(true); }

bool TakeReloadRequest() { return gReloadRequested.exchange(false); }
