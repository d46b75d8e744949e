/*
 * Counts the host's asynchronous threads under one mutex, with a condition variable that
 * WaitForHostThreads waits on until none run. Thread::Start runs Main inline in synchronous mode,
 * otherwise on a std::thread whose end lowers the count. End raises a stop flag that TestBreak
 * reads. BreakThreadAt can make TestBreak of one named thread answer true on a chosen call.
 * RenderRunningScope and the user-busy flag set the flags RunBackgroundHandlers hands to each
 * handler.
 */
#include "hostkit/thread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "hostkit/host.h"
#include "host_internal.h"

namespace hk {
namespace {

// Asynchronous host threads: how many run, how many were ever started.
struct ThreadCounts {
  std::mutex lock;
  std::condition_variable idle;
  Int32 running = 0;
  Int64 started = 0;
};
ThreadCounts& counts() {
  static ThreadCounts c;
  return c;
}

// The scripted break of testing::BreakThreadAt. Armed is read first so that unscripted
// stop tests (one per baked pixel) never take the lock.
struct ScriptedBreak {
  std::atomic<bool> armed{false};
  std::mutex lock;
  std::string name;
  Int64 left = 0;
};
ScriptedBreak& scripted() {
  static ScriptedBreak s;
  return s;
}

std::atomic<bool> g_userBusy{false};
std::atomic<Int32> g_renders{0};

}  // namespace

Thread::~Thread() { End(true); }

void Thread::join() {
  // Skipping the join when called from the thread itself (Main ending its own Thread) avoids
  // std::thread's self-join error.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool Thread::Start(Int32 mode, Int32 priority) {
  // Stops and joins any earlier run first, so the member std::thread is never reassigned while
  // joinable.
  End(true);
  priority_ = priority;
  stop_.store(false, std::memory_order_release);
  running_.store(true, std::memory_order_release);
  if (mode == THREADMODE_SYNCHRONOUS) {
    Main();
    running_.store(false, std::memory_order_release);
    return true;
  }
  ThreadCounts& c = counts();
  {
    std::lock_guard<std::mutex> g(c.lock);
    // The count rises before the thread exists, so a waiter cannot see zero between launch and
    // start.
    ++c.running;
    ++c.started;
  }
  // c refers to a function-local static, so the copy of this lambda inside the thread never
  // outlives it.
  auto finished = [&c] {
    std::lock_guard<std::mutex> g(c.lock);
    --c.running;
    c.idle.notify_all();
  };
  try {
    thread_ = std::thread([this, finished] {
      Main();
      running_.store(false, std::memory_order_release);
      finished();
    });
  } catch (...) {
    // No exception leaves the host: a thread the system refuses is an answer.
    running_.store(false, std::memory_order_release);
    // The count raised above is given back, so WaitForHostThreads cannot wait for a thread that
    // never started.
    finished();
    return false;
  }
  return true;
}

void Thread::End(bool wait) {
  stop_.store(true, std::memory_order_release);
  if (wait) join();
}

bool Thread::TestBreak() {
  if (stop_.load(std::memory_order_acquire)) return true;
  ScriptedBreak& s = scripted();
  if (!s.armed.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> g(s.lock);
  if (s.left <= 0 || s.name != GetName()) return false;
  // With BreakThreadAt("bake", 3), the first two calls of the thread named bake take left to 2 and
  // then 1 and answer false; the third takes it to 0, disarms the break and answers true.
  if (--s.left > 0) return false;
  s.armed.store(false, std::memory_order_release);
  return true;
}

Int32 RunBackgroundHandlers() {
  // The difference in started counts every thread begun during the run, by the handlers or by
  // anyone else at the same time.
  const Int64 before = [] {
    std::lock_guard<std::mutex> g(counts().lock);
    return counts().started;
  }();
  Int32 flags = 0;
  if (g_userBusy.load()) flags |= BACKGROUND_RUN_USER_BUSY;
  if (RenderIsRunning()) flags |= BACKGROUND_RUN_RENDERING;
  std::vector<BackgroundHandlerInfo> order = InstalledBackgroundHandlers();
  // Higher priority runs first; stable_sort keeps equal priorities in the order they were
  // installed.
  std::stable_sort(order.begin(), order.end(),
                   [](const BackgroundHandlerInfo& a, const BackgroundHandlerInfo& b) { return a.priority > b.priority; });
  // By class, so that a handler removed by an earlier one's work is not called.
  for (const BackgroundHandlerInfo& h : order) SendBackgroundEvent(h.classId, BACKGROUND_EVENT_RUN, flags);
  std::lock_guard<std::mutex> g(counts().lock);
  return static_cast<Int32>(counts().started - before);
}

bool WaitForHostThreads(Int32 timeoutMs) {
  ThreadCounts& c = counts();
  std::unique_lock<std::mutex> g(c.lock);
  if (timeoutMs < 0) {
    c.idle.wait(g, [&c] { return c.running == 0; });
    return true;
  }
  // A timeout of zero only checks the count; wait_for answers false if threads still run when the
  // time is up.
  return c.idle.wait_for(g, std::chrono::milliseconds(timeoutMs), [&c] { return c.running == 0; });
}

Int32 RunningHostThreads() {
  std::lock_guard<std::mutex> g(counts().lock);
  return counts().running;
}

bool RenderIsRunning() { return g_renders.load() > 0; }
RenderRunningScope::RenderRunningScope() { ++g_renders; }
RenderRunningScope::~RenderRunningScope() { --g_renders; }

namespace testing {
void BreakThreadAt(const char* name, Int64 n) {
  ScriptedBreak& s = scripted();
  std::lock_guard<std::mutex> g(s.lock);
  s.name = name ? name : "";
  // A null name, or n of zero or less, leaves left at 0 and so disarms the break.
  s.left = name ? n : 0;
  s.armed.store(s.left > 0, std::memory_order_release);
}
void SetUserBusy(bool busy) { g_userBusy.store(busy); }
}  // namespace testing

}  // namespace hk
