// Threads and background jobs: a host thread a plug-in derives from, the pump that runs
// the installed background handlers, and a wait for the host threads they started.
#pragma once

#include <atomic>
#include <thread>

#include "hostkit/base.h"

namespace hk {

// Start modes of Thread::Start.
enum : Int32 {
  THREADMODE_SYNCHRONOUS = 0,  // Main runs inside Start, on the caller's thread
  THREADMODE_ASYNCHRONOUS = 1, // Main runs on a new host thread; Start returns at once
};
// Priorities of Thread::Start: kept and reported, the system scheduler is not asked.
enum : Int32 {
  THREADPRIORITY_NORMAL = 0,
  THREADPRIORITY_CALLER = 1000,  // the synchronous start's: the caller's own
};

// A host thread (the role of the host's thread base class). Start, End and IsRunning
// belong to the thread that owns the object (the main thread); TestBreak belongs to Main.
class HK_API Thread {
 public:
  Thread() = default;
  // Ends the thread and waits for it. A derived class ends it in its own destructor too:
  // by the time this one runs, its Main and GetName are gone.
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  virtual void Main() = 0;
  virtual const char* GetName() { return "host thread"; }

  // Runs Main. A thread that still runs is ended (and waited for) first. False when the
  // system cannot make a thread.
  bool Start(Int32 mode = THREADMODE_ASYNCHRONOUS, Int32 priority = THREADPRIORITY_NORMAL);
  // Asks Main to stop (TestBreak answers true from now on); with wait, returns after
  // Main has returned. Without wait a later Start or End(true) collects the thread.
  void End(bool wait = true);
  // True from Start until Main returns.
  bool IsRunning() const { return running_.load(std::memory_order_acquire); }
  // Inside Main: true when the owner asked the thread to end, or when a test made this
  // call the one to break (testing::BreakThreadAt).
  bool TestBreak();
  Int32 GetPriority() const { return priority_; }

 private:
  void join();

  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  Int32 priority_ = THREADPRIORITY_NORMAL;
};

// Flags the pump hands to BACKGROUND_EVENT_RUN: the moments a handler does no work in.
enum : Int32 {
  BACKGROUND_RUN_USER_BUSY = 2,  // a person is dragging or typing (testing::SetUserBusy)
  BACKGROUND_RUN_RENDERING = 8,  // a final render is running (RenderDocument)
};

// The host's idle pump (main thread only): sends BACKGROUND_EVENT_RUN to every installed
// handler, highest priority first (equal priorities in installation order), with the
// flags above for a busy user or a running render. Answers how many asynchronous host
// threads were started while it ran.
HK_API Int32 RunBackgroundHandlers();
// Waits until no asynchronously started host thread runs; false when timeoutMs (>= 0)
// passed first. A negative timeout waits for good.
HK_API bool WaitForHostThreads(Int32 timeoutMs);
// Asynchronous host threads that run now.
HK_API Int32 RunningHostThreads();

// A final render is running (RenderDocument marks its span); the pump passes
// BACKGROUND_RUN_RENDERING meanwhile.
HK_API bool RenderIsRunning();
class HK_API RenderRunningScope {
 public:
  RenderRunningScope();
  ~RenderRunningScope();
  RenderRunningScope(const RenderRunningScope&) = delete;
  RenderRunningScope& operator=(const RenderRunningScope&) = delete;
};

namespace testing {
// The n-th TestBreak (counted from 1, from this call on) of a thread named `name`
// answers true, once; n <= 0 or a null name disarms it. Makes interruptions land on a
// chosen pixel without timing.
HK_API void BreakThreadAt(const char* name, Int64 n);
// While on, the pump tells the handlers that a person is busy.
HK_API void SetUserBusy(bool busy);
}  // namespace testing

}  // namespace hk
