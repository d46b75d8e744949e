/*
 * Allocates raw memory with malloc while recording each live block's size and source location in
 * one process-wide map guarded by a single mutex, so LiveAllocations and LiveAllocationCount can
 * report what is still outstanding. MemFree drops the record before releasing the block.
 * FailAllocations arms a test switch that makes MemAlloc return null after a set number of
 * successes. Every failure, forced or real, is counted both process-wide and per thread, and so
 * are operator new failures once CountAllocationFailures has installed its handler.
 */
#include "hostkit/memory.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <unordered_map>

namespace hk {
namespace {

struct Origin {
  std::size_t size;
  const char* file;
  int line;
};

struct Tracker {
  std::mutex lock;
  std::unordered_map<const void*, Origin> live;
  long failSkip = 0;
  long failCount = 0;
};

Tracker& tracker() {
  // Holds the map of live blocks plus the forced-failure state, all read and written only under
  // lock.
  static Tracker* t = new Tracker;  // never destroyed: frees may come during process exit
  return *t;
}

std::atomic<unsigned long> g_failures{0};
thread_local unsigned long t_failures = 0;

void noteFailure() {
  g_failures.fetch_add(1);
  ++t_failures;
}

// Counts the failure and fails the allocation as it fails without a handler.
[[noreturn]] void countingNewHandler() {
  noteFailure();
  throw std::bad_alloc();
}

}  // namespace

void CountAllocationFailures() {
  // Installs nothing when a handler is already set, so that handler keeps its behaviour and its
  // failures go uncounted here.
  if (!std::get_new_handler()) std::set_new_handler(countingNewHandler);
}
unsigned long AllocationFailures() { return g_failures.load(); }
unsigned long AllocationFailuresOnThisThread() { return t_failures; }
void NoteAllocationFailure() { noteFailure(); }

void* MemAlloc(std::size_t size, const char* file, int line) {
  Tracker& t = tracker();
  std::lock_guard<std::mutex> g(t.lock);
  // With FailAllocations(2, 1), the first two calls only decrement failSkip and succeed. The third
  // returns null and drops failCount to 0, after which calls succeed again.
  if (t.failCount > 0) {
    if (t.failSkip > 0) {
      --t.failSkip;
    } else {
      --t.failCount;
      noteFailure();
      return nullptr;
    }
  }
  // A zero-size request gets one byte, so each success yields a distinct non-null pointer that can
  // key the map.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) {
    noteFailure();
    return nullptr;
  }
  try {
    t.live[p] = Origin{size, file ? file : "?", line};
  } catch (const std::exception&) {
    std::free(p);  // untracked memory is no memory: the answer is null, never a throw
    noteFailure();
    return nullptr;
  }
  return p;
}

void MemFree(void* p) {
  if (!p) return;
  Tracker& t = tracker();
  {
    std::lock_guard<std::mutex> g(t.lock);
    // The record goes before free: once the block is freed, another thread may receive the same
    // address and record it, and a later erase would drop that record instead.
    t.live.erase(p);
  }
  std::free(p);
}

std::vector<LiveAllocation> LiveAllocations() {
  Tracker& t = tracker();
  std::lock_guard<std::mutex> g(t.lock);
  std::vector<LiveAllocation> out;
  out.reserve(t.live.size());
  for (const auto& [p, o] : t.live) out.push_back({p, o.size, o.file, o.line});
  return out;
}

std::size_t LiveAllocationCount() {
  Tracker& t = tracker();
  std::lock_guard<std::mutex> g(t.lock);
  return t.live.size();
}

namespace testing {
void FailAllocations(long skip, long count) {
  Tracker& t = tracker();
  std::lock_guard<std::mutex> g(t.lock);
  t.failSkip = skip;
  t.failCount = count;
}
long PendingAllocationFailures() {
  Tracker& t = tracker();
  std::lock_guard<std::mutex> g(t.lock);
  return t.failCount;
}
}  // namespace testing

}  // namespace hk
