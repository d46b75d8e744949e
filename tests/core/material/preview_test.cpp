// The material preview sphere: centre pixels of a default material and a metal against
// their computed values, the background where rays miss, a one-pixel preview, extreme
// settings, and a preview textured from whatever the slot table holds after a bake.
#include <cmath>
#include <filesystem>
#include <functional>

#include "hooks/qw_messages.h"
#include "hostkit/bitmap.h"
#include "hostkit/description.h"
#include "hostkit/host.h"
#include "hostkit/material.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "material/qw_material.h"
#include "qw_main.h"
#include "quartzwick.h"
#include "sky/qw_sky.h"
#include "test_support.h"

namespace {

using hk::Int32;
using hk::Vector;

class PreviewTest : public qwtest::HostTest {
 public:
  void SetUp() override {
    HostTest::SetUp();
    folder_ = hk::Filename(std::filesystem::path(QW_PLUGIN_PATH).parent_path().string());
    ASSERT_EQ(pluginMain(1, &table_, nullptr, &folder_), 1);
    res_ = hk::Resource::Init(folder_ + "res");
    ASSERT_TRUE(registerMaterial());
    ASSERT_TRUE(registerSkyObject());
    doc_ = hk::Document::Alloc(HK_HERE);
    hk::InsertDocument(doc_);
    mat_ = hk::Node::Alloc(ID_QW_MATERIAL, HK_HERE);
    ASSERT_TRUE(doc_->InsertMaterial(mat_));
  }
  void TearDown() override {
    hk::FreeAllDocuments();
    freeSkyGlobals();
    hk::Resource::Free(res_);
    pluginMain(3, nullptr, nullptr, nullptr);
    HostTest::TearDown();
  }
  hk::Container& bc() { return mat_->GetDataInstance(); }
  // The preview of `size` pixels as 8-bit values, row by row.
  std::vector<int> preview(Int32 size) {
    hk::Bitmap* picture = hk::RenderMaterialPreview(mat_, size);
    EXPECT_NE(picture, nullptr);
    std::vector<int> out;
    if (!picture) return out;
    std::vector<unsigned char> row(static_cast<size_t>(size) * 3);
    for (Int32 y = 0; y < size; ++y) {
      picture->GetPixelCnt(0, y, size, row.data(), hk::PIXELFORMAT_RGB_U8);
      out.insert(out.end(), row.begin(), row.end());
    }
    hk::Bitmap::Free(picture);
    return out;
  }
  static std::vector<int> pixel(const std::vector<int>& p, Int32 size, Int32 x, Int32 y) {
    const size_t i = (static_cast<size_t>(y) * size + x) * 3;
    return {p[i], p[i + 1], p[i + 2]};
  }
  // Gives a slot a baked small bitmap of one colour, as a finished bake does.
  void bake(Int32 slotKey, float r, float g, float b) {
    textureJobResult result;
    result.full = solid(8, r, g, b);
    result.small = solid(4, r, g, b);
    result.container.SetInt32(QW_TEXJOB_KEY, slotKey);
    result.container.SetInt32(QW_TEXJOB_STATE, QW_TEXJOB_STATE_SAMPLED);
    mat_->GetNodeDataAs<qw_Material>()->slots().acceptBakeResult(slotKey, result);
    hk::Bitmap::Free(result.full);
    hk::Bitmap::Free(result.small);
  }
  // A sky of uniform crosses, linked to the material; the intensities stay the sky's own.
  hk::Node* linkSky(float prefiltered, float irradiance) {
    hk::Node* sky = hk::Node::Alloc(ID_QW_SKY, HK_HERE);
    EXPECT_TRUE(doc_->InsertObject(sky));
    skyMapNotice notice{0, solidCross(prefiltered), solidCross(irradiance), QW_SKYMAPS_NEW};
    EXPECT_TRUE(sendSkyMapNotice(sky, notice));
    bc().SetLink(QW_MATERIAL_SKY_LINK, sky);
    return sky;
  }
  // A uniform environment cross (4 x 2 faces of 8 pixels).
  static hk::Bitmap* solidCross(float v) {
    hk::Bitmap* bmp = hk::Bitmap::Alloc(HK_HERE);
    EXPECT_EQ(bmp->Init(32, 16, 96), hk::IMAGERESULT_OK);
    const std::vector<float> row(32 * 3, v);
    for (Int32 y = 0; y < 16; ++y) bmp->SetLine(y, row.data());
    return bmp;
  }
  static hk::Bitmap* solid(Int32 size, float r, float g, float b) {
    hk::Bitmap* bmp = hk::Bitmap::Alloc(HK_HERE);
    EXPECT_EQ(bmp->Init(size, size, 96), hk::IMAGERESULT_OK);
    const float px[3] = {r, g, b};
    for (Int32 y = 0; y < size; ++y)
      for (Int32 x = 0; x < size; ++x) bmp->SetPixelCnt(x, y, 1, px, hk::PIXELFORMAT_RGB_F32);
    return bmp;
  }

  hk::HostTable table_;
  hk::Filename folder_;
  hk::Resource* res_ = nullptr;
  hk::Document* doc_ = nullptr;
  hk::Node* mat_ = nullptr;
};

// The centre ray meets the sphere head-on: n = view = (0, 0, -1) as the preview orients
// them; one white point light at (1, 2, 2); no sky. Diffuse and specular of the model,
// tone-mapped, sRGB, truncated to 8 bits.
std::vector<int> expectedCentre(const Vector& diffuseAlbedo, const Vector& f0, double roughness) {
  const Vector p(0, 0, 0.4), n(0, 0, -1), d(0, 0, -1);
  const Vector l = qwNormalize(p - Vector(1, 2, 2));
  const Vector h = qwNormalize(l + d);
  const double nl = qwDot(n, l), nv = qwDot(n, d);
  const Vector f = fresnel(f0, h, l);
  const double dg = distribution(qwDot(n, h), roughness) * geometry(nl, nv, roughness) / (4.0 * nl * nv);
  const Vector c = toneMapPerComponent(Vector(f.x * dg * nl + nl * (1 - f0.x) * diffuseAlbedo.x,
                                              f.y * dg * nl + nl * (1 - f0.y) * diffuseAlbedo.y,
                                              f.z * dg * nl + nl * (1 - f0.z) * diffuseAlbedo.z));
  return {int(255 * linearToSrgb(c.x)), int(255 * linearToSrgb(c.y)), int(255 * linearToSrgb(c.z))};
}

void expectNear(const std::vector<int>& got, const std::vector<int>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1) << what << " channel " << i;
}

TEST_F(PreviewTest, DefaultMaterialAndMetalMatchTheirComputedCentresOverTheBackground) {
  const std::vector<int> plain = preview(9);
  expectNear(pixel(plain, 9, 4, 4), expectedCentre(Vector(1.0), Vector(srgbToLinear(0.5)), 0.5), "default");

  bc().SetInt32(QW_MATERIAL_REFLECTANCE_MODE, QW_REFLECTANCE_MODE_METALNESS);
  bc().SetFloat(QW_MATERIAL_REFLECTANCE_STRENGTH, 1.0);
  bc().SetVector(QW_MATERIAL_ALBEDO_COLOR, Vector(1.0, 0.8, 0.4));
  bc().SetFloat(QW_MATERIAL_ROUGHNESS, 0.3);
  const std::vector<int> metal = preview(9);
  expectNear(pixel(metal, 9, 4, 4), expectedCentre(Vector(0.0), srgbToLinear(Vector(1.0, 0.8, 0.4)), 0.3), "metal");
  EXPECT_EQ(pixel(metal, 9, 0, 0), pixel(plain, 9, 0, 0)) << "a ray that misses keeps the background";
  EXPECT_EQ(pixel(metal, 9, 8, 8), pixel(plain, 9, 8, 8));
}

// A scene whose centre pixel is worked out by hand, not with the shading code: a plain
// dielectric with no reflectance (F0 0) and roughness off (a mirror: the point light
// gives no highlight off its mirror direction, and head-on the environment's reflection
// weighs (1 - |N.d|)^5 = 0). The sky's irradiance cross is a constant 0.5 at intensity 1.
// The ray hits at P = (0, 0, 0.4) with N = (0, 0, -1); the light at (1, 2, 2) gives
// N.L = 1.6 / sqrt(7.56) = 0.581914. Per channel: c = albedo x (0.581914 + 0.5), tone
// mapped c / (c + 1), sRGB-encoded, times 255, truncated. Albedo sRGB (1, 0.6, 0.3) is
// linear (1, 0.318547, 0.073239): c = (1.081914, 0.344640, 0.079238), tone mapped
// (0.519673, 0.256307, 0.073421), encoded x 255 = (190.78, 138.54, 76.59).
// With transparency on at intensity 0 (alpha 0) the same pixel shows the background.
TEST_F(PreviewTest, ACentreWorkedOutByHandAndAlphaZeroShowingTheBackground) {
  hk::Node* sky = linkSky(3.0f, 0.5f);
  for (Int32 id : {QW_SKY_ENV_INTENSITY, QW_SKY_AMBIENT_INTENSITY, QW_SKY_SPECULAR_INTENSITY})
    sky->GetDataInstance().SetFloat(id, 1.0);
  bc().SetBool(QW_MATERIAL_USE_ALBEDO, true);
  bc().SetVector(QW_MATERIAL_ALBEDO_COLOR, Vector(1.0, 0.6, 0.3));
  bc().SetFloat(QW_MATERIAL_ALBEDO_BRIGHTNESS, 1.0);
  for (Int32 id : {QW_MATERIAL_USE_REFLECTANCE, QW_MATERIAL_USE_ROUGHNESS, QW_MATERIAL_USE_TRANSPARENCY,
                   QW_MATERIAL_USE_LUMINOSITY, QW_MATERIAL_USE_CAVITY, QW_MATERIAL_USE_REFRACTION,
                   QW_MATERIAL_USE_NORMAL, QW_MATERIAL_USE_BUMP})
    bc().SetBool(id, false);
  EXPECT_EQ(pixel(preview(9), 9, 4, 4), (std::vector<int>{190, 138, 76}));

  // The background as the host scales it into a 9-pixel target, read at the centre.
  hk::Bitmap* image = hk::Bitmap::Alloc(HK_HERE);
  ASSERT_EQ(image->Load(folder_ + "res" + QW_MATERIAL_PREVIEW_BACKGROUND), hk::IMAGERESULT_OK);
  hk::Bitmap* scaled = hk::Bitmap::Alloc(HK_HERE);
  ASSERT_EQ(scaled->Init(9, 9, 24), hk::IMAGERESULT_OK);
  hk::ScaleBitmap(image, scaled, hk::SCALE_INTENSITY_FULL, hk::SCALE_FILTER_BILINEAR, hk::SCALE_FLAGS_NONE);
  unsigned char c[3] = {0, 0, 0};
  scaled->GetPixelCnt(4, 4, 1, c, hk::PIXELFORMAT_RGB_U8);
  hk::Bitmap::Free(image);
  hk::Bitmap::Free(scaled);
  bc().SetBool(QW_MATERIAL_USE_TRANSPARENCY, true);
  bc().SetFloat(QW_MATERIAL_TRANSPARENCY, 0.0);
  bc().SetBool(QW_MATERIAL_TRANSPARENCY_FRESNEL, false);
  EXPECT_EQ(pixel(preview(9), 9, 4, 4), (std::vector<int>{c[0], c[1], c[2]})) << "alpha 0";
}

TEST_F(PreviewTest, OnePixelAndExtremeSettingsGiveFiniteClampedPixels) {
  const std::vector<int> centre = pixel(preview(9), 9, 4, 4);
  EXPECT_EQ(preview(1), centre) << "a one-pixel preview looks at the sphere's centre";

  // Each case adds to the ones before it.
  const struct {
    const char* what;
    std::function<void(PreviewTest&)> set;
    bool lit;  // no pixel is black: the sky lights the whole sphere
  } cases[] = {
      // Its reflectance passes 1 where the albedo tints it: the shares it leaves to the
      // diffuse and ambient light stay 0, not below.
      {"a half metal of albedo brightness 3, under a sky brighter in its ambient light",
       [](PreviewTest& t) {
         t.linkSky(0.5f, 3.0f);
         t.bc().SetInt32(QW_MATERIAL_REFLECTANCE_MODE, QW_REFLECTANCE_MODE_METALNESS);
         t.bc().SetFloat(QW_MATERIAL_REFLECTANCE_STRENGTH, 0.5);
         t.bc().SetFloat(QW_MATERIAL_ALBEDO_BRIGHTNESS, 3.0);
       },
       true},
      {"reflectance strength 5", [](PreviewTest& t) { t.bc().SetFloat(QW_MATERIAL_REFLECTANCE_STRENGTH, 5.0); }, false},
      {"luminosity 1000",
       [](PreviewTest& t) {
         t.bc().SetBool(QW_MATERIAL_USE_LUMINOSITY, true);
         t.bc().SetFloat(QW_MATERIAL_LUMINOSITY_BRIGHTNESS, 1000.0);
       },
       false},
      {"baked normal map, strength 3, on the poles too",
       [](PreviewTest& t) {
         t.bake(QW_MATERIAL_NORMAL_SHADER, 0.9f, 0.2f, 0.5f);
         t.bc().SetFloat(QW_MATERIAL_NORMAL_STRENGTH, 3.0);
       },
       false},
      {"bump strength 100",
       [](PreviewTest& t) {
         t.bc().SetBool(QW_MATERIAL_USE_BUMP, true);
         t.bc().SetFloat(QW_MATERIAL_BUMP_STRENGTH, 100.0);
       },
       false},
  };
  for (const auto& c : cases) {
    c.set(*this);
    for (Int32 size : {1, 2, 33}) {
      hk::Bitmap* picture = hk::RenderMaterialPreview(mat_, size);
      ASSERT_NE(picture, nullptr) << c.what;
      for (Int32 y = 0; y < size; ++y)
        for (Int32 x = 0; x < size; ++x) {
          float px[3];
          picture->GetPixelCnt(x, y, 1, px, hk::PIXELFORMAT_RGB_F32);
          for (float v : px) ASSERT_TRUE(std::isfinite(v) && v >= 0.0f && v <= 1.0f) << c.what << " " << x << "," << y;
          if (c.lit) {
            EXPECT_GT(px[0] + px[1] + px[2], 0.0f) << c.what << ": black at " << x << "," << y;
          }
        }
      hk::Bitmap::Free(picture);
    }
  }
  bc().SetBool(QW_MATERIAL_USE_LUMINOSITY, true);
  bc().SetFloat(QW_MATERIAL_LUMINOSITY_BRIGHTNESS, 1000.0);
  for (int v : pixel(preview(9), 9, 4, 4)) EXPECT_EQ(v, 254) << "tone mapping keeps a finite colour below 255";
}

TEST_F(PreviewTest, TheLinkedSkysMapsLightThePreview) {
  const std::vector<int> unlit = pixel(preview(9), 9, 4, 4);
  hk::Node* sky = linkSky(0.8f, 0.5f);
  const std::vector<int> lit = pixel(preview(9), 9, 4, 4);
  for (int c = 0; c < 3; ++c) EXPECT_GT(lit[c], unlit[c] + 10) << "channel " << c;
  sky->GetDataInstance().SetFloat(QW_SKY_ENV_INTENSITY, 0.0);
  expectNear(pixel(preview(9), 9, 4, 4), unlit, "environment intensity 0");
}

TEST_F(PreviewTest, ABakedSlotTexturesThePreview) {
  const std::vector<int> white = pixel(preview(9), 9, 4, 4);
  bake(QW_MATERIAL_ALBEDO_SHADER, 1.0f, 0.2f, 0.2f);
  ASSERT_TRUE(mat_->GetNodeDataAs<qw_Material>()->slots().isSlotBaked(QW_MATERIAL_ALBEDO_SHADER));
  const std::vector<int> red = pixel(preview(9), 9, 4, 4);
  EXPECT_NEAR(red[0], white[0], 1) << "red stays";
  EXPECT_LT(red[1], white[1] - 20) << "green goes with the baked albedo";
  EXPECT_EQ(red[1], red[2]);
}

}  // namespace
