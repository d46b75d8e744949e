// No exception crosses from the plug-in into the host. Every kind of operation the host
// calls is driven with memory running out at each allocation it makes in turn: the
// standard library's (std::bad_alloc from a container or string) and the host
// allocator's (a null answer). Each call answers as that operation fails, nothing leaves
// it, and the object still works afterwards.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "alloc_fault.h"
#include "hooks/qw_messages.h"
#include "hostkit/description.h"
#include "hostkit/evaluate.h"
#include "hostkit/gui.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/plugin.h"
#include "hostkit/render.h"
#include "hostkit/shader.h"
#include "quartzwick.h"
#include "quartzwick_prefs.h"
#include "qw_guard.h"
#include "qw_main.h"
#include "sky/qw_sky_params.h"
#include "sky_usercontrol/qw_sky_usercontrol.h"
#include "test_support.h"

namespace {

// Most allocations one call is walked through; every case here makes fewer.
constexpr long kMaxAllocations = 4000;

class GuardTest : public qwtest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    folder_ = hk::Filename(std::filesystem::path(QW_PLUGIN_PATH).parent_path().string());
    ASSERT_EQ(pluginMain(1, &table_, nullptr, &folder_), 1);
    ASSERT_EQ(pluginMain(6, reinterpret_cast<void*>(intptr_t(1)), nullptr, nullptr), 1) << "resources";
    ASSERT_EQ(pluginMain(2, nullptr, nullptr, nullptr), 1) << "every registration";
    doc_ = hk::Document::Alloc(HK_HERE);
    hk::InsertDocument(doc_, true);
  }
  void TearDown() override {
    qwtest::ThrowOnThisThreadAfter(-1);
    hk::testing::FailAllocations(0, 0);
    hk::FreeAllDocuments();
    pluginMain(3, nullptr, nullptr, nullptr);
    HostTest::TearDown();
  }

  hk::Node* object(hk::Int32 type) {
    hk::Node* n = hk::Node::Alloc(type, HK_HERE);
    EXPECT_NE(n, nullptr);
    if (n) {
      EXPECT_TRUE(doc_->InsertObject(n));
    }
    return n;
  }
  hk::Node* material(hk::Int32 type) {
    hk::Node* n = hk::Node::Alloc(type, HK_HERE);
    EXPECT_NE(n, nullptr);
    if (n) {
      EXPECT_TRUE(doc_->InsertMaterial(n));
    }
    return n;
  }
  hk::Node* videoPost(hk::Int32 type) {
    hk::Node* n = hk::Node::Alloc(type, HK_HERE);
    EXPECT_NE(n, nullptr);
    if (n) {
      EXPECT_TRUE(doc_->GetActiveRenderSettings()->InsertUnder(n));
    }
    return n;
  }
  template <class T>
  static T* data(hk::Node* n) {
    return static_cast<T*>(n->GetNodeData());
  }

  hk::HostTable table_;
  hk::Filename folder_;
  hk::Document* doc_ = nullptr;
};

// One operation as the host calls it: `call` answers what the operation answered (as a
// number), `failed` is its answer when it fails.
struct Entry {
  std::string name;
  std::string operation;  // as the console line names it
  std::function<long long()> call;
  long long failed;
  std::function<void()> prepare = [] {};  // before each call, with memory enough
};

// Walks the allocations of one call: the k-th throws, k = 0, 1, ... until the call makes
// fewer than k + 1. A throw the call took answers `failed`; nothing leaves the call.
void walkThrows(const Entry& e) {
  SCOPED_TRACE(e.name);
  long k = 0;
  for (; k < kMaxAllocations; ++k) {
    e.prepare();
    const long caughtBefore = qwCaughtFailures();
    long long answer = 0;
    bool escaped = false;
    {
      qwtest::ThrowOnThisThread armed(k);
      try {
        answer = e.call();
      } catch (...) {
        escaped = true;
      }
      if (qwtest::ThisThreadThrowPending()) break;  // the call is done before allocation k
    }
    ASSERT_FALSE(escaped) << "an exception left the call at allocation " << k;
    // A failure an operation called inside took (a new node's Init) is that one's answer.
    const char* last = qwLastFailedOperation();
    if (qwCaughtFailures() != caughtBefore && last && e.operation == last) {
      EXPECT_EQ(answer, e.failed) << "allocation " << k;
    }
  }
  EXPECT_GT(k, 0) << "the call allocates nothing: it never meets a throw";
  EXPECT_LT(k, kMaxAllocations);
}

// The same with the host allocator answering null at each of its allocations in turn.
void walkNulls(const Entry& e) {
  SCOPED_TRACE(e.name);
  for (long k = 0; k < kMaxAllocations; ++k) {
    e.prepare();
    hk::testing::FailAllocations(k, 1);
    bool escaped = false;
    try {
      e.call();
    } catch (...) {
      escaped = true;
    }
    const bool done = hk::testing::PendingAllocationFailures() > 0;
    hk::testing::FailAllocations(0, 0);
    ASSERT_FALSE(escaped) << "an exception left the call at host allocation " << k;
    if (done) break;
  }
}

TEST_F(GuardTest, EveryKindOfEntryAnswersItsFailureWhenMemoryRunsOut) {
  hk::Node* sky = object(ID_QW_SKY);
  sky->GetDataInstance().SetInt32(QW_SKY_MODE, 1);
  hk::Node* copy = hk::Node::Alloc(ID_QW_SKY, HK_HERE);
  hk::Node* mat = material(ID_QW_MATERIAL);
  hk::Node* post = videoPost(ID_QW_POST);
  hk::Node* mark = videoPost(ID_QW_POST_WATERMARK);
  hk::Node* env = videoPost(ID_QW_POST_ENVIRONMENT_RENDERER);
  hk::Node* hook = doc_->FindSceneHook(ID_QW_HOOK);
  ASSERT_TRUE(sky && copy && mat && post && mark && env && hook);
  hk::PluginRecord* prefs = hk::FindPlugin(ID_QW_PREFS);
  hk::PluginRecord* newMaterial = hk::FindPlugin(ID_QW_NEWMAT, hk::PLUGIN_COMMAND);
  hk::PluginRecord* gui = hk::FindPlugin(ID_QW_SKY_USERCONTROL, hk::PLUGIN_CUSTOMGUI);
  ASSERT_TRUE(prefs && newMaterial && newMaterial->command && gui && gui->customGui);
  hk::NodeData* prefsData = prefs->alloc();
  ASSERT_NE(prefsData, nullptr);
  hk::iCustomGui* control = gui->customGui->Alloc(hk::Container());
  ASSERT_NE(control, nullptr);

  const hk::RenderStart start{doc_, doc_->GetActiveRenderSettings(), 1};
  hk::testing::HitScript script;
  script.lights.resize(3);
  for (hk::RenderLight& l : script.lights) l.color = hk::Vector(1.0);
  hk::HitData hit;
  hk::testing::AttachHitScript(&hit, &script);
  hit.rayDirection = {0, 0, 1};
  hit.gn = hit.n = {0, 0, -1};
  hit.tangent = {1, 0, 0};
  hit.binormal = {0, 1, 0};
  // One hit as the renderer drives it: GetOpacity makes the thread's record, ShadeHit
  // grows its per-light lists. A failed hit is transparent.
  auto shade = [&](hk::Node* m) {
    data<hk::MaterialData>(m)->GetOpacity(m, &hit);
    data<hk::MaterialData>(m)->ShadeHit(m, &hit);
    return static_cast<long long>(hit.alpha * 1000);
  };
  int images = 0;
  hk::Description description;
  hk::UInt32 flags = 0;
  hk::TriState linked;
  linked.value = hk::Data(hk::Link(sky));
  skyMapNotice clear;
  clear.flags = 2;
  textureJobRequest job;
  job.document = doc_;

  // Rendering, so that the per-hit calls have their records.
  ASSERT_EQ(data<hk::MaterialData>(mat)->BeginRender(mat, start), hk::MATERIALINIT_OK);

  const auto yes = [](bool b) { return static_cast<long long>(b); };
  hk::Node* fresh = nullptr;  // a material that has not rendered yet
  const std::vector<Entry> entries = {
      {"material: per hit", "ShadeHit", [&] { return shade(mat); }, 0},
      {"object: Init", "Init", [&] { return yes(data<hk::ObjectData>(sky)->Init(sky)); }, 0},
      {"object: GetDescription", "GetDescription",
       [&] { return yes(data<hk::ObjectData>(sky)->GetDescription(sky, &description, flags)); }, 0},
      {"object: Message", "Message",
       [&] { return yes(data<hk::ObjectData>(sky)->Message(sky, MSG_QW_SKY_SET_MAPS, &clear)); }, 0},
      {"object: CopyTo", "CopyTo",
       [&] { return yes(data<hk::ObjectData>(sky)->CopyTo(copy->GetNodeData(), sky, copy)); }, 0},
      {"material: Init", "Init", [&] { return yes(data<hk::MaterialData>(mat)->Init(mat)); }, 0},
      {"material: BeginRender", "BeginRender",
       [&] { return static_cast<long long>(data<hk::MaterialData>(fresh)->BeginRender(fresh, start)); },
       hk::MATERIALINIT_OUTOFMEMORY,
       [&] {
         if (fresh) data<hk::MaterialData>(fresh)->EndRender(fresh);
         fresh = material(ID_QW_MATERIAL);
       }},
      {"video post: Init", "Init", [&] { return yes(data<hk::VideoPostData>(post)->Init(post)); }, 0},
      {"video post: GetDescription", "GetDescription",
       [&] { return yes(data<hk::VideoPostData>(post)->GetDescription(post, &description, flags)); }, 0},
      {"watermark: Init", "Init", [&] { return yes(data<hk::VideoPostData>(mark)->Init(mark)); }, 0},
      {"environment renderer: Init", "Init", [&] { return yes(data<hk::VideoPostData>(env)->Init(env)); }, 0},
      {"scene hook: Execute", "Execute",
       [&] { return static_cast<long long>(data<hk::SceneHookData>(hook)->Execute(hook, doc_, 0x3E8)); },
       hk::EXECUTIONRESULT_OUTOFMEMORY,
       [&] {
         // A drawn sky whose image changed: the hook asks for its maps.
         sky->GetDataInstance().SetBool(QW_SKY_DRAWN, true);
         sky->GetDataInstance().SetString(QW_SKY_IMAGE, hk::String("sky" + std::to_string(++images) + ".hdr"));
       }},
      {"scene hook: Message", "Message",
       [&] { return yes(data<hk::SceneHookData>(hook)->Message(hook, MSG_QW_ADD_TEXTURE_JOB, &job)); }, 0},
      {"preferences: SetDefaultValue", "SetDefaultValue",
       [&] {
         auto* page = static_cast<hk::PrefsDialogObject*>(prefsData);
         return yes(page->SetDefaultValue(QW_PREFS_BAKE_PRIORITY, &description));
       },
       0},
      {"command: Execute", "a command's Execute", [&] { return yes(newMaterial->command->Execute(doc_)); }, 0},
      {"custom GUI: Alloc", "a custom GUI's Alloc",
       [&] {
         hk::iCustomGui* made = gui->customGui->Alloc(hk::Container());
         gui->customGui->Free(made);
         return yes(made != nullptr);
       },
       0},
      {"user area: DrawArea", "a user area's DrawArea",
       [&] {
         hk::GeUserArea& area = static_cast<qw_sky_usercontrol_GUI*>(control)->area();
         area.DrawArea(0, 0, 299, 149);
         return 0LL;
       },
       0, [&] { control->SetData(linked); }},
      {"dialog: BuildLayout", "a dialog's BuildLayout", [&] { return yes(control->BuildLayout()); }, 0},
      // Last: a start registers everything again.
      {"c4d_main: start", "c4d_main", [] { return static_cast<long long>(pluginMain(2, nullptr, nullptr, nullptr)); },
       0},
  };
  ASSERT_TRUE(description.LoadDescription("qw_sky_res"));
  for (const Entry& e : entries) {
    walkThrows(e);
    walkNulls(e);
    // Nothing is left broken: the operation goes on working.
    hk::testing::FailAllocations(0, 0);
    e.prepare();
    EXPECT_NO_THROW(e.call()) << e.name;
  }
  data<hk::MaterialData>(mat)->EndRender(mat);
  if (fresh) data<hk::MaterialData>(fresh)->EndRender(fresh);
  hk::FindPlugin(ID_QW_SKY_USERCONTROL, hk::PLUGIN_CUSTOMGUI)->customGui->Free(control);
  hk::DeleteObj(prefsData);
  hk::Node::Free(copy);
}

// The material's per-hit failure leaves the hit as a cut hit (nothing shaded, transparent),
// and the render's first such failure alone is printed.
TEST_F(GuardTest, AHitThatRunsOutOfMemoryIsTransparentAndPrintedOnce) {
  hk::Node* mat = material(ID_QW_MATERIAL);
  auto* m = data<hk::MaterialData>(mat);
  ASSERT_EQ(m->BeginRender(mat, hk::RenderStart{doc_, nullptr, 1}), hk::MATERIALINIT_OK);
  hk::testing::HitScript script;
  script.lights.resize(2);
  hk::HitData hit;
  hk::testing::AttachHitScript(&hit, &script);
  hit.gn = hit.n = {0, 0, -1};
  m->GetOpacity(mat, &hit);
  ASSERT_GT(hit.alpha, 0.0);
  const size_t lines = hk::GetRecords().console.size();
  for (int i = 0; i < 3; ++i) {
    hit.color = hk::Vector(0.5);
    qwtest::ThrowOnThisThread armed(0);
    m->ShadeHit(mat, &hit);
  }
  EXPECT_EQ(hit.alpha, 0.0);
  EXPECT_EQ(hit.transparency, hk::Vector());
  EXPECT_EQ(hit.color, hk::Vector());
  ASSERT_EQ(hk::GetRecords().console.size(), lines + 1);
  EXPECT_EQ(hk::GetRecords().console.back(), "QuartzWick: out of memory in ShadeHit of '" + mat->GetName().str() + "'");
  m->EndRender(mat);
}

}  // namespace
