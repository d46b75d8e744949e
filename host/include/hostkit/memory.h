// Host allocator: every allocation carries the file and line that made it, so a
// test (or a person) can ask what is still allocated.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "hostkit/base.h"

namespace hk {

// Answers null when the memory cannot be had (or a test asked for a failure).
HK_API void* MemAlloc(std::size_t size, const char* file, int line);
HK_API void MemFree(void* p);

struct LiveAllocation {
  const void* ptr = nullptr;
  std::size_t size = 0;
  std::string file;
  int line = 0;
};
HK_API std::vector<LiveAllocation> LiveAllocations();
HK_API std::size_t LiveAllocationCount();

template <class T, class... A>
T* NewObj(const char* file, int line, A&&... args) {
  void* m = MemAlloc(sizeof(T), file, line);
  if (!m) return nullptr;
  return new (m) T(std::forward<A>(args)...);
}

template <class T>
void DeleteObj(T*& p) {
  if (!p) return;
  p->~T();
  MemFree(const_cast<void*>(static_cast<const void*>(p)));
  p = nullptr;
}

// Allocations that failed: the host allocator's, and the standard library's once
// CountAllocationFailures has run. A plug-in that takes a failure in and answers false
// says no more than a refusal; these tell the two apart.
HK_API void CountAllocationFailures();  // installs a new-handler that counts, if none is set
HK_API unsigned long AllocationFailures();  // in the process
HK_API unsigned long AllocationFailuresOnThisThread();
// Counts a failure of an allocator of its own (an image decoder's malloc).
HK_API void NoteAllocationFailure();

// Whether an allocation failed on this thread while it stood: made around one call, it
// sees the failures of that call, however deep, and none from before.
class AllocationWatch {
 public:
  AllocationWatch() : before_(AllocationFailuresOnThisThread()) {}
  bool Failed() const { return AllocationFailuresOnThisThread() != before_; }

 private:
  unsigned long before_;
};

namespace testing {
// The next `count` allocations after `skip` successful ones answer null (count 0 ends it).
HK_API void FailAllocations(long skip, long count);
// Failures asked for that have not happened yet.
HK_API long PendingAllocationFailures();
}  // namespace testing

}  // namespace hk
