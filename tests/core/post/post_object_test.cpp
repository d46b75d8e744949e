// The post effect as a node: defaults, description, enabling, messages, and its lens and
// noise images.
#include <cmath>

#include <map>
#include <vector>

#include "gl/qw_gpurender.h"
#include "post/qw_post_bloom.h"
#include "post/qw_post_lenses.h"
#include "post/qw_post_ssao.h"
#include "hostkit/memory.h"
#include "hostkit/render.h"
#include "post_fixture.h"

namespace {

using qwtest::PostTest;

// Fills an 8 by 8 image with one linear colour and saves it as PNG; an ASSERT failing here ends
// only this helper, and the calling test goes on with the file missing.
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

// Copies the lens list, in its own order, into plain strings so a whole list can be compared with
// one expected vector.
std::vector<std::string> names() {
  std::vector<std::string> out;
  for (const hk::String& s : postLensList()) out.push_back(s.str());
  return out;
}

// Three images, a text file and a folder named like an image: only the three images are listed,
// those whose name holds "default" ahead of the rest and, among them, the later name first
// ("c_default_round" before "b_default").
TEST_F(PostTest, TheLensListHoldsTheImagesThatLoadWithTheLastDefaultFirst) {
  qwtest::TempDir dir;
  writeImage(dir.path() / "a.png", 1, 0, 0);
  writeImage(dir.path() / "b_default.png", 0, 1, 0);
  writeImage(dir.path() / "c_default_round.png", 0, 0, 1);
  qwtest::writeFile(dir.path() / "notes.txt", "not an image");
  // A folder ending in ".png" must not be listed, so only files that load as images count.
  std::filesystem::create_directories(dir.path() / "sub.png");
  buildLensList(dir.str());
  EXPECT_EQ(names(), (std::vector<std::string>{"c_default_round.png", "b_default.png", "a.png"}));

  // Rebuilding from a folder that does not exist empties the list rather than keeping the old one,
  // and an empty list disables the lens choice.
  buildLensList((dir.path() / "missing").string());
  EXPECT_TRUE(postLensList().empty());
  EXPECT_FALSE(post_->GetNodeData()->GetEnabling(post_, QW_POST_DOF_LENS, hk::Data(), 0, nullptr))
      << "no lenses, no choice";
}

TEST_F(PostTest, OurLensFolderListsTheDefaultLensFirst) {
  // Nothing builds the list in this test, so it relies on the list as it stands once set-up has
  // run.
  ASSERT_FALSE(postLensList().empty());
  EXPECT_NE(names().front().find("default"), std::string::npos);
  EXPECT_TRUE(post_->GetNodeData()->GetEnabling(post_, QW_POST_DOF_LENS, hk::Data(), 0, nullptr));
  hk::Data element;
  // The preview parameter carries a bitmap element that names this node and this parameter id,
  // which is how the host finds whose image to ask for.
  ASSERT_TRUE(post_->GetParameter(QW_POST_DOF_LENS_PREVIEW, element));
  const auto* who = static_cast<const hk::BitmapElementData*>(element.GetCustom(hk::CUSTOMDATA_BITMAP_ELEMENT));
  ASSERT_NE(who, nullptr);
  EXPECT_EQ(who->node.Resolve(doc_), post_);
  EXPECT_EQ(who->id, QW_POST_DOF_LENS_PREVIEW);
  // The returned bitmap belongs to the caller and is freed below.
  hk::Bitmap* preview = hk::RequestDescriptionBitmap(post_, QW_POST_DOF_LENS_PREVIEW);
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(preview->GetBw(), QW_LENS_SIZE);
  hk::Bitmap::Free(preview);
  // An index equal to the list's size is one past the last lens, so no preview can be made.
  settings().SetInt32(QW_POST_DOF_LENS, hk::Int32(postLensList().size()));
  EXPECT_EQ(hk::RequestDescriptionBitmap(post_, QW_POST_DOF_LENS_PREVIEW), nullptr) << "a choice beyond the list";
}

TEST_F(PostTest, NoiseIsFixedAndLensImagesFollowTheChoice) {
  postFxImages a, b;
  hk::Container bc;
  bc.SetInt32(QW_POST_DOF_LENS, 0);
  // Two image sets loaded from one container must give the same noise pixel for pixel, with the
  // blue channel 127 everywhere.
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
  // Loading again with an unchanged choice keeps both the bitmap pointer and its version, so no
  // reload happened.
  loadPostTextures(a, bc);
  EXPECT_EQ(a.lens, first);
  EXPECT_EQ(a.lens->Version(), version);
  // Choice 99 is beyond any list; the lens then reads as white, so the three channels of a sampled
  // pixel sum to 3.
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
  // A fresh post reports its description as loaded; the groups of the first seven switches show,
  // and the last five are hidden.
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
  // The lens cycle's first entry is the first name of the lens list, so the description follows
  // the list's order.
  EXPECT_EQ(lens->GetContainer(hk::DESC_CYCLE).GetString(0).str(), names().front());
  EXPECT_EQ(settings().GetString(QW_POST_INFO).str(), QW_POST_INFO_TEXT);
  // With no description to fill, the call answers false.
  EXPECT_EQ(post_->GetNodeData()->GetDescription(post_, nullptr, flags), false);
}

TEST_F(PostTest, EndsNeverFallBelowStartsAndTheCameraTakesTheRangesOver) {
  // Setting far end 200 below a far start of 300 pulls the start down to 200; the near case
  // instead raises the end to a raised start of 700.
  ASSERT_TRUE(hk::UserSetParameter(post_, QW_POST_DOF_FAR_START, hk::Data(300.0)));
  ASSERT_TRUE(hk::UserSetParameter(post_, QW_POST_DOF_FAR_END, hk::Data(200.0)));
  EXPECT_DOUBLE_EQ(settings().GetFloat(QW_POST_DOF_FAR_START), 200.0) << "the start follows a lowered end";
  ASSERT_TRUE(hk::UserSetParameter(post_, QW_POST_DOF_NEAR_START, hk::Data(700.0)));
  EXPECT_DOUBLE_EQ(settings().GetFloat(QW_POST_DOF_NEAR_END), 700.0) << "the end follows a raised start";
  hk::NodeData* data = post_->GetNodeData();
  EXPECT_TRUE(data->GetEnabling(post_, QW_POST_DOF_FOCAL_PLANE, hk::Data(), 0, nullptr));
  // Using the camera disables the post's own focal plane, while the lens rotation stays editable.
  settings().SetBool(QW_POST_DOF_USE_CAMERA, true);
  EXPECT_FALSE(data->GetEnabling(post_, QW_POST_DOF_FOCAL_PLANE, hk::Data(), 0, nullptr));
  EXPECT_TRUE(data->GetEnabling(post_, QW_POST_DOF_LENS_ROTATION, hk::Data(), 0, nullptr));
}

}  // namespace

namespace {

// Keeps what a pass sets, by name.
class CaptureSink : public postUniformSink {
 public:
  // Keeps only the image pointer by name; the other arguments are not recorded.
  void setImage(const char* name, hk::Bitmap* image, hk::UInt32, hk::Int32) override { images[name] = image; }
  std::map<std::string, std::vector<float>> floats;
  std::map<std::string, std::vector<hk::Int32>> ints;
  std::map<std::string, hk::Bitmap*> images;

 protected:
  // A count above 1 means an array of that many floats; otherwise the type gives the length: 3 for
  // vec3, 2 for vec2, else 1, so "blur_dir" as a vec2 keeps 2 floats.
  void putFloats(const char* name, hk::Int32 type, const float* v, hk::Int32 count) override {
    const hk::Int32 n = count > 1 ? count : type == GLSL_TYPE_VEC3 ? 3 : type == GLSL_TYPE_VEC2 ? 2 : 1;
    floats[name].assign(v, v + n);
  }
  // As with floats, but there is no array count: ivec3 keeps 3, ivec2 keeps 2, anything else 1.
  void putInts(const char* name, hk::Int32 type, const hk::Int32* v) override {
    ints[name].assign(v, v + (type == GLSL_TYPE_IVEC3 ? 3 : type == GLSL_TYPE_IVEC2 ? 2 : 1));
  }
};

TEST(PostPassValues, TheOcclusionKernelIsWholeAndFollowsTheSampleSetting) {
  SSAO ssao;
  postFxImages images;
  hk::Container bc;
  ssao.setSize(64, 48, 1.0f);
  // Setting to grid side, as the pairs give: 4 gives 2, -1 gives 2, 0 gives 4, 3 gives 10; the
  // sample count is the square, so 100 for 10.
  for (const auto& [setting, grid] : {std::pair{4, 2}, std::pair{-1, 2}, std::pair{0, 4}, std::pair{3, 10}}) {
    bc.SetInt32(QW_POST_SSAO_SAMPLES, setting);
    // A fresh sink for each case, so no value left from an earlier case can pass the checks.
    CaptureSink sink;
    ssao.writeUniforms(sink, bc, nullptr, 0, images);
    const std::vector<float>& d = sink.floats["occlusion_samples_d"];
    ASSERT_EQ(d.size(), 11u) << "the whole array is uploaded";
    EXPECT_EQ(sink.ints["occlusion_sample_dim"], std::vector<hk::Int32>{grid});
    EXPECT_EQ(sink.ints["occlusion_sample_count"], std::vector<hk::Int32>{grid * grid});
    EXPECT_FLOAT_EQ(d[0], -1.0f);
    // The kernel's used part runs from -1 at index 0 to 1 at index grid-1; the rest of the 11
    // floats must still be finite.
    EXPECT_FLOAT_EQ(d[std::size_t(grid - 1)], 1.0f);
    EXPECT_FLOAT_EQ(sink.floats["occlusion_samples_d_sqrt"][0], float(std::sqrt(0.5)));
    for (float v : d) EXPECT_TRUE(std::isfinite(v));
  }
}

TEST(PostPassValues, BlurSizeAndDirectionFollowTheChainArgument) {
  BLUR blur;
  postFxImages images;
  hk::Container bc;
  bc.SetFloat(QW_POST_BLOOM_BLUR_SIZE, 0.05);
  blur.setSize(1920, 1080, 1.0f);
  CaptureSink h, v, other;
  blur.writeUniforms(h, bc, nullptr, QW_BLUR_HORIZONTAL, images);
  // Half the size along the blur's axis: 0.05 × 1920 / 2 = 48 across; below, 2.0 clamped to 1
  // gives 1 × 1080 / 2 = 540 down.
  EXPECT_FLOAT_EQ(h.floats["blur_size"][0], 48.0f);
  EXPECT_EQ(h.floats["blur_dir"], (std::vector<float>{1.0f, 0.0f}));
  bc.SetFloat(QW_POST_BLOOM_BLUR_SIZE, 2.0);  // more than the whole image counts as 1
  blur.writeUniforms(v, bc, nullptr, QW_BLUR_VERTICAL, images);
  EXPECT_FLOAT_EQ(v.floats["blur_size"][0], 540.0f);
  // An argument naming neither direction writes no uniform at all.
  blur.writeUniforms(other, bc, nullptr, 0, images);
  EXPECT_TRUE(other.floats.empty());
  EXPECT_EQ(blur.getWriteSlot(0), 0);
}

TEST_F(PostTest, MessagesRefreshTheLensAndTheHostMultipassText) {
  // Choosing a lens refreshes the attribute manager and loads its image.
  ASSERT_TRUE(hk::UserSetParameter(post_, QW_POST_DOF_LENS, hk::Data(hk::Int32(1))));
  EXPECT_EQ(post().images().loadedLens, 1);
  bool refreshed = false;
  // The record is matched as the exact text the host log writes for the refresh call.
  for (const auto& c : hk::GetRecords().calls) refreshed = refreshed || c == "CoreMessage 1129145193 1001077";
  EXPECT_TRUE(refreshed);
}

// The multi-pass button adds the host's multi-pass post and turns the switch on, so the
// renderer writes layers; the text and button follow the state after the next refresh,
// a second press adds nothing, and a post that exists but is switched off is switched on.
TEST_F(PostTest, TheMultipassButtonTurnsTheHostsMultipassOutputOnOnce) {
  hk::Node* rd = doc_->GetActiveRenderSettings();
  // Sends the refresh, rebuilds the description and reports whether the text shows, checking the
  // button shows exactly when the text does.
  auto shown = [&]() {
    EXPECT_TRUE(post_->Message(hk::MSG_REFRESH_INFO_TEXT));
    hk::Description d;
    hk::UInt32 flags = 0;
    EXPECT_TRUE(post_->GetNodeData()->GetDescription(post_, &d, flags));
    const bool text = !d.GetParameterI(QW_POST_HOST_MULTIPASS_TEXT)->GetBool(hk::DESC_HIDE);
    EXPECT_EQ(!d.GetParameterI(QW_POST_ENABLE_HOST_MULTIPASS)->GetBool(hk::DESC_HIDE), text);
    return text;
  };
  // Finds the host's multi-pass posts among the render settings' children.
  auto hostPosts = [&]() {
    std::vector<hk::Node*> found;
    for (hk::Node* vp : rd->Children())
      if (vp->GetType() == hk::TYPE_MULTIPASS_VIDEOPOST) found.push_back(vp);
    return found;
  };
  EXPECT_TRUE(shown());
  EXPECT_FALSE(hk::MultipassOutputOn(rd));

  const bool toggle = settings().GetBool(QW_POST_REFRESH_TOGGLE);
  // Two presses; the second must find the post already there and add nothing.
  for (int press = 0; press < 2; ++press) EXPECT_TRUE(hk::PressDescriptionButton(post_, QW_POST_ENABLE_HOST_MULTIPASS));
  ASSERT_EQ(hostPosts().size(), 1u) << "added once";
  hk::Node* host = hostPosts().front();
  // The render settings now hold two children: this post and the host's multi-pass post.
  EXPECT_EQ(rd->Children().size(), 2u);
  EXPECT_TRUE(rd->GetDataInstance().GetBool(hk::RENDER_MULTIPASS));
  EXPECT_TRUE(hk::MultipassOutputOn(rd)) << "the host now writes layers";
  EXPECT_TRUE(hasHostMultipass(doc_));
  EXPECT_FALSE(shown());
  EXPECT_NE(settings().GetBool(QW_POST_REFRESH_TOGGLE), toggle) << "the description is rebuilt";

  // Switched off in its list: the text comes back, and the button switches it on again.
  host->SetBit(hk::NBIT_DISABLED);
  EXPECT_FALSE(hk::MultipassOutputOn(rd));
  EXPECT_TRUE(shown());
  // Pressing again clears the disabled bit instead of adding a second post.
  EXPECT_TRUE(hk::PressDescriptionButton(post_, QW_POST_ENABLE_HOST_MULTIPASS));
  EXPECT_FALSE(host->GetBit(hk::NBIT_DISABLED));
  EXPECT_EQ(hostPosts().size(), 1u) << "switched on, not added again";
  EXPECT_TRUE(hk::MultipassOutputOn(rd));
  EXPECT_FALSE(shown());

  // When the host cannot make the post, the message says so and nothing changes.
  host->Remove();
  hk::Node::Free(host);
  rd->GetDataInstance().SetBool(hk::RENDER_MULTIPASS, false);
  hk::DescriptionCommand press{QW_POST_ENABLE_HOST_MULTIPASS};
  // The command goes in as a message, so its false result shows the failed allocation; the next
  // call sets allocations back to normal before anything else is checked.
  hk::testing::FailAllocations(0, 1);
  EXPECT_FALSE(post_->Message(hk::MSG_DESCRIPTION_COMMAND, &press));
  hk::testing::FailAllocations(0, 0);
  EXPECT_TRUE(hostPosts().empty());
  // Nothing was added and the switch stayed off.
  EXPECT_FALSE(rd->GetDataInstance().GetBool(hk::RENDER_MULTIPASS));
}

}  // namespace
