// The post effect's viewport road: texture slots of a run, failures that leave the frame
// as the host drew it, and the GL state every draw leaves.
#include <cmath>
#include <limits>
#include <set>

#include "post/qw_post_chain.h"
#include "post_fixture.h"

namespace {

using qwtest::Pixel;
using qwtest::PostTest;

// Points at the slot test's local set while that test runs, so deleteAndNote can record each name
// it deletes; when it is null, deleteAndNote only deletes.
std::set<GLuint>* g_deleted = nullptr;
// Handed to postSlots as its deleter. It deletes the GL texture first and then records the name,
// so the test can check both the record and glIsTexture.
void deleteAndNote(hk::UInt32 t) {
  GLuint name = t;
  glDeleteTextures(1, &name);
  if (g_deleted) g_deleted->insert(t);
}

// Binding once makes glIsTexture report the name as a texture. Unbinding afterwards leaves
// GL_TEXTURE_2D bound to 0, as the caller had it.
GLuint newTexture() {
  GLuint t = 0;
  glGenTextures(1, &t);
  glBindTexture(GL_TEXTURE_2D, t);  // a name becomes a texture when first bound
  glBindTexture(GL_TEXTURE_2D, 0);
  return t;
}

TEST(PostSlots, AShortChainMovesItsOutputsAndDeletesOnlyWhatItMade) {
  ASSERT_TRUE(hk::MakeViewportContextCurrent());
  ASSERT_EQ(qwLoadGL(), 0);
  std::set<GLuint> deleted;
  // Cleared again at the end of the test, before `deleted` goes out of scope.
  g_deleted = &deleted;
  const GLuint color = newTexture(), depth = newTexture(), normal = newTexture();
  POST_FX_CHAIN chain;
  const hk::Container bc;
  GLuint ssaoOut = 0, bloomOut = 0, blurH = 0, blurV = 0, composed = 0;
  {
    // Given the three host textures as inputs. The braces end the slots' lifetime before the
    // checks after them, so the destructor's deletions can be seen there.
    postSlots slots(color, depth, normal, deleteAndNote);
    // SSAO: colour to 3, depth to 1, its result into 1 (depth stays alive: an input).
    slots.route(chain.ssao, bc);
    EXPECT_EQ(slots[3], color);
    EXPECT_EQ(slots[1], depth);
    EXPECT_EQ(slots[chain.ssao.getReadSlot(0)], normal) << "occlusion reads the normals";
    // The assignment inside the call keeps the new name so later checks can ask whether it was
    // deleted.
    slots.put(chain.ssao.getWriteSlot(0), ssaoOut = newTexture());
    EXPECT_EQ(slots[1], ssaoOut);
    // BLOOM into 2, then the blur passes replace it in 2: the first blur's input goes.
    slots.route(chain.bloom, bc);
    slots.put(chain.bloom.getWriteSlot(0), bloomOut = newTexture());
    // The horizontal blur writes slot 2, which holds bloomOut. bloomOut was made by the run and is
    // not an input, so putting the new texture deletes it.
    slots.put(chain.blur.getWriteSlot(QW_BLUR_HORIZONTAL), blurH = newTexture());
    EXPECT_TRUE(deleted.count(bloomOut));
    slots.put(chain.blur.getWriteSlot(QW_BLUR_VERTICAL), blurV = newTexture());
    EXPECT_TRUE(deleted.count(blurH));
    EXPECT_EQ(slots[2], blurV);
    EXPECT_EQ(slots[0], color);
    // COMPOSITION writes 0 and empties 1 to 4.
    slots.route(chain.composition, bc);
    slots.put(chain.composition.getWriteSlot(QW_COMPOSE_ALL), composed = newTexture());
    // Releasing after composition empties slots 1 to 4 and deletes the run-made textures still in
    // them: ssaoOut in 1 and blurV in 2.
    slots.release(chain.composition);
    for (hk::Int32 j = 1; j < QW_POST_SLOTS; ++j) EXPECT_EQ(slots[j], 0u) << "slot " << j;
    EXPECT_EQ(slots[0], composed);
    EXPECT_TRUE(deleted.count(ssaoOut) && deleted.count(blurV));
    // A later pass that needs depth routes it again.
    slots.route(chain.dofblurcocencode, bc);
    EXPECT_EQ(slots[1], depth);
  }
  // The slots object has been destroyed here, and its destructor deleted `composed`, which was
  // still in slot 0.
  EXPECT_TRUE(deleted.count(composed)) << "the run's last texture goes with the run";
  for (GLuint input : {color, depth, normal}) {
    EXPECT_FALSE(deleted.count(input));
    EXPECT_TRUE(glIsTexture(input));
  }
  // glIsTexture returning false proves the GL names were really deleted, not just recorded.
  for (GLuint made : {ssaoOut, bloomOut, blurH, blurV, composed}) EXPECT_FALSE(glIsTexture(made));
  glDeleteTextures(1, &color);
  glDeleteTextures(1, &depth);
  glDeleteTextures(1, &normal);
  g_deleted = nullptr;
}

TEST_F(PostTest, ACompileFailureNamesThePassAndLeavesTheFrameAsDrawn) {
  // Paints a known colour and breaks program building, so the frame must come back as painted.
  // Each channel is checked at the centre within 1e-3.
  paint({0.3, 0.45, 0.6});
  hk::testing::BreakGLFactoryPrograms(true);
  hk::Bitmap* b = frame();
  EXPECT_TRUE(consoleHas("QUARTZWICK POST : SSAO Generated Errors"));
  const Pixel p = at(b, kW / 2, kH / 2);
  EXPECT_NEAR(p[0], 0.3f, 1e-3f);
  EXPECT_NEAR(p[1], 0.45f, 1e-3f);
  EXPECT_NEAR(p[2], 0.6f, 1e-3f);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  hk::Bitmap::Free(b);
  // The next frame tries again and draws.
  hk::testing::BreakGLFactoryPrograms(false);
  // Clearing the console first means the empty check below reflects only the second frame.
  hk::GetRecords().console.clear();
  b = frame();
  EXPECT_TRUE(hk::GetRecords().console.empty());
  // A red channel that differs from 0.3 by more than 0.01 shows the post changed the frame once
  // programs build again.
  EXPECT_GT(std::fabs(at(b, kW / 2, kH / 2)[0] - 0.3f), 0.01f) << "the grading shows";
  hk::Bitmap::Free(b);
}

TEST_F(PostTest, AValueThatIsNotANumberLeavesTheFrameAsDrawn) {
  // The NaN threshold is set before painting. The green channel at (5, 5) must still match the
  // painted 0.45.
  settings().SetFloat(QW_POST_BLOOM_THRESHOLD, std::numeric_limits<double>::quiet_NaN());
  paint({0.3, 0.45, 0.6});
  hk::Bitmap* b = frame();
  EXPECT_NEAR(at(b, 5, 5)[1], 0.45f, 1e-3f);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  hk::Bitmap::Free(b);
}

// Draws the post straight into the view's frame buffer with state a host might leave,
// and compares what it finds afterwards.
class PostStateTest : public PostTest {
 protected:
  // The slice of GL state compared before and after a draw: framebuffer, program, active texture
  // unit, viewport and blend.
  struct State {
    GLint fbo = -1, program = -1, unit = -1, viewport[4] = {};
    GLboolean blend = GL_FALSE;
    bool operator==(const State& o) const {
      return fbo == o.fbo && program == o.program && unit == o.unit && blend == o.blend &&
             std::equal(viewport, viewport + 4, o.viewport);
    }
  };
  static State snapshot() {
    State s;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &s.fbo);
    glGetIntegerv(GL_CURRENT_PROGRAM, &s.program);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &s.unit);
    glGetIntegerv(GL_VIEWPORT, s.viewport);
    s.blend = glIsEnabled(GL_BLEND);
    return s;
  }
  // Makes a kW by kH float texture with linear minification, so it is complete without mipmaps.
  // The name is recorded in textures_, and TearDown deletes it.
  GLuint texture(GLenum internal, GLenum format, const std::vector<float>& data) {
    GLuint t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(internal), kW, kH, 0, format, GL_FLOAT, data.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glBindTexture(GL_TEXTURE_2D, 0);
    textures_.push_back(t);
    return t;
  }
  // One draw of the post with a frame record of our own; answers what it answered.
  bool drawOnce(State& before, State& after) {
    hk::ViewFrame f;
    f.width = kW;
    f.height = kH;
    // Colour and normals are uniform 0.5; depth is uniform 0.99.
    f.color = texture(GL_RGBA16F, GL_RGBA, std::vector<float>(kW * kH * 4, 0.5f));
    f.depth = texture(GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, std::vector<float>(kW * kH, 0.99f));
    f.normals = texture(GL_RGBA16F, GL_RGBA, std::vector<float>(kW * kH * 4, 0.5f));
    // Preparation runs before the host state is set. That way the `before` snapshot holds exactly
    // what DrawViewport is handed.
    post().PrepareViewport(post_, doc_, view_);
    glBindFramebuffer(GL_FRAMEBUFFER, view_->FrameBuffer());
    glViewport(0, 0, kW, kH);
    glEnable(GL_BLEND);  // the host's, which the post turns off and on again
    // A unit other than 0 is chosen so that a draw which leaves unit 0 active would show up as a
    // changed `unit`.
    glActiveTexture(GL_TEXTURE3);
    before = snapshot();
    const bool drew = post().DrawViewport(post_, view_, &f, hk::VIEWBUFFER_COLOR, hk::VIEWBUFFER_DEPTH,
                                          hk::VIDEOPOST_DRAW_AFTER_OBJECTS);
    after = snapshot();
    // Undoes the host state so the next draw or test starts from GL defaults.
    glDisable(GL_BLEND);
    glActiveTexture(GL_TEXTURE0);
    return drew;
  }
  void TearDown() override {
    for (GLuint t : textures_) glDeleteTextures(1, &t);
    PostTest::TearDown();
  }
  std::vector<GLuint> textures_;
};

TEST_F(PostStateTest, NoStateOrErrorIsLeftBehindAfterADrawOrAFailedOne) {
  struct Case {
    const char* name;
    bool broken;
    bool drawn;
  };
  // The failure first: once compiled, programs stay.
  for (const Case& c : {Case{"compile failure", true, false}, Case{"drawn", false, true}}) {
    SCOPED_TRACE(c.name);
    // The flag is set on every pass, so the second case draws with building restored.
    hk::testing::BreakGLFactoryPrograms(c.broken);
    State before, after;
    EXPECT_EQ(drawOnce(before, after), c.drawn);
    // On a mismatch, prints the fields most likely to differ.
    EXPECT_TRUE(before == after) << "fbo " << before.fbo << "/" << after.fbo << " unit " << before.unit << "/"
                                 << after.unit << " blend " << int(before.blend) << "/" << int(after.blend);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  }
}

TEST_F(PostStateTest, OtherDrawTypesAndAFrameWithoutScaleDrawNothing) {
  hk::ViewFrame f;
  // An empty frame record with a draw-type argument of 4 is refused.
  EXPECT_FALSE(post().DrawViewport(post_, view_, &f, 1, 2, 4));
  State before, after;
  EXPECT_TRUE(drawOnce(before, after));
  // After a successful draw, the same empty record is still refused, even with the draw type that
  // draws.
  EXPECT_FALSE(post().DrawViewport(post_, view_, &f, 1, 2, hk::VIDEOPOST_DRAW_AFTER_OBJECTS)) << "a frame of size 0";
}

}  // namespace

namespace {

// A second document with its own post node draws once, is refused on a repeat within the same
// scene frame, and draws again after its time moves.
TEST_F(PostStateTest, ViewsOfAnotherDocumentDrawOncePerSceneFrame) {
  hk::Document* other = hk::Document::Alloc(HK_HERE);
  hk::InsertDocument(other, false);
  hk::Node* p = hk::Node::Alloc(ID_QW_POST, HK_HERE);
  other->GetActiveRenderSettings()->InsertUnder(p);
  auto& data = *p->GetNodeDataAs<qw_Post>();
  hk::ViewFrame f;
  f.width = kW;
  f.height = kH;
  f.color = texture(GL_RGBA16F, GL_RGBA, std::vector<float>(kW * kH * 4, 0.5f));
  f.depth = texture(GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, std::vector<float>(kW * kH, 0.99f));
  f.normals = texture(GL_RGBA16F, GL_RGBA, std::vector<float>(kW * kH * 4, 0.5f));
  // Each call prepares against the other document and rebinds the view's frame buffer before
  // drawing.
  auto draw = [&] {
    data.PrepareViewport(p, other, view_);
    glBindFramebuffer(GL_FRAMEBUFFER, view_->FrameBuffer());
    return data.DrawViewport(p, view_, &f, hk::VIEWBUFFER_COLOR, hk::VIEWBUFFER_DEPTH, hk::VIDEOPOST_DRAW_AFTER_OBJECTS);
  };
  EXPECT_TRUE(draw());
  EXPECT_FALSE(draw()) << "the same scene frame again";
  // Moving the document's time to 1.0 gives a new scene frame, so the next draw is accepted.
  other->GetSettingsInstance().SetFloat(hk::DOCUMENT_TIME, 1.0);
  EXPECT_TRUE(draw()) << "frame 30";
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  // Only the document is freed here; the three textures go in TearDown.
  hk::Document::Free(other);
}

}  // namespace
