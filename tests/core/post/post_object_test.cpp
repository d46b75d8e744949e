// The post effect as a node: defaults, description, enabling, messages, and its lens and
// noise images.
#include <cmath>

#include "post/qw_post_lenses.h"
#include "post_fixture.h"

namespace {

using qwtest::PostTest;

void writeImage(const std::filesystem::path& file, float r, float g, float b) {
  hk::Bitmap* bmp = hk::Bitmap::Alloc(HK_HERE);
  ASSERT_EQ(bmp->Init(8, 8, 24), hk::IMAGERESULT_OK);
  for (hk::Int32 y = 0; y < 8; ++y) {
    std::vector<float> px(8 * 3);
    for (int x = 0; x < 8; ++x) {
      px[3 * x] = r;
      px[3 * x + 1] = g;
      px[3 * x + 2] = b;
    }
    bmp->SetPixelCnt(0, y, 8, px.data(), hk::PIXELFORMAT_RGB_F32);
  }
  ASSERT_TRUE(bmp->Save(file.string(), hk::FILEFORMAT_PNG));
  hk::Bitmap::Free(bmp);
}

std::vector<std::string> names() {
  std::vector<std::string> out;
  for (const hk::String& s : postLensList()) out.push_back(s.str());
  return out;
}

TEST_F(PostTest, TheLensListHoldsTheImagesThatLoadWithTheLastDefaultFirst) {
  qwtest::TempDir dir;
  writeImage(dir.path() / "a.png", 1, 0, 0);
  writeImage(dir.path() / "b_default.png", 0, 1, 0);
  writeImage(dir.path() / "c_default_round.png", 0, 0, 1);
  qwtest::writeFile(dir.path() / "notes.txt", "not an image");
  std::filesystem::create_directories(dir.path() / "sub.png");
  buildLensList(dir.str());
  EXPECT_EQ(names(), (std::vector<std::string>{"c_default_round.png", "b_default.png", "a.png"}));

  buildLensList((dir.path() / "missing").string());
  EXPECT_TRUE(postLensList().empty());
  EXPECT_FALSE(post_->GetNodeData()->GetEnabling(post_, QW_POST_DOF_LENS, hk::Data(), 0, nullptr))
      << "no lenses, no choice";
}

TEST_F(PostTest, OurLensFolderListsTheDefaultLensFirst) {
  ASSERT_FALSE(postLensList().empty());
  EXPECT_NE(names().front().find("default"), std::string::npos);
  EXPECT_TRUE(post_->GetNodeData()->GetEnabling(post_, QW_POST_DOF_LENS, hk::Data(), 0, nullptr));
  hk::Bitmap* preview = hk::RequestDescriptionBitmap(post_, QW_POST_DOF_LENS_PREVIEW);
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(preview->GetBw(), QW_LENS_SIZE);
  hk::Bitmap::Free(preview);
  settings().SetInt32(QW_POST_DOF_LENS, hk::Int32(postLensList().size()));
  EXPECT_EQ(hk::RequestDescriptionBitmap(post_, QW_POST_DOF_LENS_PREVIEW), nullptr) << "a choice beyond the list";
}

TEST_F(PostTest, NoiseIsFixedAndLensImagesFollowTheChoice) {
  postFxImages a, b;
  hk::Container bc;
  bc.SetInt32(QW_POST_DOF_LENS, 0);
  loadPostTextures(a, bc);
  loadPostTextures(b, bc);
  ASSERT_TRUE(a.noise && b.noise && a.lens);
  EXPECT_EQ(a.noise->GetBw(), QW_NOISE_SIZE);
  bool same = true, blue = true;
  for (hk::Int32 y = 0; y < QW_NOISE_SIZE; ++y)
    for (hk::Int32 x = 0; x < QW_NOISE_SIZE; ++x) {
      unsigned char p[3], q[3];
      a.noise->GetPixelCnt(x, y, 1, p, hk::PIXELFORMAT_RGB_U8);
      b.noise->GetPixelCnt(x, y, 1, q, hk::PIXELFORMAT_RGB_U8);
      same = same && p[0] == q[0] && p[1] == q[1] && p[2] == q[2];
      blue = blue && p[2] == 127;
    }
  EXPECT_TRUE(same) << "the same noise at every start";
  EXPECT_TRUE(blue);
  // The same choice again keeps the image; a choice beyond the list gives white.
  const hk::Bitmap* first = a.lens;
  const hk::UInt32 version = a.lens->Version();
  loadPostTextures(a, bc);
  EXPECT_EQ(a.lens, first);
  EXPECT_EQ(a.lens->Version(), version);
  bc.SetInt32(QW_POST_DOF_LENS, 99);
  loadPostTextures(a, bc);
  float px[3];
  a.lens->GetPixelCnt(25, 25, 1, px, hk::PIXELFORMAT_RGB_F32);
  EXPECT_EQ(px[0] + px[1] + px[2], 3.0f);
  freePostTextures(a);
  freePostTextures(b);
}

TEST_F(PostTest, AFreshPostShowsTheGroupsOfItsSwitches) {
  hk::Description d;
  hk::UInt32 flags = 0;
  ASSERT_TRUE(post_->GetNodeData()->GetDescription(post_, &d, flags));
  EXPECT_TRUE(flags & hk::DESCFLAGS_DESC_LOADED);
  const std::pair<hk::Int32, bool> groups[] = {
      {QW_POST_ANTIALIAS_GROUP, false}, {QW_POST_TONEMAP_GROUP, false},   {QW_POST_BLOOM_GROUP, false},
      {QW_POST_SATURATION_GROUP, false}, {QW_POST_CONTRAST_GROUP, false}, {QW_POST_EXPOSURE_GROUP, false},
      {QW_POST_SSAO_GROUP, false},      {QW_POST_DOF_GROUP, true},        {QW_POST_VIGNETTE_GROUP, true},
      {QW_POST_LENS_DISTORT_GROUP, true}, {QW_POST_MULTIPASS_GROUP, true}, {QW_POST_SHARPEN_GROUP, true}};
  for (const auto& [id, hidden] : groups) {
    const hk::Container* c = d.GetParameterI(id);
    ASSERT_NE(c, nullptr) << id;
    EXPECT_EQ(c->GetBool(hk::DESC_HIDE), hidden) << id;
  }
  const hk::Container* lens = d.GetParameterI(QW_POST_DOF_LENS);
  ASSERT_NE(lens, nullptr);
  EXPECT_EQ(lens->GetContainer(hk::DESC_CYCLE).GetString(0).str(), names().front());
  EXPECT_EQ(settings().GetString(QW_POST_INFO).str(), QW_POST_INFO_TEXT);
  EXPECT_EQ(post_->GetNodeData()->GetDescription(post_, nullptr, flags), false);
}

TEST_F(PostTest, EndsNeverFallBelowStartsAndTheCameraTakesTheRangesOver) {
  ASSERT_TRUE(hk::UserSetParameter(post_, QW_POST_DOF_FAR_START, hk::Data(300.0)));
  ASSERT_TRUE(hk::UserSetParameter(post_, QW_POST_DOF_FAR_END, hk::Data(200.0)));
  EXPECT_DOUBLE_EQ(settings().GetFloat(QW_POST_DOF_FAR_START), 200.0) << "the start follows a lowered end";
  ASSERT_TRUE(hk::UserSetParameter(post_, QW_POST_DOF_NEAR_START, hk::Data(700.0)));
  EXPECT_DOUBLE_EQ(settings().GetFloat(QW_POST_DOF_NEAR_END), 700.0) << "the end follows a raised start";
  hk::NodeData* data = post_->GetNodeData();
  EXPECT_TRUE(data->GetEnabling(post_, QW_POST_DOF_FOCAL_PLANE, hk::Data(), 0, nullptr));
  settings().SetBool(QW_POST_DOF_USE_CAMERA, true);
  EXPECT_FALSE(data->GetEnabling(post_, QW_POST_DOF_FOCAL_PLANE, hk::Data(), 0, nullptr));
  EXPECT_TRUE(data->GetEnabling(post_, QW_POST_DOF_LENS_ROTATION, hk::Data(), 0, nullptr));
}

}  // namespace
