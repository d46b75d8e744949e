// Makes the standard library's allocations throw std::bad_alloc on cue, as they do when
// memory runs out: the test programs that link alloc_fault.cpp replace the global
// operator new. The host kit's own allocator answers null instead
// (hk::testing::FailAllocations); this reaches what the plug-in and the host kit hold in
// std containers and strings.
#pragma once

namespace qwtest {

// The allocation after `skip` more on this thread throws (skip < 0: none throws).
void ThrowOnThisThreadAfter(long skip);
// The allocation after `skip` more on any thread but the one that calls this throws (skip
// < 0: none throws). For workers the test cannot reach.
void ThrowOnOtherThreadsAfter(long skip);
// Whether an armed throw has not fired yet (on this thread, or on the other threads).
bool ThisThreadThrowPending();
bool OtherThreadsThrowPending();

// A lasting shortage: the allocation after `skip` more, and every one after it, throws,
// on this thread or on every thread but this one, until the next call (skip < 0: none
// throws). The pending answers above tell whether the first has fired.
void FailOnThisThreadFrom(long skip);
void FailOnOtherThreadsFrom(long skip);

// Arms a throw on this thread for its scope.
class ThrowOnThisThread {
 public:
  explicit ThrowOnThisThread(long skip) { ThrowOnThisThreadAfter(skip); }
  ~ThrowOnThisThread() { ThrowOnThisThreadAfter(-1); }
  ThrowOnThisThread(const ThrowOnThisThread&) = delete;
  ThrowOnThisThread& operator=(const ThrowOnThisThread&) = delete;
};

}  // namespace qwtest
