#include "alloc_fault.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <thread>

namespace {

thread_local long t_countdown = -1;
// A lasting shortage on this thread: armed, and then fired.
thread_local bool t_lasting = false, t_failing = false;
std::atomic<long> g_otherCountdown{-1};
std::atomic<bool> g_otherLasting{false}, g_otherFailing{false};
std::thread::id g_armingThread;

bool firesNow() {
  if (t_failing) return true;
  if (t_countdown >= 0 && t_countdown-- == 0) {
    t_failing = t_lasting;
    return true;
  }
  if (g_otherCountdown.load(std::memory_order_relaxed) < 0 && !g_otherFailing.load(std::memory_order_relaxed))
    return false;
  if (std::this_thread::get_id() == g_armingThread) return false;
  if (g_otherFailing.load(std::memory_order_relaxed)) return true;
  long left = g_otherCountdown.load(std::memory_order_relaxed);
  while (left >= 0 && !g_otherCountdown.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 0 && g_otherLasting.load()) g_otherFailing.store(true);
  return left == 0;
}

// True when this allocation is to fail. It then fails as one does when memory runs out:
// malloc leaves errno at ENOMEM, and operator new calls the new-handler (which answers by
// throwing, or frees memory and returns: the fault stands either way).
bool fires() {
  if (!firesNow()) return false;
  errno = ENOMEM;
  if (const std::new_handler handler = std::get_new_handler()) handler();
  return true;
}

}  // namespace

namespace qwtest {
void ThrowOnThisThreadAfter(long skip) {
  t_countdown = skip;
  t_lasting = t_failing = false;
}
void ThrowOnOtherThreadsAfter(long skip) {
  g_armingThread = std::this_thread::get_id();
  g_otherLasting.store(false);
  g_otherFailing.store(false);
  g_otherCountdown.store(skip);
}
void FailOnThisThreadFrom(long skip) {
  ThrowOnThisThreadAfter(skip);
  t_lasting = skip >= 0;
}
void FailOnOtherThreadsFrom(long skip) {
  ThrowOnOtherThreadsAfter(-1);
  g_otherLasting.store(skip >= 0);
  g_otherCountdown.store(skip);
}
bool ThisThreadThrowPending() { return t_countdown >= 0; }
bool OtherThreadsThrowPending() { return g_otherCountdown.load() >= 0; }
}  // namespace qwtest

void* operator new(std::size_t size) {
  if (fires()) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
// Every other form is replaced too, so that each allocation and its release meet the same
// malloc and free (a sanitizer's own forms would otherwise pair with these).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return fires() ? nullptr : std::malloc(size ? size : 1);
  } catch (...) {
    return nullptr;  // the new-handler's throw
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t align) {
  const std::size_t a = static_cast<std::size_t>(align);
  if (fires()) throw std::bad_alloc();
  // aligned_alloc wants a multiple of the alignment.
  if (void* p = std::aligned_alloc(a, ((size ? size : 1) + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return ::operator new(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size, align);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, align, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
