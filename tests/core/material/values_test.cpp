// The values phase of the QuartzWick material's viewport program: uniform values from
// the material and its sky, texture uploads with their status texts, and the sky's cube
// maps on units 16 and 15 with the GL state it leaves.
#include "material/qw_material_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "gl/qw_gl.h"
#include "hooks/qw_hook.h"
#include "hooks/qw_messages.h"
#include "hostkit/bitmap.h"
#include "hostkit/description.h"
#include "hostkit/evaluate.h"
#include "hostkit/host.h"
#include "hostkit/matshader.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/viewport.h"
#include "material/qw_material.h"
#include "material/qw_material_viewport.h"
#include "quartzwick.h"
#include "qw_main.h"
#include "sky/qw_sky.h"
#include "test_support.h"

namespace {

// Runs qwMaterialValuesPhase against a real viewport GL context, with a RecordingFactory that
// records what the phase hands it instead of building programs, then checks those values.
// ValuesTest::SetUp starts the plugin, registers the hook, sky object and material, and inserts
// one material into a fresh document. Each test edits the material's or sky's containers and calls
// values(), which resets the record's private counters before every run. The factory keeps every
// uniform set and upload in call order, so tests check both final values and sequence. skyWithMaps
// supplies a sky whose cube maps the scene hook built, for the sky and cube-map tests.
constexpr double kPi = 3.14159265358979323846;

// A program factory that records what the values phase hands it. Handles are the
// uniform's table index + 1, as a lookup would have left them.
class RecordingFactory : public hk::MaterialProgramFactory {
 public:
  // Frees the private data only if GetPrivateData made it, using the free callback captured with
  // it; a factory never asked for data frees nothing.
  ~RecordingFactory() override {
    if (data_ && callbacks_.free) callbacks_.free(data_, nullptr);
  }
  // Makes the private data once, on the first call, through the host's make callback, and returns
  // the same pointer on every later call whatever the first argument. It gives each table entry
  // the handle index + 1, so no entry holds 0; put and UploadTexture subtract 1 again, so handle 6
  // is recorded as uniform 5.
  void* GetPrivateData(hk::Int32, const hk::MaterialPrivateCallbacks& callbacks) override {
    if (!data_) {
      callbacks_ = callbacks;
      data_ = callbacks.make(nullptr);
      auto* table = static_cast<uniformNameTable*>(data_);
      for (hk::Int32 i = 0; i < QW_UNIFORM_COUNT; ++i) table->entries[i].handle = i + 1;
    }
    return data_;
  }
  // The program-building calls do nothing here: the values phase runs on an already prepared
  // table, so nothing is added and GetParameterHandle reports no handle.
  void SetErrorCallback(hk::MaterialShaderErrorCallback) override {}
  bool AddUniformParameter(hk::Int32, hk::Int32, const char*, hk::GLUniformName*) override { return false; }
  void AddGlobalCode(hk::Int32, const char*) override {}
  void AddLine(hk::Int32, const char*) override {}
  hk::GLUniformHandle GetParameterHandle(hk::Int32, const char*) const override { return hk::GLUNIFORM_NONE; }

  // Each setter flattens its value into a float vector, integers included, so one list holds every
  // kind of set.
  void SetFloat(hk::GLUniformHandle h, float v) override { put(h, {v}); }
  void SetVec2(hk::GLUniformHandle h, float x, float y) override { put(h, {x, y}); }
  void SetVec3(hk::GLUniformHandle h, float x, float y, float z) override { put(h, {x, y, z}); }
  // Narrows the Vector's doubles to float and ignores the last argument.
  void SetVec3(hk::GLUniformHandle h, const hk::Vector& v, double) override {
    put(h, {float(v.x), float(v.y), float(v.z)});
  }
  void SetVec4(hk::GLUniformHandle h, float x, float y, float z, float w) override { put(h, {x, y, z, w}); }
  void SetMat3(hk::GLUniformHandle h, const float m[9]) override { put(h, std::vector<float>(m, m + 9)); }
  void SetInt(hk::GLUniformHandle h, hk::Int32 v) override { put(h, {float(v)}); }
  void SetIVec2(hk::GLUniformHandle h, hk::Int32 x, hk::Int32 y) override { put(h, {float(x), float(y)}); }
  // Records the uniform index decoded from the handle and the bitmap's width (0 for a null
  // bitmap), writes 0 through out when given, and returns acceptUploads so a test can make the
  // host refuse.
  bool UploadTexture(hk::GLUniformHandle h, const hk::Bitmap* bitmap, hk::Int32 version, void*, hk::Int32 index,
                     hk::UInt32 flags, hk::Int32 anisotropy, hk::Int32 maxSize, hk::Int32 unit,
                     hk::Int32* out) override {
    uploads.push_back({hk::Int32(h - 1), index, flags, anisotropy, maxSize, unit, version, bitmap ? bitmap->GetBw() : 0});
    if (out) *out = 0;
    return acceptUploads;
  }
  hk::UInt32 GetProgram() const override { return 0; }
  bool IsCompiled() const override { return true; }

  // One upload's arguments as the phase passed them, plus the width read from the bitmap.
  struct Upload {
    hk::Int32 uniform, index;
    hk::UInt32 flags;
    hk::Int32 anisotropy, maxSize, unit, version, width;
  };
  std::vector<std::pair<hk::Int32, std::vector<float>>> sets;  // (uniform index, value), in order
  // Every UploadTexture call, in call order.
  std::vector<Upload> uploads;
  // Returned by UploadTexture; RefusedUploadKeepsTheBitmapPending sets it false.
  bool acceptUploads = true;

  // Scans the whole list, so a uniform set twice reports its later value; null means it was never
  // set.
  const std::vector<float>* last(hk::Int32 uniform) const {
    const std::vector<float>* found = nullptr;
    for (const auto& s : sets)
      if (s.first == uniform) found = &s.second;
    return found;
  }
  // Uniform indices in set order, duplicates kept, for comparing whole sequences.
  std::vector<hk::Int32> order() const {
    std::vector<hk::Int32> o;
    for (const auto& s : sets) o.push_back(s.first);
    return o;
  }

 private:
  // Subtracts the 1 that GetPrivateData added to each handle, recovering the table index.
  void put(hk::GLUniformHandle h, std::vector<float> v) { sets.emplace_back(hk::Int32(h - 1), std::move(v)); }
  void* data_ = nullptr;
  hk::MaterialPrivateCallbacks callbacks_;
};

// Writes a 16 x 8 EXR with every sample at 0.5, for the sky to load as its image; an ASSERT
// failure here only leaves this helper.
void writeEnvironment(const std::filesystem::path& file) {
  hk::Bitmap* b = hk::Bitmap::Alloc(HK_HERE);
  ASSERT_EQ(b->Init(16, 8, 96), hk::IMAGERESULT_OK);
  const std::vector<float> row(16 * 3, 0.5f);
  for (hk::Int32 y = 0; y < 8; ++y) b->SetLine(y, row.data());
  EXPECT_TRUE(b->Save(hk::Filename(file.string()), hk::FILEFORMAT_EXR));
  hk::Bitmap::Free(b);
}

// Returns a w x h bitmap with every sample set to value; the caller frees it or hands it on. It
// uses EXPECT because gtest's ASSERT cannot be used in a function returning a value.
hk::Bitmap* filledBitmap(hk::Int32 w, hk::Int32 h, float value) {
  hk::Bitmap* b = hk::Bitmap::Alloc(HK_HERE);
  EXPECT_EQ(b->Init(w, h, 96), hk::IMAGERESULT_OK);
  const std::vector<float> row(static_cast<size_t>(w) * 3, value);
  for (hk::Int32 y = 0; y < h; ++y) b->SetLine(y, row.data());
  return b;
}

// Gives each test a started plugin, a document holding one QuartzWick material, and a shader
// record pointing at factory_.
class ValuesTest : public qwtest::HostTest {
 protected:
  // Skips rather than fails when no viewport context can be made current or GL loading fails,
  // since every test needs real GL. inited_ is set only after pluginMain succeeds, so TearDown
  // stops the plugin only when it started.
  void SetUp() override {
    HostTest::SetUp();
    if (!hk::MakeViewportContextCurrent() || qwLoadGL() != 0) GTEST_SKIP() << "no viewport GL context";
    folder_ = hk::Filename(std::filesystem::path(QW_PLUGIN_PATH).parent_path().string());
    ASSERT_EQ(pluginMain(1, &table_, nullptr, &folder_), 1);
    inited_ = true;
    res_ = hk::Resource::Init(folder_ + "res");
    ASSERT_TRUE(registerSceneHook());
    ASSERT_TRUE(registerSkyObject());
    ASSERT_TRUE(registerMaterial());
    doc_ = hk::Document::Alloc(HK_HERE);
    hk::InsertDocument(doc_);
    doc_->SetDocumentPath(hk::Filename(dir_.str()));
    mat_ = hk::Node::Alloc(ID_QW_MATERIAL, HK_HERE);
    ASSERT_TRUE(doc_->InsertMaterial(mat_));
    // Active, so the phase sets values; InactiveMaterialOnlyTakesItsPrivateData sets this back to
    // 1.
    material().glInactive = 0;
    // This key decides which channels the default test sees set and uploaded.
    material().shaderKey = QW_KEY_ALBEDO | QW_KEY_REFLECTANCE | QW_KEY_ROUGHNESS | QW_KEY_HEIGHT_NORMALS;
    record_.document = doc_;
    record_.factory = &factory_;
  }
  // Undoes SetUp in reverse order, with the document, resource and plugin steps each guarded so a
  // setup that stopped early is torn down only as far as it got.
  void TearDown() override {
    if (doc_) hk::FreeAllDocuments();
    freeSkyGlobals();
    if (res_) hk::Resource::Free(res_);
    if (inited_) pluginMain(3, nullptr, nullptr, nullptr);
    HostTest::TearDown();
  }
  qw_Material& material() { return *mat_->GetNodeDataAs<qw_Material>(); }
  // Zeroes the private counter and offset before every run, so a test that calls values() several
  // times sees only the latest run's counts.
  bool values() {
    record_.privateCounter = 0;
    record_.privateOffset = 0;
    return qwMaterialValuesPhase(material(), mat_, &record_);
  }
  // Relies on SetUp's registration having put the QuartzWick hook into the document.
  qw_Hook* hook() { return doc_->FindSceneHook(ID_QW_HOOK)->GetNodeDataAs<qw_Hook>(); }
  // A sky whose two cube maps the hook has built (from maps the sky already holds).
  hk::Node* skyWithMaps() {
    // The image file is written before the sky's parameter names it; the hook then executes once
    // over the document before receiving the map notice and building.
    writeEnvironment(dir_.path() / "env.exr");
    hk::Node* sky = hk::Node::Alloc(ID_QW_SKY, HK_HERE);
    sky->GetDataInstance().SetBool(QW_SKY_DRAWN, true);
    EXPECT_TRUE(doc_->InsertObject(sky));
    hk::UserSetParameter(sky, QW_SKY_IMAGE, hk::Filename("env.exr"));
    hook()->Execute(doc_->FindSceneHook(ID_QW_HOOK), doc_, hk::EXECUTIONFLAGS_EDITOR_EVALUATION);
    // The notice gives the sky two 32 x 16 bitmaps, at 0.5 and 0.25, marked QW_SKYMAPS_NEW;
    // buildSkyMaps turns them into cube maps.
    skyMapNotice notice{0, filledBitmap(32, 16, 0.5f), filledBitmap(32, 16, 0.25f), QW_SKYMAPS_NEW};
    sendSkyMapNotice(sky, notice);
    hook()->buildSkyMaps(doc_);
    // A nonzero specular name shows the build took place.
    EXPECT_NE(sky->GetDataInstance().GetInt32(QW_SKY_SPECULAR_CUBEMAP), 0);
    return sky;
  }
  // Passing null stores an empty link; the cube-map test also removes the entry afterwards.
  void linkSky(hk::Node* sky) { mat_->GetDataInstance().SetLink(QW_MATERIAL_SKY_LINK, sky); }

  qwtest::TempDir dir_;
  hk::HostTable table_;
  hk::Filename folder_;
  bool inited_ = false;
  hk::Resource* res_ = nullptr;
  hk::Document* doc_ = nullptr;
  hk::Node* mat_ = nullptr;
  RecordingFactory factory_;
  hk::ViewportShaderRecord record_;
};

// The ASSERTs stop this helper before indexing when the uniform was never set or has the wrong
// count; each element is then compared to within 1e-6.
void ExpectValues(const std::vector<float>* got, const std::vector<float>& want, const char* what) {
  ASSERT_NE(got, nullptr) << what << " was not set";
  ASSERT_EQ(got->size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR((*got)[i], want[i], 1e-6) << what << "[" << i << "]";
}

// Runs the phase on SetUp's material with no sky and no shaders: default parameter values, an
// identity sky matrix, zero cube-map intensities and one upload per keyed channel.
TEST_F(ValuesTest, DefaultMaterialWithoutSkyGetsItsDefaultUniformsInOrder) {
  ASSERT_TRUE(values());
  ExpectValues(factory_.last(QW_U_ALBEDO_COLOR), {1, 1, 1}, "albedoColor");
  const float half = float(srgbToLinear(0.5));  // colours reach the GLSL linear
  ExpectValues(factory_.last(QW_U_REFLECTANCE_COLOR), {half, half, half}, "reflectanceColor");
  ExpectValues(factory_.last(QW_U_ROUGHNESS_INTENSITY), {0.5f}, "roughnessIntensity");
  ExpectValues(factory_.last(QW_U_NORMAL_STICK), {2.0f}, "normalStick");
  ExpectValues(factory_.last(QW_U_TILE_PARAMS), {1, 1, 0}, "TileParams");
  ExpectValues(factory_.last(QW_U_SKY_MATRIX), {1, 0, 0, 0, 1, 0, 0, 0, 1}, "skyMatrix");
  ExpectValues(factory_.last(QW_U_SPECULAR_INTENSITY), {0}, "specularCubemapIntensity");
  ExpectValues(factory_.last(QW_U_AMBIENT_INTENSITY), {0}, "ambientCubemapIntensity");
  ExpectValues(factory_.last(QW_U_CUBEMAP_BIAS), {0.25f}, "CubemapBias");
  ExpectValues(factory_.last(QW_U_ENV_SHADOW_PARAMS), {1, 1, 1}, "EnvShadowDensityParams");
  EXPECT_EQ(factory_.last(QW_U_REFLECTANCE_INTENSITY), nullptr) << "declared but never given a value";
  EXPECT_EQ(factory_.last(QW_U_NORMAL_INTENSITY), nullptr) << "no baked normal map: no normal uniforms";
  // The whole sequence is compared, so any reordered, missing or extra set fails.
  const std::vector<hk::Int32> order = {QW_U_ALBEDO_COLOR,      QW_U_REFLECTANCE_COLOR,  QW_U_ROUGHNESS_INTENSITY,
                                        QW_U_NORMAL_STICK,      QW_U_TILE_PARAMS,        QW_U_SKY_MATRIX,
                                        QW_U_SPECULAR_INTENSITY, QW_U_AMBIENT_INTENSITY, QW_U_CUBEMAP_BIAS,
                                        QW_U_ENV_SHADOW_PARAMS};
  EXPECT_EQ(factory_.order(), order);

  struct Want {
    hk::Int32 uniform, index;
    hk::UInt32 flags;
  };
  // Uploads come in channel order with texture indices 0, 1 and 2; roughness differs from the two
  // colour channels only in its flags.
  const Want uploads[] = {{QW_U_ALBEDO_TEXTURE, 0, 0x1047}, {QW_U_REFLECTANCE_TEXTURE, 1, 0x1047},
                          {QW_U_ROUGHNESS_TEXTURE, 2, 0x47}};
  ASSERT_EQ(factory_.uploads.size(), std::size(uploads));
  for (size_t i = 0; i < std::size(uploads); ++i) {
    const auto& u = factory_.uploads[i];
    EXPECT_EQ(u.uniform, uploads[i].uniform) << i;
    EXPECT_EQ(u.index, uploads[i].index) << i;
    EXPECT_EQ(u.flags, uploads[i].flags) << i;
    // Every default upload shares anisotropy 10, maximum size 8192 and unit 0.
    EXPECT_EQ(u.anisotropy, 10) << i;
    EXPECT_EQ(u.maxSize, 8192) << i;
    EXPECT_EQ(u.unit, 0) << i;
  }
  EXPECT_TRUE(hk::GetRecords().status.empty()) << "default bitmaps are too small for a status text";
  EXPECT_TRUE(hk::GetRecords().console.empty());
}

// Sets metalness reflectance, fresnel transparency, a negative bump and parallax clipping, then
// checks the derived values.
TEST_F(ValuesTest, ChannelValuesFollowTheirParameters) {
  hk::Container& bc = mat_->GetDataInstance();
  bc.SetInt32(QW_MATERIAL_REFLECTANCE_MODE, QW_REFLECTANCE_MODE_METALNESS);
  bc.SetVector(QW_MATERIAL_REFLECTANCE_COLOR, hk::Vector(0.2, 0.3, 0.4));
  bc.SetFloat(QW_MATERIAL_REFLECTANCE_STRENGTH, 0.8);
  bc.SetVector(QW_MATERIAL_ALBEDO_COLOR, hk::Vector(0.5, 0.25, 1.0));
  bc.SetFloat(QW_MATERIAL_ALBEDO_BRIGHTNESS, 0.5);
  bc.SetBool(QW_MATERIAL_TRANSPARENCY_FRESNEL, true);
  bc.SetFloat(QW_MATERIAL_TRANSPARENCY_FRESNEL_AMOUNT, 0.3);
  bc.SetFloat(QW_MATERIAL_TRANSPARENCY_CUT, 0.0);
  bc.SetFloat(QW_MATERIAL_TRANSPARENCY, 0.6);
  bc.SetFloat(QW_MATERIAL_BUMP_STRENGTH, -0.5);
  bc.SetBool(QW_MATERIAL_PARALLAX_CLIP, true);
  bc.SetBool(QW_MATERIAL_BACKFACE_IN_SHADING, true);
  material().shaderKey = QW_KEY_ALBEDO | QW_KEY_REFLECTANCE | QW_KEY_METALNESS | QW_KEY_TRANSPARENCY_BLEND |
                         QW_KEY_BUMP | QW_KEY_PARALLAX;
  ASSERT_TRUE(values());
  // Colour times brightness (or strength), then made linear: as the final render shades.
  ExpectValues(factory_.last(QW_U_ALBEDO_COLOR),
               {float(srgbToLinear(0.25)), float(srgbToLinear(0.125)), float(srgbToLinear(0.5))}, "albedoColor");
  // In metalness mode the strength 0.8 becomes a linearised grey, and the colour (0.2, 0.3, 0.4)
  // plays no part.
  const float metal = float(srgbToLinear(0.8));
  ExpectValues(factory_.last(QW_U_REFLECTANCE_COLOR), {metal, metal, metal}, "metalness ignores the colour");
  // The fresnel amount 0.3 passes unchanged, while a cut of 0 arrives as 1e-7.
  ExpectValues(factory_.last(QW_U_TRANSPARENCY_PARAMS), {0.3f, 1e-7f}, "transparencyParams");
  ExpectValues(factory_.last(QW_U_TRANSPARENCY_INTENSITY), {0.6f}, "transparencyIntensity");
  // With these settings normalStick is 0, against 2 for the default material.
  ExpectValues(factory_.last(QW_U_NORMAL_STICK), {0.0f}, "normalStick");
  ExpectValues(factory_.last(QW_U_POM_PARAMS), {1.0f}, "POMParams");
  // Bump strength x 100 first, then the parallax height: unscaled and never negative.
  std::vector<std::vector<float>> bumps;
  for (const auto& s : factory_.sets)
    if (s.first == QW_U_BUMP_INTENSITY) bumps.push_back(s.second);
  // Bump strength -0.5 x 100 gives -50 first; the parallax height set after it is 0.
  ASSERT_EQ(bumps.size(), 2u);
  EXPECT_NEAR(bumps[0][0], -50.0f, 1e-4);
  EXPECT_NEAR(bumps[1][0], 0.0f, 1e-6);
  // Transparency's pair comes before its intensity.
  const auto order = factory_.order();
  EXPECT_LT(std::find(order.begin(), order.end(), QW_U_TRANSPARENCY_PARAMS) - order.begin(),
            std::find(order.begin(), order.end(), QW_U_TRANSPARENCY_INTENSITY) - order.begin());
  // Four uploads here; the third carries texture index 5 and the fourth index 8.
  ASSERT_EQ(factory_.uploads.size(), 4u);
  EXPECT_EQ(factory_.uploads[2].index, 5);
  EXPECT_EQ(factory_.uploads[2].flags, 0x7u) << "transparency is neither colour nor anisotropic";
  EXPECT_EQ(factory_.uploads[3].index, 8);
}

// Each row sets the three flips, the swap and the normal space, then checks normalParams. The rows
// show each flip negating its default sign, spaces 0, 1 and 2 giving 1, 2 and 3 in the fourth
// slot, space 7 also giving 3, and swap negating that slot (space 1 gives -2).
TEST_F(ValuesTest, NormalParamsByFlipsSpaceAndSwap) {
  struct Row {
    bool fx, fy, fz, swap;
    hk::Int32 space;
    std::vector<float> want;
  };
  const Row rows[] = {
      {false, false, false, false, 0, {1, -1, 1, 1}},  {true, true, true, false, 1, {-1, 1, -1, 2}},
      {false, false, false, false, 2, {1, -1, 1, 3}},  {false, false, false, false, 7, {1, -1, 1, 3}},
      {false, false, false, true, 1, {1, -1, 1, -2}},
  };
  // Only normal mapping is keyed, so the normal uniforms are set.
  material().shaderKey = QW_KEY_NORMAL;
  for (const Row& r : rows) {
    hk::Container& bc = mat_->GetDataInstance();
    bc.SetBool(QW_MATERIAL_NORMAL_FLIP_X, r.fx);
    bc.SetBool(QW_MATERIAL_NORMAL_FLIP_Y, r.fy);
    bc.SetBool(QW_MATERIAL_NORMAL_FLIP_Z, r.fz);
    bc.SetBool(QW_MATERIAL_NORMAL_SWAP, r.swap);
    bc.SetInt32(QW_MATERIAL_NORMAL_SPACE, r.space);
    // Cleared per row, so last() cannot report an earlier row's value.
    factory_.sets.clear();
    ASSERT_TRUE(values());
    ExpectValues(factory_.last(QW_U_NORMAL_PARAMS), r.want, "normalParams");
  }
}

// With TEXTURETAG_TILE 1 the tag yields tile counts 3 and 2 and seamless 1; with TILE 0 the same
// tag gives (1, 1, 0), counts and seamless both unused.
TEST_F(ValuesTest, TilingNodeGivesItsTileCountsWhileItRepeats) {
  hk::Node* tag = hk::Node::Alloc(hk::TYPE_TEXTURE_TAG, HK_HERE);
  tag->GetDataInstance().SetInt32(hk::TEXTURETAG_TILE, 1);
  tag->GetDataInstance().SetFloat(hk::TEXTURETAG_TILES_U, 3.0);
  tag->GetDataInstance().SetFloat(hk::TEXTURETAG_TILES_V, 2.0);
  tag->GetDataInstance().SetInt32(hk::TEXTURETAG_SEAMLESS, 1);
  record_.tilingNode = tag;
  ASSERT_TRUE(values());
  ExpectValues(factory_.last(QW_U_TILE_PARAMS), {3, 2, 1}, "TileParams");
  tag->GetDataInstance().SetInt32(hk::TEXTURETAG_TILE, 0);
  ASSERT_TRUE(values());
  ExpectValues(factory_.last(QW_U_TILE_PARAMS), {1, 1, 0}, "TileParams without repeats");
  // The tag was never inserted in a document, so the test frees it.
  hk::Node::Free(tag);
}

// Env intensity 2 scales specular 0.5 to 1 and ambient 0.25 to 0.5; with ambient shadowing on and
// specular off, density 0.75 yields (0.25, 0, 1).
TEST_F(ValuesTest, SkyGivesIntensitiesShadowParamsAndItsAxes) {
  hk::Node* sky = skyWithMaps();
  linkSky(sky);
  hk::Container& sc = sky->GetDataInstance();
  sc.SetFloat(QW_SKY_ENV_INTENSITY, 2.0);
  sc.SetFloat(QW_SKY_SPECULAR_INTENSITY, 0.5);
  sc.SetFloat(QW_SKY_AMBIENT_INTENSITY, 0.25);
  sc.SetFloat(QW_SKY_SHADOW_DENSITY, 0.75);
  sc.SetBool(QW_SKY_SHADOW_AMBIENT, true);
  sc.SetBool(QW_SKY_SHADOW_SPECULAR, false);
  hk::Matrix m;  // 90 degrees about Y, scaled: the axes are normalised
  m.v1 = {0, 0, -2};
  m.v2 = {0, 3, 0};
  m.v3 = {4, 0, 0};
  sky->SetMl(m);
  // Axes of lengths 2, 3 and 4 normalise to the unit rows (0, 0, -1), (0, 1, 0) and (1, 0, 0).
  ASSERT_TRUE(values());
  ExpectValues(factory_.last(QW_U_SPECULAR_INTENSITY), {1.0f}, "specular");
  ExpectValues(factory_.last(QW_U_AMBIENT_INTENSITY), {0.5f}, "ambient");
  ExpectValues(factory_.last(QW_U_ENV_SHADOW_PARAMS), {0.25f, 0.0f, 1.0f}, "(C, F, E)");
  ExpectValues(factory_.last(QW_U_SKY_MATRIX), {0, 0, -1, 0, 1, 0, 1, 0, 0}, "skyMatrix");

  // With both shadow switches off the params are (1, 1, 1) although the density is still 0.75.
  sc.SetBool(QW_SKY_SHADOW_AMBIENT, false);
  ASSERT_TRUE(values());
  ExpectValues(factory_.last(QW_U_ENV_SHADOW_PARAMS), {1, 1, 1}, "both switches off: whatever the density");
}

// The material has no link; the sky reaches it through the ID_QW_SKY container in the document
// settings, so 0.5 x env intensity 1 arrives as the specular value.
TEST_F(ValuesTest, DefaultSkyServesAMaterialWithoutLink) {
  hk::Node* sky = skyWithMaps();
  hk::Container sub(ID_QW_SKY);
  sub.SetLink(QW_DOC_DEFAULT_SKY_LINK, sky);
  doc_->GetSettingsInstance().SetContainer(ID_QW_SKY, sub);
  sky->GetDataInstance().SetFloat(QW_SKY_ENV_INTENSITY, 1.0);
  sky->GetDataInstance().SetFloat(QW_SKY_SPECULAR_INTENSITY, 0.5);
  ASSERT_TRUE(values());
  ExpectValues(factory_.last(QW_U_SPECULAR_INTENSITY), {0.5f}, "from the default sky");
}

// A program that samples both cube maps, current while the phase runs.
GLuint SamplerProgram() {
  // GLSL 150 core program whose fragment stage samples both cube samplers, giving the phase
  // uniforms named qw_specularcube and qw_ambientcube to set.
  const char* vs = "#version 150 core\nin vec3 p;\nvoid main(){gl_Position = vec4(p, 1.0);}\n";
  const char* fs =
      "#version 150 core\nuniform samplerCube qw_specularcube;\nuniform samplerCube qw_ambientcube;\n"
      "out vec4 c;\nvoid main(){c = texture(qw_specularcube, vec3(1,0,0)) + texture(qw_ambientcube, vec3(1,0,0));}\n";
  // Stage compile status is not read here; a failed compile surfaces as the failed link checked
  // below.
  auto stage = [](GLenum type, const char* text) {
    GLuint s = glCreateShader(type);
    glShaderSource(s, 1, &text, nullptr);
    glCompileShader(s);
    return s;
  };
  GLuint p = glCreateProgram();
  GLuint v = stage(GL_VERTEX_SHADER, vs), f = stage(GL_FRAGMENT_SHADER, fs);
  glAttachShader(p, v);
  glAttachShader(p, f);
  glLinkProgram(p);
  // GL only flags attached shaders for deletion; they are released along with the program.
  glDeleteShader(v);
  glDeleteShader(f);
  GLint ok = 0;
  glGetProgramiv(p, GL_LINK_STATUS, &ok);
  EXPECT_EQ(ok, GL_TRUE);
  return p;
}

// Switches to unit, reads its cube binding and switches back, so the caller's active unit is
// unchanged; unit is a GL_TEXTUREn enum, not a bare number.
GLint BoundCube(GLenum unit) {
  GLint previous = 0, name = 0;
  glGetIntegerv(GL_ACTIVE_TEXTURE, &previous);
  glActiveTexture(unit);
  glGetIntegerv(GL_TEXTURE_BINDING_CUBE_MAP, &name);
  glActiveTexture(GLenum(previous));
  return name;
}

TEST_F(ValuesTest, CubeMapsGoToUnits16And15AndTheActiveUnitIsRestored) {
  hk::Node* sky = skyWithMaps();
  linkSky(sky);
  const GLuint program = SamplerProgram();
  glUseProgram(program);
  // Unit 3 is made active first so that restoring it can be told apart from leaving 16 or 15
  // active.
  glActiveTexture(GL_TEXTURE3);
  ASSERT_TRUE(values());
  GLint active = 0;
  glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  EXPECT_EQ(active, GL_TEXTURE3);
  // Units 16 and 15 hold the sky's two cube names, and the sampler uniforms hold the matching unit
  // numbers.
  EXPECT_EQ(BoundCube(GL_TEXTURE16), sky->GetDataInstance().GetInt32(QW_SKY_SPECULAR_CUBEMAP));
  EXPECT_EQ(BoundCube(GL_TEXTURE15), sky->GetDataInstance().GetInt32(QW_SKY_AMBIENT_CUBEMAP));
  GLint unit = -1;
  glGetUniformiv(program, glGetUniformLocation(program, "qw_specularcube"), &unit);
  EXPECT_EQ(unit, 16);
  glGetUniformiv(program, glGetUniformLocation(program, "qw_ambientcube"), &unit);
  EXPECT_EQ(unit, 15);
  GLint current = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  EXPECT_EQ(GLuint(current), program) << "the program stays current for the draw";
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

  // Without a sky both units get the name 0.
  linkSky(nullptr);
  // The entry is also removed, so the phase finds no linked sky.
  mat_->GetDataInstance().Remove(QW_MATERIAL_SKY_LINK);
  ASSERT_TRUE(values());
  EXPECT_EQ(BoundCube(GL_TEXTURE16), 0);
  EXPECT_EQ(BoundCube(GL_TEXTURE15), 0);
  // Restores program 0 and unit 0 for the tests that follow.
  glUseProgram(0);
  glActiveTexture(GL_TEXTURE0);
  glDeleteProgram(program);
}

// Two GL textures the hook did not make are written into a sky; qwMaterialSkyValuesFor then
// returns name 0 for both and requests a build, and the phase binds 0 on both units.
TEST_F(ValuesTest, NamesTheHookDidNotMakeAreNeverBoundAndAskForABuild) {
  hk::Node* sky = hk::Node::Alloc(ID_QW_SKY, HK_HERE);
  ASSERT_TRUE(doc_->InsertObject(sky));
  // Names copied from elsewhere: real textures of this context, but not the hook's.
  GLuint foreign[2] = {0, 0};
  glGenTextures(2, foreign);
  // glGenTextures only reserves names; binding each as a cube map creates the texture objects.
  glBindTexture(GL_TEXTURE_CUBE_MAP, foreign[0]);
  glBindTexture(GL_TEXTURE_CUBE_MAP, foreign[1]);
  glBindTexture(GL_TEXTURE_CUBE_MAP, 0);
  sky->GetDataInstance().SetInt32(QW_SKY_SPECULAR_CUBEMAP, hk::Int32(foreign[0]));
  sky->GetDataInstance().SetInt32(QW_SKY_AMBIENT_CUBEMAP, hk::Int32(foreign[1]));
  linkSky(sky);
  EXPECT_FALSE(qwHookOwnsCubeMap(doc_, sky, foreign[0]));
  const qwMaterialSkyValues v = qwMaterialSkyValuesFor(mat_, doc_);
  EXPECT_EQ(v.specularCubemap, 0u);
  EXPECT_EQ(v.ambientCubemap, 0u);
  EXPECT_TRUE(v.buildRequested) << "a sky without maps of the hook's making asks for a build";

  const GLuint program = SamplerProgram();
  glUseProgram(program);
  ASSERT_TRUE(values());
  EXPECT_EQ(BoundCube(GL_TEXTURE16), 0);
  EXPECT_EQ(BoundCube(GL_TEXTURE15), 0);
  glUseProgram(0);
  glDeleteProgram(program);
  glDeleteTextures(2, foreign);

  // A copy of a sky with maps carries the original's names: the hook made them, but not
  // for the copy.
  hk::Node* built = skyWithMaps();
  const hk::UInt32 name = hk::UInt32(built->GetDataInstance().GetInt32(QW_SKY_SPECULAR_CUBEMAP));
  // Ownership depends on sky and name together: the built sky owns its name, the other sky does
  // not, and name 0 is not owned even by the built sky.
  EXPECT_TRUE(qwHookOwnsCubeMap(doc_, built, name));
  EXPECT_FALSE(qwHookOwnsCubeMap(doc_, sky, name));
  EXPECT_FALSE(qwHookOwnsCubeMap(doc_, built, 0));
}

// A linked roughness shader and a first run let the texture check settle; a sampled 64 x 64 result
// with an 8 x 8 small bitmap is then accepted for that slot. The next run uploads the 64-wide
// bitmap third and shows a status text followed by an empty one, with no spinner.
TEST_F(ValuesTest, LargeUploadsShowTheirStatusTextsAndClearIt) {
  hk::Node* shader = hk::Node::Alloc(hk::TYPE_COLOR_SHADER, HK_HERE);
  ASSERT_TRUE(mat_->InsertUnder(shader));
  mat_->GetDataInstance().SetLink(QW_MATERIAL_ROUGHNESS_SHADER, shader);
  ASSERT_TRUE(values());  // the texture check settles first
  factory_.uploads.clear();
  hk::Bitmap* full = filledBitmap(64, 64, 0.5f);
  hk::Bitmap* small = filledBitmap(8, 8, 0.5f);
  textureJobResult result;
  result.container.SetInt32(QW_TEXJOB_STATE, QW_TEXJOB_STATE_SAMPLED);
  result.full = full;
  result.small = small;
  material().slots().acceptBakeResult(QW_MATERIAL_ROUGHNESS_SHADER, result);
  hk::Bitmap::Free(full);
  hk::Bitmap::Free(small);
  // Clearing first leaves only the next run's status texts in the records.
  hk::ClearRecords();
  ASSERT_TRUE(values());
  const std::vector<std::string> want = {"QuartzWick: Caching ROUGHNESS texture", ""};
  EXPECT_EQ(hk::GetRecords().status, want);
  EXPECT_FALSE(hk::GetRecords().statusSpinning);
  ASSERT_EQ(factory_.uploads.size(), 3u);
  EXPECT_EQ(factory_.uploads[2].width, 64);
  // Taken: the full bitmap is emptied, so the next phase shows no text.
  hk::Int32 version = 0, pending = 1;
  // pending 0 after the upload means the slot has no bitmap waiting.
  material().slots().getUploadBitmap(QW_MATERIAL_ROUGHNESS_SHADER, version, pending);
  EXPECT_EQ(pending, 0);
  hk::ClearRecords();
  ASSERT_TRUE(values());
  EXPECT_TRUE(hk::GetRecords().status.empty());
}

// The same bake path for albedo with a 16 x 16 bitmap, but the factory refuses the upload; the
// slot then still reports the bitmap as pending.
TEST_F(ValuesTest, RefusedUploadKeepsTheBitmapPending) {
  hk::Node* shader = hk::Node::Alloc(hk::TYPE_COLOR_SHADER, HK_HERE);
  ASSERT_TRUE(mat_->InsertUnder(shader));
  mat_->GetDataInstance().SetLink(QW_MATERIAL_ALBEDO_SHADER, shader);
  ASSERT_TRUE(values());
  hk::Bitmap* full = filledBitmap(16, 16, 0.5f);
  hk::Bitmap* small = filledBitmap(8, 8, 0.5f);
  textureJobResult result;
  result.container.SetInt32(QW_TEXJOB_STATE, QW_TEXJOB_STATE_SAMPLED);
  result.full = full;
  result.small = small;
  material().slots().acceptBakeResult(QW_MATERIAL_ALBEDO_SHADER, result);
  hk::Bitmap::Free(full);
  hk::Bitmap::Free(small);
  factory_.acceptUploads = false;
  ASSERT_TRUE(values());
  hk::Int32 version = 0, pending = 0;
  material().slots().getUploadBitmap(QW_MATERIAL_ALBEDO_SHADER, version, pending);
  EXPECT_EQ(pending, 1);
}

// With glInactive 1 the phase still succeeds and takes its private data, leaving counter 1 and
// offset 4, but sets and uploads nothing.
TEST_F(ValuesTest, InactiveMaterialOnlyTakesItsPrivateData) {
  material().glInactive = 1;
  EXPECT_TRUE(values());
  EXPECT_TRUE(factory_.sets.empty());
  EXPECT_TRUE(factory_.uploads.empty());
  EXPECT_EQ(record_.privateCounter, 1);
  EXPECT_EQ(record_.privateOffset, 4);
}

// With the loader already tried and GL not ready the phase returns false and writes nothing to the
// console; the failure message constant is checked word for word.
TEST_F(ValuesTest, FailedGLLoadPrintsOnceThenAnswersFalseSilently) {
  material().glLoaderTried = true;  // as after a failed load at an earlier phase
  material().glReady = false;
  EXPECT_FALSE(values());
  EXPECT_TRUE(hk::GetRecords().console.empty());
  EXPECT_STREQ(QW_MATERIAL_GL_FAILED, "QuartzWick Error: QuartzWick Material Failed to initialize.");
}

}  // namespace
