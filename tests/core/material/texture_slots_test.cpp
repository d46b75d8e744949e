// The material's baked channel textures: slot set-up and defaults, the bake requests the
// scene hook receives, results taken back, size changes, copies, and upload versions.
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "bake/qw_texture_manager.h"
#include "hooks/qw_hook.h"
#include "hooks/qw_messages.h"
#include "hostkit/bitmap.h"
#include "hostkit/host.h"
#include "hostkit/material.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/plugin.h"
#include "hostkit/shader.h"
#include "hostkit/thread.h"
#include "material/qw_material.h"
#include "quartzwick.h"
#include "test_support.h"

namespace {

// Stands in for the scene hook: records every bake message with what it carried.
struct RecordingHook : hk::SceneHookData {
  // One entry per message: cancel fills the job and flag, add fills the request, owner key and
  // synchronous flag.
  struct Seen {
    hk::Int32 message = 0;
    hk::Int32 cancelJob = 0;
    hk::Int32 cancel = 0;
    hk::Container request;
    hk::Int32 ownerKey = 0;
    hk::Int32 synchronous = 0;
  };
  // Static, since the host makes the hook itself; SetUp clears it and resets nextJob for every
  // test.
  static inline std::vector<Seen> seen;
  static inline hk::Int32 nextJob = 500;
  static hk::NodeData* Alloc() { return hk::NewObj<RecordingHook>(HK_HERE); }
  // A cancel records its job id and flag; an add records a copy of its request and writes the next
  // job id back, starting at 500; every message answers true.
  bool Message(hk::Node*, hk::Int32 id, void* data) override {
    if (id == MSG_QW_CANCEL_TEXTURE_JOB) {
      const auto* c = static_cast<textureJobCancel*>(data);
      Seen s;
      s.message = id;
      s.cancelJob = c->jobId;
      s.cancel = c->cancel;
      seen.push_back(s);
    } else if (id == MSG_QW_ADD_TEXTURE_JOB) {
      auto* r = static_cast<textureJobRequest*>(data);
      Seen s;
      s.message = id;
      s.request = r->request;
      s.ownerKey = r->ownerKey;
      s.synchronous = r->synchronous;
      seen.push_back(s);
      r->jobId = nextJob++;
    }
    return true;
  }
};

// Makes a w x h bitmap at 96 bits with three floats per pixel, every one set to value.
hk::Bitmap* filled(hk::Int32 w, hk::Int32 h, float value) {
  hk::Bitmap* b = hk::Bitmap::Alloc(HK_HERE);
  EXPECT_EQ(b->Init(w, h, 96), hk::IMAGERESULT_OK);
  const std::vector<float> row(static_cast<size_t>(w) * 3, value);
  for (hk::Int32 y = 0; y < h; ++y) b->SetLine(y, row.data());
  return b;
}

// Answers the red value of the top-left pixel, or -1 for a null or empty bitmap.
float firstValue(const hk::Bitmap* b) {
  float rgb[3] = {-1, -1, -1};
  if (b && !b->IsEmpty()) b->GetPixelCnt(0, 0, 1, rgb, hk::PIXELFORMAT_RGB_F32);
  return rgb[0];
}

// TearDown checks that, once the documents are freed, no allocation made after registration is
// left alive.
class SlotTest : public qwtest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    RecordingHook::seen.clear();
    RecordingHook::nextJob = 500;
    ASSERT_TRUE(registerMaterial());
    live_ = hk::LiveAllocationCount();
    doc_ = hk::Document::Alloc(HK_HERE);
    hk::InsertDocument(doc_);
  }
  void TearDown() override {
    hk::FreeAllDocuments();
    EXPECT_EQ(hk::LiveAllocationCount(), live_) << "everything the test made was freed";
    HostTest::TearDown();
  }
  // Registers the recording hook under the plug-in's hook id and builds it for doc_, so the
  // material's bake messages reach it.
  void withHook() {
    ASSERT_TRUE(hk::RegisterSceneHookPlugin(ID_QW_HOOK, "recording hook", 0, RecordingHook::Alloc, 0));
    doc_->CreateSceneHooks();
  }
  // Materials are named "Brick", which the bake request and the update record carry.
  hk::Node* addMaterial(hk::Document* doc = nullptr) {
    hk::Node* mat = hk::Node::Alloc(ID_QW_MATERIAL, HK_HERE);
    EXPECT_NE(mat, nullptr);
    mat->SetName("Brick");
    EXPECT_TRUE((doc ? doc : doc_)->InsertMaterial(mat));
    return mat;
  }
  // A colour shader under the material with its first parameter set, so it has data to checksum.
  hk::Node* addShader(hk::Node* mat) {
    hk::Node* shader = hk::Node::Alloc(hk::TYPE_COLOR_SHADER, HK_HERE);
    EXPECT_TRUE(mat->InsertUnder(shader));
    shader->SetParameter(1, hk::Data(hk::Vector(0.5, 0.25, 0.125)));  // a shader someone has set up
    return shader;
  }
  static textureSlotTable& table(hk::Node* mat) { return mat->GetNodeDataAs<qw_Material>()->slots(); }
  // What a person does: link the shader, then the host's idle step runs the check.
  void link(hk::Node* mat, hk::Int32 key, hk::Node* shader) {
    hk::UserSetParameter(mat, key, hk::Data(hk::Link(shader)));
    mat->Message(hk::MSG_MATERIAL_IDLE);
  }
  // Sends a result as the hook would, always reporting a 2048 x 1024 source and the full bitmap's
  // size, or 0 x 0 when it is null or empty.
  static void deliver(hk::Node* mat, hk::Int32 key, hk::Int32 code, hk::Bitmap* full, hk::Bitmap* small,
                      hk::Int32 state, hk::Int32 remaining = 0) {
    textureJobResult r;
    r.resultCode = code;
    r.full = full;
    r.small = small;
    r.remaining = remaining;
    r.container.SetInt32(QW_TEXJOB_KEY, key);
    r.container.SetInt32(QW_TEXJOB_STATE, state);
    r.container.SetInt32(QW_TEXJOB_SOURCE_WIDTH, 2048);
    r.container.SetInt32(QW_TEXJOB_SOURCE_HEIGHT, 1024);
    r.container.SetInt32(QW_TEXJOB_WIDTH, full && !full->IsEmpty() ? full->GetBw() : 0);
    r.container.SetInt32(QW_TEXJOB_HEIGHT, full && !full->IsEmpty() ? full->GetBh() : 0);
    sendTextureJobDone(mat, r);
  }

  hk::Document* doc_ = nullptr;
  size_t live_ = 0;
};

// Instance ids come from one counter, so two new materials differ by one; each of the nine slots
// starts at resolution 1024, state 1 and the force-bake checksum, and indices outside 0 to 8 give
// null.
TEST_F(SlotTest, NewMaterialHasNineSlotsWithTheirDefaults) {
  hk::Node* a = addMaterial();
  hk::Node* b = addMaterial();
  const textureSlotTable& t = table(a);
  EXPECT_GE(t.instanceId(), QW_SLOT_FIRST_INSTANCE_ID);
  EXPECT_EQ(table(b).instanceId(), t.instanceId() + 1) << "one process-wide counter";
  EXPECT_EQ(t.slotCount(), 9);
  EXPECT_EQ(t.maxSize(), 4096);
  struct Expected {
    const char* name;
    hk::Int32 key;
    hk::Int32 kind;
  };
  const Expected expected[] = {{"ALBEDO", 1006, 1},      {"REFLECTANCE", 1010, 1}, {"ROUGHNESS", 1014, 1},
                               {"LUMINOUSITY", 1025, 1}, {"CAVITY", 1029, 1},      {"TRANSPARENCY", 1018, 1},
                               {"REFRACTION", 1032, 1},  {"NORMAL", 1036, 4},      {"BUMP", 1044, 3}};
  for (hk::Int32 i = 0; i < 9; ++i) {
    const textureSlot* s = t.slotAt(i);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->name.str(), expected[i].name) << i;
    EXPECT_EQ(s->key, expected[i].key) << i;
    EXPECT_EQ(s->defaultKind, expected[i].kind) << i;
    EXPECT_EQ(s->resolution, 1024) << i;
    EXPECT_EQ(s->state, 1) << i;
    EXPECT_EQ(s->checksum, QW_SLOT_FORCE_BAKE) << i;
    EXPECT_FALSE(t.isSlotBaked(s->key)) << i;
  }
  EXPECT_EQ(t.slotAt(9), nullptr);
  EXPECT_EQ(t.slotAt(-1), nullptr);
}

// Until a bake arrives the same 4-pixel-wide 24-bit default serves upload and preview, with
// version and pending 0; a key no slot has, such as 4711, gets black.
TEST_F(SlotTest, DefaultBitmapsStandInUntilSomethingIsBaked) {
  hk::Node* mat = addMaterial();
  const textureSlotTable& t = table(mat);
  struct Case {
    hk::Int32 key;
    unsigned char rgb[3];
  };
  const Case cases[] = {{QW_MATERIAL_ALBEDO_SHADER, {255, 255, 255}},
                        {QW_MATERIAL_NORMAL_SHADER, {127, 127, 255}},
                        {QW_MATERIAL_BUMP_SHADER, {127, 127, 127}},
                        {4711, {0, 0, 0}}};
  for (const Case& c : cases) {
    hk::Int32 version = -1, pending = -1;
    const hk::Bitmap* up = t.getUploadBitmap(c.key, version, pending);
    const hk::Bitmap* small = t.getSmallBitmap(c.key);
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up, small) << "the same default for upload and preview";
    EXPECT_EQ(up->GetBw(), 4);
    EXPECT_EQ(up->GetBt(), 24);
    unsigned char px[3] = {1, 1, 1};
    up->GetPixelCnt(3, 3, 1, px, hk::PIXELFORMAT_RGB_U8);
    EXPECT_EQ(px[0], c.rgb[0]) << c.key;
    EXPECT_EQ(px[1], c.rgb[1]) << c.key;
    EXPECT_EQ(px[2], c.rgb[2]) << c.key;
    EXPECT_EQ(version, 0);
    EXPECT_EQ(pending, 0);
  }
}

// A user link asks for a redraw at once but sends no job until the idle step, which then sends a
// cancel for job 0 and an add carrying the slot's request.
TEST_F(SlotTest, NewlyLinkedAlbedoShaderSendsCancelThenAddWithTheRequest) {
  withHook();
  hk::Node* mat = addMaterial();
  hk::Node* shader = addShader(mat);
  hk::TakeRedrawRequests();
  hk::UserSetParameter(mat, QW_MATERIAL_ALBEDO_SHADER, hk::Data(hk::Link(shader)));
  EXPECT_TRUE(RecordingHook::seen.empty()) << "the check waits for the idle step";
  EXPECT_GT(hk::TakeRedrawRequests(), 0) << "a changed link asks for a redraw at once";
  mat->Message(hk::MSG_MATERIAL_IDLE);

  ASSERT_EQ(RecordingHook::seen.size(), 2u);
  EXPECT_EQ(RecordingHook::seen[0].message, MSG_QW_CANCEL_TEXTURE_JOB);
  EXPECT_EQ(RecordingHook::seen[0].cancelJob, 0);
  EXPECT_EQ(RecordingHook::seen[0].cancel, 1);
  const RecordingHook::Seen& add = RecordingHook::seen[1];
  EXPECT_EQ(add.message, MSG_QW_ADD_TEXTURE_JOB);
  EXPECT_EQ(add.ownerKey, table(mat).instanceId());
  EXPECT_EQ(add.synchronous, 0) << "the active document bakes in the background";
  const hk::Container& r = add.request;
  EXPECT_EQ(r.GetLink(QW_TEXJOB_SHADER, doc_), shader);
  EXPECT_EQ(r.GetInt32(QW_TEXJOB_SLOT, -1), 0);
  EXPECT_EQ(r.GetInt32(QW_TEXJOB_KEY), QW_MATERIAL_ALBEDO_SHADER);
  EXPECT_EQ(r.GetInt32(QW_TEXJOB_MAX_SIZE), 4096);
  EXPECT_EQ(r.GetInt32(QW_TEXJOB_RESOLUTION), 1024);
  EXPECT_EQ(r.GetInt32(QW_TEXJOB_SMALL_SIZE), 1024);
  EXPECT_TRUE(r.GetBool(QW_TEXJOB_MAKE_SMALL));
  EXPECT_EQ(r.GetString(QW_TEXJOB_CHANNEL_NAME).str(), "ALBEDO");
  EXPECT_EQ(r.GetString(QW_TEXJOB_MATERIAL_NAME).str(), "Brick");
  EXPECT_EQ(table(mat).slotAt(0)->jobId, 500) << "the job id the hook wrote back";

  // Checking again with an unchanged shader sends nothing; after the shader is dirtied the update
  // message cancels job 500 and adds a new job.
  RecordingHook::seen.clear();
  mat->Message(MSG_QW_CHECK_TEXTURES);
  EXPECT_TRUE(RecordingHook::seen.empty()) << "an unchanged shader is not baked again";
  shader->SetDirty(hk::DIRTY_DATA);
  mat->Message(hk::MSG_UPDATE);
  ASSERT_EQ(RecordingHook::seen.size(), 2u) << "a changed shader is, on the update message";
  EXPECT_EQ(RecordingHook::seen[0].cancelJob, 500) << "the job in flight is cancelled first";
}

// A clone keeps its original's instance id and baked result in bitmaps of its own, and its first
// check bakes again under that owner key.
TEST_F(SlotTest, ACopyKeepsTheOwnerKeyAndBakesAgainAtItsFirstCheck) {
  withHook();
  hk::Node* mat = addMaterial();
  link(mat, QW_MATERIAL_ALBEDO_SHADER, addShader(mat));
  deliver(mat, QW_MATERIAL_ALBEDO_SHADER, QW_TEXJOB_RESULT_OK, filled(64, 32, 0.5f), filled(8, 4, 0.5f), 2);
  RecordingHook::seen.clear();

  hk::Node* copy = mat->GetClone(HK_HERE);
  ASSERT_NE(copy, nullptr);
  ASSERT_TRUE(doc_->InsertMaterial(copy));
  EXPECT_EQ(table(copy).instanceId(), table(mat).instanceId());
  EXPECT_TRUE(table(copy).isSlotBaked(QW_MATERIAL_ALBEDO_SHADER)) << "the copy shows the result at once";
  EXPECT_FLOAT_EQ(firstValue(table(copy).getSmallBitmap(QW_MATERIAL_ALBEDO_SHADER)), 0.5f);
  EXPECT_NE(table(copy).getSmallBitmap(QW_MATERIAL_ALBEDO_SHADER),
            table(mat).getSmallBitmap(QW_MATERIAL_ALBEDO_SHADER)) << "its own bitmaps";
  copy->Message(MSG_QW_CHECK_TEXTURES);
  ASSERT_EQ(RecordingHook::seen.size(), 2u);
  EXPECT_EQ(RecordingHook::seen[1].ownerKey, table(mat).instanceId());
  EXPECT_EQ(RecordingHook::seen[1].request.GetString(QW_TEXJOB_CHANNEL_NAME).str(), "ALBEDO");
}

// With no hook no job id is set, but the checksum is kept, so the shader is not seen as changed
// again and re-requested on each check.
TEST_F(SlotTest, BackgroundDocumentsBakeSynchronouslyAndNoHookMeansNoJob) {
  hk::Node* lonely = addMaterial();
  hk::Node* shader = addShader(lonely);
  link(lonely, QW_MATERIAL_ALBEDO_SHADER, shader);
  const textureSlot* s = table(lonely).slotAt(0);
  EXPECT_EQ(s->jobId, 0);
  EXPECT_EQ(s->checksum, textureSlotTable::shaderChecksum(shader, doc_)) << "kept: no endless re-requests";
  EXPECT_FALSE(table(lonely).anyShaderChanged(lonely, doc_));

  // A document inserted as inactive bakes synchronously; the roughness shader lands in slot 2.
  withHook();
  hk::Document* other = hk::Document::Alloc(HK_HERE);
  hk::InsertDocument(other, false);
  other->CreateSceneHooks();
  hk::Node* mat = addMaterial(other);
  link(mat, QW_MATERIAL_ROUGHNESS_SHADER, addShader(mat));
  ASSERT_EQ(RecordingHook::seen.size(), 2u);
  EXPECT_EQ(RecordingHook::seen[1].synchronous, 1);
  EXPECT_EQ(RecordingHook::seen[1].request.GetInt32(QW_TEXJOB_SLOT), 2);
}

// The whole road through the plug-in's own hook and bake manager: the active document's
// bake waits for the background pump, another document's is baked inside the request.
TEST_F(SlotTest, ThePluginsOwnHookBakesInTheBackgroundOrAtOnce) {
  // The plug-in's own hook and bake manager: the first background pump starts the worker, and once
  // host threads finish the second pump delivers and starts nothing.
  ASSERT_TRUE(registerSceneHook());
  doc_->CreateSceneHooks();
  hk::Node* mat = addMaterial();
  table(mat).setBakeResolution(16);
  link(mat, QW_MATERIAL_ALBEDO_SHADER, addShader(mat));
  const textureSlot* s = table(mat).slotAt(0);
  EXPECT_GE(s->jobId, QW_FIRST_JOB_ID);
  EXPECT_FALSE(table(mat).isSlotBaked(QW_MATERIAL_ALBEDO_SHADER)) << "the default stands in meanwhile";
  EXPECT_EQ(hk::RunBackgroundHandlers(), 1) << "the pump started the worker";
  ASSERT_TRUE(hk::WaitForHostThreads(-1));
  EXPECT_EQ(hk::RunBackgroundHandlers(), 0) << "the next pump delivers and starts nothing";
  EXPECT_EQ(s->state, QW_TEXJOB_STATE_SAMPLED);
  EXPECT_EQ(s->bakedWidth, 16);
  EXPECT_EQ(s->pendingUpload, 1);

  hk::Document* other = hk::Document::Alloc(HK_HERE);
  hk::InsertDocument(other, false);
  other->CreateSceneHooks();
  hk::Node* inactive = addMaterial(other);
  // For the inactive document the result is in before link returns and no job is left queued.
  table(inactive).setBakeResolution(8);
  link(inactive, QW_MATERIAL_ROUGHNESS_SHADER, addShader(inactive));
  EXPECT_TRUE(table(inactive).isSlotBaked(QW_MATERIAL_ROUGHNESS_SHADER)) << "baked inside the request";
  EXPECT_EQ(qwTextureManager()->jobCount(), 0);
  // Documents go first, then the texture manager is freed.
  hk::FreeAllDocuments();
  freeTextureManager();
}

// A bitmap shader whose image goes (a missing file, or none) bakes as no image, and that
// is delivered: the slot leaves the image it held for its default, which the next upload
// takes, as the final render leaves such a shader out. It is no failed bake: no error line.
TEST_F(SlotTest, AnImageThatGoesTakesItsSlotBackToItsDefault) {
  ASSERT_TRUE(registerSceneHook());
  doc_->CreateSceneHooks();
  qwtest::TempDir dir;
  // An 8 x 8 PNG file of one colour serves as the image the shader first shows.
  const std::string file = (dir.path() / "wood.png").string();
  {
    hk::Bitmap image;
    ASSERT_EQ(image.Init(8, 8, 24), hk::IMAGERESULT_OK);
    const hk::UInt8 wood[3] = {200, 120, 40};
    for (hk::Int32 y = 0; y < 8; ++y)
      for (hk::Int32 x = 0; x < 8; ++x) image.SetPixelCnt(x, y, 1, wood, hk::PIXELFORMAT_RGB_U8);
    ASSERT_TRUE(image.Save(hk::Filename(file), hk::FILEFORMAT_PNG));
  }
  const struct {
    const char* name;
    std::string file;
  } cases[] = {{"re-picked to a missing file", (dir.path() / "gone.png").string()}, {"cleared", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hk::Node* mat = addMaterial();
    hk::Node* shader = hk::Node::Alloc(hk::TYPE_BITMAP_SHADER, HK_HERE);
    ASSERT_TRUE(mat->InsertUnder(shader));
    shader->SetParameter(hk::BITMAPSHADER_FILENAME, hk::Data(hk::Filename(file)));
    // One bake round: start the worker, wait for every host thread, then deliver.
    const auto bake = [] {
      EXPECT_EQ(hk::RunBackgroundHandlers(), 1) << "the pump started the worker";
      ASSERT_TRUE(hk::WaitForHostThreads(-1));
      EXPECT_EQ(hk::RunBackgroundHandlers(), 0) << "the next pump delivers";
    };
    link(mat, QW_MATERIAL_ALBEDO_SHADER, shader);
    bake();
    textureSlotTable& t = table(mat);
    ASSERT_TRUE(t.isSlotBaked(QW_MATERIAL_ALBEDO_SHADER));
    hk::Int32 imageVersion = 0, pending = 0;
    const hk::Bitmap* up = t.getUploadBitmap(QW_MATERIAL_ALBEDO_SHADER, imageVersion, pending);
    ASSERT_EQ(up->GetBw(), 8);
    ASSERT_EQ(pending, 1);
    // Flushing marks the image as uploaded, so the version read above is the one the viewport
    // holds.
    t.flushUploadedBitmap(QW_MATERIAL_ALBEDO_SHADER);  // the viewport took it

    hk::ClearRecords();
    // Pointing the shader at the case's file and sending the update rebakes the slot.
    shader->SetParameter(hk::BITMAPSHADER_FILENAME, hk::Data(hk::Filename(c.file)));
    mat->Message(hk::MSG_UPDATE);
    bake();
    EXPECT_FALSE(t.isSlotBaked(QW_MATERIAL_ALBEDO_SHADER));
    hk::Int32 version = 0;
    up = t.getUploadBitmap(QW_MATERIAL_ALBEDO_SHADER, version, pending);
    EXPECT_EQ(up->GetBw(), 4) << "the white default";
    EXPECT_FLOAT_EQ(firstValue(up), 1.0f);
    // The default must come with a higher version, or an upload cache keyed by version would keep
    // the old image.
    EXPECT_GT(version, imageVersion) << "a new version: the upload takes the default in place of the image";
    EXPECT_EQ(t.getSmallBitmap(QW_MATERIAL_ALBEDO_SHADER)->GetBw(), 4) << "the preview's default too";
    for (const std::string& line : hk::GetRecords().console)
      EXPECT_EQ(line.find("<texture not created>"), std::string::npos) << line;
  }
  hk::FreeAllDocuments();
  freeTextureManager();
}

// Each row is a result code, whether the full bitmap is empty, the state it carries, and the
// state, pending flag, remaining count and update record expected.
TEST_F(SlotTest, ResultsAreCopiedIntoTheSlotWithTheMatchingKey) {
  hk::Node* mat = addMaterial();
  mat->SetName("M");
  struct Case {
    hk::Int32 code;
    bool emptyFull;
    hk::Int32 stateIn, stateOut, pending, remaining;
    bool updated;
  };
  // Traced: a good result with state 3 keeps state 3 and pending 1, but with 2 results still
  // remaining no update is recorded; state 7 becomes 1 yet keeps pending; code 999 or an empty
  // full bitmap leave state 1 and pending 0.
  const Case cases[] = {
      {QW_TEXJOB_RESULT_OK, false, 2, 2, 1, 0, true},
      {QW_TEXJOB_RESULT_OK, false, 3, 3, 1, 2, false},
      {QW_TEXJOB_RESULT_OK, false, 7, 1, 1, 0, true},
      {999, false, 2, 1, 0, 0, true},
      {QW_TEXJOB_RESULT_OK, true, 2, 1, 0, 0, true},
  };
  for (const Case& c : cases) {
    hk::Node* m = addMaterial();
    hk::ClearRecords();
    hk::Bitmap* full = filled(64, 32, 0.25f);
    if (c.emptyFull) full->FlushAll();
    deliver(m, QW_MATERIAL_NORMAL_SHADER, c.code, full, filled(16, 8, 0.75f), c.stateIn, c.remaining);
    const textureSlotTable& t = table(m);
    const textureSlot* s = t.slotAt(7);
    EXPECT_EQ(s->state, c.stateOut) << c.code << " " << c.stateIn;
    EXPECT_EQ(s->pendingUpload, c.pending);
    // Every delivery raises the slot's version to 1, failed ones included, and only for the slot
    // with that key.
    EXPECT_EQ(s->version, 1) << "failed results count too";
    EXPECT_EQ(t.slotAt(0)->version, 0) << "only the slot with the key";
    if (c.pending) {
      EXPECT_EQ(s->full->GetBw(), 64);
      EXPECT_EQ(s->small->GetBw(), 16);
      EXPECT_FLOAT_EQ(firstValue(s->small), 0.75f);
      EXPECT_EQ(s->sourceWidth, 2048);
      EXPECT_EQ(s->bakedHeight, 32);
    } else {
      EXPECT_TRUE(s->full->IsEmpty());
      EXPECT_EQ(s->sourceWidth, 0);
      EXPECT_EQ(s->bakedWidth, 0);
    }
    // The update record carries the material's name, "Brick" for each m made in the loop.
    const bool recorded = !hk::GetRecords().calls.empty() && hk::GetRecords().calls.back() == "MaterialUpdate Brick 1 1";
    EXPECT_EQ(recorded, c.updated) << "the material is updated once the last result is in";
  }
  // A failure after a good result still waiting for its upload leaves the flag set.
  deliver(mat, QW_MATERIAL_ALBEDO_SHADER, QW_TEXJOB_RESULT_OK, filled(8, 8, 1.0f), filled(4, 4, 1.0f), 2);
  deliver(mat, QW_MATERIAL_ALBEDO_SHADER, 999, nullptr, nullptr, 0);
  hk::Int32 version = 0, pending = 0;
  const hk::Bitmap* up = table(mat).getUploadBitmap(QW_MATERIAL_ALBEDO_SHADER, version, pending);
  EXPECT_EQ(pending, 1);
  EXPECT_EQ(version, 2);
  EXPECT_EQ(up->GetBw(), 4) << "the default stands in";
  // Results for a key no slot has change nothing.
  deliver(mat, 4711, QW_TEXJOB_RESULT_OK, filled(8, 8, 1.0f), filled(4, 4, 1.0f), 2);
  for (hk::Int32 i = 1; i < 9; ++i) EXPECT_EQ(table(mat).slotAt(i)->version, 0);
}

// After a flush the slot stays baked and keeps its preview bitmap; the emptied full bitmap is
// returned rather than the default, with pending 0.
TEST_F(SlotTest, UploadThenFlushKeepsTheStateAndThePreviewBitmap) {
  hk::Node* mat = addMaterial();
  deliver(mat, QW_MATERIAL_BUMP_SHADER, QW_TEXJOB_RESULT_OK, filled(32, 32, 0.5f), filled(8, 8, 0.5f), 2);
  textureSlotTable& t = table(mat);
  hk::Int32 version = 0, pending = 0;
  EXPECT_EQ(t.getUploadBitmap(QW_MATERIAL_BUMP_SHADER, version, pending)->GetBw(), 32);
  EXPECT_EQ(pending, 1);
  t.flushUploadedBitmap(QW_MATERIAL_BUMP_SHADER);
  const hk::Bitmap* up = t.getUploadBitmap(QW_MATERIAL_BUMP_SHADER, version, pending);
  EXPECT_EQ(pending, 0);
  EXPECT_TRUE(up->IsEmpty()) << "the emptied full bitmap, not the default";
  EXPECT_TRUE(t.isSlotBaked(QW_MATERIAL_BUMP_SHADER));
  EXPECT_EQ(t.getSmallBitmap(QW_MATERIAL_BUMP_SHADER)->GetBw(), 8);
}

// Removing both links and checking sends no job; the baked albedo slot is reset to state 1,
// force-bake, width 0 and an empty preview, so the 4-wide default shows.
TEST_F(SlotTest, RemovingTheLinkReturnsTheSlotToItsDefault) {
  withHook();
  hk::Node* mat = addMaterial();
  hk::Node* albedo = addShader(mat);
  hk::Node* rough = addShader(mat);
  link(mat, QW_MATERIAL_ALBEDO_SHADER, albedo);
  link(mat, QW_MATERIAL_ROUGHNESS_SHADER, rough);
  deliver(mat, QW_MATERIAL_ALBEDO_SHADER, QW_TEXJOB_RESULT_OK, filled(32, 32, 0.5f), filled(8, 8, 0.5f), 2);
  const hk::Int32 roughChecksum = table(mat).slotAt(2)->checksum;

  mat->GetDataInstance().Remove(QW_MATERIAL_ALBEDO_SHADER);
  mat->GetDataInstance().Remove(QW_MATERIAL_ROUGHNESS_SHADER);
  RecordingHook::seen.clear();
  mat->Message(MSG_QW_CHECK_TEXTURES);
  EXPECT_TRUE(RecordingHook::seen.empty());
  const textureSlot* a = table(mat).slotAt(0);
  EXPECT_EQ(a->state, 1);
  EXPECT_EQ(a->checksum, QW_SLOT_FORCE_BAKE);
  EXPECT_EQ(a->bakedWidth, 0);
  EXPECT_TRUE(a->small->IsEmpty());
  EXPECT_EQ(table(mat).getSmallBitmap(QW_MATERIAL_ALBEDO_SHADER)->GetBw(), 4);
  // The roughness slot got no result, so it keeps its checksum, and linking the same shader again
  // sends nothing.
  EXPECT_EQ(table(mat).slotAt(2)->checksum, roughChecksum) << "an unbaked slot keeps its checksum";

  mat->GetDataInstance().SetLink(QW_MATERIAL_ROUGHNESS_SHADER, rough);
  mat->Message(MSG_QW_CHECK_TEXTURES);
  EXPECT_TRUE(RecordingHook::seen.empty()) << "the same unchanged shader linked again is not baked again";
}

// Three rounds of link-and-deliver then remove-and-check, each followed by an upload, must give
// six distinct (identity, version) keys, and versions on the slot's full bitmap must keep growing.
TEST_F(SlotTest, UploadVersionsNeverRepeatForDifferentPixels) {
  withHook();
  hk::Node* mat = addMaterial();
  hk::Node* shader = addShader(mat);
  textureSlotTable& t = table(mat);
  // (bitmap identity, version) -> first pixel: the key of the host's upload cache.
  std::map<std::pair<hk::UInt64, hk::Int32>, float> uploads;
  auto upload = [&] {
    hk::Int32 version = 0, pending = 0;
    const hk::Bitmap* up = t.getUploadBitmap(QW_MATERIAL_ALBEDO_SHADER, version, pending);
    const float px = firstValue(up);
    const auto [it, fresh] = uploads.emplace(std::make_pair(up->Identity(), version), px);
    EXPECT_TRUE(fresh || it->second == px) << "version " << version << " stands for two pictures";
    // Flushing only when pending mirrors a viewport taking the new picture.
    if (pending) t.flushUploadedBitmap(QW_MATERIAL_ALBEDO_SHADER);
  };
  const float values[] = {0.2f, 0.4f, 0.6f};
  for (float v : values) {
    link(mat, QW_MATERIAL_ALBEDO_SHADER, shader);
    deliver(mat, QW_MATERIAL_ALBEDO_SHADER, QW_TEXJOB_RESULT_OK, filled(16, 16, v), filled(4, 4, v), 2);
    upload();
    mat->GetDataInstance().Remove(QW_MATERIAL_ALBEDO_SHADER);
    mat->Message(MSG_QW_CHECK_TEXTURES);
    upload();
  }
  EXPECT_EQ(uploads.size(), 6u);
  hk::Int32 last = -1;
  for (const auto& [key, px] : uploads) {
    if (key.first == t.slotAt(0)->full->Identity()) {
      EXPECT_GT(key.second, last);
      last = key.second;
    }
  }
  EXPECT_EQ(t.slotAt(0)->version, 6) << "three results and three removals";
}

// Checksums are cleared first so only what a setter forces shows up.
TEST_F(SlotTest, BakeResolutionAndMaximumForceOnlyWhatTheyChange) {
  hk::Node* mat = addMaterial();
  textureSlotTable& t = table(mat);
  deliver(mat, QW_MATERIAL_ALBEDO_SHADER, QW_TEXJOB_RESULT_OK, filled(16, 16, 1), filled(4, 4, 1), 2);
  deliver(mat, QW_MATERIAL_ROUGHNESS_SHADER, QW_TEXJOB_RESULT_OK, filled(16, 16, 1), filled(4, 4, 1), 3);
  auto checksums = [&] {
    std::vector<hk::Int32> c;
    for (hk::Int32 i = 0; i < 9; ++i) c.push_back(t.slotAt(i)->checksum);
    return c;
  };
  for (hk::Int32 i = 0; i < 9; ++i) t.clearChecksum(i);
  // The current resolution changes nothing; 512 forces slot 0, delivered with state 2, but keeps
  // slot 2, delivered with state 3, and sets every slot's resolution.
  EXPECT_FALSE(t.setBakeResolution(1024)) << "the current resolution";
  EXPECT_EQ(checksums(), std::vector<hk::Int32>(9, 0));
  EXPECT_TRUE(t.setBakeResolution(512));
  EXPECT_EQ(t.slotAt(0)->checksum, QW_SLOT_FORCE_BAKE) << "sampled: baked again";
  EXPECT_EQ(t.slotAt(2)->checksum, 0) << "copied from the shader's image: kept";
  EXPECT_EQ(t.slotAt(5)->resolution, 512);

  struct Case {
    hk::Int32 baked, source, max;
    bool forced;
  };
  // A slot is forced when its baked size could now grow (case 1: 1024 below a 2048 source, maximum
  // raised from 1024 to 2048 is read against the default 4096) or exceeds the new maximum (case
  // 4); equal to the maximum or to the source it is kept.
  const Case cases[] = {
      {1024, 2048, 2048, true},   // held down by a smaller maximum, may now be larger
      {1024, 2048, 1024, false},  // a maximum equal to the baked size
      {2048, 2048, 4096, false},  // baked at the source size
      {2048, 2048, 1024, true},   // exceeds the new maximum
  };
  for (const Case& c : cases) {
    hk::Node* m = addMaterial();
    textureSlotTable& tt = table(m);
    deliver(m, QW_MATERIAL_ALBEDO_SHADER, QW_TEXJOB_RESULT_OK, filled(16, 16, 1), filled(4, 4, 1), 2);
    auto* s = const_cast<textureSlot*>(tt.slotAt(0));
    s->bakedWidth = s->bakedHeight = c.baked;
    s->sourceWidth = s->sourceHeight = c.source;
    s->checksum = 0;
    EXPECT_EQ(tt.setMaxTextureSize(c.max), c.forced) << c.baked << " " << c.source << " " << c.max;
    EXPECT_EQ(tt.maxSize(), c.max);
    EXPECT_EQ(s->checksum, c.forced ? QW_SLOT_FORCE_BAKE : 0);
  }
}

// A default-constructed table reports -1 slots and instance 0, refuses initSlot until
// allocateSlots, allocates only once, and ignores indices 9 and -1 and the unknown key 4711.
TEST_F(SlotTest, SlotOperationsOutsideTheTableChangeNothing) {
  textureSlotTable t;
  EXPECT_EQ(t.slotCount(), -1);
  EXPECT_EQ(t.instanceId(), 0);
  EXPECT_FALSE(t.initSlot(0, 1006, 64, 1, "x")) << "no slots yet";
  ASSERT_TRUE(t.allocateSlots());
  EXPECT_FALSE(t.allocateSlots()) << "once only";
  EXPECT_FALSE(t.initSlot(9, 1006, 64, 1, "x"));
  EXPECT_FALSE(t.initSlot(-1, 1006, 64, 1, "x"));
  hk::Bitmap* b = filled(4, 4, 1);
  t.copyFullBitmap(9, b);
  t.copySmallBitmap(-1, b);
  t.clearChecksum(9);
  t.forceRebake(4711);
  EXPECT_FALSE(t.isSlotBaked(4711));
  hk::Bitmap::Free(b);
}

// Stands in for the host kinds whose output follows another node.
struct SourceShader : hk::ShaderData {
  static hk::NodeData* Alloc() { return hk::NewObj<SourceShader>(HK_HERE); }
};

// Dirtying the linked node changes the checksum only when it is of the linked-source kind; a
// sphere linked the same way leaves it as it was.
TEST_F(SlotTest, ChecksumFollowsTheNodeALinkedSourceShaderShows) {
  ASSERT_TRUE(hk::RegisterShaderPlugin(hk::TYPE_LINKED_SOURCE_SHADER, "source shader", 0, SourceShader::Alloc, ""));
  ASSERT_TRUE(hk::RegisterObjectPlugin(hk::TYPE_LINKED_SOURCE, "source", 0, SourceShader::Alloc, ""));
  hk::Node* mat = addMaterial();
  hk::Node* shader = hk::Node::Alloc(hk::TYPE_LINKED_SOURCE_SHADER, HK_HERE);
  ASSERT_TRUE(mat->InsertUnder(shader));
  hk::Node* source = hk::Node::Alloc(hk::TYPE_LINKED_SOURCE, HK_HERE);
  ASSERT_TRUE(doc_->InsertObject(source));
  shader->GetDataInstance().SetLink(hk::LINKED_SOURCE_SHADER_LINK, source);
  const hk::Int32 before = textureSlotTable::shaderChecksum(shader, doc_);
  source->SetDirty(hk::DIRTY_DATA);
  EXPECT_NE(textureSlotTable::shaderChecksum(shader, doc_), before);
  hk::Node* sphere = hk::Node::Alloc(hk::TYPE_SPHERE, HK_HERE);
  ASSERT_TRUE(doc_->InsertObject(sphere));
  shader->GetDataInstance().SetLink(hk::LINKED_SOURCE_SHADER_LINK, sphere);
  const hk::Int32 other = textureSlotTable::shaderChecksum(shader, doc_);
  sphere->SetDirty(hk::DIRTY_DATA);
  EXPECT_EQ(textureSlotTable::shaderChecksum(shader, doc_), other) << "only the source kind counts";
}

}  // namespace
