// The QuartzWick material as the host sees it: defaults, description rules, parameter
// messages, the drop onto an object, the preview protocol and its allocations.
#include <filesystem>
#include <string>
#include <vector>

#include "hooks/qw_messages.h"
#include "hostkit/bitmap.h"
#include "hostkit/description.h"
#include "hostkit/host.h"
#include "hostkit/material.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/plugin.h"
#include "material/qw_material.h"
#include "qw_main.h"
#include "quartzwick.h"
#include "sky/qw_sky.h"
#include "test_support.h"

namespace {

// SetUp starts the plug-in as the host does, loads resources from the res folder beside the
// plug-in binary, registers the material and only then creates a document with one material in it.
// TearDown undoes this in reverse: documents first, then the allocation check, then the resource
// and plug-in shutdown.
class MaterialTest : public qwtest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    folder_ = hk::Filename(std::filesystem::path(QW_PLUGIN_PATH).parent_path().string());
    ASSERT_EQ(pluginMain(1, &table_, nullptr, &folder_), 1);  // the plug-in path, for res/
    res_ = hk::Resource::Init(folder_ + "res");
    ASSERT_NE(res_, nullptr);
    ASSERT_TRUE(registerMaterial());
    // The baseline is taken after plug-in start and registration, so only what the document, the
    // material and the test body allocate has to be freed again.
    live_ = hk::LiveAllocationCount();
    doc_ = hk::Document::Alloc(HK_HERE);
    hk::InsertDocument(doc_);
    mat_ = hk::Node::Alloc(ID_QW_MATERIAL, HK_HERE);
    ASSERT_NE(mat_, nullptr);
    ASSERT_TRUE(doc_->InsertMaterial(mat_));
  }
  void TearDown() override {
    hk::FreeAllDocuments();
    EXPECT_EQ(hk::LiveAllocationCount(), live_) << "everything the test made was freed";
    hk::Resource::Free(res_);
    pluginMain(3, nullptr, nullptr, nullptr);
    HostTest::TearDown();
  }
  qw_Material* data() const { return mat_->GetNodeDataAs<qw_Material>(); }
  hk::Container& bc() const { return mat_->GetDataInstance(); }
  // Calls the material's own GetDescription and requires it to report DESCFLAGS_DESC_LOADED in the
  // flags.
  hk::Description describe() {
    hk::Description d;
    hk::UInt32 flags = 0;
    EXPECT_TRUE(data()->GetDescription(mat_, &d, flags));
    EXPECT_TRUE(flags & hk::DESCFLAGS_DESC_LOADED);
    return d;
  }

  hk::HostTable table_;
  hk::Filename folder_;
  hk::Resource* res_ = nullptr;
  size_t live_ = 0;
  hk::Document* doc_ = nullptr;
  hk::Node* mat_ = nullptr;
};

TEST_F(MaterialTest, NewMaterialDefaults) {
  struct Flag {
    hk::Int32 id;
    bool on;
  };
  const Flag switches[] = {{QW_MATERIAL_USE_ALBEDO, true},        {QW_MATERIAL_USE_REFLECTANCE, true},
                           {QW_MATERIAL_USE_ROUGHNESS, true},     {QW_MATERIAL_USE_NORMAL, true},
                           {QW_MATERIAL_USE_TRANSPARENCY, false}, {QW_MATERIAL_USE_LUMINOSITY, false},
                           {QW_MATERIAL_USE_CAVITY, false},       {QW_MATERIAL_USE_REFRACTION, false},
                           {QW_MATERIAL_USE_BUMP, false},         {QW_MATERIAL_PARALLAX, false},
                           {QW_MATERIAL_NORMAL_FLIP_Y, false},    {QW_MATERIAL_CULL_BACKFACES, false}};
  // Each switch must be stored with bool type, and GetBool gets the opposite of the expected value
  // as fallback, so a missing entry fails instead of passing through the default.
  for (const Flag& f : switches) {
    EXPECT_EQ(bc().GetType(f.id), hk::DTYPE_BOOL) << f.id;
    EXPECT_EQ(bc().GetBool(f.id, !f.on), f.on) << f.id;
  }
  struct Number {
    hk::Int32 id;
    double value;
  };
  const Number numbers[] = {{QW_MATERIAL_REFLECTANCE_STRENGTH, 0.5}, {QW_MATERIAL_ROUGHNESS, 0.5},
                            {QW_MATERIAL_ALBEDO_BRIGHTNESS, 1.0},    {QW_MATERIAL_TRANSPARENCY, 1.0},
                            {QW_MATERIAL_TRANSPARENCY_CUT, 0.0},     {QW_MATERIAL_BUMP_STRENGTH, 0.0},
                            {QW_MATERIAL_CUBEMAP_BIAS, 0.25},        {QW_MATERIAL_NORMAL_STRENGTH, 1.0}};
  // The fallback of -9 cannot match any expected value, so an absent entry is caught.
  for (const Number& n : numbers) {
    EXPECT_EQ(bc().GetType(n.id), hk::DTYPE_FLOAT) << n.id;
    EXPECT_DOUBLE_EQ(bc().GetFloat(n.id, -9), n.value) << n.id;
  }
  const hk::Int32 ints[][2] = {{QW_MATERIAL_REFLECTANCE_MODE, 0}, {QW_MATERIAL_ROUGHNESS_MODE, 0},
                               {QW_MATERIAL_NORMAL_SPACE, 0},     {QW_MATERIAL_MAX_TEXTURE_SIZE, 6},
                               {QW_MATERIAL_BAKE_RESOLUTION, 4}};
  // Same check for the integer settings, again with -9 as the fallback.
  for (const auto& i : ints) {
    EXPECT_EQ(bc().GetType(i[0]), hk::DTYPE_INT32) << i[0];
    EXPECT_EQ(bc().GetInt32(i[0], -9), i[1]) << i[0];
  }
  EXPECT_EQ(bc().GetVector(QW_MATERIAL_ALBEDO_COLOR), hk::Vector(1, 1, 1));
  EXPECT_TRUE(bc().GetLinkValue(QW_MATERIAL_SKY_LINK).IsEmpty());
  EXPECT_NE(bc().GetCustom(QW_MATERIAL_PREVIEW, hk::CUSTOMDATA_MATERIAL_PREVIEW), nullptr);
  EXPECT_EQ(data()->previewRevision(), 0);
  // previewRevision starts at 0 for a new material, and the preview background must already hold
  // an image.
  EXPECT_FALSE(data()->previewBackground()->IsEmpty()) << "loaded from res/";
  EXPECT_FALSE(data()->UsesTransparency(mat_));
  EXPECT_EQ(hk::FindPlugin(ID_QW_MATERIAL)->kind, hk::PLUGIN_MATERIAL);
  EXPECT_EQ(hk::FindPlugin(ID_QW_MATERIAL)->info, 0x30000000);
}

// Indices 0 to 7 give 64 shifted left by the index, e.g. 3 gives 64 times 8 = 512; the
// out-of-range indices 8 and -1 both fall back to 1024, the size of index 4.
TEST_F(MaterialTest, SizeIndexToPixels) {
  const hk::Int32 cases[][2] = {{0, 64},     {1, 128},    {2, 256}, {3, 512}, {4, 1024},
                                {5, 2048},   {6, 4096},   {7, 8192}, {8, 1024}, {-1, 1024}};
  for (const auto& c : cases) EXPECT_EQ(textureSizeFromIndex(c[0]), c[1]) << c[0];
}

// When the host refuses to make a preview, allocating the material node yields nullptr, so
// initialisation fails as a whole.
TEST_F(MaterialTest, InitFailsWhenThePreviewCannotBeMade) {
  hk::testing::RefuseMaterialPreview(true);
  hk::Node* m = hk::Node::Alloc(ID_QW_MATERIAL, HK_HERE);
  hk::testing::RefuseMaterialPreview(false);
  EXPECT_EQ(m, nullptr);
}

// With defaults the four channels switched on are shown and the five switched off are hidden; the
// reflectance colour is visible in reflectance mode 0.
TEST_F(MaterialTest, DescriptionHidesSwitchedOffChannelsAndTitlesByMode) {
  hk::Description d = describe();
  struct Case {
    hk::Int32 group;
    bool hidden;
  };
  const Case defaults[] = {{QW_MATERIAL_ALBEDO_GROUP, false},       {QW_MATERIAL_REFLECTANCE_GROUP, false},
                           {QW_MATERIAL_ROUGHNESS_GROUP, false},    {QW_MATERIAL_NORMAL_GROUP, false},
                           {QW_MATERIAL_TRANSPARENCY_GROUP, true},  {QW_MATERIAL_LUMINOSITY_GROUP, true},
                           {QW_MATERIAL_CAVITY_GROUP, true},        {QW_MATERIAL_REFRACTION_GROUP, true},
                           {QW_MATERIAL_BUMP_GROUP, true},          {QW_MATERIAL_REFLECTANCE_COLOR, false}};
  for (const Case& c : defaults) {
    ASSERT_NE(d.GetParameterI(c.group), nullptr) << c.group;
    EXPECT_EQ(d.GetParameterI(c.group)->GetBool(hk::DESC_HIDE), c.hidden) << c.group;
  }
  EXPECT_EQ(d.GetParameterI(QW_MATERIAL_REFLECTANCE_GROUP)->GetString(hk::DESC_NAME).str(), "Reflectance");
  EXPECT_DOUBLE_EQ(d.GetParameterI(QW_MATERIAL_BUMP_STRENGTH)->GetFloat(hk::DESC_MIN), -1.0);

  // Switching both modes and three toggles, then describing again, must change hiding, titles and
  // a limit at once.
  bc().SetInt32(QW_MATERIAL_REFLECTANCE_MODE, QW_REFLECTANCE_MODE_METALNESS);
  bc().SetInt32(QW_MATERIAL_ROUGHNESS_MODE, QW_ROUGHNESS_MODE_GLOSSINESS);
  bc().SetBool(QW_MATERIAL_USE_ALBEDO, false);
  bc().SetBool(QW_MATERIAL_USE_BUMP, true);
  bc().SetBool(QW_MATERIAL_PARALLAX, true);
  d = describe();
  EXPECT_TRUE(d.GetParameterI(QW_MATERIAL_REFLECTANCE_COLOR)->GetBool(hk::DESC_HIDE)) << "metalness has no colour";
  EXPECT_TRUE(d.GetParameterI(QW_MATERIAL_ALBEDO_GROUP)->GetBool(hk::DESC_HIDE));
  EXPECT_FALSE(d.GetParameterI(QW_MATERIAL_BUMP_GROUP)->GetBool(hk::DESC_HIDE));
  // The second value picks the expected title: 0 expects "Metalness" for the reflectance group and
  // its toggle, 1 expects "Glossiness" for the roughness group and its toggle.
  const hk::Int32 titled[][2] = {{QW_MATERIAL_REFLECTANCE_GROUP, 0}, {QW_MATERIAL_USE_REFLECTANCE, 0},
                                 {QW_MATERIAL_ROUGHNESS_GROUP, 1},   {QW_MATERIAL_USE_ROUGHNESS, 1}};
  for (const auto& t : titled)
    EXPECT_EQ(d.GetParameterI(t[0])->GetString(hk::DESC_NAME).str(), t[1] ? "Glossiness" : "Metalness") << t[0];
  // The lower limit of the bump strength moves from -1 to 0 once parallax is on.
  EXPECT_DOUBLE_EQ(d.GetParameterI(QW_MATERIAL_BUMP_STRENGTH)->GetFloat(hk::DESC_MIN), 0.0)
      << "parallax heights are never negative";
}

// GetEnabling greys out the parallax clip until parallax is on, while unrelated ids such as
// roughness stay enabled.
TEST_F(MaterialTest, ParallaxClipIsEnabledOnlyWithParallax) {
  EXPECT_FALSE(data()->GetEnabling(mat_, QW_MATERIAL_PARALLAX_CLIP, hk::Data(), 0, nullptr));
  bc().SetBool(QW_MATERIAL_PARALLAX, true);
  EXPECT_TRUE(data()->GetEnabling(mat_, QW_MATERIAL_PARALLAX_CLIP, hk::Data(), 0, nullptr));
  EXPECT_TRUE(data()->GetEnabling(mat_, QW_MATERIAL_ROUGHNESS, hk::Data(), 0, nullptr));
}

// UserSetParameter goes through the material's change handling, while SetFloat writes the
// container directly. Traced: -0.5 then parallax on gives 0; 0.3 stays 0.3; -0.5 written while
// parallax is still on, then parallax off, stays -0.5, so only switching parallax on clamps.
TEST_F(MaterialTest, SwitchingParallaxOnClampsANegativeBumpStrength) {
  struct Case {
    double before;
    bool parallax;
    double after;
  };
  const Case cases[] = {{-0.5, true, 0.0}, {0.3, true, 0.3}, {-0.5, false, -0.5}};
  for (const Case& c : cases) {
    bc().SetFloat(QW_MATERIAL_BUMP_STRENGTH, c.before);
    hk::UserSetParameter(mat_, QW_MATERIAL_PARALLAX, hk::Data(c.parallax));
    EXPECT_DOUBLE_EQ(bc().GetFloat(QW_MATERIAL_BUMP_STRENGTH), c.after) << c.before << " " << c.parallax;
  }
  // The last recorded host call is compared as a literal string.
  const auto& calls = hk::GetRecords().calls;
  EXPECT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "CoreMessage 1129145193 1001077") << "every change refreshes the attributes";
}

// A sampled albedo job result with an 8x8 full and a 4x4 small bitmap is delivered first, so slot
// 0 exists with a resolution to compare against.
TEST_F(MaterialTest, SizeChangesMarkARecheckOnlyWhenTheyForceABake) {
  textureJobResult r;
  r.container.SetInt32(QW_TEXJOB_KEY, QW_MATERIAL_ALBEDO_SHADER);
  r.container.SetInt32(QW_TEXJOB_STATE, QW_TEXJOB_STATE_SAMPLED);
  hk::Bitmap* full = hk::Bitmap::Alloc(HK_HERE);
  hk::Bitmap* small = hk::Bitmap::Alloc(HK_HERE);
  full->Init(8, 8, 24);
  small->Init(4, 4, 24);
  r.full = full;
  r.small = small;
  sendTextureJobDone(mat_, r);

  // Index 4 is the default bake resolution, 1024, so nothing needs rebaking.
  hk::UserSetParameter(mat_, QW_MATERIAL_BAKE_RESOLUTION, hk::Data(hk::Int32{4}));
  EXPECT_FALSE(data()->recheckPending()) << "the current resolution forces nothing";
  hk::UserSetParameter(mat_, QW_MATERIAL_BAKE_RESOLUTION, hk::Data(hk::Int32{2}));
  EXPECT_TRUE(data()->recheckPending());
  // Index 2 maps to 256 by textureSizeFromIndex, and slot 0 takes that size.
  EXPECT_EQ(data()->slots().slotAt(0)->resolution, 256);
  // Earlier redraw requests are drained so the count below reflects only the idle pass.
  hk::TakeRedrawRequests();
  // The idle pass clears the pending recheck and asks for redraws; a second pass with nothing
  // pending asks for none.
  hk::SendMaterialsIdle(doc_);
  EXPECT_FALSE(data()->recheckPending());
  EXPECT_GT(hk::TakeRedrawRequests(), 0);
  hk::SendMaterialsIdle(doc_);
  EXPECT_EQ(hk::TakeRedrawRequests(), 0) << "nothing pending, nothing to do";
}

// Each of the three calls raises the revision by one, the refused preview write included, so the
// result is before plus 3.
TEST_F(MaterialTest, EveryParameterWriteRaisesThePreviewRevision) {
  const hk::Int32 before = data()->previewRevision();
  mat_->SetParameter(QW_MATERIAL_ROUGHNESS, hk::Data(0.25));
  mat_->SetParameter(QW_MATERIAL_PREVIEW, hk::Data(1.0));  // not a preview value: refused
  mat_->Message(hk::MSG_UPDATE);
  EXPECT_EQ(data()->previewRevision(), before + 3);
  hk::Data preview;
  // The stored preview is still a preview custom value carrying the latest revision.
  ASSERT_TRUE(mat_->GetParameter(QW_MATERIAL_PREVIEW, preview));
  const auto* p = static_cast<const hk::MaterialPreviewData*>(preview.GetCustom(hk::CUSTOMDATA_MATERIAL_PREVIEW));
  ASSERT_NE(p, nullptr) << "the refused value did not replace the preview";
  EXPECT_EQ(p->revision, before + 3);
}

// Pressing the web button and setting it to true each open the page once; pressing another id
// opens nothing, so exactly two addresses are recorded.
TEST_F(MaterialTest, WebButtonOpensTheMakersPage) {
  hk::PressDescriptionButton(mat_, QW_MATERIAL_WEB_BUTTON);
  mat_->SetParameter(QW_MATERIAL_WEB_BUTTON, hk::Data(true));
  hk::PressDescriptionButton(mat_, QW_MATERIAL_ROUGHNESS);
  const std::vector<std::string> expected(2, QW_MAKER_WEB_ADDRESS);
  EXPECT_EQ(hk::GetRecords().webAddresses, expected);
}

TEST_F(MaterialTest, PreviewProtocolMessages) {
  hk::MaterialPreviewParameter which;
  EXPECT_TRUE(mat_->Message(hk::MSG_MATERIAL_PREVIEW_PARAMETER, &which));
  EXPECT_EQ(which.id, QW_MATERIAL_PREVIEW);
  hk::MaterialPreviewOptions options;
  mat_->Message(hk::MSG_MATERIAL_PREVIEW_OPTIONS, &options);
  EXPECT_EQ(options.enabled, 1);
  EXPECT_EQ(options.sceneChoice, 1);
  EXPECT_EQ(options.animated, 0);
  EXPECT_EQ(options.hostRenders, 0);

  hk::Bitmap* target = hk::Bitmap::Alloc(HK_HERE);
  target->Init(32, 32, 24);
  const int context = 0;
  // The fields are the context, the target bitmap, a busy value and the result, which starts at
  // -1. A nonzero busy value or a null context leaves the result at -1; only a context with busy 0
  // renders and sets 0.
  hk::MaterialPreviewRender busy{&context, target, 1, -1};
  mat_->Message(hk::MSG_MATERIAL_PREVIEW_RENDER, &busy);
  EXPECT_EQ(busy.result, -1) << "busy: nothing drawn";
  hk::MaterialPreviewRender none{nullptr, target, 0, -1};
  mat_->Message(hk::MSG_MATERIAL_PREVIEW_RENDER, &none);
  EXPECT_EQ(none.result, -1);
  hk::MaterialPreviewRender render{&context, target, 0, -1};
  mat_->Message(hk::MSG_MATERIAL_PREVIEW_RENDER, &render);
  EXPECT_EQ(render.result, 0);
  float top[3] = {0, 0, 0};
  // The top-left pixel is read as float RGB; red above 0.3 shows the background image was drawn
  // in.
  target->GetPixelCnt(0, 0, 1, top, hk::PIXELFORMAT_RGB_F32);
  EXPECT_GT(top[0], 0.3f) << "the background was drawn in";
  hk::Bitmap::Free(target);
  // Every handled message id with null data must still return true rather than fail or crash.
  for (hk::Int32 id : std::vector<hk::Int32>{hk::MSG_MATERIAL_PREVIEW_PARAMETER, hk::MSG_MATERIAL_PREVIEW_OPTIONS,
                       hk::MSG_MATERIAL_PREVIEW_RENDER, hk::MSG_MATERIAL_DROPPED, MSG_QW_TEXTURE_JOB_DONE,
                       hk::MSG_DESCRIPTION_CHANGED, hk::MSG_DESCRIPTION_COMMAND})
    EXPECT_TRUE(mat_->Message(id, nullptr)) << "missing data does nothing: " << id;
  EXPECT_FALSE(data()->Message(nullptr, hk::MSG_UPDATE, nullptr)) << "a null node";
}

// polygonObject inserts a polygon object into the document, optionally stores a two-entry polygon
// selection (key 0 holds 2, key 1 holds 5) and optionally sets the active bit; tagNames lists
// texture tags as "texture" and other tags by name.
class DropTest : public MaterialTest {
 protected:
  hk::Node* polygonObject(bool selected, bool active) {
    hk::Node* obj = hk::Node::Alloc(hk::TYPE_POLYGON, HK_HERE);
    EXPECT_TRUE(doc_->InsertObject(obj));
    hk::Container selection;
    if (selected) {
      selection.SetInt32(0, 2);
      selection.SetInt32(1, 5);
    }
    obj->GetDataInstance().SetContainer(hk::POLYGON_SELECTION, selection);
    if (active) obj->SetBit(hk::NBIT_ACTIVE);
    return obj;
  }
  std::vector<std::string> tagNames(const hk::Node* obj) {
    std::vector<std::string> out;
    for (const hk::Node* t : obj->Tags())
      out.push_back(t->GetType() == hk::TYPE_TEXTURE_TAG ? "texture" : t->GetName().str());
    return out;
  }
};

// In polygon mode, dropping onto a selected, active polygon object appends a selection tag named
// after the count of selection tags already present (0 gives "polygon selection_0", 2 gives
// "polygon selection_2") and then a texture tag linked to the material with UVW projection and
// restricted to that name.
TEST_F(DropTest, PolygonSelectionInPolygonModeMakesARestrictedTag) {
  doc_->GetDataInstance().SetInt32(hk::DOCUMENT_MODE, hk::DOCUMENT_MODE_POLYGONS);
  struct Case {
    int selectionTagsBefore;
    const char* expectedName;
  };
  for (const Case& c : {Case{0, "polygon selection_0"}, Case{2, "polygon selection_2"}}) {
    hk::Node* obj = polygonObject(true, true);
    std::vector<std::string> expected;
    for (int i = 0; i < c.selectionTagsBefore; ++i) {
      hk::Node* sel = hk::Node::Alloc(hk::TYPE_SELECTION_TAG, HK_HERE);
      sel->SetName(hk::String("old" + std::to_string(i)));
      ASSERT_TRUE(obj->InsertTag(sel));
      expected.push_back("old" + std::to_string(i));
    }
    hk::Node* tag = hk::DropMaterialOnObject(mat_, obj);
    ASSERT_NE(tag, nullptr);
    expected.push_back(c.expectedName);
    expected.push_back("texture");
    EXPECT_EQ(tagNames(obj), expected);
    EXPECT_EQ(tag->GetDataInstance().GetLink(hk::TEXTURETAG_MATERIAL, doc_), mat_);
    EXPECT_EQ(tag->GetDataInstance().GetInt32(hk::TEXTURETAG_PROJECTION), hk::PROJECTION_UVW);
    EXPECT_EQ(tag->GetDataInstance().GetString(hk::TEXTURETAG_RESTRICTION).str(), c.expectedName);
    // The new selection tag follows the old ones, so its index equals the count before, and it
    // holds both selected entries with 5 at key 1.
    const hk::Node* sel = obj->Tags()[c.selectionTagsBefore];
    const hk::Container* polys = sel->GetDataInstance().GetContainerInstance(hk::SELECTIONTAG_POLYGONS);
    ASSERT_NE(polys, nullptr);
    EXPECT_EQ(polys->Count(), 2);
    EXPECT_EQ(polys->GetInt32(1), 5);
  }
}

// If any condition is missing (polygon mode, a non-empty selection, the active bit, a polygon
// object), the drop adds only a texture tag with an empty restriction.
TEST_F(DropTest, OtherwiseOnlyTheTextureTag) {
  struct Case {
    const char* what;
    hk::Int32 mode;
    bool selected, active, polygon;
  };
  const Case cases[] = {{"object mode", 0, true, true, true},
                        {"empty selection", hk::DOCUMENT_MODE_POLYGONS, false, true, true},
                        {"not selected", hk::DOCUMENT_MODE_POLYGONS, true, false, true},
                        {"not a polygon object", hk::DOCUMENT_MODE_POLYGONS, true, true, false}};
  for (const Case& c : cases) {
    doc_->GetDataInstance().SetInt32(hk::DOCUMENT_MODE, c.mode);
    // polygonObject makes only polygon objects, so the sphere is inserted and activated here.
    hk::Node* obj = c.polygon ? polygonObject(c.selected, c.active) : hk::Node::Alloc(hk::TYPE_SPHERE, HK_HERE);
    if (!c.polygon) {
      ASSERT_TRUE(doc_->InsertObject(obj));
      obj->SetBit(hk::NBIT_ACTIVE);
    }
    hk::Node* tag = hk::DropMaterialOnObject(mat_, obj);
    ASSERT_NE(tag, nullptr) << c.what;
    EXPECT_EQ(tagNames(obj), std::vector<std::string>{"texture"}) << c.what;
    EXPECT_TRUE(tag->GetDataInstance().GetString(hk::TEXTURETAG_RESTRICTION).IsEmpty()) << c.what;
  }
  // A node outside any document gets no tag and nullptr back; it is freed by hand because no
  // document owns it.
  hk::Node* loose = hk::Node::Alloc(hk::TYPE_POLYGON, HK_HERE);
  EXPECT_EQ(hk::DropMaterialOnObject(mat_, loose), nullptr) << "no document, no tag";
  EXPECT_TRUE(loose->Tags().empty());
  hk::Node::Free(loose);
}

}  // namespace
