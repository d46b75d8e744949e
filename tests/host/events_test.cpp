// Document events and the node services the plug-in's sky and scene hook rely on:
// when each event is sent, the enabled switch, dirty tests, the default copy, the
// interface messages, file-name resolution, redraw requests and a plug-in's Free.
#include <functional>
#include <string>
#include <vector>

#include "hostkit/bitmap.h"
#include "hostkit/evaluate.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/plugin.h"
#include "hostkit/viewport.h"
#include "test_support.h"

namespace {

// These ids are registered by the fixture's SetUp before every test.
constexpr hk::Int32 kRecorderHook = 1050101;
constexpr hk::Int32 kTestObject = 1050102;

// What the recorder hook saw, as "<event> <document name> <object name>".
std::vector<std::string> g_events;

class EventRecorder : public hk::SceneHookData {
 public:
  static hk::NodeData* Alloc() { return hk::NewObj<EventRecorder>(HK_HERE); }
  // Only document-info messages are logged, with "-" when the message names no document or object.
  // Every message type answers true.
  bool Message(hk::Node*, hk::Int32 type, void* data) override {
    if (type != hk::MSG_DOCUMENTINFO) return true;
    const auto* info = static_cast<const hk::DocumentInfo*>(data);
    g_events.push_back(std::to_string(info->type) + " " + (info->doc ? info->doc->GetName().str() : "-") + " " +
                       (info->object ? info->object->GetName().str() : "-"));
    return true;
  }
};

// An object plug-in that records its messages, its copies and the context of its Free.
std::vector<std::string> g_objectLog;
class RecordingObject : public hk::ObjectData {
 public:
  static hk::NodeData* Alloc() { return hk::NewObj<RecordingObject>(HK_HERE); }
  bool Message(hk::Node*, hk::Int32 type, void* data) override {
    if (type == hk::MSG_DESCRIPTION_CHANGED || type == hk::MSG_DESCRIPTION_COMMAND)
      g_objectLog.push_back(std::to_string(type) + " " + std::to_string(static_cast<hk::DescriptionCommand*>(data)->id));
    return true;
  }
  bool CopyTo(hk::NodeData* dest, const hk::Node*, hk::Node* dst) override {
    static_cast<RecordingObject*>(dest)->copied = true;
    // The copy logs id 1 of the destination's data container, so the log shows whether the data
    // was already copied when CopyTo ran.
    g_objectLog.push_back("copy sees " + dst->GetDataInstance().GetString(1).str());
    return true;
  }
  void Free(hk::Node*) override {
    // This records whether the viewport context is current during the plug-in's Free.
    g_objectLog.push_back(std::string("free, viewport current: ") + (hk::ViewportContextIsCurrent() ? "yes" : "no"));
  }
  bool copied = false;
};

class EventsTest : public qwtest::HostTest {
 protected:
  // The logs are cleared before registering, so each test starts from empty logs.
  void SetUp() override {
    HostTest::SetUp();
    g_events.clear();
    g_objectLog.clear();
    ASSERT_TRUE(hk::RegisterSceneHookPlugin(kRecorderHook, "recorder", 0, EventRecorder::Alloc, 0));
    ASSERT_TRUE(hk::RegisterObjectPlugin(kTestObject, "recording object", 0, RecordingObject::Alloc, ""));
  }
  hk::Document* newDoc(const char* name) {
    hk::Document* d = hk::Document::Alloc(HK_HERE);
    d->SetName(name);
    return d;
  }
  static hk::Node* named(hk::Int32 type, const char* name) {
    hk::Node* n = hk::Node::Alloc(type, HK_HERE);
    n->SetName(name);
    return n;
  }
};

// The steps share documents and nodes and run in order. Each step is compared only with the events
// its own run produced, shown as the numeric event type, the document name and the object name.
TEST_F(EventsTest, EachEventIsSentAtItsMoment) {
  hk::Document* a = newDoc("A");
  hk::Document* b = newDoc("B");
  hk::Node* loose = named(hk::TYPE_NULL, "Loose");
  // When Loose is inserted, only "Loose" is reported, not this child that came along with it.
  loose->InsertUnder(named(hk::TYPE_SPHERE, "Built outside"));
  struct Step {
    const char* what;
    std::function<void()> run;
    std::vector<std::string> events;
  } steps[] = {
      {"first document inserted", [&] { hk::InsertDocument(a); }, {"1000 A -"}},
      {"second, not made active", [&] { hk::InsertDocument(b, false); }, {}},
      {"top-level object", [&] { a->InsertObject(loose); }, {"1010 A Loose"}},
      {"object under an object", [&] { a->InsertObject(named(hk::TYPE_NULL, "Child"), loose); }, {"1010 A Child"}},
      {"InsertUnder into the tree", [&] { loose->InsertUnder(named(hk::TYPE_CAMERA, "Cam")); }, {"1010 A Cam"}},
      {"a tag is no object", [&] { loose->InsertTag(named(hk::TYPE_TEXTURE_TAG, "Tag")); }, {}},
      {"a material is no object", [&] { a->InsertMaterial(named(hk::TYPE_STANDARD_MATERIAL, "Mat")); }, {}},
      {"activation", [&] { hk::SetActiveDocument(b); }, {"1000 B -"}},
      {"active again: nothing", [&] { hk::SetActiveDocument(b); }, {}},
      {"freeing the active document activates the other", [&] {
         hk::Document* d = b;
         hk::Document::Free(d);
       }, {"1008 B -", "1000 A -"}},
      {"sent by whoever loaded or merged", [&] {
         a->SendInfo(hk::DOCUMENTINFO_OPENED);
         a->SendInfo(hk::DOCUMENTINFO_MERGED);
         a->SendInfo(hk::DOCUMENTINFO_EXPORTING);
       }, {"1001 A -", "1002 A -", "1021 A -"}},
      {"closing everything activates nothing", [&] { hk::FreeAllDocuments(); }, {"1008 A -"}},
  };
  for (Step& s : steps) {
    g_events.clear();
    s.run();
    EXPECT_EQ(g_events, s.events) << s.what;
  }
}

TEST_F(EventsTest, EnabledSwitchAndObjectStateTests) {
  hk::Node* n = hk::Node::Alloc(hk::TYPE_NULL, HK_HERE);
  EXPECT_EQ(n->GetObjectState(hk::OBJECTSTATE_ENABLED), 1) << "a new object is on";
  const hk::UInt32 dirty = n->GetDirty(hk::DIRTY_ALL);
  n->SetEnabled(false);
  EXPECT_EQ(n->GetObjectState(hk::OBJECTSTATE_ENABLED), 0);
  EXPECT_GT(n->GetDirty(hk::DIRTY_ALL), dirty);
  // A state the node does not know answers 0 instead of failing.
  EXPECT_EQ(n->GetObjectState(12345), 0) << "unknown tests answer 0";
  hk::Node::Free(n);
}

// IsDirty(mask) answers whether any kind in the mask changed since the last IsDirty for those
// kinds. A parameter change is not a matrix or child change, so that step answers false.
TEST_F(EventsTest, DirtyTestAnswersChangesSinceTheLastTestOfThoseKinds) {
  hk::Node* n = hk::Node::Alloc(hk::TYPE_LIGHT, HK_HERE);
  const hk::UInt32 moved = hk::DIRTY_MATRIX | hk::DIRTY_CHILDREN;
  struct Step {
    const char* what;
    std::function<void()> change;
    bool dirty;
  } steps[] = {
      {"nothing yet", [] {}, false},
      {"moved", [&] { n->SetMl(hk::Matrix()); }, true},
      {"asked again", [] {}, false},
      {"a parameter only", [&] { n->SetParameter(hk::LIGHT_COLOR, hk::Vector(1, 0, 0)); }, false},
      {"a child", [&] { n->InsertUnder(hk::Node::Alloc(hk::TYPE_NULL, HK_HERE)); }, true},
  };
  for (Step& s : steps) {
    s.change();
    EXPECT_EQ(n->IsDirty(moved), s.dirty) << s.what;
  }
  // DATA was never asked before, so the earlier parameter change still marks it.
  EXPECT_TRUE(n->IsDirty(hk::DIRTY_DATA)) << "each kind keeps its own mark";
  hk::Node::Free(n);
}

// The clone carries the name, the off switch, its own new children and the tags, and it stays
// outside any document. "copy sees data" shows the data container was copied before the plug-in's
// CopyTo ran.
TEST_F(EventsTest, DefaultCopyCopiesDataBeforeThePluginsCopyAndCopiesChildren) {
  const size_t live = hk::LiveAllocationCount();
  hk::Node* src = hk::Node::Alloc(kTestObject, HK_HERE);
  src->GetDataInstance().SetString(1, "data");
  src->SetName("Source");
  src->SetEnabled(false);
  src->InsertUnder(named(hk::TYPE_LIGHT, "Sun"));
  src->InsertTag(named(hk::TYPE_TEXTURE_TAG, "Tag"));
  hk::Node* copy = src->GetClone(HK_HERE);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(g_objectLog, std::vector<std::string>{"copy sees data"});
  EXPECT_TRUE(copy->GetNodeDataAs<RecordingObject>()->copied);
  EXPECT_EQ(copy->GetName().str(), "Source");
  EXPECT_FALSE(copy->IsEnabled());
  ASSERT_NE(copy->GetDown(), nullptr);
  EXPECT_EQ(copy->GetDown()->GetName().str(), "Sun");
  EXPECT_NE(copy->GetDown(), src->GetDown());
  EXPECT_EQ(copy->Tags().size(), 1u);
  EXPECT_EQ(copy->GetDocument(), nullptr);
  hk::Node::Free(copy);
  hk::Node::Free(src);
  EXPECT_EQ(hk::LiveAllocationCount(), live);
}

TEST_F(EventsTest, InterfaceActionsSendTheirMessages) {
  hk::Node* n = hk::Node::Alloc(kTestObject, HK_HERE);
  g_objectLog.clear();
  EXPECT_TRUE(hk::UserSetParameter(n, 1037, hk::Filename("a.hdr")));
  EXPECT_EQ(n->GetDataInstance().GetFilename(1037).str(), "a.hdr") << "set before the message";
  hk::PressDescriptionButton(n, 1032);
  // Each entry is the message type followed by the id: the parameter change comes first, then the
  // button press.
  EXPECT_EQ(g_objectLog, (std::vector<std::string>{"19 1037", "18 1032"}));
  hk::Node::Free(n);
}

TEST_F(EventsTest, DocumentPathAndMaterialAssignmentsAreHostParameters) {
  hk::Document* d = newDoc("D");
  hk::InsertDocument(d);
  d->SetDocumentPath(hk::Filename("/scenes/a"));
  hk::Data path;
  ASSERT_TRUE(d->GetParameter(hk::DOCUMENT_PATH, path));
  EXPECT_EQ(path.GetFilename().str(), "/scenes/a");

  hk::Node* mat = named(hk::TYPE_STANDARD_MATERIAL, "M");
  d->InsertMaterial(mat);
  hk::Node* ball = named(hk::TYPE_SPHERE, "Ball");
  hk::Node* tag = hk::Node::Alloc(hk::TYPE_TEXTURE_TAG, HK_HERE);
  tag->SetParameter(hk::TEXTURETAG_MATERIAL, hk::Link(mat));
  ball->InsertTag(tag);
  // A tag without a material link must not appear in the material's assignments.
  ball->InsertTag(hk::Node::Alloc(hk::TYPE_TEXTURE_TAG, HK_HERE));  // links nothing
  d->InsertObject(ball);
  hk::Data assigned;
  ASSERT_TRUE(mat->GetParameter(hk::MATERIAL_ASSIGNMENTS, assigned));
  const auto* list = static_cast<const hk::NodeArrayData*>(assigned.GetCustom(hk::CUSTOMDATA_NODE_ARRAY));
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->links.size(), 1u);
  EXPECT_EQ(list->links[0].Resolve(d), tag);
}

// One search for every file a document names. Only a bare name is looked for beyond the
// document's folder; a name found nowhere is answered as the path it was looked for at.
TEST_F(EventsTest, FileNamesAreSearchedForAsTheTextureSearchDoes) {
  qwtest::TempDir top;
  const std::filesystem::path dir = top.path() / "scene";
  qwtest::writeFile(dir / "here.hdr", "x");
  qwtest::writeFile(dir / "tex" / "intex.hdr", "x");
  qwtest::writeFile(dir / "tex" / "deep" / "only.hdr", "x");
  qwtest::writeFile(top.path() / "beside.hdr", "x");
  std::filesystem::create_directories(dir / "tex" / "folder.hdr");  // found: loading it says why not
  qwtest::TempDir other;
  qwtest::writeFile(other.path() / "suggested.hdr", "x");
  qwtest::writeFile(other.path() / "sub" / "suggested.hdr", "x");
  const hk::Filename docPath(dir.string());
  struct Case {
    std::string file;
    bool found;
    std::string where;
  } cases[] = {
      {"here.hdr", true, (dir / "here.hdr").string()},
      {"intex.hdr", true, (dir / "tex" / "intex.hdr").string()},
      {"tex/intex.hdr", true, (dir / "tex" / "intex.hdr").string()},
      {"suggested.hdr", true, (other.path() / "suggested.hdr").string()},
      {(dir / "here.hdr").string(), true, (dir / "here.hdr").string()},
      {"../beside.hdr", true, (dir / ".." / "beside.hdr").string()},
      {"folder.hdr", true, (dir / "tex" / "folder.hdr").string()},
      // A name with a folder is the document's folder's alone.
      {"deep/only.hdr", false, (dir / "deep" / "only.hdr").string()},
      {"sub/suggested.hdr", false, (dir / "sub" / "suggested.hdr").string()},
      {"nowhere.hdr", false, (dir / "nowhere.hdr").string()},
      {(dir / "gone.hdr").string(), false, (dir / "gone.hdr").string()},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    // The result starts as "stale" to show it is overwritten whether or not the file is found.
    hk::Filename found("stale");
    EXPECT_EQ(hk::FindTextureFile(docPath, hk::Filename(c.file), hk::Filename(other.str()), &found), c.found) << c.file;
    EXPECT_EQ(found.str(), c.where) << c.file;
  }
  // A document without a folder looks at the name as it is.
  hk::Filename found;
  // With no document folder, the name is answered unchanged.
  EXPECT_FALSE(hk::FindTextureFile(hk::Filename(), hk::Filename("nowhere.hdr"), hk::Filename(), &found));
  EXPECT_EQ(found.str(), "nowhere.hdr");
}

TEST_F(EventsTest, RedrawRequestsAreTakenOnceAndCoreMessagesRecorded) {
  // The first take drains any requests left over, so the count below comes from this test alone.
  hk::TakeRedrawRequests();
  hk::RequestRedraw();
  hk::RequestRedraw();
  EXPECT_EQ(hk::TakeRedrawRequests(), 2);
  EXPECT_EQ(hk::TakeRedrawRequests(), 0);
  EXPECT_TRUE(hk::SendCoreMessage(hk::COREMSG_ATTRIBUTES, hk::Container(hk::ATTRIBUTES_REFRESH)));
  // Both calls are recorded, but only the refresh container is answered with true.
  EXPECT_FALSE(hk::SendCoreMessage(hk::COREMSG_ATTRIBUTES, hk::Container(5)));
  hk::Node* mat = named(hk::TYPE_STANDARD_MATERIAL, "M");
  const hk::UInt32 cache = mat->GetDirty(hk::DIRTY_CACHE);
  hk::MaterialUpdate(mat, true, false);
  // The material update marks the cache as changed and is recorded by the material's name and the
  // two flags.
  EXPECT_GT(mat->GetDirty(hk::DIRTY_CACHE), cache);
  EXPECT_EQ(hk::GetRecords().calls, (std::vector<std::string>{"CoreMessage 1129145193 1001077",
                                                              "CoreMessage 1129145193 5", "MaterialUpdate M 1 0"}));
  hk::Node::Free(mat);
}

TEST_F(EventsTest, ScaleCopyScalesSizeAndIntensity) {
  hk::Bitmap* src = hk::Bitmap::Alloc(HK_HERE);
  hk::Bitmap* dst = hk::Bitmap::Alloc(HK_HERE);
  src->Init(8, 8, 96);
  const std::vector<float> row(8 * 3, 0.8f);
  for (int y = 0; y < 8; ++y) src->SetLine(y, row.data());
  struct Case {
    hk::Int32 intensity;
    float value;
  } cases[] = {{hk::SCALE_INTENSITY_FULL, 0.8f}, {128, 0.4f}};
  for (const Case& c : cases) {
    // The source is uniform, so scaling 8x8 down to 4x2 with bilinear filtering keeps every pixel
    // at the source value times the intensity.
    dst->Init(4, 2, 96);
    ASSERT_TRUE(hk::ScaleBitmap(src, dst, c.intensity, hk::SCALE_FILTER_BILINEAR, hk::SCALE_FLAGS_NONE));
    float px[3];
    dst->GetPixelCnt(3, 1, 1, px, hk::PIXELFORMAT_RGB_F32);
    EXPECT_NEAR(px[0], c.value, 1e-6) << c.intensity;
  }
  hk::Bitmap* empty = hk::Bitmap::Alloc(HK_HERE);
  // A bitmap never given a size cannot be scaled, and the call answers false.
  EXPECT_FALSE(hk::ScaleBitmap(empty, dst, hk::SCALE_INTENSITY_FULL, hk::SCALE_FILTER_BILINEAR, 0));
  for (hk::Bitmap* b : {src, dst, empty}) hk::Bitmap::Free(b);
}

TEST_F(EventsTest, APluginsFreeRunsInTheViewportContext) {
  // Without a viewport GL context there is nothing to check, so the test is skipped.
  if (!hk::MakeViewportContextCurrent()) GTEST_SKIP() << "no viewport GL context";
  hk::Document* d = newDoc("D");
  hk::InsertDocument(d);
  d->InsertObject(hk::Node::Alloc(kTestObject, HK_HERE));
  hk::Node* loose = hk::Node::Alloc(kTestObject, HK_HERE);
  g_objectLog.clear();
  hk::ReleaseViewportContext();
  hk::Node::Free(loose);
  hk::ReleaseViewportContext();
  hk::FreeAllDocuments();
  // The context is released before both frees, yet each Free logs it as current. One log comes
  // from the loose node and one from the node freed with the documents.
  EXPECT_EQ(g_objectLog, (std::vector<std::string>{"free, viewport current: yes", "free, viewport current: yes"}));
}

}  // namespace
