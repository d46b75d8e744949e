// The GPU render context, program builder and texture cache against real GL: the host's
// viewport context (EGL), and the plug-in's own hidden window where there is a display.
#include <cmath>
#include <cstdlib>
#include <thread>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "gl/qw_gl.h"
#include "gl/qw_gpurender.h"
#include "hostkit/bitmap.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/viewport.h"
#include "quartzwick.h"
#include "test_support.h"

namespace {

// Each test starts with the host's viewport context current and the GL entry points loaded. An
// ASSERT failing in SetUp skips the test body. The helpers search the console lines the host
// recorded.
class GpuTest : public qwtest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // The context has to be current before qwLoadGL runs, and qwLoadGL must answer 0; otherwise no
    // GL call below is made.
    ASSERT_TRUE(hk::MakeViewportContextCurrent()) << "no viewport GL context";
    ASSERT_EQ(qwLoadGL(), 0);
  }
  const std::vector<std::string>& console() { return hk::GetRecords().console; }
  // Matches a whole console line exactly. For a match at the start of a line only, use
  // printedPrefix.
  bool printed(const std::string& line) {
    for (const auto& l : console())
      if (l == line) return true;
    return false;
  }
  // rfind with position 0 can only match at index 0, so "ab" is a prefix of "abc" but not of
  // "xab".
  bool printedPrefix(const std::string& prefix) {
    for (const auto& l : console())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

// A pass whose fragment stage writes `body` (ocolor and optionally ocolor_aux).
bool buildPass(qw_GPURender& gpu, hk::UInt32 id, const std::string& uniforms, const std::string& body) {
  // Returns false at once when beginProgram refuses the id; the tests show id 0 and an
  // uninitialised object refused. Both outputs are declared even if the body writes only ocolor.
  if (!gpu.beginProgram(id)) return false;
  gpu.addInOut(QW_STAGE_VERTEX, "position", GLSL_TYPE_VEC3, QW_DECL_IN);
  gpu.addMainLine(QW_STAGE_VERTEX, "gl_Position = vec4(position, 1.0);");
  gpu.addInOut(QW_STAGE_FRAGMENT, "ocolor", GLSL_TYPE_VEC4, QW_DECL_OUT);
  gpu.addInOut(QW_STAGE_FRAGMENT, "ocolor_aux", GLSL_TYPE_VEC4, QW_DECL_OUT);
  // The sampler uniform is declared only under a non-empty name; the own-window pass passes "" and
  // samples nothing.
  if (!uniforms.empty()) gpu.addUniform(uniforms.c_str(), GLSL_TYPE_SAMPLER2D, 1);
  gpu.addMainLine(QW_STAGE_FRAGMENT, body.c_str());
  return gpu.buildProgram();
}

// Converts through PIXELFORMAT_RGBA_F32, so channel 0 to 3 means red, green, blue, alpha whatever
// the bitmap's own depth.
float pixel(const hk::Bitmap* bmp, int x, int y, int channel) {
  float px[4] = {0, 0, 0, 0};
  bmp->GetPixelCnt(x, y, 1, px, hk::PIXELFORMAT_RGBA_F32);
  return px[channel];
}

// texelFetch reads level 0 at the fragment's own integer coordinates, with no filtering. The aux
// output is a constant, so every aux pixel reads back 0.25, 0.5, 0.75, 1.0.
constexpr const char* kCopyBody =
    "ocolor = texelFetch(tex, ivec2(gl_FragCoord.xy), 0); ocolor_aux = vec4(0.25, 0.5, 0.75, 1.0);";

TEST_F(GpuTest, SrgbBitmapArrivesLinearThroughACopyPass) {
  hk::Bitmap* src = hk::Bitmap::Alloc(HK_HERE);
  // 24 bits per pixel: three 8-bit channels. The grey of 0.5 below is therefore stored as 128.
  ASSERT_EQ(src->Init(4, 4, 24), hk::IMAGERESULT_OK);
  std::vector<float> grey(4 * 3, 0.5f);  // 8-bit 0.5 is 128/255
  for (int y = 0; y < 4; ++y) src->SetLine(y, grey.data());
  qw_GPURender gpu;
  ASSERT_TRUE(gpu.initContext(QW_CONTEXT_HOST));
  // The bitmap path is the one expected to decode sRGB. The copy pass itself does no conversion,
  // so any change in value comes from the texture upload.
  const hk::UInt32 tex = gpu.getBitmapTexture("Base", src);
  ASSERT_NE(tex, 0u);
  ASSERT_TRUE(buildPass(gpu, 1000, "tex", kCopyBody));
  gpu.useProgram();
  // false asks for the colour attachment alone.
  ASSERT_GE(gpu.createFBO(4, 4, false), 0);
  ASSERT_TRUE(gpu.setTexture(gpu.uniformLocation("tex"), tex));
  ASSERT_TRUE(gpu.drawFullScreen(true));
  hk::Bitmap* out = gpu.fboToBitmap();
  ASSERT_NE(out, nullptr);
  // 96 bits is three 32-bit float channels, so the read-back keeps the linear value without
  // rounding to 8 bits.
  EXPECT_EQ(out->GetBt(), 96);
  float rgb[3];
  out->GetPixelCnt(2, 3, 1, rgb, hk::PIXELFORMAT_RGB_F32);
  // 128/255 ≈ 0.50196. The sRGB curve ((c + 0.055) / 1.055)^2.4 gives ≈ 0.21586 for it, which the
  // next line pins.
  const double expected = srgbToLinear(128.0 / 255.0);
  for (float c : rgb) EXPECT_NEAR(c, expected, 1e-3);
  EXPECT_NEAR(expected, 0.21586, 1e-4);  // 128/255 is a hair above 0.5 (0.5 itself gives 0.21404)
  hk::Bitmap::Free(out);
  hk::Bitmap::Free(src);
}

TEST_F(GpuTest, NoImageIsFlippedAndAuxIsReadBack) {
  hk::Bitmap* buf = hk::Bitmap::Alloc(HK_HERE);
  // 128 bits per pixel: four 32-bit float channels.
  ASSERT_EQ(buf->Init(8, 6, 128), hk::IMAGERESULT_OK);
  const float red[4] = {1, 0, 0, 1};
  for (int x = 0; x < 8; ++x) buf->SetPixelCnt(x, 0, 1, red, hk::PIXELFORMAT_RGBA_F32);  // top row only
  qw_GPURender gpu;
  ASSERT_TRUE(gpu.initContext(QW_CONTEXT_HOST));
  // The buffer path is expected to keep row order, so the red row 0 must read back as row 0.
  const hk::UInt32 tex = gpu.getBufferTexture("colorb", buf);
  ASSERT_NE(tex, 0u);
  ASSERT_TRUE(buildPass(gpu, 7, "tex", kCopyBody));
  gpu.useProgram();
  // true adds a second colour attachment; draw buffers 0 and 1 must then point at attachments 0
  // and 1.
  ASSERT_GE(gpu.createFBO(8, 6, true), 0);
  GLint db0 = 0, db1 = 0;
  glGetIntegerv(GL_DRAW_BUFFER0, &db0);
  glGetIntegerv(GL_DRAW_BUFFER1, &db1);
  EXPECT_EQ(db0, GL_COLOR_ATTACHMENT0);
  EXPECT_EQ(db1, GL_COLOR_ATTACHMENT1);
  gpu.setTexture(gpu.uniformLocation("tex"), tex);
  ASSERT_TRUE(gpu.drawFullScreen(false));
  // readBack below still has to return both bitmaps, so a GL error raised before it is not counted
  // as a read-back failure.
  glBindTexture(GL_TEXTURE_2D, 0xFFFFFF);  // someone else's error, left pending
  hk::Bitmap* color = gpu.readBack(0);
  hk::Bitmap* aux = gpu.readBack(1);
  ASSERT_NE(color, nullptr);
  ASSERT_NE(aux, nullptr);
  // Row 0 red and row 5 (the last of 6) black together rule out a vertical flip.
  EXPECT_NEAR(pixel(color, 3, 0, 0), 1.0f, 1e-3) << "the top row must stay on top";
  EXPECT_NEAR(pixel(color, 3, 5, 0), 0.0f, 1e-3);
  // Aux comes from the constant in kCopyBody: green 0.5, blue 0.75 at any pixel.
  EXPECT_NEAR(pixel(aux, 5, 2, 1), 0.5f, 1e-3);
  EXPECT_NEAR(pixel(aux, 5, 2, 2), 0.75f, 1e-3);
  hk::Bitmap::Free(color);
  hk::Bitmap::Free(aux);
  hk::Bitmap::Free(buf);
}

TEST_F(GpuTest, HostStateIsRestoredAndHostUnitsAreSkipped) {
  // The host's state: its own frame buffer, viewport, program, textures on units 0, 1, 3.
  GLuint hostFbo = 0, hostTex[3] = {0, 0, 0}, hostVao = 0;
  glGenFramebuffers(1, &hostFbo);
  glBindFramebuffer(GL_FRAMEBUFFER, hostFbo);
  glGenTextures(3, hostTex);
  // Units 0, 1 and 3 leave 2 free. The pass must then take 2, 4 and 5, the free units in rising
  // order.
  const GLenum units[3] = {0, 1, 3};
  for (int i = 0; i < 3; ++i) {
    glActiveTexture(GL_TEXTURE0 + units[i]);
    glBindTexture(GL_TEXTURE_2D, hostTex[i]);
  }
  glGenVertexArrays(1, &hostVao);
  glBindVertexArray(hostVao);
  // A viewport that matches no FBO size, so a failure to restore it shows up in the snapshot.
  glViewport(1, 2, 30, 40);
  GLint hostProgram = 0;
  {
    // Any linked program stands for the host's.
    ShaderProgram* p = hk::NewObj<ShaderProgram>(HK_HERE);
    ASSERT_TRUE(p->buildFromSources("#version 150 core\nin vec3 position; void main(){gl_Position=vec4(position,1);}",
                                    "#version 150 core\nout vec4 ocolor; void main(){ocolor=vec4(1);}"));
    // The id is read before the wrapper is deleted. The program stays bound through glUseProgram
    // and is deleted by id at the end.
    hostProgram = static_cast<GLint>(p->program());
    glUseProgram(p->program());
    hk::DeleteObj(p);
  }
  // The active unit is left at 3, so both GL_ACTIVE_TEXTURE and the binding on that unit are
  // checked for restoration.
  glActiveTexture(GL_TEXTURE3);
  glEnable(GL_BLEND);
  glEnable(GL_CULL_FACE);
  glEnable(GL_SCISSOR_TEST);
  // A 1×1 box at the origin. The pass must still draw pixel (3, 3) outside it.
  glScissor(0, 0, 1, 1);
  auto state = [] {
    // Layout: s[0] draw framebuffer, s[1..4] viewport x, y, width, height, s[5] program, s[6]
    // active unit, s[7] 2D texture on that unit, s[8] vertex array. s[9..12] hold the enabled
    // flags of blend, depth test, cull face and scissor.
    std::vector<GLint> s(13);
    const GLenum caps[4] = {GL_BLEND, GL_DEPTH_TEST, GL_CULL_FACE, GL_SCISSOR_TEST};
    for (int i = 0; i < 4; ++i) s[9 + i] = glIsEnabled(caps[i]);
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &s[0]);
    glGetIntegerv(GL_VIEWPORT, &s[1]);
    glGetIntegerv(GL_CURRENT_PROGRAM, &s[5]);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &s[6]);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &s[7]);
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &s[8]);
    return s;
  };
  const std::vector<GLint> before = state();
  // Shows the snapshot did capture the host's program, so the final comparison tests something.
  EXPECT_EQ(before[5], hostProgram);
  {
    qw_GPURender gpu;
    ASSERT_TRUE(gpu.initContext(QW_CONTEXT_HOST));
    // Reports the units that held host textures when initContext ran.
    EXPECT_EQ(gpu.hostTextureUnits(), (std::vector<hk::Int32>{0, 1, 3}));
    ASSERT_TRUE(gpu.beginProgram(3));
    gpu.addInOut(QW_STAGE_VERTEX, "position", GLSL_TYPE_VEC3, QW_DECL_IN);
    gpu.addMainLine(QW_STAGE_VERTEX, "gl_Position = vec4(position, 1.0);");
    gpu.addInOut(QW_STAGE_FRAGMENT, "ocolor", GLSL_TYPE_VEC4, QW_DECL_OUT);
    for (const char* s : {"a", "b", "c"}) gpu.addUniform(s, GLSL_TYPE_SAMPLER2D, 1);
    gpu.addMainLine(QW_STAGE_FRAGMENT, "ocolor = texture(a, vec2(0)) + texture(b, vec2(0)) + texture(c, vec2(0));");
    ASSERT_TRUE(gpu.buildProgram());
    gpu.useProgram();
    // "a", "b" and "c" are set in that order and get 2, 4 and 5. Each setTexture must leave its
    // unit active and point its sampler uniform at it.
    const GLint expectedUnits[3] = {2, 4, 5};
    int i = 0;
    for (const char* s : {"a", "b", "c"}) {
      const hk::Int32 loc = gpu.uniformLocation(s);
      // The same host texture goes to each sampler; only the choice of unit is under test.
      ASSERT_TRUE(gpu.setTexture(loc, hostTex[0]));
      GLint active = 0, sampler = -1, program = 0;
      glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
      glGetIntegerv(GL_CURRENT_PROGRAM, &program);
      glGetUniformiv(static_cast<GLuint>(program), loc, &sampler);
      EXPECT_EQ(active, static_cast<GLint>(GL_TEXTURE0) + expectedUnits[i]) << s;
      EXPECT_EQ(sampler, expectedUnits[i]) << s;
      ++i;
    }
    ASSERT_GE(gpu.createFBO(4, 4, false), 0);
    ASSERT_TRUE(gpu.drawFullScreen(true)) << "blend, culling and scissor of the host must not stop the pass";
    hk::Bitmap* out = gpu.readBack(0);
    ASSERT_NE(out, nullptr);
    // Alpha at (3, 3) lies outside the host's scissor box (0, 0, 1, 1).
    EXPECT_GT(pixel(out, 3, 3, 3), 0.0f) << "the corner outside the host's scissor box was drawn";
    hk::Bitmap::Free(out);
  }  // destruction releases and restores
  // All 13 values must match after the destructor, the enabled flags included.
  EXPECT_EQ(state(), before);
  // Puts back default bindings and capabilities, so later tests in the shared viewport context
  // start clean.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &hostFbo);
  glDeleteTextures(3, hostTex);
  glBindVertexArray(0);
  glDeleteVertexArrays(1, &hostVao);
  glUseProgram(0);
  glDeleteProgram(static_cast<GLuint>(hostProgram));
  glDisable(GL_BLEND);
  glDisable(GL_CULL_FACE);
  glDisable(GL_SCISSOR_TEST);
}

TEST_F(GpuTest, BuilderAssemblesPiecesAsDeclared) {
  qw_GPURender gpu;
  // Before initContext any id is refused; after it, id 0 is still refused.
  EXPECT_FALSE(gpu.beginProgram(1)) << "not ready";
  ASSERT_TRUE(gpu.initContext(QW_CONTEXT_HOST));
  EXPECT_FALSE(gpu.beginProgram(0));
  // Function added last stands first: b calls a, so adding a then b breaks the build.
  ASSERT_TRUE(gpu.beginProgram(10));
  gpu.addInOut(QW_STAGE_VERTEX, "position", GLSL_TYPE_VEC3, QW_DECL_IN);
  gpu.addFunction(QW_STAGE_VERTEX, "float a() { return 1.0; }");
  gpu.addFunction(QW_STAGE_VERTEX, "float b() { return a(); }");
  gpu.addMainLine(QW_STAGE_VERTEX, "gl_Position = vec4(position * b(), 1.0);");
  gpu.addInOut(QW_STAGE_FRAGMENT, "ocolor", GLSL_TYPE_VEC4, QW_DECL_OUT);
  gpu.addMainLine(QW_STAGE_FRAGMENT, "ocolor = vec4(1.0);");
  // The failed build prints both a compile line and a link line, checked next.
  EXPECT_FALSE(gpu.buildProgram());
  EXPECT_TRUE(printedPrefix("GL_VERTEX_SHADER compilation failed: "));
  EXPECT_TRUE(printedPrefix("Shader program link failed: "));
  // Arrays, stage-only inputs and the refused sampler type.
  hk::ClearRecords();
  ASSERT_TRUE(gpu.beginProgram(11));
  // An array of 16 vec3. The indices 15 and 3 used in the shader bodies are in range.
  gpu.addUniform("kernel", GLSL_TYPE_VEC3, 16);
  gpu.addUniform("scale", GLSL_TYPE_VEC3, 1);
  // The cube sampler is refused with exactly one console line, and nothing else is printed.
  gpu.addUniform("env", GLSL_TYPE_SAMPLERCUBE, 1);
  EXPECT_EQ(console(), std::vector<std::string>{"Unsupported Data Type"});
  // A stage number the builder does not accept prints "unsupported program type".
  gpu.addInOut(3, "bad", GLSL_TYPE_VEC2, QW_DECL_IN);
  EXPECT_TRUE(printed("unsupported program type"));
  gpu.addInOut(QW_STAGE_VERTEX, "position", GLSL_TYPE_VEC3, QW_DECL_IN);
  gpu.addInOut(QW_STAGE_VERTEX, "uv", GLSL_TYPE_VEC2, QW_DECL_OUT);
  // uv is a vertex output and a fragment input of the same name, so the two stages link.
  gpu.addMainLine(QW_STAGE_VERTEX, "uv = position.xy * kernel[15].xy; gl_Position = vec4(position * scale, 1.0);");
  gpu.addInOut(QW_STAGE_FRAGMENT, "uv", GLSL_TYPE_VEC2, QW_DECL_IN);
  gpu.addInOut(QW_STAGE_FRAGMENT, "ocolor", GLSL_TYPE_VEC4, QW_DECL_OUT);
  gpu.addMainLine(QW_STAGE_FRAGMENT, "ocolor = vec4(uv, kernel[3].x, 1.0);");
  ASSERT_TRUE(gpu.buildProgram());
  EXPECT_EQ(gpu.isProgramLinked(), 1);
  EXPECT_GE(gpu.uniformLocation("kernel"), 0);
  // A name the program does not hold gives -1.
  EXPECT_EQ(gpu.uniformLocation("removed_by_compiler"), -1);
  // Setters given location -1 return false.
  EXPECT_FALSE(gpu.setFloat(-1, 1.0)) << "an unknown name makes setters do nothing";
  // A built pass takes no more pieces, and selecting it again keeps it linked.
  gpu.addMainLine(QW_STAGE_FRAGMENT, "this is not GLSL");
  ASSERT_TRUE(gpu.beginProgram(11));
  EXPECT_EQ(gpu.isProgramLinked(), 1);
  // A refused id leaves the current pass selected and linked.
  EXPECT_FALSE(gpu.beginProgram(0));
  EXPECT_EQ(gpu.isProgramLinked(), 1) << "a refused selection keeps the current pass";
}

TEST_F(GpuTest, ShaderProgramMessages) {
  ShaderProgram* p = hk::NewObj<ShaderProgram>(HK_HERE);
  // Both unsupported type numbers return 0. Each prints its own line: the first two expected
  // lines, in this order.
  EXPECT_EQ(p->compileShader("void main(){}", 36313), 0u);
  EXPECT_EQ(p->compileShader("void main(){}", 1234), 0u);
  // Validation before any link fails with "Shader not Initialised".
  EXPECT_FALSE(p->validate());
  // use on an unlinked program prints the abort line with the program id, once per call.
  p->use();
  // The vertex source has a syntax error. The compile failure and then the link failure land at
  // console indices 4 and 5.
  EXPECT_FALSE(p->linkShaders("#version 150 core\nvoid main( {", "#version 150 core\nout vec4 ocolor; void main(){}"));
  p->use();
  const std::vector<std::string> expected = {
      "Geometry shaders are unsupported at this time.",
      "Bad shader type enum in compileShader.",
      "Shader program validation failed: Shader not Initialised",
      "Shader program " + std::to_string(p->program()) + " not initialised - aborting.",
  };
  // Six lines at least: the four fixed ones, then compile and link. The second use repeats the
  // abort line as the last line.
  ASSERT_GE(console().size(), 6u);
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(console()[i], expected[i]);
  EXPECT_EQ(console()[4].rfind("GL_VERTEX_SHADER compilation failed: ", 0), 0u) << console()[4];
  EXPECT_EQ(console()[5].rfind("Shader program link failed: ", 0), 0u) << console()[5];
  EXPECT_EQ(console().back(), expected[3]);
  // Outputs get their fixed locations whatever order the source declares them in.
  ShaderProgram* q = hk::NewObj<ShaderProgram>(HK_HERE);
  // ocolor_aux is declared before ocolor, yet locations 0 and 1 are fixed by name.
  ASSERT_TRUE(q->buildFromSources(
      "#version 150 core\nin vec3 position; void main(){gl_Position=vec4(position,1);}",
      "#version 150 core\nout vec4 ocolor_aux; out vec4 ocolor; void main(){ocolor=vec4(1); ocolor_aux=vec4(0);}"));
  EXPECT_EQ(glGetFragDataLocation(q->program(), "ocolor"), 0);
  EXPECT_EQ(glGetFragDataLocation(q->program(), "ocolor_aux"), 1);
  // A name the program lacks gives -1, both when added and when looked up.
  EXPECT_EQ(q->addUniformLocation("nothing"), -1);
  EXPECT_EQ(q->findUniform("nothing"), -1);
  glDeleteProgram(p->program());
  glDeleteProgram(q->program());
  hk::DeleteObj(p);
  hk::DeleteObj(q);
}

TEST_F(GpuTest, DrawingAndReadingRefuseWhatTheyCannotDo) {
  qw_GPURender gpu;
  // Never initialised: releaseGL does nothing, and readBack answers null.
  gpu.releaseGL();  // never initialised: nothing happens
  EXPECT_EQ(gpu.readBack(0), nullptr);
  ASSERT_TRUE(gpu.initContext(QW_CONTEXT_HOST));
  hk::ClearRecords();
  // A zero width is refused with -1. readBack then answers null, and the last console line ends in
  // "failed min size".
  EXPECT_EQ(gpu.createFBO(0, 4, false), -1);
  EXPECT_EQ(gpu.readBack(0), nullptr);
  EXPECT_EQ(console().back(), "ERROR: <Texture could not be created> QuartzWick encounted an error while creating a "
                              "texture :: failed min size");
  // A linked program that does not validate (two sampler types on one unit) draws nothing.
  ASSERT_TRUE(gpu.beginProgram(5));
  gpu.addInOut(QW_STAGE_VERTEX, "position", GLSL_TYPE_VEC3, QW_DECL_IN);
  gpu.addMainLine(QW_STAGE_VERTEX, "gl_Position = vec4(position, 1.0);");
  gpu.addInOut(QW_STAGE_FRAGMENT, "ocolor", GLSL_TYPE_VEC4, QW_DECL_OUT);
  gpu.addUniform("flat2d", GLSL_TYPE_SAMPLER2D, 1);
  // addFunction takes the declaration as plain text, so the cube sampler gets past addUniform's
  // refusal of GLSL_TYPE_SAMPLERCUBE.
  gpu.addFunction(QW_STAGE_FRAGMENT, "uniform samplerCube cube;");
  gpu.addMainLine(QW_STAGE_FRAGMENT, "ocolor = texture(flat2d, vec2(0)) + texture(cube, vec3(1));");
  ASSERT_TRUE(gpu.buildProgram());
  gpu.useProgram();
  ASSERT_GE(gpu.createFBO(4, 4, false), 0);
  // Read before the failed draw so that a failure provably leaves the vertex array and viewport as
  // they were.
  GLint vaoBefore = 0, viewportBefore[4];
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vaoBefore);
  glGetIntegerv(GL_VIEWPORT, viewportBefore);
  EXPECT_FALSE(gpu.drawFullScreen(false));
  EXPECT_TRUE(printedPrefix("Shader program validation failed: "));
  GLint vaoAfter = -1, viewportAfter[4];
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vaoAfter);
  glGetIntegerv(GL_VIEWPORT, viewportAfter);
  EXPECT_EQ(vaoAfter, vaoBefore);
  EXPECT_EQ(std::vector<GLint>(viewportAfter, viewportAfter + 4), std::vector<GLint>(viewportBefore, viewportBefore + 4));
}

TEST_F(GpuTest, TextureCacheServesByNameAndKind) {
  qw_GPURender gpu;
  hk::Bitmap* buf = hk::Bitmap::Alloc(HK_HERE);
  ASSERT_EQ(buf->Init(4, 4, 128), hk::IMAGERESULT_OK);
  // Before initContext the answer is 0, and nothing is cached under the name.
  EXPECT_EQ(gpu.getBufferTexture("colorb", buf), 0u) << "not ready";
  ASSERT_TRUE(gpu.initContext(QW_CONTEXT_HOST));
  const hk::UInt32 first = gpu.getBufferTexture("colorb", buf);
  ASSERT_NE(first, 0u);
  GLint internal = 0;
  // Reads the texture getBufferTexture left bound. A 128-bit buffer becomes RGBA32F.
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internal);
  EXPECT_EQ(internal, GL_RGBA32F);
  buf->Init(8, 8, 96);  // changed, but the name is served from the cache
  EXPECT_EQ(gpu.getBufferTexture("colorb", buf), first);
  // The same name asked for as a bitmap texture replaces the cached buffer texture.
  const hk::UInt32 image = gpu.getBitmapTexture("colorb", buf);
  EXPECT_NE(image, 0u);
  EXPECT_FALSE(glIsTexture(first)) << "a name taken over by the other kind deletes the old texture";
  // buf is now 96 bits, so this upload becomes RGB32F.
  const hk::UInt32 rgb = gpu.getBufferTexture("depthb", buf);
  glBindTexture(GL_TEXTURE_2D, rgb);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internal);
  EXPECT_EQ(internal, GL_RGB32F);
  hk::Bitmap* eight = hk::Bitmap::Alloc(HK_HERE);
  // A 24-bit bitmap gives the unsized GL_RGB format, checked below.
  eight->Init(2, 2, 24);
  const hk::UInt32 rgb8 = gpu.getBufferTexture("normalb", eight);
  ASSERT_NE(rgb8, 0u);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internal);
  EXPECT_EQ(internal, GL_RGB);
  // An upload GL refuses: the error name line, then the generic line, and 0 cached.
  hk::ClearRecords();
  GLint maxSize = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
  std::vector<float> tiny(3, 1.0f);
  // A width of the limit plus one makes GL raise GL_INVALID_VALUE. That name line comes first,
  // then the generic error line.
  EXPECT_EQ(gpu.getMipmappedTexture("Base", tiny.data(), maxSize + 1, 1), 0u);
  EXPECT_EQ(console(), (std::vector<std::string>{"GL_INVALID_VALUE",
                                                 "ERROR: <Texture could not be created> QuartzWick encounted an error "
                                                 "while creating a texture"}));
  // Once cached as 0 under "Base", even a valid 1×1 request returns 0.
  EXPECT_EQ(gpu.getMipmappedTexture("Base", tiny.data(), 1, 1), 0u) << "the failure is cached under its name";
  // Null data and a zero width each return 0.
  EXPECT_EQ(gpu.getMipmappedTexture("nodata", nullptr, 4, 4), 0u);
  EXPECT_EQ(gpu.getMipmappedTexture("zero", tiny.data(), 0, 4), 0u);
  // A pending error someone else left is not taken for the texture's own.
  glBindTexture(GL_TEXTURE_2D, 0xFFFFFF);  // GL_INVALID_OPERATION left pending
  // A new name with valid 1×1 data must succeed although an error is still pending.
  EXPECT_NE(gpu.getMipmappedTexture("lenstex", tiny.data(), 1, 1), 0u);
  hk::Bitmap::Free(buf);
  hk::Bitmap::Free(eight);
}

TEST_F(GpuTest, HostCapabilityComesFromTheHost) {
  // The capability must equal the version the host reports for its viewport, and may not be below
  // 320.
  EXPECT_GE(hostGLCapability(), 320);
  EXPECT_EQ(hostGLCapability(), hk::ViewportGLVersion());
}

// ---- the hidden window of final renders ----

bool haveDisplay() {
  // Set and non-empty; otherwise the own-window tests skip.
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

TEST_F(GpuTest, OwnWindowRunsAPassAndCanBeOpenedAgain) {
  if (!haveDisplay()) GTEST_SKIP() << "the hidden window needs an X display (run under xvfb-run)";
  // Final renders run on a render thread of their own, never where the viewport's
  // context is current.
  for (int round = 0; round < 2; ++round) {
    float green = -1.0f;
    bool initialised = false;
    // All GL work runs on a new thread. The results come out through captured variables, read only
    // after join.
    std::thread renderThread([&] {
      qw_GPURender gpu;
      // The own window needs makeCurrent after initContext before any program is built.
      initialised = gpu.initContext(QW_CONTEXT_OWN_WINDOW) && gpu.makeCurrent();
      if (!initialised || !buildPass(gpu, 1, "", "ocolor = vec4(0.5, 0.25, 1.0, 1.0); ocolor_aux = vec4(1.0);"))
        return;
      gpu.useProgram();
      if (gpu.createFBO(16, 8, true) < 0 || !gpu.drawFullScreen(false)) return;
      if (hk::Bitmap* out = gpu.readBack(0)) {
        // (15, 7) is the last pixel of the 16×8 target; green 0.25 comes from the pass body.
        green = pixel(out, 15, 7, 1);
        hk::Bitmap::Free(out);
      }
    });
    renderThread.join();
    // Collects the console so a failed round shows what was printed.
    std::string said;
    for (const auto& line : console()) said += line + "\n";
    ASSERT_TRUE(initialised) << "round " << round << "\n" << said;
    EXPECT_NEAR(green, 0.25f, 1e-3) << "round " << round;
  }
}

// A window with the driver's default (compatibility) context, current on this thread.
bool glfwInitForTest() {
  // Returns false on failure, and the child then exits with 3 rather than 0.
  if (!glfwInit()) return false;
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  GLFWwindow* window = glfwCreateWindow(16, 16, "old GL", nullptr, nullptr);
  if (!window) return false;
  glfwMakeContextCurrent(window);
  return true;
}

// A context below GL 3 is refused with the caller's line, once per instance. The check
// runs in a fresh process so that the driver override reaches the window it opens.
TEST(GlLoader, RefusesContextsBelowThree) {
  if (!haveDisplay()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  // The threadsafe style re-runs the test binary for the child. The environment variable set
  // inside the child is therefore in place before its own glfwInit.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits 0 only if both calls refuse and exactly one console line, equal to the
  // caller's line, was printed.
  EXPECT_EXIT(
      {
        setenv("MESA_GL_VERSION_OVERRIDE", "2.1", 1);
        if (!glfwInitForTest()) std::exit(3);
        const char* line = "QuartzWick Error: QuartzWick Material Failed to initialize.";
        qwGLLoad state;
        const bool first = qwEnsureGL(state, line);
        const bool second = qwEnsureGL(state, line);
        const auto& console = hk::GetRecords().console;
        std::exit(!first && !second && console.size() == 1 && console[0] == line ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
