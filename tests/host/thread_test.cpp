// Host threads, the background pump and its wait, shader clones with their links, the
// holder that keeps a clone out of the document's lists, and scripted shader answers.
#include <atomic>
#include <string>
#include <vector>

#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/render.h"
#include "hostkit/shader.h"
#include "hostkit/thread.h"
#include "test_support.h"

namespace {

// Counts its stop tests until one answers true (or `limit` passed).
class CountingThread : public hk::Thread {
 public:
  // A negative limit loops until TestBreak answers true. A limit of n stops after n tests even
  // without a break.
  explicit CountingThread(const char* name, hk::Int64 limit = -1) : name_(name), limit_(limit) {}
  // Ends and waits for a running Main before the members it touches are destroyed.
  ~CountingThread() override { End(true); }
  void Main() override {
    // Reset at each run so tests and broke describe only the latest run, while runs keeps counting
    // across starts.
    tests = 0;
    broke = false;
    ++runs;
    // With limit 1000 and no break, the loop leaves with tests at 1000 and broke false.
    while (limit_ < 0 || tests < limit_) {
      ++tests;
      if (TestBreak()) {
        broke = true;
        return;
      }
    }
  }
  const char* GetName() override { return name_; }
  // Atomic because Main writes these on the host thread while the test reads them on its own.
  std::atomic<hk::Int64> tests{0};
  std::atomic<bool> broke{false};
  std::atomic<int> runs{0};

 private:
  const char* name_;
  hk::Int64 limit_;
};

// The host's reset after each test also drops scripted breaks and a busy person.
class ThreadTest : public qwtest::HostTest {};

TEST_F(ThreadTest, StartEndAndTheStopTest) {
  CountingThread t("worker");
  EXPECT_FALSE(t.IsRunning());
  ASSERT_TRUE(t.Start(hk::THREADMODE_ASYNCHRONOUS, hk::THREADPRIORITY_NORMAL));
  EXPECT_TRUE(t.IsRunning()) << "runs until asked to end";
  // The asynchronous start made one host thread, counted by the host.
  EXPECT_EQ(hk::RunningHostThreads(), 1);
  t.End(true);
  EXPECT_FALSE(t.IsRunning());
  // End asked the thread to stop, so its TestBreak answered true.
  EXPECT_TRUE(t.broke);
  EXPECT_EQ(hk::RunningHostThreads(), 0);

  // A start while it runs ends the running Main first.
  ASSERT_TRUE(t.Start());
  // Ends the Main started on the line above and starts a new one.
  ASSERT_TRUE(t.Start());
  t.End(false);
  t.End(true);  // collects what End(false) left
  // One run from the first half and one for each of the two starts here gives 3.
  EXPECT_EQ(t.runs, 3);
}

TEST_F(ThreadTest, SynchronousStartRunsInsideTheCall) {
  CountingThread t("sync", 1000);
  // In synchronous mode Main runs to its limit inside Start, on the calling thread.
  ASSERT_TRUE(t.Start(hk::THREADMODE_SYNCHRONOUS, hk::THREADPRIORITY_CALLER));
  EXPECT_FALSE(t.IsRunning());
  EXPECT_EQ(t.tests, 1000) << "ran to its end before Start returned";
  EXPECT_EQ(t.GetPriority(), hk::THREADPRIORITY_CALLER);
  EXPECT_EQ(hk::RunningHostThreads(), 0) << "no host thread was made";
}

TEST_F(ThreadTest, TheScriptedBreakLandsOnTheNthTestOfTheNamedThreadOnly) {
  hk::testing::BreakThreadAt("chosen", 250);
  CountingThread other("other", 400);
  // Runs all 400 tests, since the scripted break is tied to the name "chosen".
  ASSERT_TRUE(other.Start(hk::THREADMODE_SYNCHRONOUS));
  EXPECT_FALSE(other.broke) << "another name is not counted";
  CountingThread chosen("chosen", 400);
  ASSERT_TRUE(chosen.Start(hk::THREADMODE_SYNCHRONOUS));
  EXPECT_TRUE(chosen.broke);
  // The break lands exactly on the 250th test.
  EXPECT_EQ(chosen.tests, 250);
  ASSERT_TRUE(chosen.Start(hk::THREADMODE_SYNCHRONOUS));
  // The same name started again runs its 400 tests unbroken.
  EXPECT_FALSE(chosen.broke) << "it breaks once";
}

// Handlers record the events they get; one starts a thread when asked to run.
struct PumpLog {
  std::vector<std::string> calls;
  CountingThread thread{"pumped", 10};
};
PumpLog* g_log = nullptr;

// Logs "name event flags". Only "starter", on a run event with no flags, starts the pumped thread.
hk::Int32 recordingHandler(void* data, hk::Int32 event, hk::Int32 flags, void*) {
  const char* name = static_cast<const char*>(data);
  g_log->calls.push_back(std::string(name) + " " + std::to_string(event) + " " + std::to_string(flags));
  if (event == hk::BACKGROUND_EVENT_RUN && flags == 0 && std::string(name) == "starter")
    g_log->thread.Start(hk::THREADMODE_ASYNCHRONOUS);
  return 1;
}

TEST_F(ThreadTest, ThePumpRunsHandlersByPriorityAndCountsTheThreadsTheyStart) {
  PumpLog log;
  g_log = &log;
  static char low[] = "low", starter[] = "starter", high[] = "high";
  // Installed with priorities 1, 10 and 100. The expected log shows the highest called first.
  ASSERT_TRUE(hk::InstallBackgroundHandler(recordingHandler, low, 1, 1));
  ASSERT_TRUE(hk::InstallBackgroundHandler(recordingHandler, starter, 2, 10));
  ASSERT_TRUE(hk::InstallBackgroundHandler(recordingHandler, high, 3, 100));
  // One thread was started during the pump, by "starter".
  EXPECT_EQ(hk::RunBackgroundHandlers(), 1);
  // A negative timeout waits without limit. The pumped thread stops after its 10 tests.
  EXPECT_TRUE(hk::WaitForHostThreads(-1));
  EXPECT_FALSE(log.thread.IsRunning());
  const std::vector<std::string> first = {"high 102 0", "starter 102 0", "low 102 0"};
  EXPECT_EQ(log.calls, first);

  // A busy person and a running render are told; the handler starts nothing then.
  log.calls.clear();
  hk::testing::SetUserBusy(true);
  {
    const hk::RenderRunningScope render;
    // With a busy person and a running render, the flags are non-zero, so "starter" starts nothing
    // and the count is 0.
    EXPECT_EQ(hk::RunBackgroundHandlers(), 0);
  }
  hk::testing::SetUserBusy(false);
  ASSERT_EQ(log.calls.size(), 3u);
  EXPECT_EQ(log.calls[0], "high 102 10");
  // Cleared because log is destroyed when the test returns.
  g_log = nullptr;
}

TEST_F(ThreadTest, TheWaitAnswersFalseWhenTheTimeRunsOut) {
  CountingThread forever("forever");
  ASSERT_TRUE(forever.Start());
  // forever has no limit, so the 20 wait runs out while it still runs.
  EXPECT_FALSE(hk::WaitForHostThreads(20));
  forever.End(true);
  // With no thread left, even a zero wait answers true.
  EXPECT_TRUE(hk::WaitForHostThreads(0));
}

TEST_F(ThreadTest, ClonedLinksFollowTheCloneAndTheHolderKeepsItUnlisted) {
  // Taken first so the final check proves that everything allocated here was freed.
  const size_t live = hk::LiveAllocationCount();
  hk::Document* doc = hk::Document::Alloc(HK_HERE);
  hk::Node* mat = hk::Node::Alloc(hk::TYPE_STANDARD_MATERIAL, HK_HERE);
  ASSERT_TRUE(doc->InsertMaterial(mat));
  hk::Node* outer = hk::Node::Alloc(hk::TYPE_CHECKER_SHADER, HK_HERE);
  hk::Node* inner = hk::Node::Alloc(hk::TYPE_COLOR_SHADER, HK_HERE);
  hk::Node* elsewhere = hk::Node::Alloc(hk::TYPE_COLOR_SHADER, HK_HERE);
  ASSERT_TRUE(mat->InsertUnder(outer));
  ASSERT_TRUE(outer->InsertUnder(inner));
  ASSERT_TRUE(mat->InsertUnder(elsewhere));
  // One link points inside the subtree that will be cloned, the other to a sibling outside it.
  outer->GetDataInstance().SetLink(5000, inner);
  outer->GetDataInstance().SetLink(5001, elsewhere);

  hk::LinkTranslation none;
  // Init refuses a null document, and Clone on the uninitialised translation gives null.
  EXPECT_FALSE(none.Init(nullptr));
  EXPECT_EQ(none.Clone(outer, HK_HERE), nullptr);

  hk::LinkTranslation translation;
  ASSERT_TRUE(translation.Init(doc));
  hk::Node* clone = translation.Clone(outer, HK_HERE);
  ASSERT_NE(clone, nullptr);
  // Links are rewired only by Translate, after the clone exists.
  ASSERT_TRUE(translation.Translate());
  hk::Node* cloneInner = clone->GetDown();
  ASSERT_NE(cloneInner, nullptr);
  EXPECT_EQ(clone->GetDataInstance().GetLinkValue(5000).Serial(), cloneInner->Serial()) << "inside: the copy";
  EXPECT_EQ(clone->GetDataInstance().GetLinkValue(5001).Serial(), elsewhere->Serial()) << "outside: kept";

  EXPECT_EQ(hk::Node::AllocHolder(nullptr, HK_HERE), nullptr);
  hk::Node* holder = hk::Node::AllocHolder(doc, HK_HERE);
  ASSERT_NE(holder, nullptr);
  // Under the holder the clone belongs to the document, yet neither the serial lookup nor the
  // material list sees it.
  ASSERT_TRUE(holder->InsertUnder(clone));
  EXPECT_EQ(clone->GetDocument(), doc);
  EXPECT_EQ(cloneInner->GetDocument(), doc);
  EXPECT_EQ(doc->FindBySerial(clone->Serial()), nullptr) << "no document walk finds it";
  EXPECT_EQ(doc->Materials().size(), 1u);
  // The holder, and the clone under it, are freed before the document.
  hk::Node::Free(holder);
  hk::Document::Free(doc);
  EXPECT_EQ(hk::LiveAllocationCount(), live);
}

TEST_F(ThreadTest, ScriptedShaderInitAnswersComeFirstThenTheRealOnes) {
  hk::Node* shader = hk::Node::Alloc(hk::TYPE_COLOR_SHADER, HK_HERE);
  // The next 2 calls answer NOT_READY. After that, the real answer is given.
  hk::testing::ScriptShaderInit(hk::SHADERINIT_NOT_READY, 2);
  const hk::RenderStart start;
  EXPECT_EQ(hk::ShaderInitRender(shader, start), hk::SHADERINIT_NOT_READY);
  EXPECT_EQ(hk::ShaderInitRender(shader, start), hk::SHADERINIT_NOT_READY);
  EXPECT_EQ(hk::ShaderInitRender(shader, start), hk::SHADERINIT_OK);
  hk::Node::Free(shader);
}

}  // namespace
