// The depth-of-field example end to end: the far pillars lose their contrast in the
// viewport and in the final render while the sphere at the focal distance stays sharp and
// in place, at even and odd image sizes; the post's layers are written beside the image.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hostkit/bitmap.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Standard deviation of luminance over a rectangle given as fractions of the image.
double contrast(const hk::Bitmap* b, double fx0, double fy0, double fx1, double fy1) {
  const int x0 = int(fx0 * b->GetBw()), x1 = int(fx1 * b->GetBw());
  const int y0 = int(fy0 * b->GetBh()), y1 = int(fy1 * b->GetBh());
  double sum = 0.0, sq = 0.0;
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      float p[4] = {};
      b->GetPixelCnt(x, y, 1, p, hk::PIXELFORMAT_RGBA_F32);
      const double l = 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
      sum += l;
      sq += l * l;
      ++n;
    }
  const double mean = sum / n;
  return std::sqrt(std::max(sq / n - mean * mean, 0.0));
}

// The example's text, each of `edits` (from, to) made once.
std::string exampleWith(const std::vector<std::pair<std::string, std::string>>& edits) {
  std::ifstream in(fs::path(QW_SOURCE_DIR) / "examples" / "dof.json");
  std::stringstream text;
  text << in.rdbuf();
  std::string scene = text.str();
  for (const auto& [from, to] : edits) {
    const std::size_t at = scene.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) scene.replace(at, from.size(), to);
  }
  return scene;
}

// Renders edited copies of the example and keeps the pictures it loads.
class dofPictures : public ::testing::Test {
 protected:
  // The example with `edits`, rendered into work/`name`/out.
  fs::path render(const std::string& name, const std::vector<std::pair<std::string, std::string>>& edits) {
    const fs::path dir = work_.path() / name;
    fs::create_directories(dir);
    qwtest::writeFile(dir / "scene.json", exampleWith(edits));
    EXPECT_EQ(qwtest::runQwhostRender(QWHOST_PATH, dir / "scene.json", dir / "out", settings_.path(), dir / "log.txt"), 0);
    std::ifstream log(dir / "log.txt");
    std::stringstream l;
    l << log.rdbuf();
    EXPECT_EQ(l.str().find("Error"), std::string::npos) << l.str();
    return dir / "out";
  }
  hk::Bitmap* image(const fs::path& file) {
    hk::Bitmap* b = hk::Bitmap::Alloc(HK_HERE);
    EXPECT_EQ(b->Load(hk::Filename(file.string())), hk::IMAGERESULT_OK) << file;
    images_.push_back(b);
    return b;
  }
  void TearDown() override {
    for (hk::Bitmap*& b : images_) hk::Bitmap::Free(b);
  }
  std::vector<hk::Bitmap*> images_;
  qwtest::TempDir settings_, work_;
};

struct sizeCase {
  int width, height;
};

class e2eDof : public dofPictures, public ::testing::WithParamInterface<sizeCase> {
 protected:
  // The example at the case's size, with depth of field on or off.
  fs::path render(bool dof) {
    const sizeCase c = GetParam();
    std::vector<std::pair<std::string, std::string>> edits = {
        {R"("width": 320, "height": 180)",
         "\"width\": " + std::to_string(c.width) + ", \"height\": " + std::to_string(c.height)}};
    if (!dof) edits.emplace_back(R"("QW_POST_DOF": true)", R"("QW_POST_DOF": false)");
    // The depth and bloom layers as well: they change nothing in the pictures.
    else edits.emplace_back(R"("QW_POST_SSAO": false)",
                            R"("QW_POST_SSAO": false, "QW_POST_MULTIPASS": true, "QW_POST_LAYER_DEPTH": true, "QW_POST_LAYER_BLOOM": true)");
    return dofPictures::render(dof ? "on" : "off", edits);
  }
  // Centre of the red pixels (the sphere at the focal distance), in pixels.
  static void redCentre(const hk::Bitmap* b, double& cx, double& cy) {
    double sx = 0, sy = 0;
    int n = 0;
    for (int y = 0; y < b->GetBh(); ++y)
      for (int x = 0; x < b->GetBw(); ++x) {
        float p[4] = {};
        b->GetPixelCnt(x, y, 1, p, hk::PIXELFORMAT_RGBA_F32);
        if (p[0] > 0.1f && p[0] > 3.0f * p[1] && p[0] > 3.0f * p[2]) {
          sx += x;
          sy += y;
          ++n;
        }
      }
    cx = n ? sx / n : -1;
    cy = n ? sy / n : -1;
  }
};

TEST_P(e2eDof, FarPillarsBlurInBothPicturesAndTheFocusedSphereStaysSharpAndInPlace) {
  const fs::path on = render(true), off = render(false);
  for (const char* picture : {"viewport.exr", "final.exr"}) {
    const hk::Bitmap *a = image(on / picture), *b = image(off / picture);
    // The four pillars: white and black in turn, far behind the focus.
    EXPECT_LT(contrast(a, 0.27, 0.2, 0.42, 0.36), 0.6 * contrast(b, 0.27, 0.2, 0.42, 0.36)) << picture;
    // Across the sphere's lower edge at the focal distance.
    EXPECT_GT(contrast(a, 0.45, 0.62, 0.55, 0.75), 0.8 * contrast(b, 0.45, 0.62, 0.55, 0.75)) << picture;
    double ax, ay, bx, by;
    redCentre(a, ax, ay);
    redCentre(b, bx, by);
    EXPECT_NEAR(ax, bx, 1.0) << picture;
    EXPECT_NEAR(ay, by, 1.0) << picture;
  }
  // Depth grows from the focused sphere to the board behind it; the bloom layer is there.
  const hk::Bitmap* depth = image(on / "final_QW_Depth.exr");
  float sphere[4] = {}, board[4] = {};
  depth->GetPixelCnt(depth->GetBw() / 2, int(0.54 * depth->GetBh()), 1, sphere, hk::PIXELFORMAT_RGBA_F32);
  depth->GetPixelCnt(int(0.85 * depth->GetBw()), int(0.36 * depth->GetBh()), 1, board, hk::PIXELFORMAT_RGBA_F32);
  EXPECT_GT(sphere[0], 0.0f);
  EXPECT_LT(sphere[0], board[0]);
  // Each layer's file says how it lies over the picture: the bloom added, hidden.
  const auto texts = hk::ReadImageTexts(hk::Filename((on / "final_QW_Bloom.exr").string()));
  const std::vector<std::pair<std::string, std::string>> expected = {{"qwhost.layerMode", "add"},
                                                                     {"qwhost.layerVisible", "0"}};
  for (const auto& text : expected) EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << text.first;

  // Each layer's picture beside it: depth is data, mapped linearly to 0-255 (from 0 to
  // 1, or wider where its values leave that range) and never encoded; the bloom is light,
  // sRGB-encoded like final.png.
  float lo = 0.0f, hi = 1.0f;
  std::vector<float> row(std::size_t(depth->GetBw()) * 4);
  for (int y = 0; y < depth->GetBh(); ++y) {
    depth->GetPixelCnt(0, y, depth->GetBw(), row.data(), hk::PIXELFORMAT_RGBA_F32);
    for (std::size_t i = 0; i < row.size(); i += 4) {
      lo = std::min(lo, row[i]);
      hi = std::max(hi, row[i]);
    }
  }
  const hk::Bitmap* depthPicture = image(on / "final_QW_Depth.png");
  const hk::Bitmap* bloom = image(on / "final_QW_Bloom.exr");
  const hk::Bitmap* bloomPicture = image(on / "final_QW_Bloom.png");
  for (const auto& [fx, fy] : {std::pair{0.5, 0.54}, std::pair{0.85, 0.36}, std::pair{0.1, 0.9}}) {
    const int x = int(fx * depth->GetBw()), y = int(fy * depth->GetBh());
    float d[4] = {}, dp[4] = {}, b[4] = {}, bp[4] = {};
    depth->GetPixelCnt(x, y, 1, d, hk::PIXELFORMAT_RGBA_F32);
    depthPicture->GetPixelCnt(x, y, 1, dp, hk::PIXELFORMAT_RGBA_F32);
    bloom->GetPixelCnt(x, y, 1, b, hk::PIXELFORMAT_RGBA_F32);
    bloomPicture->GetPixelCnt(x, y, 1, bp, hk::PIXELFORMAT_RGBA_F32);
    EXPECT_NEAR(dp[0], (d[0] - lo) / (hi - lo), 0.6 / 255.0) << x << ", " << y;
    if (d[0] > 0.05f && d[0] < 0.95f) {  // where the sRGB curve would move it
      EXPECT_GT(std::abs(dp[0] - hk::LinearToSrgb(d[0])), 2.0 / 255.0) << "not encoded, at " << x << ", " << y;
    }
    EXPECT_NEAR(bp[0], hk::LinearToSrgb(std::clamp(double(b[0]), 0.0, 1.0)), 0.6 / 255.0) << x << ", " << y;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, e2eDof, ::testing::Values(sizeCase{160, 90}, sizeCase{123, 77}),
                         [](const auto& info) {
                           return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

// The example's layers come with its render settings' multi-pass output (the switch 5202
// and the multi-pass entry) and not without: a render whose output is off writes no layer
// file and the run's summary says why. Without its environment image and small, for speed.
TEST_F(dofPictures, LayersAreWrittenOnlyWhileTheRenderSettingsHaveMultipassOutput) {
  const std::vector<std::pair<std::string, std::string>> common = {
      {R"("width": 320, "height": 180)", R"("width": 64, "height": 36)"},
      {R"("QW_SKY_IMAGE": "sky.hdr", )", ""},
      {R"("QW_POST_SSAO": false)", R"("QW_POST_SSAO": false, "QW_POST_MULTIPASS": true, "QW_POST_LAYER_DEPTH": true)"}};
  const struct {
    const char* name;
    std::pair<std::string, std::string> edit;
    bool written;
  } cases[] = {
      {"as_given", {"", ""}, true},
      {"switch_off", {R"("5202": true)", R"("5202": false)"}, false},
      {"entry_off", {R"("name": "Multi-Pass"})", R"("name": "Multi-Pass", "enabled": false})"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> edits = common;
    if (!c.edit.first.empty()) edits.push_back(c.edit);
    const fs::path out = render(c.name, edits);
    EXPECT_EQ(fs::exists(out / "final_QW_Depth.exr"), c.written) << c.name;
    EXPECT_EQ(fs::exists(out / "final_QW_Depth.png"), c.written) << c.name;
    EXPECT_TRUE(fs::exists(out / "final.exr")) << c.name;
    std::ifstream log(work_.path() / c.name / "log.txt");
    std::stringstream l;
    l << log.rdbuf();
    EXPECT_EQ(l.str().find("Render: 1 layer asked for by the video posts not written: the render settings' "
                           "multi-pass output is off") != std::string::npos,
              !c.written)
        << c.name << ":\n"
        << l.str();
  }
}

// "Use the camera's settings": the post blurs where the scene's camera says, in the viewport
// and in the final render. The post's own focus and far switch are moved out of the way, so
// whatever blurs, the camera asked for.
struct cameraCase {
  const char* name;
  const char* parameters;  // the camera's
  bool pillarsBlur, sphereBlurs;
};

class e2eDofFromCamera : public dofPictures, public ::testing::WithParamInterface<cameraCase> {};

TEST_P(e2eDofFromCamera, BlursWhereTheCameraFocusesInBothPictures) {
  const cameraCase& c = GetParam();
  const std::pair<std::string, std::string> size{R"("width": 320, "height": 180)", R"("width": 160, "height": 90)"};
  const fs::path sharp = render("sharp", {size, {R"("QW_POST_DOF": true)", R"("QW_POST_DOF": false)"}});
  const fs::path out =
      render("camera", {size,
                        {R"("QW_POST_DOF_FOCAL_PLANE": 900.0)",
                         R"("QW_POST_DOF_FOCAL_PLANE": 50000.0, "QW_POST_DOF_FAR": false, "QW_POST_DOF_USE_CAMERA": true, "QW_POST_DOF_NEAR_AMOUNT": 6.0)"},
                        {R"("fov": 60})", std::string(R"("fov": 60, "parameters": )") + c.parameters + "}"}});
  for (const char* picture : {"viewport.exr", "final.exr"}) {
    const hk::Bitmap *a = image(out / picture), *b = image(sharp / picture);
    // The four pillars (white and black in turn, 3500 away) and the sphere's lower edge (900
    // away): blurred, each keeps under 80% of its sharp contrast (the near field's gather
    // is the gentler); in focus, over 90%.
    const struct {
      const char* what;
      double x0, y0, x1, y1;
      bool blurs;
    } regions[] = {{"pillars", 0.27, 0.2, 0.42, 0.36, c.pillarsBlur}, {"sphere", 0.45, 0.62, 0.55, 0.75, c.sphereBlurs}};
    for (const auto& r : regions) {
      const double ratio = contrast(a, r.x0, r.y0, r.x1, r.y1) / contrast(b, r.x0, r.y0, r.x1, r.y1);
      if (r.blurs) EXPECT_LT(ratio, 0.8) << picture << ": " << r.what;
      else EXPECT_GT(ratio, 0.9) << picture << ": " << r.what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, e2eDofFromCamera,
    ::testing::Values(
        cameraCase{"FocusDistanceOnTheSphere",
                   R"({"focusDistance": 900.0, "farBlur": true, "farStart": 100.0, "farEnd": 1200.0})", true, false},
        // The focus object wins over the distance.
        cameraCase{"FocusObjectAPillar",
                   R"({"focusDistance": 900.0, "focusObject": {"link": "PillarB"}, "farBlur": true, "farStart": 100.0, "farEnd": 1200.0})",
                   false, false},
        cameraCase{"FocusObjectAPillarWithNearBlur",
                   R"({"focusObject": {"link": "PillarB"}, "nearBlur": true, "nearStart": 100.0, "nearEnd": 1200.0})", false,
                   true},
        // The camera as the host makes it blurs nothing.
        cameraCase{"HostDefaults", "{}", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A grey floor that fills the frame, seen straight down from 500 above, every post effect
// but the depth of field off. Its one light shines level with it, so the floor shows only
// its ambient share, the same everywhere: 0.1 of its colour, 2.068 when made linear.
std::string greyFloorScene(const std::string& dofParameters) {
  return R"({
  "materials": [{"type": "standard", "name": "Grey",
                 "parameters": {"color": [1.373, 1.373, 1.373]}}],
  "objects": [{"type": "plane", "name": "Floor", "parameters": {"width": 20000.0, "height": 20000.0},
               "tags": [{"type": "texture", "material": "Grey"}]}],
  "lights": [{"name": "Level", "parameters": {"kind": "distant"}}],
  "camera": {"name": "Camera", "position": [0, 500, 0], "rotation": [0, -90, 0], "fov": 60},
  "render": {"width": 64, "height": 48, "samples": 1},
  "videoposts": [{"type": "QUARTZWICK POST", "name": "Post effect",
                  "parameters": {"QW_POST_ANTIALIAS": false, "QW_POST_FXAA": false, "QW_POST_TONEMAP": false,
                                 "QW_POST_BLOOM": false, "QW_POST_SATURATION": false, "QW_POST_CONTRAST": false,
                                 "QW_POST_EXPOSURE": false, "QW_POST_SSAO": false, "QW_POST_VIGNETTE": false,
                                 )" + dofParameters + R"(}}]
})";
}

// Each shipped lens is white: a flat grey seen through near and through far blur keeps
// its colour in both pictures (a tinted lens would tint it, blue against red by 17% for
// the lenses once drawn warm).
TEST_F(dofPictures, EveryShippedLensKeepsAFlatGreyItsColourThroughNearAndFarBlur) {
  const fs::path lenses = fs::path(QW_PLUGIN_PATH).parent_path() / "res" / "lenses";
  int count = 0;
  for (const auto& file : fs::directory_iterator(lenses)) count += file.is_regular_file() ? 1 : 0;
  ASSERT_GT(count, 0) << lenses;
  const struct {
    const char* name;
    const char* parameters;  // the floor, 500 away, lies wholly in that field
  } fields[] = {
      {"near", R"("QW_POST_DOF": true, "QW_POST_DOF_FAR": false, "QW_POST_DOF_NEAR": true,
                  "QW_POST_DOF_FOCAL_PLANE": 3000.0, "QW_POST_DOF_NEAR_START": 0.0, "QW_POST_DOF_NEAR_END": 1000.0,
                  "QW_POST_DOF_NEAR_AMOUNT": 3.0)"},
      {"far", R"("QW_POST_DOF": true, "QW_POST_DOF_FAR": true, "QW_POST_DOF_NEAR": false,
                 "QW_POST_DOF_FOCAL_PLANE": 100.0, "QW_POST_DOF_FAR_START": 0.0, "QW_POST_DOF_FAR_END": 100.0,
                 "QW_POST_DOF_FAR_AMOUNT": 3.0)"},
  };
  auto renderScene = [&](const std::string& name, const std::string& parameters) {
    const fs::path dir = work_.path() / name;
    qwtest::writeFile(dir / "scene.json", greyFloorScene(parameters));
    EXPECT_EQ(qwtest::runQwhostRender(QWHOST_PATH, dir / "scene.json", dir / "out", settings_.path(), dir / "log.txt"),
              0);
    return dir / "out";
  };
  const fs::path sharp = renderScene("sharp", R"("QW_POST_DOF": false)");
  for (const char* picture : {"viewport.exr", "final.exr"}) {
    const qwtest::FramePixel grey = qwtest::readFramePixel(sharp, picture, 32, 24);
    ASSERT_GT(grey.r, 0.1) << picture << ": the floor shows";
    EXPECT_NEAR(grey.g, grey.r, 0.001) << picture;
    EXPECT_NEAR(grey.b, grey.r, 0.001) << picture;
  }
  for (int lens = 0; lens < count; ++lens) {
    for (const auto& field : fields) {
      const std::string name = "lens" + std::to_string(lens) + "_" + field.name;
      SCOPED_TRACE(name);
      const fs::path out =
          renderScene(name, std::string(field.parameters) + R"(, "QW_POST_DOF_LENS": )" + std::to_string(lens));
      for (const char* picture : {"viewport.exr", "final.exr"}) {
        const qwtest::FramePixel want = qwtest::readFramePixel(sharp, picture, 32, 24);
        for (const auto& [x, y] : {std::pair{32, 24}, std::pair{8, 6}, std::pair{60, 44}}) {
          const qwtest::FramePixel got = qwtest::readFramePixel(out, picture, x, y);
          EXPECT_NEAR(got.r, want.r, 0.01 * want.r) << picture << " at " << x << ", " << y;
          EXPECT_NEAR(got.g, want.g, 0.01 * want.g) << picture << " at " << x << ", " << y;
          EXPECT_NEAR(got.b, want.b, 0.01 * want.b) << picture << " at " << x << ", " << y;
        }
      }
    }
  }
}

}  // namespace
