// Who owns the bitmaps that travel in the private messages.
#include "hooks/qw_messages.h"
#include "hostkit/bitmap.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/plugin.h"
#include "quartzwick.h"
#include "test_support.h"

namespace {

constexpr hk::Int32 kTestSky = 1999001;

// Stands in for a receiver: takes what `take*` says, records what it saw.
struct Receiver : hk::ObjectData {
  // Static, so values set by one test remain for later ones; each test that sends a sky-map notice
  // sets both flags first.
  static inline bool takePrefiltered = false;
  static inline bool takeIrradiance = false;
  // Width of the full bitmap seen during MSG_QW_TEXTURE_JOB_DONE, or -1 if it was null; static so
  // the test can read it after the call.
  static inline hk::Int32 copiedWidth = 0;
  hk::Bitmap* prefiltered = nullptr;
  hk::Bitmap* irradiance = nullptr;
  static hk::NodeData* Alloc() { return hk::NewObj<Receiver>(HK_HERE); }
  // Receiver owns the bitmaps it took, so freeing the node releases them.
  void Free(hk::Node*) override {
    hk::Bitmap::Free(prefiltered);
    hk::Bitmap::Free(irradiance);
  }
  bool Message(hk::Node*, hk::Int32 id, void* data) override {
    if (id == MSG_QW_SKY_SET_MAPS) {
      auto* n = static_cast<skyMapNotice*>(data);
      // takeNoticeBitmap moves the notice's pointer into the held field;
      // TakingReplacesTheHeldBitmap checks that a bitmap already held is freed.
      if (takePrefiltered) takeNoticeBitmap(n->prefiltered, prefiltered);
      if (takeIrradiance) takeNoticeBitmap(n->irradiance, irradiance);
    } else if (id == MSG_QW_GET_SKY_MAPS) {
      auto* m = static_cast<skyEnvMaps*>(data);
      // Lends the held pointers, and the receiver keeps ownership.
      m->prefiltered = prefiltered;
      m->irradiance = irradiance;
    } else if (id == MSG_QW_TEXTURE_JOB_DONE) {
      auto* r = static_cast<textureJobResult*>(data);
      copiedWidth = r->full ? r->full->GetBw() : -1;
    }
    // Returns true for every id, including ones it ignores.
    return true;
  }
};

// Stands in for the scene hook: records the requests it gets.
struct HookStandIn : hk::SceneHookData {
  // Message ids in arrival order; the test clears it before sending.
  static inline std::vector<hk::Int32> seen;
  static hk::NodeData* Alloc() { return hk::NewObj<HookStandIn>(HK_HERE); }
  bool Message(hk::Node*, hk::Int32 id, void* data) override {
    seen.push_back(id);
    // A fixed job id, so the test can see the request reached the hook and that the id came back
    // through the request.
    if (id == MSG_QW_ADD_TEXTURE_JOB) static_cast<textureJobRequest*>(data)->jobId = 100;
    return true;
  }
};

// A w-by-w/2 bitmap, e.g. 64 gives 64 x 32; each call adds one live allocation the test must
// account for.
hk::Bitmap* bitmap(hk::Int32 w) {
  hk::Bitmap* b = hk::Bitmap::Alloc(HK_HERE);
  b->Init(w, w / 2, 96);
  return b;
}

class MessagesTest : public qwtest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_TRUE(hk::RegisterObjectPlugin(kTestSky, "sky stand-in", 0, Receiver::Alloc, ""));
    sky_ = hk::Node::Alloc(kTestSky, HK_HERE);
    ASSERT_NE(sky_, nullptr);
    // Counted after the sky node exists, so expectations count only the bitmaps on top of it.
    baseline_ = hk::LiveAllocationCount();
  }
  void TearDown() override {
    hk::Node::Free(sky_);
    HostTest::TearDown();
  }
  hk::Node* sky_ = nullptr;
  size_t baseline_ = 0;
};

TEST_F(MessagesTest, SetMapsHandsOverWhatTheSkyTakesAndFreesTheRest) {
  struct Case {
    bool takeP, takeI;
  };
  // All four combinations of taking the prefiltered and irradiance maps.
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    Receiver::takePrefiltered = c.takeP;
    Receiver::takeIrradiance = c.takeI;
    // Both bitmaps are fresh; after sending, the notice must hold neither, whichever the sky took.
    skyMapNotice notice{0, bitmap(64), bitmap(32), QW_SKYMAPS_NEW};
    hk::Bitmap* p = notice.prefiltered;
    EXPECT_TRUE(sendSkyMapNotice(sky_, notice));
    EXPECT_EQ(notice.prefiltered, nullptr);
    EXPECT_EQ(notice.irradiance, nullptr);
    auto* r = sky_->GetNodeDataAs<Receiver>();
    EXPECT_EQ(r->prefiltered != nullptr, c.takeP);
    if (c.takeP) {
      EXPECT_EQ(r->prefiltered, p);
    }
    // Nothing but what the sky took is still allocated.
    EXPECT_EQ(hk::LiveAllocationCount(), baseline_ + (c.takeP ? 1 : 0) + (c.takeI ? 1 : 0));
    // Freed here so the next case's count again starts from baseline_.
    hk::Bitmap::Free(r->prefiltered);
    hk::Bitmap::Free(r->irradiance);
  }
}

TEST_F(MessagesTest, TakingReplacesTheHeldBitmap) {
  // Only the irradiance is taken, so the second notice's 16-wide bitmap replaces the first's
  // 32-wide one.
  Receiver::takePrefiltered = false;
  Receiver::takeIrradiance = true;
  skyMapNotice first{0, nullptr, bitmap(32), QW_SKYMAPS_NEW};
  sendSkyMapNotice(sky_, first);
  skyMapNotice second{0, nullptr, bitmap(16), QW_SKYMAPS_NEW};
  sendSkyMapNotice(sky_, second);
  auto* r = sky_->GetNodeDataAs<Receiver>();
  ASSERT_NE(r->irradiance, nullptr);
  EXPECT_EQ(r->irradiance->GetBw(), 16);
  // baseline_ + 1: the 32-wide bitmap is gone and only the 16-wide one remains.
  EXPECT_EQ(hk::LiveAllocationCount(), baseline_ + 1) << "the replaced bitmap was freed";
}

TEST_F(MessagesTest, GetSkyMapsLendsWithoutCopying) {
  auto* r = sky_->GetNodeDataAs<Receiver>();
  r->prefiltered = bitmap(64);
  // Non-null markers show that requestSkyMaps overwrites both fields even when the sky holds no
  // irradiance.
  skyEnvMaps maps{reinterpret_cast<hk::Bitmap*>(0x1), reinterpret_cast<hk::Bitmap*>(0x1)};
  EXPECT_TRUE(requestSkyMaps(sky_, maps));
  EXPECT_EQ(maps.prefiltered, r->prefiltered);
  EXPECT_EQ(maps.irradiance, nullptr) << "the sender clears both fields first";
  // Still one bitmap, so lending made no copy.
  EXPECT_EQ(hk::LiveAllocationCount(), baseline_ + 1);
}

TEST_F(MessagesTest, JobDoneLendsForTheCallAndFreesAfter) {
  textureJobResult result;
  result.jobId = 100;
  result.full = bitmap(256);
  result.small = bitmap(64);
  // sendTextureJobDone must clear this container entry too, as the Count() check shows.
  result.container.SetInt32(QW_TEXJOB_KEY, 1010);
  Receiver::copiedWidth = 0;
  EXPECT_TRUE(sendTextureJobDone(sky_, result));
  EXPECT_EQ(Receiver::copiedWidth, 256) << "the receiver saw the bitmap during the call";
  EXPECT_EQ(result.full, nullptr);
  EXPECT_EQ(result.small, nullptr);
  EXPECT_EQ(result.container.Count(), 0);
  // Both bitmaps were freed after the call, so the count is back to baseline_.
  EXPECT_EQ(hk::LiveAllocationCount(), baseline_);
}

TEST_F(MessagesTest, BakeRequestsTravelOnlyThroughTheDocumentsHook) {
  hk::Document* doc = hk::Document::Alloc(HK_HERE);
  textureJobRequest req;
  req.document = doc;
  // With no hook plugin registered yet, each sender returns false, and sendBuildEnvironment does
  // so for a null document as well.
  EXPECT_FALSE(sendTextureJobRequest(doc, req));
  EXPECT_EQ(req.jobId, 0) << "no hook, no job";
  EXPECT_FALSE(sendTextureJobCancel(doc, 0));
  EXPECT_FALSE(sendBuildEnvironment(nullptr));
  hk::Document::Free(doc);

  ASSERT_TRUE(hk::RegisterSceneHookPlugin(ID_QW_HOOK, "hook stand-in", 0, HookStandIn::Alloc, 0));
  doc = hk::Document::Alloc(HK_HERE);
  HookStandIn::seen.clear();
  EXPECT_TRUE(sendTextureJobCancel(doc, 7));
  EXPECT_TRUE(sendTextureJobRequest(doc, req));
  EXPECT_TRUE(sendBuildEnvironment(doc));
  EXPECT_EQ(req.jobId, 100);
  // Ids arrive in send order: cancel, add, build.
  EXPECT_EQ(HookStandIn::seen,
            (std::vector<hk::Int32>{MSG_QW_CANCEL_TEXTURE_JOB, MSG_QW_ADD_TEXTURE_JOB, MSG_QW_BUILD_ENVIRONMENT}));
  hk::Document::Free(doc);
}

}  // namespace
