// The QuartzWick material's viewport program: the key bytes the host caches programs by,
// the uniforms it declares and looks up, the per-light code, and the generated GLSL in
// the host's program factory on real GL.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "hooks/qw_messages.h"
#include "hostkit/bitmap.h"
#include "hostkit/container.h"
#include "hostkit/host.h"
#include "hostkit/matshader.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/plugin.h"
#include "hostkit/viewport.h"
#include "material/qw_material.h"
#include "material/qw_material_params.h"
#include "material/qw_material_viewport.h"
#include "quartzwick.h"
#include "test_support.h"

namespace {

using hk::Int32;

// Allocates a w by h bitmap and writes the same row of w * 3 floats into every line, so filled(8,
// 8, 0.5f) sets eight rows of 24 values to 0.5. The caller owns the result and frees it with
// Bitmap::Free.
hk::Bitmap* filled(Int32 w, Int32 h, float value) {
  hk::Bitmap* b = hk::Bitmap::Alloc(HK_HERE);
  EXPECT_EQ(b->Init(w, h, 96), hk::IMAGERESULT_OK);
  const std::vector<float> row(static_cast<size_t>(w) * 3, value);
  for (Int32 y = 0; y < h; ++y) b->SetLine(y, row.data());
  return b;
}

// Records what a material declares and asks for; keeps its private data as a program would.
class RecordingFactory : public hk::MaterialProgramFactory {
 public:
  // One AddUniformParameter call. The defaulted equality lets a test compare the whole recorded
  // list against an expected list in a single EXPECT_EQ.
  struct Uniform {
    Int32 stage;
    Int32 type;
    std::string name;
    bool operator==(const Uniform&) const = default;
  };
  // Releases each private block through the free callback last handed to GetPrivateData. The
  // blocks are made and freed by the material's own callbacks, which keeps the allocation count
  // checked in TearDown balanced.
  ~RecordingFactory() override {
    for (auto& [index, data] : privateData) callbacks.free(data, nullptr);
  }
  // Records every requested index and keeps the latest callbacks. A repeated index returns the
  // block already made, so a later phase of the same program finds the same data. A new index
  // makes a block through cb.make, unless refuseData is set.
  void* GetPrivateData(Int32 index, const hk::MaterialPrivateCallbacks& cb) override {
    privateRequests.push_back(index);
    callbacks = cb;
    for (auto& [i, data] : privateData)
      if (i == index) return data;
    // A refusing factory returns null and stores nothing. The tests expect every phase to fail in
    // that case.
    void* data = refuseData ? nullptr : cb.make(nullptr);
    if (data) privateData.emplace_back(index, data);
    return data;
  }
  void SetErrorCallback(hk::MaterialShaderErrorCallback cb) override { errorCallback = cb; }
  // Declaration succeeds only when the caller passes somewhere to put the name object.
  bool AddUniformParameter(Int32 stage, Int32 type, const char* name, hk::GLUniformName* out) override {
    uniforms.push_back({stage, type, name});
    return out != nullptr;
  }
  void AddGlobalCode(Int32, const char* code) override { globals.emplace_back(code); }
  void AddLine(Int32, const char* line) override { lines.emplace_back(line); }
  // Each lookup hands out the next number above 100: 101, then 102, and so on. A lastHandle still
  // at 100 therefore proves that no handle was asked for.
  hk::GLUniformHandle GetParameterHandle(Int32, const char*) const override { return ++lastHandle; }
  // Value setters ignore their arguments, because these tests check only what is declared and
  // looked up, never the uploaded values.
  void SetFloat(hk::GLUniformHandle, float) override {}
  void SetVec2(hk::GLUniformHandle, float, float) override {}
  void SetVec3(hk::GLUniformHandle, float, float, float) override {}
  void SetVec3(hk::GLUniformHandle, const hk::Vector&, double) override {}
  void SetVec4(hk::GLUniformHandle, float, float, float, float) override {}
  void SetMat3(hk::GLUniformHandle, const float*) override {}
  void SetInt(hk::GLUniformHandle, Int32) override {}
  void SetIVec2(hk::GLUniformHandle, Int32, Int32) override {}
  // Texture uploads report failure, and the factory never claims a compiled program, so nothing
  // here depends on GL.
  bool UploadTexture(hk::GLUniformHandle, const hk::Bitmap*, Int32, void*, Int32, hk::UInt32, Int32, Int32, Int32,
                     Int32*) override {
    return false;
  }
  hk::UInt32 GetProgram() const override { return 0; }
  bool IsCompiled() const override { return false; }

  // Views the first private block made as the material's uniform name table. Returns null if no
  // block has been made yet.
  uniformNameTable* table() const {
    return privateData.empty() ? nullptr : static_cast<uniformNameTable*>(privateData.front().second);
  }

  // When set, GetPrivateData refuses every request, which is how the tests check the phases'
  // failure path.
  bool refuseData = false;
  hk::MaterialPrivateCallbacks callbacks;
  std::vector<std::pair<Int32, void*>> privateData;
  std::vector<Int32> privateRequests;
  hk::MaterialShaderErrorCallback errorCallback = nullptr;
  std::vector<Uniform> uniforms;
  std::vector<std::string> globals, lines;
  // Starts at 100 so that any handle lookup is visible as a change.
  mutable hk::GLUniformHandle lastHandle = 100;
};

// Registers the material and builds a document with default settings holding one QuartzWick
// material. Rows of the table tests swap mat_ to other materials in the same document.
class ViewportPhasesTest : public qwtest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_TRUE(registerMaterial());
    // Counted after registerMaterial, so the registration's own allocations are not charged to the
    // test.
    live_ = hk::LiveAllocationCount();
    doc_ = hk::Document::Alloc(HK_HERE);
    hk::InsertDocument(doc_);
    hk::SetDocumentDefaults(doc_);
    mat_ = hk::Node::Alloc(ID_QW_MATERIAL, HK_HERE);
    ASSERT_NE(mat_, nullptr);
    ASSERT_TRUE(doc_->InsertMaterial(mat_));
  }
  void TearDown() override {
    // Freeing all documents also frees every material a table row inserted. After that the live
    // count must be back where SetUp left it.
    hk::FreeAllDocuments();
    EXPECT_EQ(hk::LiveAllocationCount(), live_) << "everything the test made was freed";
    HostTest::TearDown();
  }

 public:  // the table rows below set materials up through these
  // These helpers read through mat_, so after a row repoints mat_ they act on that row's fresh
  // material.
  qw_Material* data() const { return mat_->GetNodeDataAs<qw_Material>(); }
  hk::Container& bc() const { return mat_->GetDataInstance(); }
  hk::Container& docSettings() const { return doc_->GetSettingsInstance(); }

  // A bake result for the slot, as the bake manager delivers it.
  void bake(Int32 slotKey) {
    // Fakes a sampled bake for the slot: an 8 x 8 full and a 4 x 4 small bitmap at 0.5. The test
    // frees both bitmaps right after acceptBakeResult returns.
    textureJobResult r;
    r.full = filled(8, 8, 0.5f);
    r.small = filled(4, 4, 0.5f);
    r.container.SetInt32(QW_TEXJOB_KEY, slotKey);
    r.container.SetInt32(QW_TEXJOB_STATE, QW_TEXJOB_STATE_SAMPLED);
    r.container.SetInt32(QW_TEXJOB_WIDTH, 8);
    r.container.SetInt32(QW_TEXJOB_HEIGHT, 8);
    data()->slots().acceptBakeResult(slotKey, r);
    hk::Bitmap::Free(r.full);
    hk::Bitmap::Free(r.small);
  }

  // Runs the key phase as the host does; the key bytes (empty: no block) and the answer.
  struct KeyRun {
    bool answer = false;
    std::vector<unsigned char> bytes;
    bool hasBlock = false;
    hk::UInt64 needs = 0;
  };
  // Sends the key phase with a record that carries only the document. It copies keySize bytes from
  // keyBlock when there is a block, keeps the answer and the needs mask, then frees the block as
  // the host would.
  KeyRun runKey() {
    hk::ViewportShaderRecord rec;
    rec.document = doc_;
    KeyRun run;
    run.answer = data()->ViewportShaderMessage(mat_, hk::HOST_SHADER_PHASE_KEY, &rec);
    run.hasBlock = rec.keyBlock != nullptr;
    if (rec.keyBlock) run.bytes.assign(rec.keyBlock, rec.keyBlock + rec.keySize);
    run.needs = rec.needs;
    hk::MemFree(rec.keyBlock);  // the host frees the block once it has read the key
    return run;
  }

  hk::Document* doc_ = nullptr;
  hk::Node* mat_ = nullptr;
  size_t live_ = 0;
};

using Bytes = std::vector<unsigned char>;

// Each row starts from a fresh material, applies its setup, then sets the three document settings
// and runs the key phase. Worked examples: a baked normal map changes only the last byte, 0x07 to
// 0x87. Transparency with document transparency 0 gives 0x27, and with 1 gives 0x47. Bump and
// parallax switched on with nothing baked leave the default bytes 0x00 0x00 0x40 0x07 unchanged.
TEST_F(ViewportPhasesTest, KeyBytesFollowParametersBakesAndDocument) {
  struct Row {
    const char* what;
    std::function<void(ViewportPhasesTest&)> setUp;
    Int32 glMaterials, shading, transparency;
    bool block;
    Bytes bytes;
    bool inactive;
  };
  // Rows that test only the document settings use this do-nothing setup.
  const auto none = [](ViewportPhasesTest&) {};
  const std::vector<Row> rows = {
      {"default material", none, 1, 0, 1, true, {0x00, 0x00, 0x40, 0x07}, false},
      {"default material, shading with lines", none, 1, 1, 1, true, {0x00, 0x00, 0x40, 0x07}, false},
      {"viewport draws no material programs", none, 0, 0, 1, false, {}, true},
      {"quick shading", none, 1, 2, 1, true, {0x00, 0x00, 0x00, 0x00}, true},
      {"baked normal map", [](ViewportPhasesTest& t) { t.bake(QW_MATERIAL_NORMAL_SHADER); }, 1, 0, 1, true,
       {0x00, 0x00, 0x40, 0x87}, false},
      {"normal, bump and parallax on, nothing baked",
       [](ViewportPhasesTest& t) {
         t.bc().SetBool(QW_MATERIAL_USE_BUMP, true);
         t.bc().SetBool(QW_MATERIAL_PARALLAX, true);
       },
       1, 0, 1, true, {0x00, 0x00, 0x40, 0x07}, false},
      {"stippled transparency", [](ViewportPhasesTest& t) { t.bc().SetBool(QW_MATERIAL_USE_TRANSPARENCY, true); },
       1, 0, 0, true, {0x00, 0x00, 0x40, 0x27}, false},
      {"blended transparency", [](ViewportPhasesTest& t) { t.bc().SetBool(QW_MATERIAL_USE_TRANSPARENCY, true); },
       1, 0, 1, true, {0x00, 0x00, 0x40, 0x47}, false},
      {"metalness with reflectance off",
       [](ViewportPhasesTest& t) {
         t.bc().SetBool(QW_MATERIAL_USE_REFLECTANCE, false);
         t.bc().SetInt32(QW_MATERIAL_REFLECTANCE_MODE, QW_REFLECTANCE_MODE_METALNESS);
       },
       1, 0, 1, true, {0x00, 0x00, 0x44, 0x05}, false},
      {"every switch, both maps baked, no height normals",
       [](ViewportPhasesTest& t) {
         for (Int32 id : {QW_MATERIAL_USE_LUMINOSITY, QW_MATERIAL_USE_CAVITY, QW_MATERIAL_USE_TRANSPARENCY,
                          QW_MATERIAL_USE_BUMP, QW_MATERIAL_USE_REFRACTION, QW_MATERIAL_PARALLAX,
                          QW_MATERIAL_NO_HEIGHT_NORMALS})
           t.bc().SetBool(id, true);
         t.bc().SetInt32(QW_MATERIAL_REFLECTANCE_MODE, QW_REFLECTANCE_MODE_METALNESS);
         t.bc().SetInt32(QW_MATERIAL_ROUGHNESS_MODE, QW_ROUGHNESS_MODE_GLOSSINESS);
         t.bake(QW_MATERIAL_NORMAL_SHADER);
         t.bake(QW_MATERIAL_BUMP_SHADER);
       },
       1, 0, 1, true, {0x00, 0x00, 0x1F, 0xDF}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh material per row keeps one row's switches and bakes out of the next. Earlier
    // materials stay in the document until TearDown frees them.
    hk::Node* fresh = hk::Node::Alloc(ID_QW_MATERIAL, HK_HERE);
    ASSERT_TRUE(doc_->InsertMaterial(fresh));
    mat_ = fresh;
    row.setUp(*this);
    // The document settings are written after the row's setup and before the key phase, so the key
    // reads them as the row gives them.
    docSettings().SetInt32(hk::DOCUMENT_GL_MATERIALS, row.glMaterials);
    docSettings().SetInt32(hk::DOCUMENT_SHADING, row.shading);
    docSettings().SetInt32(hk::DOCUMENT_TRANSPARENCY, row.transparency);
    // With no materials drawn there is no block at all. Quick shading (shading 2) still returns a
    // block, but of four zero bytes, and it marks the material inactive as well.
    const KeyRun run = runKey();
    EXPECT_TRUE(run.answer);
    EXPECT_EQ(run.hasBlock, row.block);
    EXPECT_EQ(run.bytes, row.bytes);
    // glInactive is set by the key phase itself; only the two inactive rows expect it.
    EXPECT_EQ(data()->glInactive != 0, row.inactive);
    // An inactive material asks the host for no inputs. Every active row expects the same mask,
    // whatever its channels.
    EXPECT_EQ(run.needs, row.inactive ? 0u : 0x80320138u) << "inputs asked of the host";
  }
}

// The key phase runs first, as the host runs it, and must yield the default bytes before the
// uniform phase is checked.
TEST_F(ViewportPhasesTest, UniformsOfTheDefaultKeyAreDeclaredInOrder) {
  ASSERT_EQ(runKey().bytes, (Bytes{0x00, 0x00, 0x40, 0x07}));
  RecordingFactory factory;
  hk::ViewportShaderRecord rec;
  rec.document = doc_;
  rec.factory = &factory;
  ASSERT_TRUE(data()->ViewportShaderMessage(mat_, hk::HOST_SHADER_PHASE_UNIFORMS, &rec));
  using U = RecordingFactory::Uniform;
  // Sixteen declarations for the default key. Order matters, because the recorded list is compared
  // element by element.
  const std::vector<U> expected = {
      {2, 2, "albedoColor"},          {2, 16, "albedoTexture"},         {2, 2, "reflectanceColor"},
      {2, 16, "reflectanceTexture"},  {2, 0, "reflectanceIntensity"},   {2, 0, "roughnessIntensity"},
      {2, 16, "roughnessTexture"},    {2, 0, "normalStick"},            {2, 18, "specularCubemap"},
      {2, 18, "ambientCubemap"},      {2, 13, "skyMatrix"},             {2, 0, "ambientCubemapIntensity"},
      {2, 0, "specularCubemapIntensity"}, {2, 0, "CubemapBias"},        {2, 2, "TileParams"},
      {2, 2, "EnvShadowDensityParams"},
  };
  EXPECT_EQ(factory.uniforms, expected);
  // The uniform phase leaves the counter raised to 1 and the offset at 4. The private data is
  // requested under index 1, the raised value, not the starting one.
  EXPECT_EQ(rec.privateCounter, 1);
  EXPECT_EQ(rec.privateOffset, 4);
  EXPECT_EQ(factory.privateRequests, std::vector<Int32>{1}) << "asked under the raised counter";
  ASSERT_NE(factory.errorCallback, nullptr);
  // The installed error callback returns 0 and writes the message unchanged as the newest console
  // line.
  EXPECT_EQ(factory.errorCallback(nullptr, "fragment stage: 0:12: broken"), 0);
  const auto& lines = hk::GetRecords().console;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "fragment stage: 0:12: broken");
}

// Turning on every channel switch and baking both maps makes the uniform phase declare 31 names,
// against 16 for the default key, in one fixed order.
TEST_F(ViewportPhasesTest, EveryChannelDeclaresTheWholeTableAndLookupFillsWhatWasDeclared) {
  for (Int32 id : {QW_MATERIAL_USE_LUMINOSITY, QW_MATERIAL_USE_CAVITY, QW_MATERIAL_USE_TRANSPARENCY,
                   QW_MATERIAL_USE_BUMP, QW_MATERIAL_USE_REFRACTION, QW_MATERIAL_PARALLAX})
    bc().SetBool(id, true);
  bake(QW_MATERIAL_NORMAL_SHADER);
  bake(QW_MATERIAL_BUMP_SHADER);
  // The key phase for the new switches and bakes runs before the uniform phase.
  runKey();
  RecordingFactory factory;
  hk::ViewportShaderRecord rec;
  rec.document = doc_;
  rec.factory = &factory;
  ASSERT_TRUE(data()->ViewportShaderMessage(mat_, hk::HOST_SHADER_PHASE_UNIFORMS, &rec));
  std::vector<std::string> names;
  for (const auto& u : factory.uniforms) names.push_back(u.name);
  const std::vector<std::string> expected = {
      "albedoColor",      "albedoTexture",         "reflectanceColor",        "reflectanceTexture",
      "reflectanceIntensity", "roughnessIntensity", "roughnessTexture",       "luminosityColor",
      "luminosityTexture", "cavityIntensity",       "cavityTexture",           "transparencyIntensity",
      "transparencyTexture", "transparencyParams",  "refractionColor",         "refractionTexture",
      "normalIntensity",  "normalTexture",         "normalParams",            "normalStick",
      "bumpIntensity",    "bumpTexture",           "POMParams",               "specularCubemap",
      "ambientCubemap",   "skyMatrix",             "ambientCubemapIntensity", "specularCubemapIntensity",
      "CubemapBias",      "TileParams",            "EnvShadowDensityParams",
  };
  EXPECT_EQ(names, expected);

  // The next phase of the same program finds the same table under the next counter value.
  hk::ViewportShaderRecord lookup;
  // Reusing the same factory with the counter back at 0 makes the lookup phase ask for index 1
  // again. GetPrivateData then returns the table built during the uniform phase.
  lookup.factory = &factory;
  lookup.privateCounter = 0;
  ASSERT_TRUE(data()->ViewportShaderMessage(mat_, hk::HOST_SHADER_PHASE_LOOKUP, &lookup));
  uniformNameTable* table = factory.table();
  ASSERT_NE(table, nullptr);
  // Every index must own a name object. Only QW_U_UNUSED is left without a handle, while every
  // other index got one from GetParameterHandle.
  for (Int32 i = 0; i < QW_UNIFORM_COUNT; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(table->entries[i].name, nullptr) << "every index has its name object";
    EXPECT_EQ(table->entries[i].handle != hk::GLUNIFORM_NONE, i != QW_U_UNUSED);
  }
}

// With material drawing off, the key phase produces no block. Each other phase then reports
// success but declares, emits and looks up nothing. A factory that refuses private data still
// makes each of those phases return false.
TEST_F(ViewportPhasesTest, InactiveMaterialDeclaresNothingAndMissingDataFailsEveryPhase) {
  docSettings().SetInt32(hk::DOCUMENT_GL_MATERIALS, 0);
  EXPECT_FALSE(runKey().hasBlock);
  for (Int32 phase : {hk::HOST_SHADER_PHASE_UNIFORMS, hk::HOST_SHADER_PHASE_CODE, hk::HOST_SHADER_PHASE_LOOKUP}) {
    SCOPED_TRACE(phase);
    RecordingFactory factory;
    hk::ViewportShaderRecord rec;
    rec.factory = &factory;
    // The stage is set so the code phase has a stage to emit for. Even so, no lines may appear.
    rec.stage = hk::MATSTAGE_SURFACE;
    EXPECT_TRUE(data()->ViewportShaderMessage(mat_, phase, &rec));
    EXPECT_TRUE(factory.uniforms.empty());
    EXPECT_TRUE(factory.lines.empty());
    // lastHandle still at its starting 100 shows that GetParameterHandle was never called.
    EXPECT_EQ(factory.lastHandle, 100) << "no handle asked for";
    RecordingFactory refusing;
    refusing.refuseData = true;
    hk::ViewportShaderRecord refused;
    refused.factory = &refusing;
    EXPECT_FALSE(data()->ViewportShaderMessage(mat_, phase, &refused));
  }
  hk::ViewportShaderRecord rec;
  // An arbitrary number that is not a phase is answered with false.
  EXPECT_FALSE(data()->ViewportShaderMessage(mat_, 450000205, &rec)) << "not a phase";
}

// Returns the indices of lights that are not ambient and have a nonzero shadow value. In "first
// and third", the third light's shadow of 7 counts just as 1 does. An empty list gives no
// positions.
TEST_F(ViewportPhasesTest, OnlyShadowingNonAmbientLightsJoinTheEnvironmentShadow) {
  struct Row {
    const char* what;
    std::vector<std::pair<Int32, Int32>> lights;  // type, shadow
    std::vector<Int32> positions;
  };
  const std::vector<Row> rows = {
      {"three lights, only the second qualifies",
       {{hk::VPLIGHT_POINT, 0}, {hk::VPLIGHT_SPOT, 1}, {hk::VPLIGHT_DISTANT, 0}},
       {1}},
      {"ambient lights never join", {{hk::VPLIGHT_AMBIENT, 1}, {hk::VPLIGHT_DISTANT, 1}, {hk::VPLIGHT_AMBIENT, 1}},
       {1}},
      {"first and third", {{hk::VPLIGHT_DISTANT, 1}, {hk::VPLIGHT_POINT, 0}, {hk::VPLIGHT_POINT, 7}}, {0, 2}},
      {"none", {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<hk::ViewportLightEntry> entries(row.lights.size());
    for (size_t i = 0; i < row.lights.size(); ++i) {
      // Each entry is value-initialised first, so only type and shadow differ between rows.
      entries[i] = {};
      entries[i].type = row.lights[i].first;
      entries[i].shadow = row.lights[i].second;
    }
    EXPECT_EQ(qwShadowLightPositions(entries.data(), Int32(entries.size())), row.positions);
  }
}

// Builds the names the generated code uses: "u_" plus the table's name for each index, or an empty
// string where the table gives no name.
qwUniformNames testNames() {
  qwUniformNames names;
  for (Int32 i = 0; i < QW_UNIFORM_COUNT; ++i)
    names[i] = QW_MATERIAL_UNIFORMS[i].name ? std::string("u_") + QW_MATERIAL_UNIFORMS[i].name : "";
  return names;
}

// Positions {1} give a nine-line guarded block. Its outer #if skips ambient light sources, and its
// inner #if limits the shadow code to index 1. After those nine lines come the shading lines.
TEST_F(ViewportPhasesTest, PerLightCodeGuardsTheShadowOfQualifyingLightsOnly) {
  const qwUniformNames names = testNames();
  const std::vector<std::string> second = qwMaterialLightCode(names, {1}).lines;
  ASSERT_GE(second.size(), 9u);
  const std::vector<std::string> guarded(second.begin(), second.begin() + 9);
  const std::vector<std::string> expected = {
      "#if LIGHT_SOURCE_TYPE != RT_LT_AMBIENT",
      "#if LIGHT_INDEX == 1",
      "clightshadow = lightshadow * step(dot(v_normal.xyz, -L.xyz), 0.0);",
      "if(lightcolorD.xyz == vec3(0)){clightshadow = 1.0 ;}",
      "clightshadow =  clamp( clightshadow * smoothstep(0.0 , 0.2 , dot(v_normal.xyz, L.xyz)) "
      "+u_EnvShadowDensityParams.x   ,0.0,1.0);",
      "shadow_collector = clightshadow;//*= clightshadow;",
      "shadow_collector_color +=  shadowcolor.rgb * (1.0 - clightshadow);",
      "#endif",
      "#endif",
  };
  EXPECT_EQ(guarded, expected);
  // Several positions are joined with ||, so {0, 2, 5} becomes one condition naming each index.
  EXPECT_EQ(qwMaterialLightCode(names, {0, 2, 5}).lines[1], "#if LIGHT_INDEX == 0 || LIGHT_INDEX == 2 || LIGHT_INDEX == 5");

  // Without a qualifying light only the shading remains, the same as after the guard.
  const std::vector<std::string> unguarded = qwMaterialLightCode(names, {}).lines;
  EXPECT_EQ(unguarded.front(), "vec3 u_lightDir = L.xyz;");
  EXPECT_EQ(std::vector<std::string>(second.begin() + 9, second.end()), unguarded);
  // No preprocessor line is left when no light qualifies.
  for (const std::string& line : unguarded) EXPECT_EQ(line.find('#'), std::string::npos) << line;
}

// True when any line contains piece as a substring. A snippet can therefore be matched inside a
// longer generated line.
bool contains(const std::vector<std::string>& lines, const std::string& piece) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(piece) != std::string::npos; });
}

// Each row checks snippets that must appear or must not appear for a key. Whatever the key, the
// surface code ends by declaring clightshadow, and its globals declare the specular cube sampler.
// Key 0 falls back to constant colours, fresnel and roughness, with no texture reads.
TEST_F(ViewportPhasesTest, SurfaceCodeTakesOnlyTheBlocksItsKeyAsksFor) {
  const qwUniformNames names = testNames();
  struct Row {
    const char* what;
    hk::UInt32 key;
    std::vector<std::string> present, absent;
  };
  const std::vector<Row> rows = {
      {"no channel",
       0,
       {"vec3 u_albedoColor = vec3(0.0);", "vec3 u_fresnel = vec3(0.0);", "float u_roughness = 0.0;",
        "discard;"},
       {"texture2D(", "n_color", "b_color", "parallaxMapping("}},
      {"bump without parallax",
       QW_KEY_BUMP | QW_KEY_HEIGHT_NORMALS,
       {"vec4 b_color;", "* u_bumpIntensity;"},
       {"parallaxMapping(", "p_norm"}},
      {"bump with parallax and height normals",
       QW_KEY_BUMP | QW_KEY_PARALLAX | QW_KEY_HEIGHT_NORMALS,
       {"uvcoord.xy = parallaxMapping(tan_V.xyz, uvcoord.xy + qw_offset,  u_bumpTexture, pomscale  ).xy - qw_offset;",
        "uvcoord.xy += qw_offset;",
        "if( u_POMParams > 0 ){if( uvcoord.x <  0 ||  uvcoord.x > u_TileParams.x || uvcoord.y <  0 || uvcoord.y > "
        "u_TileParams.y ){discard;} }",
        "N.xyz = normalize(N.xyz + (p_norm*10.0*u_bumpIntensity));"},
       {"b_color"}},
      {"parallax without height normals", QW_KEY_BUMP | QW_KEY_PARALLAX, {"pomscale"}, {"p_norm", "b_color"}},
      {"metalness",
       QW_KEY_ALBEDO | QW_KEY_REFLECTANCE | QW_KEY_METALNESS,
       {"vec3 u_fresnel = mix(vec3(0.0),u_albedoColor, u_metalness);"},
       {"vec3 u_fresnel = texture2D("}},
      {"glossiness",
       QW_KEY_ROUGHNESS | QW_KEY_ROUGHNESS_INVERTED,
       {"float u_roughness = clamp(1.0-(texture2D(u_roughnessTexture, uvcoord.st).x * u_roughnessIntensity),"
        "0.00001,1.0);"},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The surface part is built from the key bits alone plus the names, with no material or
    // factory involved.
    const qwGlslPart part = qwMaterialSurfaceCode(row.key, names);
    for (const std::string& p : row.present) EXPECT_TRUE(contains(part.lines, p)) << p;
    for (const std::string& a : row.absent) EXPECT_FALSE(contains(part.lines, a)) << a;
    EXPECT_EQ(part.lines.back(), "float clightshadow =  0.0;");
    EXPECT_TRUE(contains(part.globals, "uniform samplerCube qw_specularcube;"));
  }
}

// The parallaxMapping function is emitted among the globals even for key 0, and is found by its
// text starting at position 0. Its loop must be a for bounded by maxSteps, 30, matching maxLayers,
// never a while.
TEST_F(ViewportPhasesTest, ParallaxWalkHasAFixedBoundAtItsLargestLayerCount) {
  const qwGlslPart part = qwMaterialSurfaceCode(0, testNames());
  const auto it = std::find_if(part.globals.begin(), part.globals.end(),
                               [](const std::string& g) { return g.find("vec3 parallaxMapping(") == 0; });
  ASSERT_NE(it, part.globals.end());
  EXPECT_EQ(it->find("while"), std::string::npos) << "no open-ended loop";
  EXPECT_NE(it->find("const float maxLayers = 30.0;"), std::string::npos);
  EXPECT_NE(it->find("const int maxSteps = 30;"), std::string::npos);
  EXPECT_NE(it->find("for (int i = 0; i < maxSteps && "), std::string::npos);
}

TEST_F(ViewportPhasesTest, FinalCodeAddsOptionalChannelsAndTheStippleDoor) {
  const qwUniformNames names = testNames();
  // With no key bits, the final colour is the diffuse plus specular sum passed through
  // qwPictureColor, and alpha is never written.
  const qwGlslPart plain = qwMaterialFinalCode(0, names);
  // The colour ends within what the frame holds.
  ASSERT_GE(plain.lines.size(), 2u);
  EXPECT_EQ(plain.lines.back(), "ocolor.rgb = qwPictureColor(ocolor.rgb);");
  EXPECT_EQ(plain.lines[plain.lines.size() - 2], "ocolor.rgb = (o_color_diff + o_color_spec).rgb;");
  EXPECT_FALSE(contains(plain.lines, "ocolor.a"));

  // Blend and stipple both end by discarding fragments whose alpha is at or below
  // u_transparencyParams.y. Only stipple reads gl_FragCoord, and it adds exactly five lines for
  // the screen-door pattern.
  const qwGlslPart blend = qwMaterialFinalCode(QW_KEY_TRANSPARENCY_BLEND, names);
  const qwGlslPart stipple = qwMaterialFinalCode(QW_KEY_TRANSPARENCY_STIPPLE, names);
  EXPECT_EQ(blend.lines.back(), "if(ocolor.a  <= u_transparencyParams.y){discard;}");
  EXPECT_EQ(stipple.lines.back(), "if(ocolor.a  <= u_transparencyParams.y){discard;}");
  EXPECT_FALSE(contains(blend.lines, "gl_FragCoord"));
  EXPECT_TRUE(contains(stipple.lines, "gl_FragCoord"));
  EXPECT_EQ(stipple.lines.size(), blend.lines.size() + 5);

  // Refraction, luminosity and cavity each add their own line. Cavity is applied last, just before
  // the picture colour conversion.
  const qwGlslPart all = qwMaterialFinalCode(QW_KEY_REFRACTION | QW_KEY_LUMINOSITY | QW_KEY_CAVITY, names);
  EXPECT_TRUE(contains(all.lines, "vec3 ior = sqrt(u_fresnel); ior = (1-ior)/(ior+1);"));
  EXPECT_TRUE(contains(all.lines, "ocolor.rgb += texture2D(u_luminosityTexture, uvcoord.st).rgb * u_luminosityColor;"));
  EXPECT_EQ(all.lines[all.lines.size() - 2],
            "ocolor.rgb *= mix( vec3(1.0) ,texture2D(u_cavityTexture, uvcoord.st).rgb , u_cavityIntensity);");
  EXPECT_EQ(all.lines.back(), "ocolor.rgb = qwPictureColor(ocolor.rgb);");
}

// The material drawn by the host's viewport: its programs compile and draw on real GL.
class ViewportProgramGLTest : public qwtest::HostTest {
 protected:
  // The viewport GL context must be current before the material registers and before any program
  // is built. The 32 x 32 view with an identity camera matrix puts pixel (16, 16) at the picture's
  // centre.
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_TRUE(hk::MakeViewportContextCurrent()) << "no viewport GL context";
    ASSERT_TRUE(registerMaterial());
    doc_ = hk::Document::Alloc(HK_HERE);
    hk::InsertDocument(doc_);
    hk::SetDocumentDefaults(doc_);
    view_ = hk::View::Alloc(32, 32, HK_HERE);
    ASSERT_NE(view_, nullptr);
    view_->SetCamera(hk::Matrix(), 1.0);
  }
  void TearDown() override {
    // Documents, then the view, then the viewport's GL objects are freed. Only after that must no
    // material program remain.
    hk::FreeAllDocuments();
    hk::View::Free(view_);
    hk::testing::FreeViewportGLObjects();
    EXPECT_EQ(hk::MaterialProgramCount(), 0);
    HostTest::TearDown();
  }
  // A plane filling the picture at distance 100, facing the camera, carrying the material.
  void plane(hk::Node* material, double z = 100.0) {
    // The plane sits at z with its v2 axis pointing back toward the camera and v3 up. At 4000 x
    // 4000 and a distance of 100, it covers the whole picture. A texture tag links the material to
    // the plane.
    hk::Node* p = hk::Node::Alloc(hk::TYPE_PLANE, HK_HERE);
    hk::Matrix m;
    m.off = {0, 0, z};
    m.v2 = {0, 0, -1};
    m.v3 = {0, 1, 0};
    p->SetMl(m);
    p->GetDataInstance().SetFloat(hk::PLANE_WIDTH, 4000.0);
    p->GetDataInstance().SetFloat(hk::PLANE_HEIGHT, 4000.0);
    doc_->InsertObject(p);
    hk::Node* tag = hk::Node::Alloc(hk::TYPE_TEXTURE_TAG, HK_HERE);
    tag->GetDataInstance().SetLink(hk::TEXTURETAG_MATERIAL, material);
    p->InsertTag(tag);
  }
  void light(Int32 type, Int32 shadow) {
    // Inserts a light of the given type with the given shadow setting into the document.
    hk::Node* l = hk::Node::Alloc(hk::TYPE_LIGHT, HK_HERE);
    l->GetDataInstance().SetInt32(hk::LIGHT_TYPE, type);
    l->GetDataInstance().SetInt32(hk::LIGHT_SHADOW, shadow);
    doc_->InsertObject(l);
  }
  std::array<float, 4> drawCentre() {
    // Draws the document, reads the frame back and returns the centre pixel as RGBA floats. The
    // pixel starts at -1 so that a failed read stands out.
    EXPECT_TRUE(view_->Draw(doc_));
    hk::Bitmap* b = view_->ReadBack(HK_HERE);
    std::array<float, 4> p{-1, -1, -1, -1};
    EXPECT_TRUE(b && b->GetPixelCnt(16, 16, 1, p.data(), hk::PIXELFORMAT_RGBA_F32));
    hk::Bitmap::Free(b);
    return p;
  }
  // Which pixels of the 2 x 2 block at (16, 16) the material drew (red) rather than left
  // to the grey background: top-left, top-right, bottom-left, bottom-right.
  std::array<bool, 4> drawnBlock() {
    // Pixel i is read at x = 16 + i % 2 and y = 16 + i / 2, so index 2 is (16, 17). A green value
    // below 0.1 counts as drawn by the red material. Any other green value must be within 0.02 of
    // the 0.2 background.
    EXPECT_TRUE(view_->Draw(doc_));
    hk::Bitmap* b = view_->ReadBack(HK_HERE);
    std::array<bool, 4> drawn{};
    for (Int32 i = 0; i < 4; ++i) {
      float p[4] = {-1, -1, -1, -1};
      EXPECT_TRUE(b && b->GetPixelCnt(16 + i % 2, 16 + i / 2, 1, p, hk::PIXELFORMAT_RGBA_F32));
      drawn[i] = p[1] < 0.1f;
      EXPECT_TRUE(p[1] < 0.1f || std::abs(p[1] - 0.2f) < 0.02f) << "red or background, pixel " << i;
    }
    hk::Bitmap::Free(b);
    return drawn;
  }
  // Same fake bake as ViewportPhasesTest::bake, without the width and height entries, for a given
  // material node.
  static void bakeInto(hk::Node* mat, Int32 slotKey) {
    textureJobResult r;
    r.full = filled(8, 8, 0.5f);
    r.small = filled(4, 4, 0.5f);
    r.container.SetInt32(QW_TEXJOB_KEY, slotKey);
    r.container.SetInt32(QW_TEXJOB_STATE, QW_TEXJOB_STATE_SAMPLED);
    mat->GetNodeDataAs<qw_Material>()->slots().acceptBakeResult(slotKey, r);
    hk::Bitmap::Free(r.full);
    hk::Bitmap::Free(r.small);
  }

  hk::Document* doc_ = nullptr;
  hk::View* view_ = nullptr;
};

// Each row draws a fresh red material on its own plane, with reflectance strength 0. It checks the
// resulting shaderKey, that nothing new reached the console, and that at least one program exists.
// Lit red at the centre is checked only when the key includes the albedo bit.
TEST_F(ViewportProgramGLTest, GeneratedProgramsCompileAndDrawForEveryKind) {
  struct Row {
    const char* what;
    std::function<void(hk::Node*)> setUp;
    Int32 transparency;
    hk::UInt32 key;
  };
  // Builds a setup that switches each listed channel on. The ids list is captured by value, so the
  // returned setter does not depend on this call's lifetime.
  const auto channels = [](std::initializer_list<Int32> ids) {
    return [ids](hk::Node* m) {
      for (Int32 id : ids) m->GetDataInstance().SetBool(id, true);
    };
  };
  const std::vector<Row> rows = {
      {"default material", [](hk::Node*) {}, hk::DOCTRANSPARENCY_BLEND, 0x4007},
      {"every channel, parallax, metal, glossiness, stippled",
       [&](hk::Node* m) {
         channels({QW_MATERIAL_USE_LUMINOSITY, QW_MATERIAL_USE_CAVITY, QW_MATERIAL_USE_TRANSPARENCY,
                   QW_MATERIAL_USE_BUMP, QW_MATERIAL_USE_REFRACTION, QW_MATERIAL_PARALLAX})(m);
         m->GetDataInstance().SetInt32(QW_MATERIAL_REFLECTANCE_MODE, QW_REFLECTANCE_MODE_METALNESS);
         m->GetDataInstance().SetInt32(QW_MATERIAL_ROUGHNESS_MODE, QW_ROUGHNESS_MODE_GLOSSINESS);
         bakeInto(m, QW_MATERIAL_NORMAL_SHADER);
         bakeInto(m, QW_MATERIAL_BUMP_SHADER);
       },
       hk::DOCTRANSPARENCY_STIPPLE, 0x5FBF},
      {"bump map without parallax, blended, no height normals",
       [&](hk::Node* m) {
         channels({QW_MATERIAL_USE_TRANSPARENCY, QW_MATERIAL_USE_BUMP, QW_MATERIAL_NO_HEIGHT_NORMALS})(m);
         bakeInto(m, QW_MATERIAL_BUMP_SHADER);
       },
       hk::DOCTRANSPARENCY_BLEND, 0x0147},
      {"no channel at all",
       [](hk::Node* m) {
         for (Int32 id : {QW_MATERIAL_USE_ALBEDO, QW_MATERIAL_USE_REFLECTANCE, QW_MATERIAL_USE_ROUGHNESS,
                          QW_MATERIAL_USE_NORMAL})
           m->GetDataInstance().SetBool(id, false);
       },
       hk::DOCTRANSPARENCY_BLEND, 0x4000},
  };
  // Three lights of which only the second shadows: the guarded block is compiled too.
  light(hk::LIGHT_TYPE_DISTANT, 0);
  // The lights are inserted before any plane, so each row's plane is the last object in the
  // document.
  light(hk::LIGHT_TYPE_DISTANT, 1);
  light(hk::LIGHT_TYPE_POINT, 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    hk::Node* mat = hk::Node::Alloc(ID_QW_MATERIAL, HK_HERE);
    ASSERT_TRUE(doc_->InsertMaterial(mat));
    row.setUp(mat);
    // Red only, no grey highlight: the host's plain material would draw grey.
    mat->GetDataInstance().SetVector(QW_MATERIAL_ALBEDO_COLOR, hk::Vector(1.0, 0.0, 0.0));
    mat->GetDataInstance().SetVector(QW_MATERIAL_LUMINOSITY_COLOR, hk::Vector(1.0, 0.0, 0.0));
    mat->GetDataInstance().SetFloat(QW_MATERIAL_REFLECTANCE_STRENGTH, 0.0);
    doc_->GetSettingsInstance().SetInt32(hk::DOCUMENT_TRANSPARENCY, row.transparency);
    plane(mat);
    // Compile and link errors reach the console through the material's error callback. Any console
    // line added during this row's draw therefore fails the row.
    const size_t consoleBefore = hk::GetRecords().console.size();
    const std::array<float, 4> p = drawCentre();
    // The key is checked after drawing, because the host's draw runs the key phase.
    EXPECT_EQ(mat->GetNodeDataAs<qw_Material>()->shaderKey, row.key);
    const auto& console = hk::GetRecords().console;
    for (size_t i = consoleBefore; i < console.size(); ++i) ADD_FAILURE() << "console: " << console[i];
    EXPECT_GE(hk::MaterialProgramCount(), 1);
    if (row.key & QW_KEY_ALBEDO) {
      EXPECT_GT(p[0], 0.05f) << "lit red";
      EXPECT_LT(p[1], 0.02f) << "drawn by the material's own program";
    }
    // Removes and frees this row's plane, so the next row draws only its own material.
    hk::Node* obj = doc_->Objects().back();
    obj->Remove();
    hk::Node::Free(obj);
  }
}

// A metal whose red albedo passes 1 reflects more than all red light head on: the light's
// diffuse share is then none, not a negative one that would take the reflection with it.
TEST_F(ViewportProgramGLTest, AMetalBrighterThanWhiteKeepsItsReflection) {
  // Metalness with an albedo red of 3.0 and strength 0.5, under one distant light. The centre must
  // still show red above 0.3, with green near zero.
  hk::Node* mat = hk::Node::Alloc(ID_QW_MATERIAL, HK_HERE);
  ASSERT_TRUE(doc_->InsertMaterial(mat));
  hk::Container& bc = mat->GetDataInstance();
  bc.SetInt32(QW_MATERIAL_REFLECTANCE_MODE, QW_REFLECTANCE_MODE_METALNESS);
  bc.SetFloat(QW_MATERIAL_REFLECTANCE_STRENGTH, 0.5);
  bc.SetVector(QW_MATERIAL_ALBEDO_COLOR, hk::Vector(3.0, 0.0, 0.0));
  light(hk::LIGHT_TYPE_DISTANT, 0);
  plane(mat);
  const std::array<float, 4> p = drawCentre();
  EXPECT_GT(p[0], 0.3f) << "red reflected";
  EXPECT_LT(p[1], 0.02f);
}

// Transparency under the stipple setting, with red albedo and no reflection. A pixel of the 2 x 2
// block is drawn when alpha exceeds its threshold. At 0.5, only the 0.2 and 0.4 pixels pass
// (top-left and bottom-right). At 0.7 the 0.6 pixel joins. At 0.15 nothing passes.
TEST_F(ViewportProgramGLTest, StippledTransparencyOpensTheScreenDoorByAlpha) {
  hk::Node* mat = hk::Node::Alloc(ID_QW_MATERIAL, HK_HERE);
  ASSERT_TRUE(doc_->InsertMaterial(mat));
  hk::Container& bc = mat->GetDataInstance();
  bc.SetBool(QW_MATERIAL_USE_TRANSPARENCY, true);
  bc.SetVector(QW_MATERIAL_ALBEDO_COLOR, hk::Vector(1.0, 0.0, 0.0));
  bc.SetFloat(QW_MATERIAL_REFLECTANCE_STRENGTH, 0.0);
  doc_->GetSettingsInstance().SetInt32(hk::DOCUMENT_TRANSPARENCY, hk::DOCTRANSPARENCY_STIPPLE);
  light(hk::LIGHT_TYPE_DISTANT, 0);
  plane(mat);
  // Frame-buffer rows are bitmap rows, so the block's thresholds are 0.2, 0.6 (top) and
  // 0.8, 0.4 (bottom).
  const struct {
    double alpha;
    std::array<bool, 4> drawn;
  } rows[] = {
      {0.5, {true, false, false, true}},
      {0.7, {true, true, false, true}},
      {0.9, {true, true, true, true}},
      {0.3, {true, false, false, false}},
      {0.15, {false, false, false, false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.alpha);
    // Only alpha changes between rows. Each drawnBlock call redraws the document with the new
    // value.
    bc.SetFloat(QW_MATERIAL_TRANSPARENCY, row.alpha);
    EXPECT_EQ(drawnBlock(), row.drawn);
  }
  // The key after these draws holds exactly the three default channel bits, the stipple bit and
  // height normals.
  EXPECT_EQ(mat->GetNodeDataAs<qw_Material>()->shaderKey, QW_KEY_ALBEDO | QW_KEY_REFLECTANCE | QW_KEY_ROUGHNESS |
                                                             QW_KEY_TRANSPARENCY_STIPPLE | QW_KEY_HEIGHT_NORMALS);
}

TEST_F(ViewportProgramGLTest, MaterialsShareAProgramExactlyWhenTheirKeysAgree) {
  // Materials are placed at different distances under one light. Two that differ only in albedo
  // brightness share one program, while turning luminosity on makes the code, and so the program
  // count, differ.
  light(hk::LIGHT_TYPE_DISTANT, 0);
  // Creates a material with the given brightness and luminosity switch and places it on a plane at
  // distance z.
  const auto material = [&](double brightness, bool luminosity, double z) {
    hk::Node* mat = hk::Node::Alloc(ID_QW_MATERIAL, HK_HERE);
    EXPECT_TRUE(doc_->InsertMaterial(mat));
    mat->GetDataInstance().SetFloat(QW_MATERIAL_ALBEDO_BRIGHTNESS, brightness);
    mat->GetDataInstance().SetBool(QW_MATERIAL_USE_LUMINOSITY, luminosity);
    plane(mat, z);
    return mat;
  };
  material(1.0, false, 100.0);
  material(0.5, false, 200.0);  // other values, same code
  drawCentre();
  EXPECT_EQ(hk::MaterialProgramCount(), 1);
  material(1.0, true, 300.0);  // luminosity changes the code
  drawCentre();
  EXPECT_EQ(hk::MaterialProgramCount(), 2);
}

}  // namespace
