// The post effect in the viewport: the chain drawn through the host's GL program factory,
// intermediate passes into frame buffers of the post's own, the last into the host's.
#include <cmath>

#include "gl/qw_gpurender.h"
#include "hostkit/container.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/videopost.h"
#include "hostkit/viewport.h"
#include "material/qw_material_viewport.h"
#include "post/qw_post.h"
#include "post/qw_post_lenses.h"
#include "post/qw_post_params.h"
#include "post/qw_post_program_data.h"

namespace {

// Uniforms every pass program has, in the order of the handles below.
enum : int {
  U_TEXSIZE, U_TEXELSIZE, U_TEXTURE_0, U_TEXTURE_1, U_TEXTURE_2, U_TEXTURE_3, U_TEXTURE_4, U_VIEW_MATRIX,
  U_VIEW_PROJ_MATRIX, U_NEARFAR_CLIPS, U_VIEW_POS, U_VIEW_MATRIXINVERSE, U_VIEW_MODELVIEWPROJ, U_COUNT
};
constexpr const char* kUniformNames[U_COUNT] = {
    "texsize", "_texelsize", "texture_0", "texture_1", "texture_2", "texture_3", "texture_4", "view_matrix",
    "view_proj_matrix", "nearfar_clips", "view_pos", "view_matrixinverse", "view_modelviewproj"};

// What the factory keeps per pass program for the post.
using passFactoryData = postProgramData<U_COUNT>;
constexpr char kPostSource[] = "source\\post\\qw_post";

// The values shared by the passes of one draw.
struct sharedValues {
  float viewMatrix[9] = {};
  float viewPos[3] = {};
  float viewProj[16] = {};
  float inverseView[16] = {};
  float modelViewProj[16] = {};
  float nearFar[2] = {};
};

// Shared values from the view; false when they would not be finite (a degenerate
// projection, a far clip not beyond the near clip).
bool computeShared(hk::View* view, hk::Int32 flags, sharedValues& v) {
  if ((flags & (QW_FX_NEEDS_VIEW_MATRIX | QW_FX_NEEDS_VIEW_POS)) &&
      !postViewValues(view->GetCameraMatrix(), v.viewMatrix, v.viewPos))
    return false;
  double m[4][4];
  if (flags & QW_FX_NEEDS_PROJECTION) {
    hk::GetVideoPostMatrix(view, hk::VPMATRIX_PROJECTION, m);
    for (int j = 0; j < 16; ++j) v.viewProj[j] = float(m[j % 4][j / 4]);
    // Window depth z maps to view depth B / (z - A): the clips are where z is -1 and 1.
    const double a = m[2][2], b = m[3][2];
    const double n = b / (-1.0 - a), f = b / (1.0 - a);
    if (!std::isfinite(n) || !std::isfinite(f) || !(n > 0.0) || !(f > n)) return false;
    v.nearFar[0] = float(n);
    v.nearFar[1] = float(f);
  }
  if (flags & QW_FX_NEEDS_INVERSE_VIEW) {
    hk::GetVideoPostMatrix(view, hk::VPMATRIX_INVERSE_VIEW, m);
    for (int j = 0; j < 16; ++j) v.inverseView[j] = float(m[j / 4][j % 4]);
  }
  if (flags & QW_FX_NEEDS_MODELVIEWPROJ) {
    hk::GetVideoPostMatrix(view, hk::VPMATRIX_VIEWPROJECTION, m);
    for (int j = 0; j < 16; ++j) v.modelViewProj[j] = float(m[j / 4][j % 4]);
  }
  return true;
}

void releaseTexture(hk::UInt32 texture) {
  GLuint t = texture;
  glDeleteTextures(1, &t);
}

// A target texture of the size attached to the bound frame buffer; 0 on failure.
GLuint makeTargetTexture(hk::Int32 width, hk::Int32 height) {
  GLuint t = makeAttachmentTexture(width, height);
  if (glGetError() != GL_NO_ERROR) {
    glDeleteTextures(1, &t);
    return 0;
  }
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t, 0);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE || glGetError() != GL_NO_ERROR) {
    glDeleteTextures(1, &t);
    return 0;
  }
  return t;
}

// Everything a draw changes, put back on every way out: the frame buffer and viewport it
// found, blending, the active unit; the pass's frame buffer and target it still holds.
class drawState {
 public:
  drawState() {
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &fbo_);
    glGetIntegerv(GL_VIEWPORT, viewport_);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &unit_);
    blend_ = glIsEnabled(GL_BLEND) == GL_TRUE;
    glDisable(GL_BLEND);
  }
  ~drawState() {
    dropTarget();
    restoreFrame();
    if (blend_) glEnable(GL_BLEND);
    glActiveTexture(GLenum(unit_));
  }
  bool blendWasOn() const { return blend_; }
  GLint frameBuffer() const { return fbo_; }
  void restoreFrame() {
    glBindFramebuffer(GL_FRAMEBUFFER, GLuint(fbo_));
    glViewport(viewport_[0], viewport_[1], viewport_[2], viewport_[3]);
  }
  // A frame buffer and target texture of the post's own for one pass.
  bool makeTarget(hk::Int32 w, hk::Int32 h) {
    glGetError();
    glGenFramebuffers(1, &passFbo_);
    glBindFramebuffer(GL_FRAMEBUFFER, passFbo_);
    if (glGetError() != GL_NO_ERROR) return false;
    target_ = makeTargetTexture(w, h);
    // The draw covers the target, whatever its scale to the frame.
    if (target_) glViewport(0, 0, w, h);
    return target_ != 0;
  }
  // Hands the drawn target over (to a slot) and lets go of the pass's frame buffer.
  GLuint takeTarget() {
    restoreFrame();
    if (passFbo_) glDeleteFramebuffers(1, &passFbo_);
    passFbo_ = 0;
    const GLuint t = target_;
    target_ = 0;
    return t;
  }

 private:
  void dropTarget() {
    if (target_) glDeleteTextures(1, &target_);
    if (passFbo_) glDeleteFramebuffers(1, &passFbo_);
    target_ = passFbo_ = 0;
  }
  GLint fbo_ = 0, viewport_[4] = {0, 0, 0, 0}, unit_ = GL_TEXTURE0;
  bool blend_ = false;
  GLuint passFbo_ = 0, target_ = 0;
};

// Builds the pass's program in the factory; false (console line) when it does not compile.
bool buildPassProgram(hk::GLProgramFactory* f, POST_FX& pass, passFactoryData& data) {
  if (!f->PrepareParameters()) return false;
  const hk::Int32 flags = pass.getInputFlags();
  f->AddGlobalCode(hk::GLSTAGE_VERTEX, "out vec2 texelsize;\n");
  f->AddGlobalCode(hk::GLSTAGE_FRAGMENT, "in vec2 texelsize;\n");
  f->AddUniform(hk::GLSTAGE_VERTEX, GLSL_TYPE_VEC2, kUniformNames[U_TEXSIZE]);
  f->AddUniform(hk::GLSTAGE_VERTEX, GLSL_TYPE_VEC2, kUniformNames[U_TEXELSIZE]);
  for (int u = U_TEXTURE_0; u <= U_TEXTURE_4; ++u) f->AddUniform(hk::GLSTAGE_FRAGMENT, GLSL_TYPE_SAMPLER2D, kUniformNames[u]);
  if (flags & QW_FX_NEEDS_PROJECTION) f->AddUniform(hk::GLSTAGE_FRAGMENT, GLSL_TYPE_VEC2, kUniformNames[U_NEARFAR_CLIPS]);
  if (flags & QW_FX_NEEDS_VIEW_MATRIX) f->AddUniform(hk::GLSTAGE_FRAGMENT, GLSL_TYPE_MAT3, kUniformNames[U_VIEW_MATRIX]);
  if (flags & QW_FX_NEEDS_PROJECTION) f->AddUniform(hk::GLSTAGE_FRAGMENT, GLSL_TYPE_MAT4, kUniformNames[U_VIEW_PROJ_MATRIX]);
  if (flags & QW_FX_NEEDS_INVERSE_VIEW)
    f->AddUniform(hk::GLSTAGE_FRAGMENT, GLSL_TYPE_MAT4, kUniformNames[U_VIEW_MATRIXINVERSE]);
  if (flags & QW_FX_NEEDS_MODELVIEWPROJ)
    f->AddUniform(hk::GLSTAGE_FRAGMENT, GLSL_TYPE_MAT4, kUniformNames[U_VIEW_MODELVIEWPROJ]);
  if (flags & QW_FX_NEEDS_VIEW_POS) f->AddUniform(hk::GLSTAGE_FRAGMENT, GLSL_TYPE_VEC3, kUniformNames[U_VIEW_POS]);
  pass.declareUniformsHost(f);
  pass.addFunctionsHost(f);
  f->AddLine(hk::GLSTAGE_VERTEX, "oposition = vec4(iposition.xy, -1.0, 1.0);");
  f->AddLine(hk::GLSTAGE_VERTEX, "objectcoord = vec4(.5 * (iposition.xy + vec2(1.0)), 0.0, 0.0);");
  f->AddLine(hk::GLSTAGE_VERTEX, "objectcoord.xy = objectcoord.xy * texsize.xy;");
  f->AddLine(hk::GLSTAGE_VERTEX, "texelsize = _texelsize;");
  f->AddLine(hk::GLSTAGE_FRAGMENT, "ocolor = texture2D(texture_0, objectcoord.xy);");
  pass.addMainCodeHost(f);
  if (!f->Compile(postShaderError)) {
    hk::ConsolePrint(hk::String("QUARTZWICK POST : " + passName(pass) + " Generated Errors"));
    return false;
  }
  for (int u = 0; u < U_COUNT; ++u)
    data.handles[u] = f->FindUniform(u == U_TEXSIZE || u == U_TEXELSIZE ? hk::GLSTAGE_VERTEX : hk::GLSTAGE_FRAGMENT,
                                     kUniformNames[u]);
  data.geometry = f->GetAttributeInfo(data.geometryCount);
  return true;
}

}  // namespace

bool isNewViewFrame(hk::Document* doc, hk::Int32& lastViewFrame) {
  if (doc == hk::GetActiveDocument()) return true;
  // Views of other documents draw once per scene frame. A time without a whole
  // denominator has no frame number: such views draw every time.
  double t0 = 0.0, t1 = 0.0;
  hk::GetDocumentTime(doc, t0, t1);
  const double den = std::floor(t1);
  if (den < 1.0) return true;
  const double n = std::floor(hk::GetDocumentFps(doc) * t0) / den;
  if (!std::isfinite(n) || !(std::fabs(n) < 2e9)) return true;
  const hk::Int32 frameNumber = hk::Int32(n);
  if (frameNumber == lastViewFrame) return false;
  lastViewFrame = frameNumber;
  return true;
}

hk::UInt32 qw_Post::PrepareViewport(hk::Node* node, hk::Document* doc, hk::View* view) {
  hk::Container& bc = node->GetDataInstance();
  if (!postImages.texturesLoaded) loadPostTextures(postImages, bc);
  hk::Node* camera = view ? hk::View::FindCamera(doc) : nullptr;
  bc.SetInt32(QW_POST_MODE, QW_POST_MODE_EDITOR);
  if (view && bc.GetBool(QW_POST_ANTIALIAS) && !node->GetBit(hk::NBIT_DISABLED)) {
    hk::Int32 l = 0, t = 0, r = 0, b = 0;
    view->GetFrame(l, t, r, b);
    const hk::Int32 w = r - l, h = b - t;
    if (doc != hk::GetActiveDocument()) bc.SetInt32(QW_POST_MODE, QW_POST_MODE_VIEW);
    const hk::Int32 mode = bc.GetInt32(QW_POST_MODE);
    const bool mayEnlarge = view->GetParameter(hk::VIEWPARAM_SUPERSAMPLE).GetInt32() != 0;
    if (bc.GetBool(QW_POST_SUPERSAMPLE_EDITOR) && mayEnlarge && mode == QW_POST_MODE_EDITOR) {
      hk::SetViewFrame(view, 0, 0, hk::Int32(w * 2.0), hk::Int32(h * 2.0), 1);
    } else if (bc.GetBool(QW_POST_SUPERSAMPLE_VIEW) && mode == QW_POST_MODE_VIEW) {
      const hk::Int32 q = bc.GetInt32(QW_POST_SUPERSAMPLE_QUALITY);
      const double factor = q == 0 ? 1.5 : q == 1 ? 2.0 : 1.0;
      hk::SetViewFrame(view, 0, 0, hk::Int32(w * factor), hk::Int32(h * factor), 1);
    }
  }
  chain.buildPassList(bc, camera);
  // Depth of field reads the depth as well, though only occlusion says so in its flags.
  bool depth = (chain.inputFlags() & QW_FX_NEEDS_DEPTH_BUFFER) != 0;
  for (hk::Int32 i = 0; i < chain.count() && !depth; ++i)
    depth = chain.pass(i).getSourceSlot(QW_SOURCE_DEPTH, bc) >= 0;
  return depth ? (hk::VIDEOPOST_WANTS_COLOR | hk::VIDEOPOST_WANTS_DEPTH) : hk::VIDEOPOST_WANTS_COLOR;
}

bool qw_Post::DrawViewport(hk::Node* node, hk::View* view, hk::ViewFrame* frame, hk::Int32 color, hk::Int32 depth,
                           hk::Int32 drawType) {
  if (drawType != hk::VIDEOPOST_DRAW_AFTER_OBJECTS || !node || !view || !frame) return false;
  blendWasOn = false;
  hk::Document* doc = node->GetDocument();
  if (!isNewViewFrame(doc, lastViewFrame)) return false;
  if (!qwEnsureGL(glLoad, QW_POST_INIT_ERROR)) return false;
  double a = 0.0, b = 0.0;
  if (!frame->GetScale(hk::VIEWFRAME_MAIN, a, b) || !(float(a) > 0.0f) || !(float(b) > 0.0f)) return false;
  const hk::GLVertexInput* inputs = nullptr;
  const hk::GLVertexAttribute* attributes = nullptr;
  hk::Int32 inputCount = 0, attributeCount = 0;
  if (!hk::GetVideoPostGeometry(view, inputs, inputCount, attributes, attributeCount)) return false;
  return drawChain(node, view, frame, color, depth, a, b, inputs, inputCount, attributes, attributeCount);
}

bool qw_Post::drawChain(hk::Node* node, hk::View* view, hk::ViewFrame* frame, hk::Int32 colorBuffer,
                        hk::Int32 depthBuffer, double, double, const hk::GLVertexInput* inputs,
                        hk::Int32 inputCount, const hk::GLVertexAttribute* attributes, hk::Int32 attributeCount) {
  const hk::Container& bc = node->GetDataInstance();
  // Filters are the textures' own: the host's copies and the targets made here are all
  // linear, so nothing of whatever else is bound is touched.
  drawState state;
  blendWasOn = state.blendWasOn();
  if (state.frameBuffer() == 0) hk::ConsolePrint(QW_POST_NO_DEFAULT_FBO);

  hk::Int32 W = 0, H = 0;
  if (!frame->GetSize(hk::VIEWFRAME_MAIN, hk::VIEWFRAME_PIXELS, W, H) || W < 1 || H < 1) return false;
  const GLuint depthInput = frame->GetTexture(depthBuffer);
  postSlots slots(frame->GetTexture(colorBuffer), depthInput, frame->GetExtraTexture(hk::VIEWFRAME_NORMALS),
                  releaseTexture);
  const hk::Int32 flags = chain.inputFlags();
  hk::Node* camera = hk::View::FindCamera(node->GetDocument());
  sharedValues shared;
  if (!computeShared(view, flags, shared)) return false;

  const hk::Int32 count = chain.count();
  for (hk::Int32 i = 0; i < count; ++i) {
    POST_FX& pass = chain.pass(i);
    const hk::Int32 arg = chain.argument(i);
    const bool last = i == count - 1;
    hk::GLProgramFactory* f =
        hk::GetVideoPostProgramFactory(view, node, hk::UInt32(pass.getPassId()), inputs, inputCount, attributes, attributeCount);
    slots.route(pass, bc);
    passFactoryData* data = preparePostProgram<passFactoryData, kPostSource>(
        f, view, [&](hk::GLProgramFactory* factory, passFactoryData& d) { return buildPassProgram(factory, pass, d); });
    if (!data) return false;
    const float s = pass.getScale();
    const hk::Int32 w = postTargetSide(W, s), h = postTargetSide(H, s);
    pass.setSize(w, h, s);
    if (!last) {
      if (!state.makeTarget(w, h)) {
        hk::ConsolePrint("ERROR");
        f->UnbindPrograms();
        return false;
      }
    } else if (count > 1) {
      state.restoreFrame();
    }
    const hk::Int32* u = data->handles;
    // Every target is drawn over exactly once: texture coordinates run 0..1 over it
    // whatever its scale (half-size passes address their sources themselves).
    f->SetVector(u[U_TEXSIZE], hk::Vector(1.0, 1.0, 0.0));
    f->SetVector(u[U_TEXELSIZE], hk::Vector(1.0 / w, 1.0 / h, 0.0));
    const hk::Int32 pf = pass.getInputFlags();
    if (pf & QW_FX_NEEDS_PROJECTION) {
      f->SetVector(u[U_NEARFAR_CLIPS], hk::Vector(shared.nearFar[0], shared.nearFar[1], 0.0));
      f->SetMatrix4(u[U_VIEW_PROJ_MATRIX], shared.viewProj);
    }
    if (pf & QW_FX_NEEDS_VIEW_MATRIX) f->SetMatrix3(u[U_VIEW_MATRIX], shared.viewMatrix);
    if (pf & QW_FX_NEEDS_INVERSE_VIEW) f->SetMatrix4(u[U_VIEW_MATRIXINVERSE], shared.inverseView);
    if (pf & QW_FX_NEEDS_MODELVIEWPROJ) f->SetMatrix4(u[U_VIEW_MODELVIEWPROJ], shared.modelViewProj);
    if (pf & QW_FX_NEEDS_VIEW_POS)
      f->SetVector(u[U_VIEW_POS], hk::Vector(shared.viewPos[0], shared.viewPos[1], shared.viewPos[2]));
    const hk::Int32 r = pass.getReadSlot(arg), wslot = pass.getWriteSlot(arg);
    auto bindSlot = [&](hk::Int32 handle, hk::UInt32 texture) {
      f->BindTexture(handle, texture, texture && texture == depthInput ? hk::GLTEXTURE_DEPTH : hk::GLTEXTURE_2D);
    };
    for (hk::Int32 j = 0; j < QW_POST_SLOTS; ++j) bindSlot(u[U_TEXTURE_0 + j], slots[j]);
    bindSlot(u[U_TEXTURE_0], slots[r]);
    const bool valuesOk = pass.setUniformsHost(f, bc, camera, arg, postImages);
    if (valuesOk && last && bc.GetBool(QW_POST_ANTIALIAS) && bc.GetBool(QW_POST_SUPERSAMPLE_EDITOR) &&
        bc.GetInt32(QW_POST_MODE) == QW_POST_MODE_EDITOR) {
      // The frame goes back to the view's size for the last pass.
      hk::Int32 l = 0, t = 0, rr = 0, bb = 0;
      view->GetFrame(l, t, rr, bb);
      hk::SetViewFrame(view, 0, 0, rr - l, bb - t, 1);
    }
    if (valuesOk) hk::DrawVideoPostGeometry(view, data->geometry, data->geometryCount);
    for (hk::Int32 j = 0; j < QW_POST_SLOTS; ++j) bindSlot(u[U_TEXTURE_0 + j], 0);
    f->UnbindPrograms();
    if (!valuesOk) return false;
    if (!last) slots.put(wslot, state.takeTarget());
    slots.release(pass);
  }
  return count > 0;
}

hk::Int32 postShaderError(const char* message) { return printShaderError(nullptr, message); }
