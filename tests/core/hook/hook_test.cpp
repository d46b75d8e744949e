// The environment scene hook: sky registration by document events, the image-loading
// state machine of the scan, request and notice ownership, and its GL cube maps.
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bake/qw_texture_manager.h"
#include "gl/qw_gl.h"
#include "hooks/qw_hook.h"
#include "hostkit/bitmap.h"
#include "hostkit/evaluate.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/viewport.h"
#include "quartzwick.h"
#include "sky/qw_sky.h"
#include "alloc_fault.h"
#include "broken_shaders.h"
#include "test_support.h"

namespace {

// A float bitmap of the given size filled with one value; the caller owns it.
hk::Bitmap* filledBitmap(hk::Int32 w, hk::Int32 h, float value) {
  hk::Bitmap* b = hk::Bitmap::Alloc(HK_HERE);
  EXPECT_EQ(b->Init(w, h, 96), hk::IMAGERESULT_OK);
  const std::vector<float> row(static_cast<size_t>(w) * 3, value);
  for (hk::Int32 y = 0; y < h; ++y) b->SetLine(y, row.data());
  return b;
}

void writeEnvironment(const std::filesystem::path& file, float value) {
  hk::Bitmap* b = filledBitmap(16, 8, value);
  EXPECT_TRUE(b->Save(hk::Filename(file.string()), hk::FILEFORMAT_EXR));
  hk::Bitmap::Free(b);
}

// The host allocations the plug-in's own code made that are still live.
long pluginAllocations() {
  const std::vector<hk::LiveAllocation> live = hk::LiveAllocations();
  return std::count_if(live.begin(), live.end(),
                       [](const hk::LiveAllocation& a) { return a.file.find("/source/") != std::string::npos; });
}

class HookTest : public qwtest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_TRUE(registerSceneHook());
    ASSERT_TRUE(registerSkyObject());
    live_ = hk::LiveAllocationCount();
    pluginLive_ = pluginAllocations();
    doc_ = hk::Document::Alloc(HK_HERE);
    hk::InsertDocument(doc_);
    doc_->SetDocumentPath(hk::Filename(dir_.str()));
  }
  void TearDown() override {
    hk::FreeAllDocuments();
    freeSkyGlobals();
    freeTextureManager();
    HostTest::TearDown();
  }

  hk::Node* hookNode() { return doc_->FindSceneHook(ID_QW_HOOK); }
  qw_Hook* hook() { return hookNode()->GetNodeDataAs<qw_Hook>(); }
  const hk::Container& entry(size_t i) { return hook()->registry().at(i); }

  hk::Node* newSky(bool drawn = true) {
    hk::Node* sky = hk::Node::Alloc(ID_QW_SKY, HK_HERE);
    EXPECT_NE(sky, nullptr);
    if (sky && drawn) sky->GetDataInstance().SetBool(QW_SKY_DRAWN, true);
    return sky;
  }
  hk::Node* addSky(hk::Node* parent = nullptr) {
    hk::Node* sky = newSky();
    EXPECT_TRUE(doc_->InsertObject(sky, parent));
    return sky;
  }
  void setImage(hk::Node* sky, const char* name) { hk::UserSetParameter(sky, QW_SKY_IMAGE, hk::Filename(name)); }
  // The hook's evaluation alone, so that the sky's own Execute asks for no redraws.
  void scan() { hook()->Execute(hookNode(), doc_, hk::EXECUTIONFLAGS_EDITOR_EVALUATION); }
  // Hands the sky two small cube crosses (the smallest the upload takes), as a finished
  // build would.
  void giveSkyMaps(hk::Node* sky) {
    skyMapNotice notice{0, filledBitmap(32, 16, 0.5f), filledBitmap(32, 16, 0.25f), QW_SKYMAPS_NEW};
    sendSkyMapNotice(sky, notice);
  }
  static const qw_Sky* skyData(hk::Node* sky) { return sky->GetNodeDataAs<qw_Sky>(); }

  qwtest::TempDir dir_;
  hk::Document* doc_ = nullptr;
  size_t live_ = 0;
  long pluginLive_ = 0;
};

TEST_F(HookTest, DocumentEventsRegisterEverySkyOnceNestedOnesIncluded) {
  // A: sky under the first object; B: sky two levels below the second; C: a top-level sky.
  struct Case {
    hk::Int32 event;
    bool drawnAfter;  // a sky that was drawn before the event
  } cases[] = {
      {hk::DOCUMENTINFO_OPENED, false},
      {hk::DOCUMENTINFO_MERGED, true},
      {hk::DOCUMENTINFO_EXPORTING, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    hk::FreeAllDocuments();
    doc_ = hk::Document::Alloc(HK_HERE);
    hk::InsertDocument(doc_);
    hk::Node* first = hk::Node::Alloc(hk::TYPE_NULL, HK_HERE);
    hk::Node* second = hk::Node::Alloc(hk::TYPE_NULL, HK_HERE);
    hk::Node* middle = hk::Node::Alloc(hk::TYPE_NULL, HK_HERE);
    hk::Node* a = newSky();
    hk::Node* b = newSky();
    first->InsertUnder(a);
    second->InsertUnder(middle);
    middle->InsertUnder(b);
    // Built outside the document: only the top-level objects are announced as inserted.
    ASSERT_TRUE(doc_->InsertObject(first));
    ASSERT_TRUE(doc_->InsertObject(second));
    hk::Node* top = addSky();
    ASSERT_EQ(hook()->registry().size(), 1u) << "the inserted top-level sky";
    hk::TakeRedrawRequests();

    doc_->SendInfo(c.event);
    doc_->SendInfo(c.event);  // twice: still one entry per sky
    ASSERT_EQ(hook()->registry().size(), 3u);
    EXPECT_EQ(entry(0).GetLink(QW_HOOK_SKY_LINK, doc_), top);
    EXPECT_EQ(entry(1).GetLink(QW_HOOK_SKY_LINK, doc_), a);
    EXPECT_EQ(entry(2).GetLink(QW_HOOK_SKY_LINK, doc_), b);
    EXPECT_EQ(a->GetDataInstance().GetBool(QW_SKY_DRAWN), c.drawnAfter);
    EXPECT_EQ(b->GetDataInstance().GetBool(QW_SKY_DRAWN), c.drawnAfter);
    EXPECT_TRUE(top->GetDataInstance().GetBool(QW_SKY_DRAWN)) << "registered before: untouched";
    EXPECT_EQ(hk::TakeRedrawRequests(), 2);
  }
  const bool hasMarker = doc_->Materials().size() == 2;  // one per event 1021 of the last round
  EXPECT_TRUE(hasMarker);
}

TEST_F(HookTest, FileThatNeverLoadsIsTriedOnFiveEvaluationsThenGivenUp) {
  hk::Node* sky = addSky();
  setImage(sky, "missing.exr");
  giveSkyMaps(sky);
  hk::TakeRedrawRequests();
  struct Step {
    hk::Int32 tries;
    const char* path;
    size_t requests;
    hk::Int32 redraws;
  } steps[] = {
      {1, "", 0, 1}, {2, "", 0, 1}, {3, "", 0, 1}, {4, "", 0, 1}, {0, "missing.exr", 1, 0},
      {0, "missing.exr", 1, 0},  // given up: not tried again
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(::testing::Message() << "evaluation " << i + 1);
    scan();
    EXPECT_EQ(entry(0).GetInt32(QW_HOOK_LOAD_TRIES), steps[i].tries);
    EXPECT_EQ(entry(0).GetString(QW_HOOK_IMAGE_PATH).str(), steps[i].path);
    EXPECT_EQ(hook()->requests().size(), steps[i].requests);
    EXPECT_EQ(hk::TakeRedrawRequests(), steps[i].redraws);
  }
  EXPECT_EQ(hook()->requests()[0].flags, QW_SKYREQUEST_DELETE);
  EXPECT_EQ(hook()->requests()[0].image, nullptr);

  hook()->buildSkyMaps(doc_);
  EXPECT_TRUE(hook()->requests().empty());
  ASSERT_EQ(hook()->notices().size(), 1u);
  EXPECT_EQ(hook()->notices()[0].flags, QW_SKYMAPS_CLEARED);
  EXPECT_GT(skyData(sky)->irradiance()->GetBw(), 0) << "the sky keeps its maps until the notice arrives";
  scan();
  EXPECT_TRUE(hook()->notices().empty());
  EXPECT_TRUE(skyData(sky)->irradiance()->IsEmpty());
  EXPECT_TRUE(skyData(sky)->prefiltered()->IsEmpty());

  setImage(sky, "other-missing.exr");
  scan();
  EXPECT_EQ(entry(0).GetInt32(QW_HOOK_LOAD_TRIES), 1) << "a new name is tried again";
  hk::FreeAllDocuments();
  EXPECT_EQ(hk::LiveAllocationCount(), live_);
}

TEST_F(HookTest, EmptyNameDeletesTheMapsAtOnce) {
  hk::Node* sky = addSky();
  setImage(sky, "");
  sky->GetDataInstance().SetString(QW_SKY_IMAGE, "x");  // differs from the entry's ""
  sky->GetDataInstance().SetString(QW_SKY_IMAGE, "");
  hook()->registerSky(sky, doc_, hk::DOCUMENTINFO_MERGED);
  scan();
  EXPECT_TRUE(hook()->requests().empty()) << "the entry already stands for the empty name";
  writeEnvironment(dir_.path() / "env.exr", 0.5f);
  setImage(sky, "env.exr");
  scan();
  setImage(sky, "");
  scan();
  ASSERT_EQ(hook()->requests().size(), 2u);
  EXPECT_EQ(hook()->requests()[1].flags, QW_SKYREQUEST_DELETE);
  EXPECT_EQ(hk::TakeRedrawRequests(), 0);
}

TEST_F(HookTest, NamesBackAndForthQueueABuildEachTimeTheSameNameNone) {
  writeEnvironment(dir_.path() / "a.exr", 0.5f);
  writeEnvironment(dir_.path() / "b.exr", 0.25f);
  hk::Node* sky = addSky();
  struct Step {
    const char* name;
    bool build;
  } steps[] = {{"a.exr", true}, {"a.exr", false}, {"b.exr", true}, {"a.exr", true}, {"a.exr", false}};
  size_t queued = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    setImage(sky, s.name);
    scan();
    if (s.build) ++queued;
    ASSERT_EQ(hook()->requests().size(), queued);
    const skyMapRequest& last = hook()->requests().back();
    if (s.build) {
      EXPECT_EQ(last.flags, QW_SKYREQUEST_CREATE);
      ASSERT_NE(last.image, nullptr);
      EXPECT_EQ(last.image->GetBw(), 16);
    }
    EXPECT_EQ(entry(0).GetString(QW_HOOK_IMAGE_PATH).str(), s.name);
    EXPECT_EQ(entry(0).GetInt32(QW_HOOK_LOAD_TRIES), 0);
  }
  hk::FreeAllDocuments();
  EXPECT_EQ(hk::LiveAllocationCount(), live_) << "queued images are the hook's to free";
}

TEST_F(HookTest, UndrawnSkiesLoadNothing) {
  writeEnvironment(dir_.path() / "a.exr", 0.5f);
  hk::Node* sky = addSky();
  sky->GetDataInstance().SetBool(QW_SKY_DRAWN, false);
  setImage(sky, "a.exr");
  scan();
  EXPECT_TRUE(hook()->requests().empty());
  hook()->Execute(hookNode(), doc_, hk::EXECUTIONFLAGS_RENDER);
  EXPECT_TRUE(hook()->requests().empty()) << "a render evaluation does not scan";
}

class HookGLTest : public HookTest {
 protected:
  void SetUp() override {
    HookTest::SetUp();
    if (!hk::MakeViewportContextCurrent() || qwLoadGL() != 0) GTEST_SKIP() << "no viewport GL context";
  }
  bool isTexture(hk::Int32 name) {
    hk::MakeViewportContextCurrent();
    return name != 0 && glIsTexture(static_cast<GLuint>(name)) == GL_TRUE;
  }
};

TEST_F(HookGLTest, DeletedSkyIsMarkedMissingAndRestoredSkyRebuildsFromItsOwnMaps) {
  writeEnvironment(dir_.path() / "env.exr", 0.5f);
  hk::Node* sky = addSky();
  setImage(sky, "env.exr");
  scan();
  ASSERT_EQ(hook()->requests().size(), 1u);
  giveSkyMaps(sky);  // maps of this very image: the build reuses them, no GPU passes
  hook()->buildSkyMaps(doc_);
  const hk::Int32 specular = entry(0).GetInt32(QW_HOOK_SPECULAR_CUBEMAP);
  const hk::Int32 ambient = entry(0).GetInt32(QW_HOOK_AMBIENT_CUBEMAP);
  EXPECT_TRUE(isTexture(specular));
  EXPECT_TRUE(isTexture(ambient));
  EXPECT_EQ(sky->GetDataInstance().GetInt32(QW_SKY_SPECULAR_CUBEMAP), specular);
  EXPECT_EQ(sky->GetDataInstance().GetInt32(QW_SKY_AMBIENT_CUBEMAP), ambient);
  for (const std::string& s : hk::GetRecords().status)
    EXPECT_NE(s, "Quartzwick : Creating Sky Maps Please wait") << "reused maps need no GPU passes";
  ASSERT_EQ(hook()->notices().size(), 1u);
  EXPECT_EQ(hook()->notices()[0].flags, QW_SKYMAPS_NEW);
  scan();  // the sky takes the copies
  EXPECT_TRUE(skyData(sky)->previewReloadPending());

  sky->Remove();  // deleted (the caller keeps it, as an undo would)
  scan();
  EXPECT_EQ(entry(0).GetInt32(QW_HOOK_SKY_MISSING), 1);
  EXPECT_EQ(entry(0).GetString(QW_HOOK_IMAGE_PATH).str(), "");
  ASSERT_EQ(hook()->requests().size(), 1u);
  EXPECT_EQ(hook()->requests()[0].flags, QW_SKYREQUEST_DELETE);
  hook()->buildSkyMaps(doc_);
  EXPECT_FALSE(isTexture(specular));
  EXPECT_FALSE(isTexture(ambient));
  EXPECT_EQ(entry(0).GetInt32(QW_HOOK_SPECULAR_CUBEMAP), 0);
  EXPECT_TRUE(hook()->notices().empty()) << "no notice for a sky that is gone";

  ASSERT_TRUE(doc_->InsertObject(sky));  // undone
  EXPECT_EQ(hook()->registry().size(), 1u);
  scan();
  EXPECT_EQ(entry(0).GetInt32(QW_HOOK_SKY_MISSING), 0);
  ASSERT_EQ(hook()->requests().size(), 1u);
  EXPECT_EQ(hook()->requests()[0].flags, QW_SKYREQUEST_CREATE);
  hook()->buildSkyMaps(doc_);
  const hk::Int32 rebuilt = entry(0).GetInt32(QW_HOOK_SPECULAR_CUBEMAP);
  EXPECT_TRUE(isTexture(rebuilt));
  EXPECT_TRUE(isTexture(entry(0).GetInt32(QW_HOOK_AMBIENT_CUBEMAP)));

  // A notice whose sky is gone by delivery is freed by the hook.
  sky->Remove();
  scan();
  hk::Node::Free(sky);
  hk::FreeAllDocuments();
  EXPECT_EQ(hk::LiveAllocationCount(), live_);
}

// Builds of small crosses, each failed at one step: the status bar says the maps are
// finished exactly when both came out whole, and a build that did not finish says so
// there and on the console and hands the sky only the map that was made whole.
class HookBuildOutcomeTest : public HookGLTest {
 protected:
  static constexpr const char* kFinished = "Quartzwick : Finished Creating Cube Maps";
  static constexpr const char* kFailed = "Quartzwick : Creating Cube Maps Failed";
  void SetUp() override {
    HookGLTest::SetUp();
    if (IsSkipped()) return;
    hook()->setMapSizes({64, 32, 32, 16});
    writeEnvironment(dir_.path() / "a.exr", kValue);
    writeEnvironment(dir_.path() / "b.exr", kValue);
    sky_ = addSky();
  }
  // What the build handed the sky of one map.
  struct MapOutcome {
    bool given = false;  // the notice's cross, or a cube-map name in the entry or the sky
    bool whole = false;  // the cross holds the environment and both name its live cube map
  };
  struct Outcome {
    bool faulted = false;   // the fault happened during the build
    bool finished = false;  // the status bar said the maps are finished
    bool whole = false;     // both maps given whole
    MapOutcome irradiance, prefiltered;
    std::string lastStatus;
    size_t consoleLines = 0;
    std::string console;  // every line, one after the other
  };
  // Queues a build of the next image (the names take turns, so each is a new one) and
  // runs it through the hook's build message between `arm` and `disarm` of a fault;
  // `pending` tells afterwards whether the fault is still to come.
  Outcome build(const std::function<void()>& arm, const std::function<bool()>& pending,
                const std::function<void()>& disarm, bool skyHoldsItsMaps = false) {
    scan();  // the last build's maps reach the sky before its name changes
    turn_ = !turn_;
    setImage(sky_, turn_ ? "a.exr" : "b.exr");
    scan();
    EXPECT_EQ(hook()->requests().size(), 1u);
    if (skyHoldsItsMaps) {  // maps of this very image, as a finished build leaves them
      skyMapNotice held{0, filledBitmap(64, 32, kValue), filledBitmap(32, 16, kValue), QW_SKYMAPS_NEW};
      sendSkyMapNotice(sky_, held);
    }
    hk::ClearRecords();
    arm();
    hookNode()->Message(MSG_QW_BUILD_ENVIRONMENT, doc_);
    Outcome o;
    o.faulted = !pending();
    disarm();
    const hk::Records& r = hk::GetRecords();
    o.finished = std::find(r.status.begin(), r.status.end(), kFinished) != r.status.end();
    o.lastStatus = r.status.empty() ? "" : r.status.back();
    o.consoleLines = r.console.size();
    for (const std::string& line : r.console) o.console += line + "\n";
    const skyMapNotice* notice = hook()->notices().empty() ? nullptr : &hook()->notices().back();
    o.irradiance = mapOutcome(notice ? notice->irradiance : nullptr, QW_HOOK_AMBIENT_CUBEMAP, QW_SKY_AMBIENT_CUBEMAP);
    o.prefiltered =
        mapOutcome(notice ? notice->prefiltered : nullptr, QW_HOOK_SPECULAR_CUBEMAP, QW_SKY_SPECULAR_CUBEMAP);
    o.whole = o.irradiance.whole && o.prefiltered.whole;
    return o;
  }
  MapOutcome mapOutcome(const hk::Bitmap* cross, hk::Int32 entryId, hk::Int32 skyId) {
    const hk::Int32 name = entry(0).GetInt32(entryId);
    const hk::Int32 skyName = sky_->GetDataInstance().GetInt32(skyId);
    return {cross || name != 0 || skyName != 0, holds(cross, kValue) && isTexture(name) && skyName == name};
  }
  // Every pixel of the cross within a small distance of `value`.
  static bool holds(const hk::Bitmap* cross, float value) {
    if (!cross || cross->GetBw() < 1) return false;
    std::vector<float> row(size_t(cross->GetBw()) * 3);
    for (hk::Int32 y = 0; y < cross->GetBh(); ++y) {
      cross->GetLine(y, row.data());
      for (float v : row)
        if (!(std::fabs(v - value) < 0.01f)) return false;
    }
    return true;
  }
  static constexpr float kValue = 0.5f;
  hk::Node* sky_ = nullptr;
  bool turn_ = false;
};

// Where a build fails, which map the sky still receives: a map whose own program, pass or
// upload failed, or that was left half made, is dropped; the other is handed over whole.
// A failure is known by the console's words; the first row they hold is the one.
struct BuildFailurePoint {
  const char* name;
  const char* words;  // on the console when the build fails there
  bool irradiance, prefiltered;  // given to the sky
  bool madeHere;  // the test makes the build fail there
};
constexpr BuildFailurePoint kBuildFailurePoints[] = {
    {"the GL context", "QuartzWick environment creation Failed.", false, false, false},
    {"the image's size", "cannot be used (GL texture limit", false, false, true},
    {"the image's texture", "the image could not be made a texture", false, false, false},
    {"the SH coefficient program", "compile Failed. (comp sh)", false, true, true},
    {"the SH apply program", "compile Failed. (apply sh)", false, true, true},
    {"the irradiance passes", "no irradiance map", false, true, true},
    {"the irradiance cube map", "the irradiance cube map could not be made", false, true, true},
    {"the prefilter program", "compile Failed. (filter)", true, false, true},
    {"the prefiltered cross", "no prefiltered map", true, false, true},
    {"a prefilter tile", "the prefiltered map has tiles left unwritten", true, false, true},
    {"the prefiltered cube map", "the prefiltered cube map could not be made", true, false, true},
};

TEST_F(HookBuildOutcomeTest, AFailedBuildHandsOverOnlyTheMapMadeWhole) {
  const auto none = [] {};
  const auto neverPending = [] { return false; };
  std::map<std::string, long> seen;  // failure point -> builds that failed there
  // Checks one build's outcome against its row; a build cut short by an exception has
  // none, but gives only whole maps too.
  const auto check = [&](const Outcome& o, bool mayBeCutShort) {
    SCOPED_TRACE(o.console);
    EXPECT_TRUE(!o.irradiance.given || o.irradiance.whole) << "a half-made irradiance map";
    EXPECT_TRUE(!o.prefiltered.given || o.prefiltered.whole) << "a half-made prefiltered map";
    if (o.whole) return;
    EXPECT_GT(o.consoleLines, 0u) << "a build that did not finish says why";
    for (const BuildFailurePoint& point : kBuildFailurePoints) {
      if (o.console.find(point.words) == std::string::npos) continue;
      SCOPED_TRACE(point.name);
      ++seen[point.name];
      EXPECT_EQ(o.irradiance.given, point.irradiance);
      EXPECT_EQ(o.prefiltered.given, point.prefiltered);
      return;
    }
    EXPECT_TRUE(mayBeCutShort && o.console.find("cut short") != std::string::npos) << "an unknown failure point";
  };

  // Each program of the build fails to link.
  for (const char* marker : {"PrefilterEnvMap(int(ccp.w)", "ivec2 lm[9]", "applySphericalHarmonics(ccp.xyz"}) {
    SCOPED_TRACE(marker);
    std::unique_ptr<qwtest::BrokenOwnShaders> broken;
    const Outcome o = build([&] { broken = std::make_unique<qwtest::BrokenOwnShaders>(marker); }, neverPending,
                            [&] { broken.reset(); });
    EXPECT_FALSE(o.finished);
    EXPECT_EQ(o.lastStatus, kFailed);
    check(o, false);
  }

  // Every allocation of the build fails in turn.
  struct Row {
    const char* name;
    bool skyHoldsItsMaps;  // the build only copies and uploads them
    bool throws;           // standard allocations throw; else the host's answer null
  } rows[] = {{"host allocations, maps built on the GPU", false, false},
              {"host allocations, maps the sky still holds", true, false},
              // The GL driver's own allocations cannot take an exception, so standard
              // allocations throw only where no program is compiled.
              {"standard allocations, maps the sky still holds", true, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    long faults = 0;
    for (long k = 0;; ++k) {
      SCOPED_TRACE(::testing::Message() << "allocation " << k);
      ASSERT_LT(k, 5000) << "the build never ends without its fault";
      const Outcome o = row.throws ? build([k] { qwtest::ThrowOnThisThreadAfter(k); },
                                           [] { return qwtest::ThisThreadThrowPending(); },
                                           [] { qwtest::ThrowOnThisThreadAfter(-1); }, row.skyHoldsItsMaps)
                                   : build([k] { hk::testing::FailAllocations(k, 1); },
                                           [] { return hk::testing::PendingAllocationFailures() > 0; },
                                           [] { hk::testing::FailAllocations(0, 0); }, row.skyHoldsItsMaps);
      // The finished text needs memory of its own: a throw may take it from a whole build.
      if (row.throws) {
        EXPECT_TRUE(!o.finished || o.whole) << "last status: " << o.lastStatus;
      } else {
        EXPECT_EQ(o.finished, o.whole) << "last status: " << o.lastStatus;
        // A throw outside the build's own steps ends the message where it happens.
        if (!o.whole) {
          EXPECT_EQ(o.lastStatus, kFailed);
        }
      }
      check(o, row.throws);
      if (!o.faulted) {
        EXPECT_TRUE(o.whole) << "the build without a fault";
        break;
      }
      ++faults;
    }
    EXPECT_GT(faults, 2) << "the build allocates at several steps";
  }
  // An image beyond the GL texture limit makes no maps at all.
  GLint maxSize = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
  hk::Bitmap* wide = filledBitmap(maxSize + 1, 2, kValue);
  ASSERT_TRUE(wide->Save(hk::Filename((dir_.path() / "a.exr").string()), hk::FILEFORMAT_EXR));
  ASSERT_TRUE(wide->Save(hk::Filename((dir_.path() / "b.exr").string()), hk::FILEFORMAT_EXR));
  hk::Bitmap::Free(wide);
  const Outcome o = build(none, neverPending, none);
  EXPECT_FALSE(o.finished);
  EXPECT_EQ(o.lastStatus, kFailed);
  EXPECT_EQ(o.consoleLines, 2u) << "the limit's line and the maps' line";
  check(o, false);
  for (const BuildFailurePoint& point : kBuildFailurePoints) {
    if (point.madeHere) {
      EXPECT_GT(seen[point.name], 0) << point.name << " never failed";
    }
  }
  hk::FreeAllDocuments();
  // What the plug-in made is all gone (a throw inside the host kit's own calls may leave
  // the host's allocations behind; those are the host's).
  EXPECT_EQ(pluginAllocations(), pluginLive_);
}

TEST_F(HookGLTest, FreeDeletesTheCubeMapsInTheViewportContext) {
  writeEnvironment(dir_.path() / "env.exr", 0.5f);
  hk::Node* sky = addSky();
  setImage(sky, "env.exr");
  scan();
  giveSkyMaps(sky);
  hook()->buildSkyMaps(doc_);
  const hk::Int32 specular = entry(0).GetInt32(QW_HOOK_SPECULAR_CUBEMAP);
  const hk::Int32 ambient = entry(0).GetInt32(QW_HOOK_AMBIENT_CUBEMAP);
  ASSERT_TRUE(isTexture(specular));
  ASSERT_TRUE(isTexture(ambient));
  hk::ReleaseViewportContext();  // as after a final render: the host must make it current again
  hk::FreeAllDocuments();
  EXPECT_FALSE(isTexture(specular));
  EXPECT_FALSE(isTexture(ambient));
  EXPECT_EQ(hk::LiveAllocationCount(), live_);
}

// A stand-in for the QuartzWick material: counts the texture checks it is sent.
class CountingMaterial : public hk::MaterialData {
 public:
  static hk::NodeData* Alloc() { return hk::NewObj<CountingMaterial>(HK_HERE); }
  bool Message(hk::Node* node, hk::Int32 type, void*) override {
    if (type == MSG_QW_CHECK_TEXTURES) node->GetDataInstance().SetInt32(1, node->GetDataInstance().GetInt32(1) + 1);
    return true;
  }
};

TEST_F(HookTest, ActivationChecksTexturesOfQuartzWickMaterialsAmongTheFirst5000) {
  ASSERT_TRUE(hk::RegisterMaterialPlugin(ID_QW_MATERIAL, "test material", 0, CountingMaterial::Alloc, ""));
  hk::Document* other = hk::Document::Alloc(HK_HERE);
  for (int i = 0; i < 6000; ++i)
    other->InsertMaterial(hk::Node::Alloc(i % 2 == 0 ? ID_QW_MATERIAL : hk::TYPE_STANDARD_MATERIAL, HK_HERE));
  hk::InsertDocument(other, false);
  ASSERT_EQ(hk::GetActiveDocument(), doc_);
  ASSERT_TRUE(hk::SetActiveDocument(other));
  int checked = 0;
  for (size_t i = 0; i < other->Materials().size(); ++i) {
    const hk::Int32 count = other->Materials()[i]->GetDataInstance().GetInt32(1);
    checked += count;
    if (i % 2 == 0) {
      EXPECT_EQ(count, i < 5000 ? 1 : 0) << "material " << i;
    }
  }
  EXPECT_EQ(checked, 2500);
}

TEST_F(HookTest, ExportAddsTheMarkerMaterialOnObjectsOfQuartzWickMaterials) {
  ASSERT_TRUE(hk::RegisterMaterialPlugin(ID_QW_MATERIAL, "test material", 0, CountingMaterial::Alloc, ""));
  hk::Node* qw = hk::Node::Alloc(ID_QW_MATERIAL, HK_HERE);
  hk::Node* plain = hk::Node::Alloc(hk::TYPE_STANDARD_MATERIAL, HK_HERE);
  doc_->InsertMaterial(qw);
  doc_->InsertMaterial(plain);
  hk::Node* ball = hk::Node::Alloc(hk::TYPE_SPHERE, HK_HERE);
  hk::Node* box = hk::Node::Alloc(hk::TYPE_BOX, HK_HERE);
  for (auto [object, material] : {std::pair{ball, qw}, std::pair{box, plain}}) {
    hk::Node* tag = hk::Node::Alloc(hk::TYPE_TEXTURE_TAG, HK_HERE);
    tag->SetParameter(hk::TEXTURETAG_MATERIAL, hk::Link(material));
    object->InsertTag(tag);
    doc_->InsertObject(object);
  }
  doc_->SendInfo(hk::DOCUMENTINFO_EXPORTING);
  ASSERT_EQ(doc_->Materials().size(), 3u);
  hk::Node* marker = doc_->Materials()[2];
  EXPECT_EQ(marker->GetType(), hk::TYPE_STANDARD_MATERIAL);
  EXPECT_EQ(marker->GetName().str(), QW_MARKER_MATERIAL_NAME);
  ASSERT_EQ(ball->Tags().size(), 3u);
  EXPECT_EQ(ball->Tags()[1]->GetDataInstance().GetLink(hk::TEXTURETAG_MATERIAL, doc_), marker);
  EXPECT_EQ(ball->Tags()[2]->GetType(), hk::TYPE_SELECTION_TAG);
  EXPECT_EQ(ball->Tags()[2]->GetName().str(), QW_MARKER_SELECTION_NAME);
  EXPECT_EQ(ball->Tags()[1]->GetDataInstance().GetString(hk::TEXTURETAG_RESTRICTION).str(), QW_MARKER_SELECTION_NAME);
  EXPECT_EQ(box->Tags().size(), 1u) << "objects of other materials are left alone";
}

TEST_F(HookTest, EveryMessageIsAnsweredTrueAndBakeRequestsReachTheManager) {
  textureJobRequest request;
  request.document = doc_;
  EXPECT_TRUE(sendTextureJobRequest(doc_, request));
  ASSERT_GE(request.jobId, QW_FIRST_JOB_ID);
  const textureJob* job = qwTextureManager()->findJob(request.jobId);
  ASSERT_NE(job, nullptr);
  textureJobCancel notMeant{request.jobId, 0};
  EXPECT_TRUE(hookNode()->Message(MSG_QW_CANCEL_TEXTURE_JOB, &notMeant));
  EXPECT_FALSE(job->done) << "a cancel whose switch is off does nothing";
  EXPECT_TRUE(sendTextureJobCancel(doc_, request.jobId));
  EXPECT_TRUE(job->done);
  textureJobRequest noDocument;
  EXPECT_TRUE(sendTextureJobRequest(doc_, noDocument));
  EXPECT_EQ(noDocument.jobId, 0) << "a null document makes no job";
  EXPECT_TRUE(hookNode()->Message(MSG_QW_ADD_TEXTURE_JOB, nullptr));
  EXPECT_TRUE(hookNode()->Message(MSG_QW_CANCEL_TEXTURE_JOB, nullptr));
  doc_->SendInfo(hk::DOCUMENTINFO_CLOSING);
  EXPECT_EQ(qwTextureManager()->jobCount(), 0) << "the closing document's jobs leave at once";
  EXPECT_TRUE(hookNode()->Message(MSG_QW_BUILD_ENVIRONMENT, nullptr));
  EXPECT_TRUE(hookNode()->Message(hk::MSG_DOCUMENTINFO, nullptr));
  EXPECT_TRUE(hookNode()->Message(12345, nullptr));
}

// A stand-in for the post effect, so that video posts of its type can be made.
class PostStandIn : public hk::VideoPostData {
 public:
  static hk::NodeData* Alloc() { return hk::NewObj<PostStandIn>(HK_HERE); }
};

TEST_F(HookTest, OnlyASwitchedOnPostEffectIsFound) {
  ASSERT_TRUE(hk::RegisterVideoPostPlugin(ID_QW_POST, "test post", 0, PostStandIn::Alloc, ""));
  EXPECT_EQ(findEnabledPostEffect(doc_), nullptr) << "no post effect";
  EXPECT_EQ(findEnabledPostEffect(nullptr), nullptr);
  hk::Node* post = hk::Node::Alloc(ID_QW_POST, HK_HERE);
  doc_->GetActiveRenderSettings()->InsertUnder(post);
  EXPECT_EQ(findEnabledPostEffect(doc_), post);
  post->SetBit(hk::NBIT_DISABLED);
  EXPECT_EQ(findEnabledPostEffect(doc_), nullptr) << "switched off";
}

}  // namespace
