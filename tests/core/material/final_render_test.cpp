// Both plug-in materials in the host's CPU renderer: what BeginRender takes and EndRender
// gives back, records per render thread (and threads the records do not cover), the
// multipass and post-effect channels, the sky-plane's shadow catcher, and whole renders:
// colour-mode sky-plane, shadows, transparency and cut, the same image on any number of
// threads, and a mirror that shows the environment where the sky box shows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "hooks/qw_hook.h"
#include "hooks/qw_messages.h"
#include "hostkit/bitmap.h"
#include "hostkit/description.h"
#include "hostkit/evaluate.h"
#include "hostkit/host.h"
#include "hostkit/material.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/plugin.h"
#include "hostkit/render.h"
#include "hostkit/shader.h"
#include "hostkit/viewport.h"
#include "material/qw_material.h"
#include "material/qw_material_shading.h"
#include "material/qw_skyplane_material.h"
#include "post/qw_post_multipass.h"
#include "qw_main.h"
#include "quartzwick.h"
#include "sky/qw_sky.h"
#include "sky/qw_sky_params.h"
#include "guarded_record.h"
#include "materials_plugin.h"
#include "test_support.h"

namespace {

using qwtest::GuardedRecord;

using hk::Vector;

constexpr double kPi = 3.14159265358979323846;
constexpr double kLinearHalf = 0.21404114048223255;  // srgbToLinear(0.5)

// Stands in for the post effect: a video post of its id whose container holds the
// channel descriptors.
struct PostStandIn : hk::VideoPostData {
  // Allocator that SetUp registers for the post-effect id when the plug-in has not registered one,
  // so addPost can still allocate a node of that id. Like every other allocation in this file, it
  // passes HK_HERE.
  static hk::NodeData* Alloc() { return hk::NewObj<PostStandIn>(HK_HERE); }
};

// Heading about Y (+Z towards +X) and pitch about X, as scenes place objects.
hk::Matrix Placed(double headingDeg, double pitchDeg = 0, const Vector& at = Vector()) {
  // Degrees become radians. Example: Placed(0, -90) gives p = -π/2, so v2 = (0, 0, 1) and v3 = (0,
  // -1, 0). An object placed this way has its +Z axis pointing straight down, which is how the
  // cameras below look at the floor.
  const double h = headingDeg * kPi / 180.0, p = pitchDeg * kPi / 180.0;
  hk::Matrix m;
  // The rows are the object's X, Y and Z axes. With heading 90, v1 = (0, 0, -1) and v3 = (1, 0,
  // 0), so the object's +Z turns towards world +X.
  m.v1 = {std::cos(h), 0, -std::sin(h)};
  m.v2 = {-std::sin(h) * std::sin(p), std::cos(p), -std::cos(h) * std::sin(p)};
  m.v3 = {std::sin(h) * std::cos(p), std::sin(p), std::cos(h) * std::cos(p)};
  m.off = at;
  return m;
}

// A cube cross of 8 x 4 in one colour (the sky takes it over).
hk::Bitmap* UniformCross(const Vector& c) {
  // The bitmap is 8 x 4 at 96 bits, so each pixel holds three 32-bit floats. Every row is the
  // same, so every face of the cross has the one colour.
  hk::Bitmap* b = hk::Bitmap::Alloc(HK_HERE);
  EXPECT_EQ(b->Init(8, 4, 96), hk::IMAGERESULT_OK);
  std::vector<float> row;
  // One row is 8 pixels of RGB, which makes 24 floats.
  for (int i = 0; i < 8; ++i) row.insert(row.end(), {float(c.x), float(c.y), float(c.z)});
  for (hk::Int32 y = 0; y < 4; ++y) b->SetLine(y, row.data());
  return b;
}


// Each test gets a fresh document, with active render settings, rooted in a temporary directory,
// and the materials plug-in started. hit_ and script_ let a test call the material operations
// directly, the way the renderer would.
class FinalRenderTest : public qwtest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // The plug-in starts before any node of its types is allocated by the helpers below.
    ASSERT_NO_FATAL_FAILURE(plugin_.start());
    // The post effect may not be registered by the plug-in yet; a stand-in of its id serves.
    if (!hk::FindPlugin(ID_QW_POST)) hk::RegisterVideoPostPlugin(ID_QW_POST, "post", 0, PostStandIn::Alloc, "");
    doc_ = hk::Document::Alloc(HK_HERE);
    hk::InsertDocument(doc_);
    // The document path is the temporary directory, so relative file names such as "albedo.png"
    // and "turning.exr" are looked up there.
    doc_->SetDocumentPath(hk::Filename(dir_.str()));
    rs_ = doc_->GetActiveRenderSettings();
    if (!rs_) {
      rs_ = hk::Node::Alloc(hk::TYPE_RENDERSETTINGS, HK_HERE);
      ASSERT_NE(rs_, nullptr);
      ASSERT_TRUE(doc_->InsertRenderSettings(rs_));
    }
    // start() passes rs_ as the video-post holder and setSize writes into it, so rs_ must be the
    // settings the render will actually use.
    ASSERT_EQ(doc_->GetActiveRenderSettings(), rs_);
    // Most tests read the pixels at 7 and 8, which straddle the centre of this 16 x 16 frame.
    setSize(16, 16);
    // The material asks the host about the current thread, the lights and their shadows.
    // AttachHitScript makes those answers come from script_'s thread, lights and shadows for this
    // hit.
    hk::testing::AttachHitScript(&hit_, &script_);
    // The ray travels along +Z and meets a surface whose normals face -Z, back towards the ray, so
    // by default the hit is on a front face. The culling case later flips gn to make it a back
    // face.
    hit_.rayDirection = {0, 0, 1};
    hit_.gn = hit_.n = {0, 0, -1};
    hit_.tangent = {1, 0, 0};
    hit_.binormal = {0, 1, 0};
    hit_.uvw = {0.5, 0.5, 0};
  }
  void TearDown() override {
    // The documents, which hold nodes of the plug-in's types, are freed while the plug-in is still
    // started.
    hk::FreeAllDocuments();
    plugin_.stop();
    HostTest::TearDown();
  }

  // The size is written into rs_, so it only affects renders started after this call.
  void setSize(hk::Int32 w, hk::Int32 h) {
    rs_->GetDataInstance().SetInt32(hk::RENDER_WIDTH, w);
    rs_->GetDataInstance().SetInt32(hk::RENDER_HEIGHT, h);
  }
  hk::Node* addMaterial(hk::Int32 type) {
    hk::Node* m = hk::Node::Alloc(type, HK_HERE);
    // These helpers return a value, and gtest allows ASSERT_* only in functions returning void, so
    // failures are recorded with EXPECT_* and the test carries on.
    EXPECT_NE(m, nullptr);
    EXPECT_TRUE(doc_->InsertMaterial(m));
    return m;
  }
  hk::Node* addSky(hk::Int32 mode, const hk::Matrix& placement = hk::Matrix()) {
    hk::Node* sky = hk::Node::Alloc(ID_QW_SKY, HK_HERE);
    EXPECT_TRUE(doc_->InsertObject(sky));
    sky->GetDataInstance().SetInt32(QW_SKY_MODE, mode);
    // The placement is the local matrix; the default identity leaves the sky unturned.
    sky->SetMl(placement);
    return sky;
  }
  // Hands the sky two crosses, as the scene hook does after a build.
  static void giveMaps(hk::Node* sky, const Vector& prefiltered, const Vector& irradiance) {
    skyMapNotice notice;
    notice.prefiltered = UniformCross(prefiltered);
    notice.irradiance = UniformCross(irradiance);
    // Both crosses go out in one notice marked as new maps, the same path the scene hook uses
    // after it builds them.
    notice.flags = QW_SKYMAPS_NEW;
    sendSkyMapNotice(sky, notice);
  }
  hk::Node* addObject(hk::Int32 type, const hk::Matrix& placement, hk::Node* material) {
    hk::Node* o = hk::Node::Alloc(type, HK_HERE);
    EXPECT_NE(o, nullptr);
    o->SetMl(placement);
    EXPECT_TRUE(doc_->InsertObject(o));
    // A null material leaves the object with the host's default material, as the shadow-casting
    // ball in the shadow-catcher render has.
    if (material) {
      EXPECT_NE(hk::DropMaterialOnObject(material, o), nullptr);
    }
    return o;
  }
  void addCamera(const hk::Matrix& placement, double fovDeg) {
    hk::Node* cam = hk::Node::Alloc(hk::TYPE_CAMERA, HK_HERE);
    cam->SetMl(placement);
    // The field of view is stored in radians.
    cam->SetParameter(hk::CAMERA_FOV, fovDeg * kPi / 180.0);
    EXPECT_TRUE(doc_->InsertObject(cam));
  }
  hk::Node* addDistantLight(const Vector& travel, bool shadows, double brightness = 1.0) {
    hk::Node* light = hk::Node::Alloc(hk::TYPE_LIGHT, HK_HERE);
    hk::Container& bc = light->GetDataInstance();
    bc.SetInt32(hk::LIGHT_TYPE, hk::LIGHT_TYPE_DISTANT);
    bc.SetInt32(hk::LIGHT_SHADOW, shadows ? 1 : 0);
    bc.SetFloat(hk::LIGHT_BRIGHTNESS, brightness);
    bc.SetVector(hk::LIGHT_COLOR, Vector(1.0));
    hk::Matrix m;
    // The light's Z axis is its direction of travel. v1 = (z.z, 0, -z.x) is horizontal and
    // perpendicular to it, since its dot product with z is z.x·z.z - z.z·z.x = 0.
    m.v3 = qwNormalize(travel);
    m.v1 = qwNormalize(Vector(m.v3.z, 0, -m.v3.x));
    // For straight-up or straight-down travel that horizontal vector has no length, so +X is used
    // instead. Example: travel (0, -1, 0) gives v1 = (1, 0, 0) and v2 = (0, 0, 1).
    if (qwLength(m.v1) == 0.0) m.v1 = {1, 0, 0};
    // v2 is the cross product v3 × v1, which completes the frame.
    m.v2 = {m.v3.y * m.v1.z - m.v3.z * m.v1.y, m.v3.z * m.v1.x - m.v3.x * m.v1.z, m.v3.x * m.v1.y - m.v3.y * m.v1.x};
    light->SetMl(m);
    EXPECT_TRUE(doc_->InsertObject(light));
    return light;
  }
  hk::Node* addPost() {
    hk::Node* post = hk::Node::Alloc(ID_QW_POST, HK_HERE);
    EXPECT_NE(post, nullptr);
    if (post) {
      // The post effect goes under the render settings, which start() hands to BeginRender as the
      // video posts in which the material finds it.
      EXPECT_TRUE(rs_->InsertUnder(post));
    }
    return post;
  }
  // BeginRender sizes its per-thread records from threads. The tests show 7 threads giving 50
  // records and 64 threads giving 64.
  hk::RenderStart start(hk::Int32 threads) {
    hk::RenderStart s;
    s.doc = doc_;
    s.videoPosts = rs_;
    s.threads = threads;
    return s;
  }
  std::array<float, 4> at(const hk::RenderOutput& out, hk::Int32 x, hk::Int32 y) {
    // The pixel starts at -1, so a failed read can never pass as a black or transparent pixel.
    std::array<float, 4> p{-1, -1, -1, -1};
    EXPECT_TRUE(out.color && out.color->GetPixelCnt(x, y, 1, p.data(), hk::PIXELFORMAT_RGBA_F32));
    return p;
  }
  std::vector<float> allPixels(const hk::RenderOutput& out) {
    const hk::Int32 w = out.color->GetBw(), h = out.color->GetBh();
    // Four floats (RGBA) per pixel, read row by row into one flat array, so two renders can be
    // compared with memcmp.
    std::vector<float> px(std::size_t(w) * std::size_t(h) * 4);
    for (hk::Int32 y = 0; y < h; ++y)
      EXPECT_TRUE(out.color->GetPixelCnt(0, y, w, px.data() + std::size_t(y) * std::size_t(w) * 4,
                                         hk::PIXELFORMAT_RGBA_F32));
    return px;
  }
  // Gets the plug-in's own data behind a material node, so a test can call its render operations
  // and read its render state.
  static qw_Material& qwData(hk::Node* n) { return *n->GetNodeDataAs<qw_Material>(); }
  static qw_Skyplane_Material& planeData(hk::Node* n) { return *n->GetNodeDataAs<qw_Skyplane_Material>(); }

  // Temporary directory that is the document path and holds the image files written by the tests.
  qwtest::TempDir dir_;
  qwtest::MaterialsPlugin plugin_;
  hk::Document* doc_ = nullptr;
  hk::Node* rs_ = nullptr;
  // The hit that direct calls shade; SetUp gives it a front-facing default.
  hk::HitData hit_;
  hk::testing::HitScript script_;
};

// ---- the render operations, called as the renderer calls them ----

TEST_F(FinalRenderTest, BeginRenderTakesParametersShadersAndSkyAndEndRenderGivesThemBack) {
  hk::Node* mat = addMaterial(ID_QW_MATERIAL);
  hk::Container& bc = mat->GetDataInstance();
  bc.SetBool(QW_MATERIAL_USE_TRANSPARENCY, true);
  bc.SetBool(QW_MATERIAL_TRANSPARENCY_FRESNEL, true);
  bc.SetFloat(QW_MATERIAL_TRANSPARENCY_FRESNEL_AMOUNT, 0.3);
  // A cut of 0 comes out as QW_CUT_THRESHOLD_MIN in the snapshot, as the check below expects.
  bc.SetFloat(QW_MATERIAL_TRANSPARENCY_CUT, 0.0);
  // The normal space is set to 7; the snapshot is expected to hold -QW_SNAPSHOT_NORMAL_WORLD for
  // it.
  bc.SetInt32(QW_MATERIAL_NORMAL_SPACE, 7);
  bc.SetBool(QW_MATERIAL_NORMAL_SWAP, true);
  // An image shader that loads, and one whose file is missing.
  hk::Bitmap* img = hk::Bitmap::Alloc(HK_HERE);
  ASSERT_EQ(img->Init(4, 4, 24), hk::IMAGERESULT_OK);
  ASSERT_TRUE(img->Save(hk::Filename((dir_.path() / "albedo.png").string()), hk::FILEFORMAT_PNG));
  hk::Bitmap::Free(img);
  hk::Node* loads = hk::Node::Alloc(hk::TYPE_BITMAP_SHADER, HK_HERE);
  loads->GetDataInstance().SetFilename(hk::BITMAPSHADER_FILENAME, hk::Filename("albedo.png"));
  ASSERT_TRUE(mat->InsertUnder(loads));
  bc.SetLink(QW_MATERIAL_ALBEDO_SHADER, loads);
  hk::Node* missing = hk::Node::Alloc(hk::TYPE_BITMAP_SHADER, HK_HERE);
  missing->GetDataInstance().SetFilename(hk::BITMAPSHADER_FILENAME, hk::Filename("nowhere.png"));
  ASSERT_TRUE(mat->InsertUnder(missing));
  bc.SetLink(QW_MATERIAL_NORMAL_SHADER, missing);

  // The sky is turned 90 degrees, so the snapshot's sky matrix has to undo a real rotation.
  hk::Node* sky = addSky(QW_SKY_MODE_PREFILTERED, Placed(90));
  hk::Container& sc = sky->GetDataInstance();
  sc.SetFloat(QW_SKY_ENV_INTENSITY, 2.0);
  sc.SetFloat(QW_SKY_AMBIENT_INTENSITY, 0.25);
  sc.SetFloat(QW_SKY_SPECULAR_INTENSITY, 0.5);
  sc.SetFloat(QW_SKY_SHADOW_DENSITY, 0.75);
  sc.SetBool(QW_SKY_SHADOW_AMBIENT, true);
  bc.SetLink(QW_MATERIAL_SKY_LINK, sky);
  giveMaps(sky, Vector(0.5), Vector(0.25));

  qw_Material& data = qwData(mat);
  // Allocations are counted before BeginRender, so the check after EndRender sees only what the
  // render operations took and gave back.
  const std::size_t live = hk::LiveAllocationCount();
  // With 7 threads the material still makes 50 records, which is the minimum the next check
  // expects.
  ASSERT_EQ(data.BeginRender(mat, start(7)), hk::MATERIALINIT_OK);
  // s refers to the render state's snapshot, not a copy, so the checks after EndRender see what
  // EndRender left in it.
  const materialSnapshot& s = data.renderState().snapshot;
  EXPECT_EQ(data.renderState().records.size(), 50u) << "at least 50 records";
  EXPECT_EQ(s.albedoShader, loads);
  EXPECT_EQ(s.normalShader, nullptr) << "a shader that cannot start is left out";
  EXPECT_EQ(s.normalSwitch, 0) << "no normal map without its shader";
  EXPECT_EQ(s.normalSpace, -QW_SNAPSHOT_NORMAL_WORLD);
  EXPECT_EQ(s.cutThreshold, QW_CUT_THRESHOLD_MIN);
  EXPECT_EQ(s.fresnelAmount, 0.3);
  EXPECT_EQ(s.normalFallback, Vector(0.5));
  EXPECT_EQ(s.albedoFallback, Vector(1.0));
  // Each sky intensity is scaled by the environment intensity: ambient 0.25 x 2 = 0.5 and specular
  // 0.5 x 2 = 1. The shadow floor is 1 - 0.75 density = 0.25.
  EXPECT_DOUBLE_EQ(s.ambientIntensity, 0.5);
  EXPECT_DOUBLE_EQ(s.specularIntensity, 1.0);
  EXPECT_DOUBLE_EQ(s.shadowFloor, 0.25);
  EXPECT_EQ(s.shadowAmbient, 1);
  EXPECT_EQ(s.shadowSpecular, 0);
  EXPECT_TRUE(s.irradianceSampler.isValid());
  EXPECT_TRUE(s.prefilteredSampler.isValid());
  // The turned sky's own axes come out as the sky frame's x, y and z.
  const hk::Matrix mg = sky->GetMg();
  // The sky matrix takes the turned sky's world axes back to unit X and Z, so it rotates world
  // directions into the sky's own frame.
  EXPECT_NEAR(qwLength(qwApplySkyMatrix(s.skyMatrix, mg.v1) - Vector(1, 0, 0)), 0.0, 1e-12);
  EXPECT_NEAR(qwLength(qwApplySkyMatrix(s.skyMatrix, mg.v3) - Vector(0, 0, 1)), 0.0, 1e-12);
  EXPECT_EQ(data.renderState().postSettings, nullptr) << "no post effect in this render";

  data.EndRender(mat);
  EXPECT_EQ(s.albedoShader, nullptr);
  EXPECT_FALSE(s.irradianceSampler.isValid());
  EXPECT_FALSE(s.prefilteredSampler.isValid());
  EXPECT_TRUE(data.renderState().records.empty());
  EXPECT_EQ(hk::LiveAllocationCount(), live) << "EndRender gives back what BeginRender took";

  // Many threads: a record for each; a post effect among the video posts is found.
  hk::Node* post = addPost();
  // With more threads than the minimum there is exactly one record per thread.
  ASSERT_EQ(data.BeginRender(mat, start(64)), hk::MATERIALINIT_OK);
  EXPECT_EQ(data.renderState().records.size(), 64u);
  // addPost only EXPECTs success, so a null post is compared as null rather than dereferenced.
  EXPECT_EQ(data.renderState().postSettings, post ? &post->GetDataInstance() : nullptr);
  data.EndRender(mat);
  EXPECT_EQ(data.renderState().postSettings, nullptr);
}

TEST_F(FinalRenderTest, AThreadTheRecordsDoNotCoverShadesNothingAndTouchesNothing) {
  hk::Node* mat = addMaterial(ID_QW_MATERIAL);
  // Luminosity gives every shaded hit a positive red, so a shaded hit can be told from a skipped
  // one.
  mat->GetDataInstance().SetBool(QW_MATERIAL_USE_LUMINOSITY, true);  // something to see on every shaded hit
  hk::Node* plane = addMaterial(ID_QW_SKYPLANE_MATERIAL);
  hk::Node* sky = addSky(QW_SKY_MODE_COLOR);
  sky->GetDataInstance().SetVector(QW_SKY_COLOR, Vector(0.5));
  sky->GetDataInstance().SetFloat(QW_SKY_BACKGROUND_INTENSITY, 1.0);
  plane->GetDataInstance().SetLink(QW_SKYPLANE_SKY_LINK, sky);
  qw_Material& q = qwData(mat);
  qw_Skyplane_Material& p = planeData(plane);
  // Both materials begin on 7 threads, so each has 50 records, for thread indices 0 to 49.
  ASSERT_EQ(q.BeginRender(mat, start(7)), hk::MATERIALINIT_OK);
  ASSERT_EQ(p.BeginRender(plane, start(7)), hk::MATERIALINIT_OK);
  ASSERT_EQ(q.renderState().records.size(), 50u);

  struct Case {
    hk::Int32 thread;
    bool shaded;
  };
  // Indices 0 and 49 are the first and last covered threads. Indices 50, 5000 and -1 lie past the
  // end, far past it, and below zero.
  for (const Case& c : {Case{0, true}, Case{49, true}, Case{50, false}, Case{5000, false}, Case{-1, false}}) {
    // This is the thread index the host reports to the material for this hit.
    script_.thread = c.thread;
    // The multipass record has 4 channels and no light slots, with canaries around its storage.
    GuardedRecord g(4, 0);
    hit_.multipass = &g.m;
    // Alpha, normals and colour start at values no shading produces, so the checks can tell what
    // each call wrote.
    hit_.alpha = 0.75;
    hit_.normalBumped = hit_.normalShading = {7, 7, 7};
    hit_.color = {9, 9, 9};
    q.PrepareHit(mat, &hit_);
    q.GetOpacity(mat, &hit_);
    // A covered thread's opaque hit gets alpha 1. An uncovered thread's hit gets 0 and drops out
    // of the image.
    EXPECT_EQ(hit_.alpha, c.shaded ? 1.0 : 0.0) << "thread " << c.thread;
    q.AdjustNormal(mat, &hit_);
    q.ShadeHit(mat, &hit_);
    q.GetTransparency(mat, &hit_);
    EXPECT_EQ(hit_.alpha, c.shaded ? 1.0 : 0.0) << "thread " << c.thread;
    // After GetTransparency, the transparency equals the alpha in all three components.
    EXPECT_EQ(hit_.transparency, Vector(hit_.alpha));
    if (c.shaded) {
      EXPECT_GT(hit_.color.x, 0.0) << "thread " << c.thread << " shows its luminosity";
    } else {
      EXPECT_EQ(hit_.color, Vector()) << "thread " << c.thread;
      EXPECT_EQ(hit_.normalShading, Vector(7, 7, 7)) << "normals left as the renderer set them";
      // On an uncovered thread the multipass alpha is left at the zero the record started with.
      EXPECT_EQ(*g.m.alpha, Vector());
    }

    // The material's calls changed alpha, so it is reset before the sky-plane's opacity is
    // checked.
    hit_.alpha = 0.75;
    p.PrepareHit(plane, &hit_);
    p.GetOpacity(plane, &hit_);
    EXPECT_EQ(hit_.alpha, c.shaded ? 1.0 : 0.0) << "sky-plane, thread " << c.thread;
    p.ShadeHit(plane, &hit_);
    // Sky colour 0.5 at background intensity 1 comes out as its linear value, srgbToLinear(0.5),
    // on covered threads.
    EXPECT_NEAR(hit_.color.x, c.shaded ? kLinearHalf : 0.0, 1e-12) << "sky-plane, thread " << c.thread;
  }
  // g belonged to the loop body, so hit_ must drop its address before any later call.
  hit_.multipass = nullptr;
  q.EndRender(mat);
  p.EndRender(plane);

  // A render on more threads than 50 has a record for its last thread from the start.
  ASSERT_EQ(q.BeginRender(mat, start(64)), hk::MATERIALINIT_OK);
  ASSERT_EQ(p.BeginRender(plane, start(64)), hk::MATERIALINIT_OK);
  // 63 is the last of 64 threads, covered only if records grow past the minimum of 50.
  script_.thread = 63;
  q.GetOpacity(mat, &hit_);
  EXPECT_EQ(hit_.alpha, 1.0) << "thread 63 of 64";
  q.ShadeHit(mat, &hit_);
  EXPECT_GT(hit_.color.x, 0.0) << "thread 63 of 64";
  p.PrepareHit(plane, &hit_);
  p.GetOpacity(plane, &hit_);
  EXPECT_EQ(hit_.alpha, 1.0) << "sky-plane, thread 63 of 64";
  q.EndRender(mat);
  p.EndRender(plane);
}

TEST_F(FinalRenderTest, ShadeHitFillsTheMultipassRecordAndThePostChannelsItFinds) {
  hk::Node* mat = addMaterial(ID_QW_MATERIAL);
  hk::Container& bc = mat->GetDataInstance();
  bc.SetBool(QW_MATERIAL_USE_CAVITY, true);
  bc.SetFloat(QW_MATERIAL_CAVITY_STRENGTH, 0.5);
  bc.SetFloat(QW_MATERIAL_ROUGHNESS, 0.25);
  hk::Node* post = addPost();
  ASSERT_NE(post, nullptr);
  hk::Container& pc = post->GetDataInstance();
  // A descriptor is first channel, number of values, on switch. Colour values come first and alpha
  // comes next, as the background-channel cases show.
  pc.SetVector(QW_POST_MP_CAVITY, {0, 1, 1});        // one channel: red only
  // Roughness starts at channel 4 with three values, but only channels 4 and 5 exist, so the third
  // value must not be written.
  pc.SetVector(QW_POST_MP_ROUGHNESS, {4, 3, 1});     // runs past the 6 channels
  pc.SetVector(QW_POST_MP_REFLECTANCE, {1, 3, 0});   // absent: the layer is off
  pc.SetVector(QW_POST_MP_LUMINOSITY, {1, 3, 1});
  qw_Material& q = qwData(mat);
  ASSERT_EQ(q.BeginRender(mat, start(2)), hk::MATERIALINIT_OK);
  // The record has 6 channels and 2 light slots.
  GuardedRecord g(6, 2);
  hit_.multipass = &g.m;
  // The hit holds no lights, so both light slots of the record must come back as zeros.
  script_.lights.clear();  // the host knows two lights; this hit has none
  q.GetOpacity(mat, &hit_);
  q.AdjustNormal(mat, &hit_);
  q.ShadeHit(mat, &hit_);
  // Cavity without a shader: the factor is 1 x 0.5 + 0.5 = 1, so its layer gets 0.
  EXPECT_EQ(g.channel(0), 0.0);
  EXPECT_EQ(g.channel(1), 0.0) << "luminosity off: 0";
  EXPECT_EQ(g.channel(2), 0.0);
  EXPECT_EQ(g.channel(3), 0.0);
  EXPECT_DOUBLE_EQ(g.channel(4), 0.25) << "roughness";
  EXPECT_DOUBLE_EQ(g.channel(5), 0.25);
  // The canaries before and after the channel array are untouched, although the roughness
  // descriptor reaches channel 6.
  EXPECT_EQ(g.storage.front(), GuardedRecord::kCanary);
  EXPECT_EQ(g.storage.back(), GuardedRecord::kCanary) << "nothing beyond the sample's array";
  for (const auto* list : {&g.diffuse, &g.specular, &g.shadow})
    for (const Vector* v : *list) EXPECT_EQ(*v, Vector()) << "lights this hit does not hold get zeros";
  // The record's alpha is the hit's full coverage, and its UVW is the hit's own.
  EXPECT_EQ(*g.m.alpha, Vector(1.0));
  EXPECT_EQ(*g.m.uvw, hit_.uvw);
  q.EndRender(mat);

  // A cut hit (culled back face) is transparent and gets no shading.
  bc.SetBool(QW_MATERIAL_CULL_BACKFACES, true);
  ASSERT_EQ(q.BeginRender(mat, start(2)), hk::MATERIALINIT_OK);
  // The geometric normal now points along the ray, (0, 0, 1), so this hit is on a back face and is
  // culled.
  hit_.gn = {0, 0, 1};
  hit_.color = {9, 9, 9};
  q.GetOpacity(mat, &hit_);
  EXPECT_EQ(hit_.alpha, 0.0);
  EXPECT_EQ(hit_.transparency, Vector());
  q.ShadeHit(mat, &hit_);
  EXPECT_EQ(hit_.color, Vector());
  q.GetTransparency(mat, &hit_);
  EXPECT_EQ(hit_.alpha, 0.0);
  // g goes out of scope with the test, so the record is detached before EndRender.
  hit_.multipass = nullptr;
  q.EndRender(mat);
}

TEST_F(FinalRenderTest, TheShadowCatcherShowsTheSkyAndNeverBrightensBeyondIt) {
  hk::Node* plane = addMaterial(ID_QW_SKYPLANE_MATERIAL);
  hk::Node* sky = addSky(QW_SKY_MODE_COLOR);
  hk::Container& sc = sky->GetDataInstance();
  sc.SetVector(QW_SKY_COLOR, Vector(0.5));
  sc.SetFloat(QW_SKY_BACKGROUND_INTENSITY, 1.0);
  // The irradiance is bright (4.0), so the bounded cases can check that fill never lifts the plane
  // above the sky colour.
  giveMaps(sky, Vector(2.0), Vector(4.0));  // a bright irradiance fill
  plane->GetDataInstance().SetLink(QW_SKYPLANE_SKY_LINK, sky);
  hk::Container& pc = plane->GetDataInstance();
  qw_Skyplane_Material& p = planeData(plane);
  const Vector black, red{1, 0, 0};
  hk::RenderLight light;
  light.type = hk::LIGHT_TYPE_DISTANT;
  light.color = Vector(1.0);
  light.direction = {0, 0, 1};
  // The light casts shadows; its shadowColor is set per case below.
  light.shadow = 1;

  struct Case {
    const char* what;
    bool shadows;
    double fill;
    Vector shadow;
    const Vector* shadowColor;
    // A negative expected value means that case is checked only against the sky-colour bound.
    Vector expected;  // negative: only "at most the sky colour"
  };
  const Vector sky3(kLinearHalf);
  const Case cases[] = {
      {"unshadowed", true, 0.75, Vector(0.0), &black, sky3},
      {"full shadow, black, no fill", true, 0.0, Vector(1.0), &black, Vector(0.0)},
      {"shadows off", false, 0.0, Vector(1.0), &black, sky3},
      {"half shadow", true, 0.0, Vector(0.5), &black, sky3 * 0.5},
      {"bright fill cannot exceed the sky", true, 1.0, Vector(1.0), &black, Vector(-1)},
      {"red shadow colour cannot exceed the sky", true, 0.0, Vector(1.0), &red, Vector(-1)},
  };
  for (const Case& c : cases) {
    pc.SetBool(QW_SKYPLANE_SHADOWS, c.shadows);
    pc.SetFloat(QW_SKYPLANE_AMBIENT_FILL, c.fill);
    light.shadowColor = c.shadowColor;
    // The hit sees this one light with the case's shadow amount, where 1 is full shadow.
    script_.lights = {light};
    script_.shadows = {c.shadow};
    // Switches are read at BeginRender, so each case begins and ends its own render.
    ASSERT_EQ(p.BeginRender(plane, start(1)), hk::MATERIALINIT_OK);
    p.PrepareHit(plane, &hit_);
    p.GetOpacity(plane, &hit_);
    EXPECT_EQ(hit_.alpha, 1.0) << c.what;
    p.ShadeHit(plane, &hit_);
    const Vector col = hit_.color;
    // The plane gathers the light into its record only when its shadows are on.
    EXPECT_EQ(p.renderState().records[0].lightCount, c.shadows ? 1 : 0) << c.what;
    if (c.expected.x >= 0.0) {
      EXPECT_NEAR(col.x, c.expected.x, 1e-12) << c.what;
      EXPECT_NEAR(col.y, c.expected.y, 1e-12) << c.what;
      EXPECT_NEAR(col.z, c.expected.z, 1e-12) << c.what;
    }
    // Every case, the exact ones included, stays at or below the sky colour in all three
    // components.
    EXPECT_LE(col.x, kLinearHalf) << c.what;
    EXPECT_LE(col.y, kLinearHalf) << c.what;
    EXPECT_LE(col.z, kLinearHalf) << c.what;
    p.EndRender(plane);
  }

  // Without a sky the plane is not there.
  pc.SetLink(QW_SKYPLANE_SKY_LINK, nullptr);
  ASSERT_EQ(p.BeginRender(plane, start(1)), hk::MATERIALINIT_OK);
  hit_.alpha = 1.0;
  p.PrepareHit(plane, &hit_);
  p.GetOpacity(plane, &hit_);
  EXPECT_EQ(hit_.alpha, 0.0);
  p.EndRender(plane);
}

TEST_F(FinalRenderTest, TheSkyPlaneWritesTheBackgroundChannelAsFarAsItsCountReaches) {
  hk::Node* plane = addMaterial(ID_QW_SKYPLANE_MATERIAL);
  hk::Node* sky = addSky(QW_SKY_MODE_COLOR);
  sky->GetDataInstance().SetVector(QW_SKY_COLOR, Vector(0.5));
  sky->GetDataInstance().SetFloat(QW_SKY_BACKGROUND_INTENSITY, 1.0);
  plane->GetDataInstance().SetLink(QW_SKYPLANE_SKY_LINK, sky);
  hk::Node* post = addPost();
  ASSERT_NE(post, nullptr);
  qw_Skyplane_Material& p = planeData(plane);
  // k is the value of untouched storage and c is the linear sky colour the plane writes.
  const double k = GuardedRecord::kCanary, c = kLinearHalf;
  struct Case {
    Vector descriptor;
    hk::Int32 channels;
    std::vector<double> expected;
  };
  // Example: {1, 4, 1} writes the colour c into channels 1 to 3 and alpha 1 into channel 4.
  // Channels 0 and 5 keep the canary.
  const Case cases[] = {
      {{1, 4, 1}, 6, {k, c, c, c, 1.0, k}},
      {{1, 1, 1}, 6, {k, c, k, k, k, k}},
      {{4, 4, 1}, 6, {k, k, k, k, c, c}},  // the array ends first
      {{1, 4, 0}, 6, {k, k, k, k, k, k}},
  };
  for (const Case& cs : cases) {
    post->GetDataInstance().SetVector(QW_POST_MP_BACKGROUND, cs.descriptor);
    ASSERT_EQ(p.BeginRender(plane, start(1)), hk::MATERIALINIT_OK);
    // 1 light slot, so lightShadow[0] exists and can be checked.
    GuardedRecord g(cs.channels, 1);
    hit_.multipass = &g.m;
    script_.lights.clear();
    p.PrepareHit(plane, &hit_);
    p.GetOpacity(plane, &hit_);
    p.ShadeHit(plane, &hit_);
    for (int i = 0; i < cs.channels; ++i) EXPECT_EQ(g.channel(i), cs.expected[std::size_t(i)]) << i;
    // The storage past the last channel keeps its canary even when the descriptor runs past the
    // array.
    EXPECT_EQ(g.storage.back(), k);
    EXPECT_EQ(*g.m.alpha, Vector(1.0));
    // The script has no lights, so the record's only light slot is zeroed.
    EXPECT_EQ(*g.m.lightShadow[0], Vector()) << "a light this hit does not hold";
    hit_.multipass = nullptr;
    p.EndRender(plane);
  }
}

TEST_F(FinalRenderTest, ThePreviewSnapshotTakesSlotImagesAndOnlyTheSkysMapsAndIntensities) {
  hk::Node* mat = addMaterial(ID_QW_MATERIAL);
  hk::Container& bc = mat->GetDataInstance();
  bc.SetVector(QW_MATERIAL_ALBEDO_COLOR, {0.5, 0.25, 1.0});
  bc.SetFloat(QW_MATERIAL_ALBEDO_BRIGHTNESS, 2.0);
  bc.SetBool(QW_MATERIAL_CULL_BACKFACES, true);
  hk::Node* sky = addSky(QW_SKY_MODE_PREFILTERED, Placed(90));  // turned: the preview ignores it
  sky->GetDataInstance().SetFloat(QW_SKY_ENV_INTENSITY, 0.5);
  sky->GetDataInstance().SetFloat(QW_SKY_AMBIENT_INTENSITY, 1.0);
  sky->GetDataInstance().SetFloat(QW_SKY_SHADOW_DENSITY, 0.9);
  giveMaps(sky, Vector(0.5), Vector(0.25));
  bc.SetLink(QW_MATERIAL_SKY_LINK, sky);
  qw_Material& q = qwData(mat);
  hk::Bitmap* target = hk::Bitmap::Alloc(HK_HERE);
  materialSnapshot s;
  // The preview snapshot is filled from the material's slots, not from BeginRender.
  fillPreviewSnapshot(s, mat, q.slots(), target);
  EXPECT_EQ(s.previewBitmap, target);
  // Colour times brightness: (0.5, 0.25, 1.0) x 2 = (1, 0.5, 2).
  EXPECT_EQ(s.albedoColor, Vector(1.0, 0.5, 2.0));
  // The albedo image is the slot's small bitmap, which must exist for this material.
  EXPECT_EQ(s.albedoBitmap, q.slots().getSmallBitmap(QW_MATERIAL_ALBEDO_SHADER));
  EXPECT_NE(s.albedoBitmap, nullptr);
  EXPECT_EQ(s.albedoShader, nullptr) << "the preview samples no shaders";
  EXPECT_EQ(s.normalSwitch, 0) << "no baked normal map yet";
  EXPECT_EQ(s.cullBackfaces, 0) << "the preview does not take the backface switches";
  // Ambient 1.0 times env intensity 0.5 gives 0.5, so the preview keeps the sky's intensities.
  EXPECT_DOUBLE_EQ(s.ambientIntensity, 0.5);
  EXPECT_TRUE(s.irradianceSampler.isValid());
  EXPECT_TRUE(s.prefilteredSampler.isValid());
  EXPECT_EQ(s.skyMatrix, hk::Matrix()) << "the preview's sky is not turned";
  EXPECT_EQ(s.shadowFloor, 1.0) << "nor shadowed";
  // No EndRender runs for a preview snapshot, so the test clears the samplers itself.
  s.irradianceSampler.clear();
  s.prefilteredSampler.clear();
  hk::Bitmap::Free(target);
}

// ---- whole renders ----

TEST_F(FinalRenderTest, AColourModeSkyPlaneRendersTheLinearSkyColourOnEverySample) {
  hk::Node* plane = addMaterial(ID_QW_SKYPLANE_MATERIAL);
  hk::Node* sky = addSky(QW_SKY_MODE_COLOR);
  sky->GetDataInstance().SetVector(QW_SKY_COLOR, Vector(0.5));
  sky->GetDataInstance().SetFloat(QW_SKY_BACKGROUND_INTENSITY, 1.0);
  plane->GetDataInstance().SetLink(QW_SKYPLANE_SKY_LINK, sky);
  // The plane is 4000 wide. From 500 up at 60 degrees the view spans about ±289 (500·tan 30°), so
  // every sample meets the plane.
  hk::Node* floor = addObject(hk::TYPE_PLANE, hk::Matrix(), plane);
  floor->GetDataInstance().SetFloat(hk::PLANE_WIDTH, 4000.0);
  floor->GetDataInstance().SetFloat(hk::PLANE_HEIGHT, 4000.0);
  addCamera(Placed(0, -90, {0, 500, 0}), 60);  // looking straight down
  hk::RenderOutput out;
  ASSERT_EQ(hk::RenderDocument(doc_, hk::RenderOptions{}, out), hk::RENDERRESULT_OK);
  for (hk::Int32 y = 0; y < 16; ++y)
    for (hk::Int32 x = 0; x < 16; ++x) {
      const auto p = at(out, x, y);
      // Every pixel is fully covered by the sky-plane.
      ASSERT_EQ(p[3], 1.0f) << x << "," << y;
      // The sky colour 0.5 appears as its linear value, 0.2140.
      EXPECT_NEAR(p[0], kLinearHalf, 1e-6) << x << "," << y;
      EXPECT_NEAR(p[1], kLinearHalf, 1e-6) << x << "," << y;
      EXPECT_NEAR(p[2], kLinearHalf, 1e-6) << x << "," << y;
    }
}

TEST_F(FinalRenderTest, TheShadowCatcherDarkensOnlyTheShadowAndToBlackWithoutFill) {
  hk::Node* plane = addMaterial(ID_QW_SKYPLANE_MATERIAL);
  hk::Node* sky = addSky(QW_SKY_MODE_COLOR);
  sky->GetDataInstance().SetVector(QW_SKY_COLOR, Vector(0.5));
  sky->GetDataInstance().SetFloat(QW_SKY_BACKGROUND_INTENSITY, 1.0);
  plane->GetDataInstance().SetLink(QW_SKYPLANE_SKY_LINK, sky);
  plane->GetDataInstance().SetFloat(QW_SKYPLANE_AMBIENT_FILL, 0.0);
  hk::Node* floor = addObject(hk::TYPE_PLANE, hk::Matrix(), plane);
  floor->GetDataInstance().SetFloat(hk::PLANE_WIDTH, 4000.0);
  floor->GetDataInstance().SetFloat(hk::PLANE_HEIGHT, 4000.0);
  // The ball has no material of the plug-in; it only casts the shadow.
  hk::Node* ball = addObject(hk::TYPE_SPHERE, Placed(0, 0, {0, 150, 0}), nullptr);
  ball->GetDataInstance().SetFloat(hk::SPHERE_RADIUS, 100.0);
  // The light travels 45 degrees down towards +X. A ray from the ball's centre at height 150 meets
  // the floor at x = 150, so the shadow lies beside the ball, not under it.
  addDistantLight({1, -1, 0}, true);  // the shadow falls towards +X
  addCamera(Placed(0, -90, {0, 1500, 0}), 40);
  setSize(32, 32);
  hk::RenderOutput out;
  ASSERT_EQ(hk::RenderDocument(doc_, hk::RenderOptions{}, out), hk::RENDERRESULT_OK);
  int black = 0, sky3 = 0;
  for (hk::Int32 y = 0; y < 32; ++y)
    for (hk::Int32 x = 0; x < 32; ++x) {
      const auto p = at(out, x, y);
      // Pixels within 6 of the image centre (15.5, 15.5) are treated as the ball and skipped; only
      // floor pixels are counted.
      const bool onBall = std::hypot(x - 15.5, y - 15.5) < 6.0;
      if (onBall) continue;
      EXPECT_LE(p[0], kLinearHalf + 1e-6) << x << "," << y << ": never brighter than the sky";
      // With no fill, full shadow is expected to be exactly 0.
      if (p[0] < 1e-9) ++black;
      // Unshadowed floor pixels should equal the linear sky colour.
      if (std::abs(p[0] - kLinearHalf) < 1e-6) ++sky3;
    }
  EXPECT_GT(black, 10) << "the ball's shadow, fully dark";
  // Out of the 1024 pixels less the skipped centre, most must show the sky.
  EXPECT_GT(sky3, 500) << "the rest is the sky";
}

TEST_F(FinalRenderTest, TransparencyGivesCoverageAndACutThresholdAboveItCutsTheHits) {
  hk::Node* mat = addMaterial(ID_QW_MATERIAL);
  hk::Container& bc = mat->GetDataInstance();
  bc.SetBool(QW_MATERIAL_USE_TRANSPARENCY, true);
  bc.SetFloat(QW_MATERIAL_TRANSPARENCY, 0.5);
  // One surface between the camera and the background (a ball would be met twice).
  addObject(hk::TYPE_PLANE, hk::Matrix(), mat);
  addCamera(Placed(0, -90, {0, 400, 0}), 60);
  // The light shines straight down without shadows, so an uncut hit has positive red.
  addDistantLight({0, -1, 0}, false);
  // With alpha rendering on, the alpha channel holds the coverage the material gives.
  rs_->GetDataInstance().SetBool(hk::RENDER_ALPHA, true);
  struct Case {
    double cut;
    float alpha;
  };
  // Transparency 0.5 gives coverage 0.5. Cuts of 0 and 0.4 keep the hits, while 0.6 lies above the
  // coverage and cuts them to alpha 0.
  for (const Case& c : {Case{0.0, 0.5f}, Case{0.4, 0.5f}, Case{0.6, 0.0f}}) {
    bc.SetFloat(QW_MATERIAL_TRANSPARENCY_CUT, c.cut);
    hk::RenderOutput out;
    ASSERT_EQ(hk::RenderDocument(doc_, hk::RenderOptions{}, out), hk::RENDERRESULT_OK);
    const auto p = at(out, 8, 8);
    EXPECT_NEAR(p[3], c.alpha, 1e-6) << "cut " << c.cut;
    // A cut hit leaves the pixel's red at 0.
    if (c.alpha == 0.0f) EXPECT_EQ(p[0], 0.0f) << "a cut hit writes no shading";
    else EXPECT_GT(p[0], 0.0f) << "cut " << c.cut;
  }
}

TEST_F(FinalRenderTest, AnyNumberOfThreadsRendersTheSameImageBitForBit) {
  hk::Node* mat = addMaterial(ID_QW_MATERIAL);
  hk::Node* plane = addMaterial(ID_QW_SKYPLANE_MATERIAL);
  hk::Node* sky = addSky(QW_SKY_MODE_PREFILTERED, Placed(30));
  sky->GetDataInstance().SetFloat(QW_SKY_ENV_INTENSITY, 1.0);
  sky->GetDataInstance().SetFloat(QW_SKY_AMBIENT_INTENSITY, 1.0);
  sky->GetDataInstance().SetFloat(QW_SKY_SPECULAR_INTENSITY, 1.0);
  sky->GetDataInstance().SetFloat(QW_SKY_BACKGROUND_INTENSITY, 1.0);
  sky->GetDataInstance().SetBool(QW_SKY_SHADOW_AMBIENT, true);
  sky->GetDataInstance().SetFloat(QW_SKY_SHADOW_DENSITY, 0.5);
  giveMaps(sky, {0.6, 0.5, 0.4}, {0.3, 0.4, 0.5});
  mat->GetDataInstance().SetLink(QW_MATERIAL_SKY_LINK, sky);
  plane->GetDataInstance().SetLink(QW_SKYPLANE_SKY_LINK, sky);
  hk::Node* floor = addObject(hk::TYPE_PLANE, Placed(0, 0, {0, -100, 0}), plane);
  floor->GetDataInstance().SetFloat(hk::PLANE_WIDTH, 4000.0);
  floor->GetDataInstance().SetFloat(hk::PLANE_HEIGHT, 4000.0);
  addObject(hk::TYPE_SPHERE, hk::Matrix(), mat);
  addDistantLight({1, -1, 1}, true);
  addCamera(Placed(0, -20, {0, 150, -500}), 60);
  setSize(24, 48);
  // Multipass is forced with 6 channels, so channel writes run on every thread as well.
  rs_->GetDataInstance().SetInt32(hk::RENDER_MULTIPASS_ALWAYS, 1);
  rs_->GetDataInstance().SetInt32(hk::RENDER_MULTIPASS_CHANNELS, 6);
  hk::RenderOptions one;
  one.threads = 1;
  hk::RenderOutput reference;
  // The single-thread render is the reference image.
  ASSERT_EQ(hk::RenderDocument(doc_, one, reference), hk::RENDERRESULT_OK);
  const std::vector<float> expected = allPixels(reference);
  // 7 threads stay under the 50 minimum records and 64 go past it.
  for (hk::Int32 threads : {7, 64}) {
    hk::RenderOptions many;
    many.threads = threads;
    hk::RenderOutput out;
    ASSERT_EQ(hk::RenderDocument(doc_, many, out), hk::RENDERRESULT_OK);
    // The checks below mean nothing unless the renderer actually split the work.
    EXPECT_GT(out.threads, 1) << "the render really ran on several threads";
    const std::vector<float> got = allPixels(out);
    ASSERT_EQ(got.size(), expected.size());
    // The images must match byte for byte, not just within a tolerance.
    EXPECT_EQ(0, std::memcmp(got.data(), expected.data(), got.size() * sizeof(float))) << threads << " threads";
    // The records are emptied after each render, showing EndRender was called.
    EXPECT_EQ(qwData(mat).renderState().records.size(), 0u) << "EndRender ran";
  }
}

TEST_F(FinalRenderTest, ARenderLeavesNothingAllocated) {
  hk::Node* mat = addMaterial(ID_QW_MATERIAL);
  hk::Node* plane = addMaterial(ID_QW_SKYPLANE_MATERIAL);
  hk::Node* sky = addSky(QW_SKY_MODE_IRRADIANCE);
  giveMaps(sky, Vector(0.5), Vector(0.25));
  mat->GetDataInstance().SetLink(QW_MATERIAL_SKY_LINK, sky);
  plane->GetDataInstance().SetLink(QW_SKYPLANE_SKY_LINK, sky);
  addObject(hk::TYPE_SPHERE, hk::Matrix(), mat);
  addObject(hk::TYPE_PLANE, Placed(0, 0, {0, -100, 0}), plane);
  addCamera(Placed(0, 0, {0, 0, -400}), 60);
  // Counted after the scene is built, so only the render's own allocations can change it.
  const std::size_t live = hk::LiveAllocationCount();
  {
    hk::RenderOutput out;
    // out lives in its own block, so its buffers are freed before the count is taken again.
    ASSERT_EQ(hk::RenderDocument(doc_, hk::RenderOptions{}, out), hk::RENDERRESULT_OK);
  }
  EXPECT_EQ(hk::LiveAllocationCount(), live);
  for (const hk::LiveAllocation& a : hk::LiveAllocations())
    EXPECT_EQ(a.file.find("qw_material_render"), std::string::npos) << a.file << ":" << a.line;
}

// ---- the environment's direction: the CPU mirror against the viewport's sky box ----

// An environment whose colour turns with the longitude, as an equirectangular image.
void WriteTurningEnvironment(const std::filesystem::path& file) {
  hk::Bitmap* b = hk::Bitmap::Alloc(HK_HERE);
  // 128 x 64 at three floats per pixel, covering longitude across and latitude down.
  ASSERT_EQ(b->Init(128, 64, 96), hk::IMAGERESULT_OK);
  std::vector<float> row(128 * 3);
  for (hk::Int32 x = 0; x < 128; ++x) {
    // Longitude of the pixel's centre. Red and green follow its cosine and sine, so every heading
    // has its own red-green pair within 0.05 to 0.95, while blue stays at 0.2.
    const double phi = 2.0 * kPi * (x + 0.5) / 128.0;
    row[3 * x] = float(0.5 + 0.45 * std::cos(phi));
    row[3 * x + 1] = float(0.5 + 0.45 * std::sin(phi));
    row[3 * x + 2] = 0.2f;
  }
  // Every row is the same, so the colour depends only on the longitude.
  for (hk::Int32 y = 0; y < 64; ++y) b->SetLine(y, row.data());
  // EXR keeps the float values unquantised.
  EXPECT_TRUE(b->Save(hk::Filename(file.string()), hk::FILEFORMAT_EXR));
  hk::Bitmap::Free(b);
}

// Red and green shares of a colour, apart from its brightness.
std::pair<double, double> Hue(double r, double g, double b) {
  const double sum = r + g + b;
  // Dividing by the sum removes brightness, so the GL sky box and the CPU mirror can be compared
  // even if their intensities differ.
  return {r / sum, g / sum};
}

TEST_F(FinalRenderTest, AMirrorShowsTheEnvironmentWhereTheSkyBoxShowsItForATurnedSkyToo) {
  // The sky box needs the viewport's GL context, so without one the test is skipped.
  if (!hk::MakeViewportContextCurrent()) GTEST_SKIP() << "no viewport GL context";
  WriteTurningEnvironment(dir_.path() / "turning.exr");
  hk::Node* mirror = addMaterial(ID_QW_MATERIAL);
  hk::Container& mc = mirror->GetDataInstance();
  // Metalness at full strength with roughness 0 and no normal map makes a mirror that reflects the
  // prefiltered environment.
  mc.SetInt32(QW_MATERIAL_REFLECTANCE_MODE, QW_REFLECTANCE_MODE_METALNESS);
  mc.SetFloat(QW_MATERIAL_REFLECTANCE_STRENGTH, 1.0);
  mc.SetFloat(QW_MATERIAL_ROUGHNESS, 0.0);
  mc.SetBool(QW_MATERIAL_USE_NORMAL, false);
  mc.SetFloat(QW_MATERIAL_CUBEMAP_BIAS, 0.0);
  hk::Node* sky = addSky(QW_SKY_MODE_PREFILTERED);
  hk::Container& sc = sky->GetDataInstance();
  sc.SetFilename(QW_SKY_IMAGE, hk::Filename("turning.exr"));
  sc.SetFloat(QW_SKY_ENV_INTENSITY, 1.0);
  sc.SetFloat(QW_SKY_SPECULAR_INTENSITY, 1.0);
  sc.SetFloat(QW_SKY_BACKGROUND_INTENSITY, 1.0);
  mc.SetLink(QW_MATERIAL_SKY_LINK, sky);
  // The light's brightness is 0, so the pixels carry only the environment.
  addDistantLight({0, 0, 1}, false, 0.0);  // no light of its own: only the environment

  for (double heading : {0.0, 90.0, 200.0}) {
    // Turning the sky changes which longitude lies along -Z, so each heading tests a different
    // colour.
    sky->SetMl(Placed(heading));
    // The sky box, looking along -Z: the host's frame loop builds and delivers the maps.
    hk::View* view = hk::View::Alloc(16, 16, HK_HERE);
    ASSERT_NE(view, nullptr);
    // Heading 180 gives v3 = (0, 0, -1), so the view looks along -Z.
    view->SetCamera(Placed(180), 40 * kPi / 180.0);
    // The first draw asks for the maps, an evaluation loads the image, a draw builds the
    // maps and the next evaluation hands them to the sky; a few more frames change nothing.
    bool drawn = false;
    for (int i = 0; i < 6; ++i) {
      hk::EvaluateDocument(doc_);
      drawn = view->Draw(doc_);
      // A failed draw stops the loop, and the assertion below reports it.
      if (!drawn) break;
    }
    ASSERT_TRUE(drawn);
    skyEnvMaps maps;
    // Asks the sky for its maps to confirm the frame loop built them before anything is compared.
    requestSkyMaps(sky, maps);
    ASSERT_NE(maps.prefiltered, nullptr) << "the frame loop built the sky's maps";
    hk::Bitmap* frame = view->ReadBack(HK_HERE);
    hk::View::Free(view);
    ASSERT_NE(frame, nullptr);
    // The four pixels around the centre: their mean looks straight along the axis.
    std::array<float, 4> box{};
    for (hk::Int32 y : {7, 8})
      for (hk::Int32 x : {7, 8}) {
        std::array<float, 4> p{};
        EXPECT_TRUE(frame->GetPixelCnt(x, y, 1, p.data(), hk::PIXELFORMAT_RGBA_F32));
        for (int c = 0; c < 3; ++c) box[c] += p[c] * 0.25f;
      }
    hk::Bitmap::Free(frame);

    // The mirror ball seen from -Z reflects, at its centre, the direction -Z.
    hk::Node* ball = addObject(hk::TYPE_SPHERE, hk::Matrix(), mirror);
    // A narrow 20 degree view keeps the four centre pixels close to the sphere's centre.
    addCamera(Placed(0, 0, {0, 0, -400}), 20);
    hk::RenderOutput out;
    ASSERT_EQ(hk::RenderDocument(doc_, hk::RenderOptions{}, out), hk::RENDERRESULT_OK);
    std::array<float, 4> reflected{};
    for (hk::Int32 y : {7, 8})
      for (hk::Int32 x : {7, 8}) {
        const auto p = at(out, x, y);
        for (int c = 0; c < 3; ++c) reflected[c] += p[c] * 0.25f;
      }
    // The ball and camera are freed so the next heading starts with only the sky, and FindCamera
    // finds no stale camera.
    hk::Node::Free(ball);
    if (hk::Node* cam = hk::View::FindCamera(doc_)) hk::Node::Free(cam);

    const auto [br, bg] = Hue(box[0], box[1], box[2]);
    const auto [mr, mg] = Hue(reflected[0], reflected[1], reflected[2]);
    // A sum above 0.1 shows the environment reached the mirror, not black.
    EXPECT_GT(reflected[0] + reflected[1] + reflected[2], 0.1f) << "heading " << heading << ": the maps arrived";
    // The red and green shares must agree within 0.05 between the sky box and the mirror.
    EXPECT_NEAR(mr, br, 0.05) << "heading " << heading;
    EXPECT_NEAR(mg, bg, 0.05) << "heading " << heading;
  }
}

}  // namespace
