// The sky-plane material: registration, defaults and messages, its viewport program's
// key, uniforms and GLSL, the values it takes from the sky and the view (colour mode,
// cube-map modes, shadows), and a real viewport frame.
#include "material/qw_skyplane_material.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "gl/qw_gl.h"
#include "hooks/qw_hook.h"
#include "hooks/qw_messages.h"
#include "hostkit/bitmap.h"
#include "hostkit/description.h"
#include "hostkit/evaluate.h"
#include "hostkit/host.h"
#include "hostkit/material.h"
#include "hostkit/matshader.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/plugin.h"
#include "hostkit/viewport.h"
#include "material/qw_material.h"
#include "material/qw_material_values.h"
#include "materials_plugin.h"
#include "quartzwick.h"
#include "qw_main.h"
#include "sky/qw_sky.h"
#include "test_support.h"

namespace {

// Records declarations and code; hands out names "u_<name>".
class CodeFactory : public hk::MaterialProgramFactory {
 public:
  // Frees the private block only if GetPrivateData made one, through the free callback the
  // material passed in with it; while refuse is set no block is ever made, so nothing is freed.
  ~CodeFactory() override {
    if (data_ && callbacks_.free) callbacks_.free(data_, nullptr);
  }
  // Records the requested index, makes the private block with the material's make callback on the
  // first accepted call, and returns that same block on every later one; while refuse is set it
  // answers null, which the tests use to make every shader phase fail.
  void* GetPrivateData(hk::Int32 index, const hk::MaterialPrivateCallbacks& callbacks) override {
    lastIndex = index;
    if (!data_ && !refuse) {
      callbacks_ = callbacks;
      data_ = callbacks.make(nullptr);
    }
    return refuse ? nullptr : data_;
  }
  void SetErrorCallback(hk::MaterialShaderErrorCallback cb) override { errorCallback = cb; }
  // Each declaration is kept as "name:type:stage" so a test can compare the whole ordered list at
  // once; the out handle is never written.
  bool AddUniformParameter(hk::Int32 stage, hk::Int32 type, const char* name, hk::GLUniformName* out) override {
    declared.push_back(std::string(name) + ":" + std::to_string(type) + ":" + std::to_string(stage));
    (void)out;
    return true;
  }
  // Global code and lines are collected in arrival order, so a test can compare them with what the
  // code builders return.
  void AddGlobalCode(hk::Int32, const char* code) override { globals.emplace_back(code); }
  void AddLine(hk::Int32, const char* line) override { lines.emplace_back(line); }
  // Every handle lookup answers GLUNIFORM_NONE and every setter below does nothing, so the values
  // phase can run without a compiled GL program.
  hk::GLUniformHandle GetParameterHandle(hk::Int32, const char*) const override { return hk::GLUNIFORM_NONE; }
  void SetFloat(hk::GLUniformHandle, float) override {}
  void SetVec2(hk::GLUniformHandle, float, float) override {}
  void SetVec3(hk::GLUniformHandle, float, float, float) override {}
  void SetVec3(hk::GLUniformHandle, const hk::Vector&, double) override {}
  void SetVec4(hk::GLUniformHandle, float, float, float, float) override {}
  void SetMat3(hk::GLUniformHandle, const float*) override {}
  void SetInt(hk::GLUniformHandle, hk::Int32) override {}
  void SetIVec2(hk::GLUniformHandle, hk::Int32, hk::Int32) override {}
  bool UploadTexture(hk::GLUniformHandle, const hk::Bitmap*, hk::Int32, void*, hk::Int32, hk::UInt32, hk::Int32,
                     hk::Int32, hk::Int32, hk::Int32*) override {
    return true;
  }
  hk::UInt32 GetProgram() const override { return 0; }
  bool IsCompiled() const override { return true; }

  // These lists grow across phases and are never cleared by the factory itself; tests clear them
  // when they need a fresh count.
  std::vector<std::string> declared, globals, lines;
  hk::MaterialShaderErrorCallback errorCallback = nullptr;
  hk::Int32 lastIndex = 0;
  bool refuse = false;

 private:
  void* data_ = nullptr;
  hk::MaterialPrivateCallbacks callbacks_;
};

// Each test gets a document with one sky-plane material in it, plus a record whose document and
// factory point back at the fixture, so phase() reaches this factory.
class SkyplaneTest : public qwtest::HostTest {
 protected:
  // The plugin is started before the material node is allocated, so ID_QW_SKYPLANE_MATERIAL can be
  // made; the document path is the temporary directory.
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(plugin_.start());
    live_ = hk::LiveAllocationCount();
    doc_ = hk::Document::Alloc(HK_HERE);
    hk::InsertDocument(doc_);
    doc_->SetDocumentPath(hk::Filename(dir_.str()));
    mat_ = hk::Node::Alloc(ID_QW_SKYPLANE_MATERIAL, HK_HERE);
    ASSERT_NE(mat_, nullptr);
    ASSERT_TRUE(doc_->InsertMaterial(mat_));
    record_.document = doc_;
    record_.factory = &factory_;
  }
  // The documents, and the material with them, are freed before the plugin is stopped.
  void TearDown() override {
    hk::FreeAllDocuments();
    plugin_.stop();
    HostTest::TearDown();
  }
  // Reaches the material's own data behind the node, for calling its methods directly.
  qw_Skyplane_Material& data() { return *mat_->GetNodeDataAs<qw_Skyplane_Material>(); }
  hk::Container& bc() { return mat_->GetDataInstance(); }
  // Both private counters are reset before each message, so after one uniforms phase they show
  // just that phase's claim (counter 1, offset 4).
  bool phase(hk::Int32 id) {
    record_.privateCounter = 0;
    record_.privateOffset = 0;
    return data().ViewportShaderMessage(mat_, id, &record_);
  }
  // Inserts a new sky object and links it to the material through its sky link, so the value
  // computations find it.
  hk::Node* addSky() {
    hk::Node* sky = hk::Node::Alloc(ID_QW_SKY, HK_HERE);
    EXPECT_TRUE(doc_->InsertObject(sky));
    bc().SetLink(QW_SKYPLANE_SKY_LINK, sky);
    return sky;
  }

  qwtest::TempDir dir_;
  qwtest::MaterialsPlugin plugin_;
  size_t live_ = 0;
  hk::Document* doc_ = nullptr;
  hk::Node* mat_ = nullptr;
  CodeFactory factory_;
  hk::ViewportShaderRecord record_;
};

// Registration must match the description resource: each of the five listed parameter ids must be
// found in it.
TEST_F(SkyplaneTest, RegistersAsAMaterialWithItsNameInfoAndDescription) {
  const hk::PluginRecord* r = hk::FindPlugin(ID_QW_SKYPLANE_MATERIAL);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->kind, hk::PLUGIN_MATERIAL);
  EXPECT_EQ(r->name.str(), "QUARTZWICK SKY MATERIAL");
  EXPECT_EQ(r->info, 0x30000000);
  EXPECT_EQ(r->description.str(), "qw_skyplane_material_res");
  hk::Description d;
  EXPECT_TRUE(d.LoadDescription("qw_skyplane_material_res"));
  for (hk::Int32 id : {QW_SKYPLANE_SKY_LINK, QW_SKYPLANE_WEB_BUTTON, QW_SKYPLANE_INFO, QW_SKYPLANE_AMBIENT_FILL,
                       QW_SKYPLANE_SHADOWS})
    EXPECT_NE(d.GetParameterI(id), nullptr) << id;
}

// A new material holds ambient fill 0.75, shadows on, the sky info text, no updates yet, and a
// preview value carrying preview custom data.
TEST_F(SkyplaneTest, InitWritesTheDefaultsAndThePreview) {
  EXPECT_DOUBLE_EQ(bc().GetFloat(QW_SKYPLANE_AMBIENT_FILL), 0.75);
  EXPECT_TRUE(bc().GetBool(QW_SKYPLANE_SHADOWS));
  EXPECT_EQ(bc().GetString(QW_SKYPLANE_INFO).str(), QW_SKY_INFO_TEXT);
  EXPECT_EQ(data().updateCount(), 0);
  hk::Data preview;
  EXPECT_TRUE(mat_->GetParameter(QW_SKYPLANE_PREVIEW, preview));
  EXPECT_NE(preview.GetCustom(hk::CUSTOMDATA_MATERIAL_PREVIEW), nullptr);
  ASSERT_NE(data().previewImage(), nullptr);

  // While previews are refused, allocating the material fails; the switch is reset at once so
  // later nodes are made normally.
  hk::testing::RefuseMaterialPreview(true);
  hk::Node* refused = hk::Node::Alloc(ID_QW_SKYPLANE_MATERIAL, HK_HERE);
  EXPECT_EQ(refused, nullptr) << "Init fails without a preview value";
  hk::testing::RefuseMaterialPreview(false);
}

// Ambient fill only matters for shadows, so its enabling follows the shadows switch.
TEST_F(SkyplaneTest, AmbientFillIsEnabledOnlyWhileShadowsAreOn) {
  EXPECT_TRUE(data().GetEnabling(mat_, QW_SKYPLANE_AMBIENT_FILL, hk::Data(), 0, nullptr));
  bc().SetBool(QW_SKYPLANE_SHADOWS, false);
  EXPECT_FALSE(data().GetEnabling(mat_, QW_SKYPLANE_AMBIENT_FILL, hk::Data(), 0, nullptr));
}

// The preview protocol answers: the preview parameter's id, then options enabled with scene choice
// 1, not animated, and not rendered by the host.
TEST_F(SkyplaneTest, MessagesAnswerThePreviewProtocolAndCountUpdates) {
  hk::MaterialPreviewParameter which;
  EXPECT_TRUE(mat_->Message(hk::MSG_MATERIAL_PREVIEW_PARAMETER, &which));
  EXPECT_EQ(which.id, QW_SKYPLANE_PREVIEW);
  hk::MaterialPreviewOptions options;
  EXPECT_TRUE(mat_->Message(hk::MSG_MATERIAL_PREVIEW_OPTIONS, &options));
  EXPECT_EQ(options.enabled, 1);
  EXPECT_EQ(options.sceneChoice, 1);
  EXPECT_EQ(options.animated, 0);
  EXPECT_EQ(options.hostRenders, 0);
  // The update message and one user parameter change each count one update, giving 2.
  EXPECT_TRUE(mat_->Message(hk::MSG_UPDATE));
  hk::UserSetParameter(mat_, QW_SKYPLANE_AMBIENT_FILL, hk::Data(0.5));
  EXPECT_EQ(data().updateCount(), 2);

  // Rendering into a 16 x 16 target reports -1 while no context is given and 0 once one is.
  hk::Bitmap* target = hk::Bitmap::Alloc(HK_HERE);
  ASSERT_EQ(target->Init(16, 16, 32), hk::IMAGERESULT_OK);
  hk::MaterialPreviewRender render;
  render.target = target;
  EXPECT_TRUE(mat_->Message(hk::MSG_MATERIAL_PREVIEW_RENDER, &render));
  EXPECT_EQ(render.result, -1) << "no context: nothing drawn";
  int ctx = 0;
  render.context = &ctx;
  EXPECT_TRUE(mat_->Message(hk::MSG_MATERIAL_PREVIEW_RENDER, &render));
  EXPECT_EQ(render.result, 0);
  hk::Bitmap::Free(target);

  // An emptied info string is written back to the sky info text on the refresh message.
  bc().SetString(QW_SKYPLANE_INFO, "");
  EXPECT_TRUE(mat_->Message(hk::MSG_REFRESH_INFO_TEXT));
  EXPECT_EQ(bc().GetString(QW_SKYPLANE_INFO).str(), QW_SKY_INFO_TEXT);

  // A user change to a parameter leaves exactly one core message call in the records.
  hk::ClearRecords();
  hk::UserSetParameter(mat_, QW_SKYPLANE_SHADOWS, hk::Data(false));
  const std::vector<std::string> refresh = {"CoreMessage 1129145193 1001077"};
  EXPECT_EQ(hk::GetRecords().calls, refresh) << "a changed parameter refreshes the attribute manager";

  hk::ClearRecords();
  // The web button command opens exactly one web address.
  hk::DescriptionCommand web{QW_SKYPLANE_WEB_BUTTON};
  EXPECT_TRUE(mat_->Message(hk::MSG_DESCRIPTION_COMMAND, &web));
  ASSERT_EQ(hk::GetRecords().webAddresses.size(), 1u);
  EXPECT_EQ(hk::GetRecords().webAddresses[0], QW_MAKER_WEB_ADDRESS);
}

// Dropping the material on a plane makes a texture tag linked to it with UVW projection.
TEST_F(SkyplaneTest, DroppedOnAnObjectMakesAUvTextureTag) {
  hk::Node* plane = hk::Node::Alloc(hk::TYPE_PLANE, HK_HERE);
  ASSERT_TRUE(doc_->InsertObject(plane));
  hk::Node* tag = hk::DropMaterialOnObject(mat_, plane);
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->GetType(), hk::TYPE_TEXTURE_TAG);
  EXPECT_EQ(tag->GetDataInstance().GetLink(hk::TEXTURETAG_MATERIAL, doc_), mat_);
  EXPECT_EQ(tag->GetDataInstance().GetInt32(hk::TEXTURETAG_PROJECTION), hk::PROJECTION_UVW);
}

// Each row gives the document's GL-materials and shading settings and the shadows switch, and the
// inactive flag, key and key block they should yield.
TEST_F(SkyplaneTest, KeyBytesFollowTheDocumentAndTheShadowSwitch) {
  struct Row {
    hk::Int32 glMaterials, shading;
    bool shadows;
    bool block;
    hk::UInt32 key;
    hk::Int32 inactive;
  };
  // Traced: {1,0,true} is active with key 1; {1,0,false} stays active but key 0; {1,2,true} is
  // inactive with key 0 though shadows are on, yet still has a block; {0,0,true} is inactive and
  // has no block at all.
  const Row rows[] = {
      {1, 0, true, true, 0x1, 0},  {1, 1, true, true, 0x1, 0},  {1, 0, false, true, 0x0, 0},
      {1, 2, true, true, 0x0, 1},  {0, 0, true, false, 0x0, 1},
  };
  for (const Row& r : rows) {
    doc_->GetSettingsInstance().SetInt32(hk::DOCUMENT_GL_MATERIALS, r.glMaterials);
    doc_->GetSettingsInstance().SetInt32(hk::DOCUMENT_SHADING, r.shading);
    bc().SetBool(QW_SKYPLANE_SHADOWS, r.shadows);
    hk::ViewportShaderRecord rec;
    rec.document = doc_;
    // A fresh record per row, so one row's key block cannot leak into the next.
    ASSERT_TRUE(data().ViewportShaderMessage(mat_, hk::HOST_SHADER_PHASE_KEY, &rec));
    EXPECT_EQ(data().glInactive, r.inactive) << r.glMaterials << " " << r.shading;
    EXPECT_EQ(data().shaderKey, r.key);
    if (!r.block) {
      EXPECT_EQ(rec.keyBlock, nullptr);
      continue;
    }
    ASSERT_NE(rec.keyBlock, nullptr);
    ASSERT_EQ(rec.keySize, 4);
    // The block is four bytes with the key in the last one, e.g. shadows on and active gives
    // {0,0,0,1}.
    const unsigned char want[4] = {0, 0, 0, static_cast<unsigned char>(r.key)};
    EXPECT_EQ(std::vector<unsigned char>(rec.keyBlock, rec.keyBlock + 4), std::vector<unsigned char>(want, want + 4));
    // An inactive material asks the host for nothing; an active one always gives the same mask
    // whatever the key.
    EXPECT_EQ(rec.needs, r.inactive ? 0u : 0x80320100u);
  }
}

// With the material active, the uniforms phase declares its ten uniforms in this fixed order, all
// at stage 2, and claims one private slot of 4 bytes.
TEST_F(SkyplaneTest, UniformsAreDeclaredInOrderAndTheErrorCallbackPrints) {
  data().glInactive = 0;
  ASSERT_TRUE(phase(hk::HOST_SHADER_PHASE_UNIFORMS));
  const std::vector<std::string> want = {"skyColor:2:2",     "skyColor1:2:2",   "skyCubemap:18:2", "ambCubemap:18:2",
                                         "SkyType:4:2",      "skyMatrix:13:2",  "skyIntensity:0:2", "skyLOD:0:2",
                                         "ambIntensity:0:2", "FrameSize:5:2"};
  EXPECT_EQ(factory_.declared, want);
  EXPECT_EQ(record_.privateCounter, 1);
  EXPECT_EQ(record_.privateOffset, 4);
  ASSERT_NE(factory_.errorCallback, nullptr);
  hk::ClearRecords();
  // The installed callback prints the message to the console and answers 0.
  EXPECT_EQ(factory_.errorCallback(nullptr, "link: broken"), 0);
  EXPECT_EQ(hk::GetRecords().console, std::vector<std::string>{"link: broken"});

  // Inactive: the callback is still installed, nothing is declared.
  factory_.declared.clear();
  // The callback is cleared first, so the check below shows the inactive phase installs it again.
  factory_.errorCallback = nullptr;
  data().glInactive = 1;
  ASSERT_TRUE(phase(hk::HOST_SHADER_PHASE_UNIFORMS));
  EXPECT_TRUE(factory_.declared.empty());
  EXPECT_NE(factory_.errorCallback, nullptr);

  // Without private data each of the four phases answers false, and so does a message id the
  // material does not know.
  factory_.refuse = true;
  for (hk::Int32 id : {hk::HOST_SHADER_PHASE_UNIFORMS, hk::HOST_SHADER_PHASE_CODE, hk::HOST_SHADER_PHASE_LOOKUP,
                       hk::HOST_SHADER_PHASE_VALUES})
    EXPECT_FALSE(phase(id)) << "no private data: " << id;
  EXPECT_FALSE(phase(12345)) << "an unknown message";
}

// With gl.tried set and gl.loaded clear, each values phase prints its error line and answers
// false, and the second call prints it again instead of trying to load.
TEST_F(SkyplaneTest, AfterAFailedGLLoadEveryValuesPhaseSaysSoAndAnswersFalse) {
  data().glInactive = 0;
  data().gl.tried = true;  // as after a load that failed at an earlier values phase
  data().gl.loaded = false;
  hk::ClearRecords();
  EXPECT_FALSE(phase(hk::HOST_SHADER_PHASE_VALUES));
  EXPECT_FALSE(phase(hk::HOST_SHADER_PHASE_VALUES));
  const std::vector<std::string> want = {"QuartzWick Error: QuartzWick GL3 Failed to initialize.",
                                         "QuartzWick Error: QuartzWick GL3 Failed to initialize."};
  EXPECT_EQ(hk::GetRecords().console, want);
  EXPECT_STREQ(QW_SKYPLANE_GL_FAILED, "QuartzWick Error: QuartzWick material Failed to initialize.");
}

// Only index 1 is picked: the distant light casts no shadow, and the ambient light is left out
// though its shadow flag is set.
TEST_F(SkyplaneTest, PerLightCodeOnlyForLightsThatCastShadows) {
  hk::ViewportLightEntry lights[3] = {};
  lights[0].type = hk::VPLIGHT_DISTANT;
  lights[0].shadow = 0;
  lights[1].type = hk::VPLIGHT_POINT;
  lights[1].shadow = 1;
  lights[2].type = hk::VPLIGHT_AMBIENT;
  lights[2].shadow = 1;
  const std::vector<hk::Int32> which = qwShadowCastingLights(lights, 3);
  EXPECT_EQ(which, std::vector<hk::Int32>{1});
  // The per-light lines sit inside two guards, one that skips ambient lights and one that lists
  // the picked indices.
  const qwSkyplaneCode code = qwSkyplaneLightCode(which);
  const std::vector<std::string> want = {
      "#if LIGHT_SOURCE_TYPE != RT_LT_AMBIENT",
      "#if LIGHT_INDEX == 1",
      "clightshadow = clamp(lightshadow + step(dot(N.xyz*N.w, L.xyz), 0.0) , 0.0 , 1.0);",
      "if(lightcolorD.xyz == vec3(0)){clightshadow = 1.0 ;}",
      "shadow_collector *=  clightshadow;",
      "shadow_collector_color +=  shadowcolor.rgb * (1.0 - clightshadow);",
      "#endif",
      "#endif"};
  EXPECT_EQ(code.lines, want);
  // Several indices are joined with ||, e.g. {0, 2, 5}; an empty list gives no code at all.
  EXPECT_EQ(qwSkyplaneLightCode({0, 2, 5}).lines[1], "#if LIGHT_INDEX == 0 || LIGHT_INDEX == 2 || LIGHT_INDEX == 5");
  EXPECT_TRUE(qwSkyplaneLightCode({}).lines.empty());
}

// The surface code has three globals, the two cube samplers first.
TEST_F(SkyplaneTest, SurfaceAndFinalCodeUseTheHostNames) {
  const qwSkyplaneCode surface = qwSkyplaneSurfaceCode();
  ASSERT_EQ(surface.globals.size(), 3u);
  EXPECT_EQ(surface.globals[0], "uniform samplerCube qw_skycube;\n");
  EXPECT_EQ(surface.globals[1], "uniform samplerCube qw_ambientcube;\n");
  const std::vector<std::string> lines = {"float shadow_collector = 1.0;", "vec3 shadow_collector_color = vec3(0.0);",
                                          "float clightshadow =  0.0;"};
  EXPECT_EQ(surface.lines, lines);
  std::string names[QW_SP_UNIFORM_COUNT];
  // Names h0 to h9 make visible which uniform index each piece of the final GLSL reads.
  for (hk::Int32 i = 0; i < QW_SP_UNIFORM_COUNT; ++i) names[i] = std::string("h").append(std::to_string(i));
  const qwSkyplaneCode final = qwSkyplaneFinalCode(names);
  std::string all;
  for (const std::string& l : final.lines) all += l + "\n";
  EXPECT_NE(all.find("cubeMapRGB(qw_skycube, -hV.xyz, h6, h4)"), std::string::npos) << all;
  EXPECT_NE(all.find("cubeMapRGB(qw_ambientcube, N.xyz, 0.0, h4)"), std::string::npos) << all;
  EXPECT_NE(all.find("c_sky *= h5;"), std::string::npos) << all;
  EXPECT_NE(all.find("* h7 * c_sky, c_sky);"), std::string::npos) << all;
  EXPECT_EQ(all.find("skyColor"), std::string::npos) << "only the host's names are used";

  // The code phase hands exactly these to the factory; no light code without shadows.
  data().glInactive = 0;
  data().shaderKey = 0;
  record_.stage = hk::MATSTAGE_LIGHT;
  ASSERT_TRUE(phase(hk::HOST_SHADER_PHASE_CODE));
  EXPECT_TRUE(factory_.lines.empty());
  record_.stage = hk::MATSTAGE_SURFACE;
  ASSERT_TRUE(phase(hk::HOST_SHADER_PHASE_CODE));
  EXPECT_EQ(factory_.globals, surface.globals);
  EXPECT_EQ(factory_.lines, surface.lines);
}

// With no sky linked and no default sky, the plane shows the view's background at intensity 0,
// with ambient fill at its default, no cube maps, no build request and an identity rotation.
TEST_F(SkyplaneTest, WithoutSkyThePlaneShowsTheViewBackgroundAtIntensityZero) {
  const qwSkyplaneValues v = qwSkyplaneComputeValues(mat_, doc_, nullptr);
  EXPECT_EQ(v.skyType, 1);
  // The view's stored colour as the frame holds it: the host's linear background.
  EXPECT_NEAR(v.skyColor[0], hk::VIEWPORT_BACKGROUND[0], 1e-6f);
  EXPECT_FLOAT_EQ(v.skyIntensity, 0.0f);
  EXPECT_FLOAT_EQ(v.ambIntensity, 0.75f);
  EXPECT_EQ(v.skyCubemap, 0u);
  EXPECT_EQ(v.ambientCubemap, 0u);
  EXPECT_FALSE(v.buildRequested);
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(v.skyMatrix[i], identity[i]);
}

// In colour mode the sky's colour, intensity and blur reach the values, and a sky without maps
// asks for them to be built.
TEST_F(SkyplaneTest, ColourModeShowsTheSkyColourAndAsksForMissingMaps) {
  hk::Node* sky = addSky();
  hk::Container& sc = sky->GetDataInstance();
  sc.SetInt32(QW_SKY_MODE, QW_SKY_MODE_COLOR);
  sc.SetVector(QW_SKY_COLOR, hk::Vector(0.2, 0.4, 0.6));
  sc.SetFloat(QW_SKY_BACKGROUND_INTENSITY, 1.5);
  sc.SetFloat(QW_SKY_BLUR, 0.5);
  bc().SetFloat(QW_SKYPLANE_AMBIENT_FILL, 0.25);
  const qwSkyplaneValues v = qwSkyplaneComputeValues(mat_, doc_, nullptr);
  EXPECT_EQ(v.skyType, 1);
  // The stored sRGB colour made linear, as the final render shades with it.
  EXPECT_FLOAT_EQ(v.skyColor[0], float(srgbToLinear(0.2)));
  EXPECT_FLOAT_EQ(v.skyColor[1], float(srgbToLinear(0.4)));
  EXPECT_FLOAT_EQ(v.skyColor[2], float(srgbToLinear(0.6)));
  EXPECT_FLOAT_EQ(v.skyIntensity, 1.5f);
  // Blur 0.5 gives a level of detail of 3.5.
  EXPECT_FLOAT_EQ(v.skyLOD, 3.5f);
  EXPECT_FLOAT_EQ(v.ambIntensity, 0.25f);
  EXPECT_EQ(v.skyCubemap, 0u);
  EXPECT_TRUE(v.buildRequested) << "a sky without maps asks the hook";

  // Names the hook did not make are never handed out.
  sc.SetInt32(QW_SKY_SPECULAR_CUBEMAP, 4242);
  sc.SetInt32(QW_SKY_AMBIENT_CUBEMAP, 4243);
  sc.SetInt32(QW_SKY_MODE, QW_SKY_MODE_PREFILTERED);
  const qwSkyplaneValues stale = qwSkyplaneComputeValues(mat_, doc_, nullptr);
  EXPECT_EQ(stale.skyType, 2);
  EXPECT_EQ(stale.skyCubemap, 0u);
  EXPECT_EQ(stale.ambientCubemap, 0u);
  EXPECT_TRUE(stale.buildRequested);
}

// A plane with no sky of its own uses the sky the document settings link as default, so its
// intensity 0.5 comes through.
TEST_F(SkyplaneTest, DefaultSkyServesAnUnlinkedPlane) {
  hk::Node* sky = hk::Node::Alloc(ID_QW_SKY, HK_HERE);
  ASSERT_TRUE(doc_->InsertObject(sky));
  hk::Container sub(ID_QW_SKY);
  sub.SetLink(QW_DOC_DEFAULT_SKY_LINK, sky);
  doc_->GetSettingsInstance().SetContainer(ID_QW_SKY, sub);
  sky->GetDataInstance().SetInt32(QW_SKY_MODE, QW_SKY_MODE_COLOR);
  sky->GetDataInstance().SetFloat(QW_SKY_BACKGROUND_INTENSITY, 0.5);
  EXPECT_FLOAT_EQ(qwSkyplaneComputeValues(mat_, doc_, nullptr).skyIntensity, 0.5f);
}

// The plane, the QuartzWick material and the sky box must agree on which way the sky
// turns: all three hand the shader the sky's own axes, and all three sample with the
// direction multiplied from the left ("n * rm").
TEST_F(SkyplaneTest, RotatedSkyReachesThePlaneAsItReachesTheMaterial) {
  hk::Node* sky = addSky();
  // The rows v1, v2, v3 are the sky's axes; the expected nine floats are those rows in order, for
  // both the plane and the material.
  hk::Matrix m;  // 90 degrees about Y
  m.v1 = {0, 0, -1};
  m.v2 = {0, 1, 0};
  m.v3 = {1, 0, 0};
  sky->SetMl(m);
  hk::Node* qw = hk::Node::Alloc(ID_QW_MATERIAL, HK_HERE);
  ASSERT_TRUE(doc_->InsertMaterial(qw));
  qw->GetDataInstance().SetLink(QW_MATERIAL_SKY_LINK, sky);
  const qwSkyplaneValues plane = qwSkyplaneComputeValues(mat_, doc_, nullptr);
  const qwMaterialSkyValues material = qwMaterialSkyValuesFor(qw, doc_);
  const float axes[9] = {0, 0, -1, 0, 1, 0, 1, 0, 0};
  for (int i = 0; i < 9; ++i) {
    EXPECT_FLOAT_EQ(plane.skyMatrix[i], axes[i]) << i;
    EXPECT_FLOAT_EQ(material.skyMatrix[i], axes[i]) << i;
  }
  // The third surface global must hold the same left-multiplied sample line.
  EXPECT_NE(qwSkyplaneSurfaceCode().globals[2].find("vec3 sN = n * rm;"), std::string::npos);
}

// ---- a real viewport frame ----

class SkyplaneViewTest : public SkyplaneTest {
 protected:
  // The base SetUp's fatal failures end this one early; without a viewport context or a GL load
  // the test is skipped, not failed.
  void SetUp() override {
    SkyplaneTest::SetUp();
    if (HasFatalFailure()) return;
    if (!hk::MakeViewportContextCurrent() || qwLoadGL() != 0) GTEST_SKIP() << "no viewport GL context";
  }
  // A plane filling the lower half of a 64 x 48 view, carrying the material.
  hk::Bitmap* drawPlane(bool withLight) {
    hk::Node* plane = hk::Node::Alloc(hk::TYPE_PLANE, HK_HERE);
    plane->GetDataInstance().SetFloat(hk::PLANE_WIDTH, 1000.0);
    plane->GetDataInstance().SetFloat(hk::PLANE_HEIGHT, 1000.0);
    EXPECT_TRUE(doc_->InsertObject(plane));
    hk::Node* tag = hk::DropMaterialOnObject(mat_, plane);
    EXPECT_NE(tag, nullptr);
    if (withLight) {
      hk::Node* light = hk::Node::Alloc(hk::TYPE_LIGHT, HK_HERE);
      light->GetDataInstance().SetInt32(hk::LIGHT_SHADOW, 1);
      hk::Matrix lm;
      lm.off = {0, 100, 0};
      light->SetMl(lm);
      EXPECT_TRUE(doc_->InsertObject(light));
    }
    hk::View* view = hk::View::Alloc(64, 48, HK_HERE);
    EXPECT_NE(view, nullptr);
    hk::Matrix cam;
    cam.off = {0, 50, -200};
    view->SetCamera(cam, 1.0);
    EXPECT_TRUE(view->Draw(doc_));
    hk::Bitmap* image = view->ReadBack(HK_HERE);
    hk::View::Free(view);
    return image;
  }
  // Reads one pixel as four floats, failing the test if it cannot be read.
  std::array<float, 4> at(const hk::Bitmap* b, hk::Int32 x, hk::Int32 y) {
    std::array<float, 4> p{};
    EXPECT_TRUE(b->GetPixelCnt(x, y, 1, p.data(), hk::PIXELFORMAT_RGBA_F32));
    return p;
  }
};

// Any console line during the draw fails the test, so a GLSL or link error shows up here.
TEST_F(SkyplaneViewTest, ColourModePlaneShowsTheSkyColourTimesItsIntensity) {
  hk::Node* sky = addSky();
  hk::Container& sc = sky->GetDataInstance();
  sc.SetInt32(QW_SKY_MODE, QW_SKY_MODE_COLOR);
  sc.SetVector(QW_SKY_COLOR, hk::Vector(0.2, 0.4, 0.6));
  sc.SetFloat(QW_SKY_BACKGROUND_INTENSITY, 0.5);
  hk::ClearRecords();
  hk::Bitmap* image = drawPlane(true);
  ASSERT_NE(image, nullptr);
  for (const std::string& line : hk::GetRecords().console) ADD_FAILURE() << line;
  const auto p = at(image, 32, 44);  // low in the frame: the plane
  // Each channel must be within one 8-bit step of half the linearised sky colour, e.g. red is 0.5
  // times srgbToLinear(0.2).
  EXPECT_NEAR(p[0], 0.5 * srgbToLinear(0.2), 1.0f / 255.0f);
  EXPECT_NEAR(p[1], 0.5 * srgbToLinear(0.4), 1.0f / 255.0f);
  EXPECT_NEAR(p[2], 0.5 * srgbToLinear(0.6), 1.0f / 255.0f);
  // Uniform: the plane is the sky, nothing of its lighting shows.
  const auto q = at(image, 5, 40);
  EXPECT_NEAR(q[0], p[0], 1.0f / 255.0f);
  EXPECT_NEAR(q[2], p[2], 1.0f / 255.0f);
  hk::Bitmap::Free(image);
}

// With shadows and a shadowing light the plane's red may not exceed the sky's red by more than one
// step; with shadows off and no light the green matches the sky.
TEST_F(SkyplaneViewTest, ShadowsOnOrOffAnUnshadowedPlaneIsNeverBrighterThanTheSky) {
  hk::Node* sky = addSky();
  sky->GetDataInstance().SetInt32(QW_SKY_MODE, QW_SKY_MODE_COLOR);
  sky->GetDataInstance().SetVector(QW_SKY_COLOR, hk::Vector(0.8, 0.6, 0.4));
  sky->GetDataInstance().SetFloat(QW_SKY_BACKGROUND_INTENSITY, 1.0);
  hk::ClearRecords();
  hk::Bitmap* withShadows = drawPlane(true);
  ASSERT_NE(withShadows, nullptr);
  for (const std::string& line : hk::GetRecords().console) ADD_FAILURE() << "the per-light code compiles: " << line;
  const auto p = at(withShadows, 32, 44);
  const double red = srgbToLinear(0.8), green = srgbToLinear(0.6);
  EXPECT_LE(p[0], red + 1.0 / 255.0);
  EXPECT_NEAR(p[0], red, 1.0f / 255.0f) << "the lit plane is the sky";
  bc().SetBool(QW_SKYPLANE_SHADOWS, false);
  hk::Bitmap* without = drawPlane(false);
  ASSERT_NE(without, nullptr);
  EXPECT_NEAR(at(without, 32, 44)[1], green, 1.0f / 255.0f);
  hk::Bitmap::Free(withShadows);
  hk::Bitmap::Free(without);
}

}  // namespace
