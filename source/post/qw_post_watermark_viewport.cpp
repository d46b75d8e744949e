// The watermark in the viewport: one program through the host's GL program factory,
// drawn over the view's colour by the same placement rule as the final render.
#include <string>

#include "gl/qw_gl.h"
#include "gl/qw_gpurender.h"
#include "hostkit/bitmap.h"
#include "hostkit/container.h"
#include "hostkit/glfactory.h"
#include "hostkit/matshader.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/videopost.h"
#include "hostkit/viewport.h"
#include "material/qw_material_viewport.h"
#include "post/qw_post.h"
#include "post/qw_post_program_data.h"
#include "post/qw_post_watermark.h"

namespace {

// Indices into the handle array, in the same order as the names below.
enum : int { U_TEXSIZE, U_TEXTURE1, U_TEXTURE2, U_OPACITY, U_ANCHOR, U_FACTORS, U_COUNT };
constexpr const char* kNames[U_COUNT] = {"texsize", "Texture1", "Texture2", "float_1", "vector2_1", "vector2_2"};

using watermarkFactoryData = postProgramData<U_COUNT>;
constexpr char kWatermarkSource[] = "source\\post\\qw_post_watermark";

// The image keeps its rows: host row y, from the top, is texture row y, and so is the
// frame's, so the target's point from the top is objectcoord.y itself.
bool buildProgram(hk::GLProgramFactory* f, watermarkFactoryData& data) {
  // The factory sets up its parameters first; if that fails no program is built and the draw is
  // skipped.
  if (!f->PrepareParameters()) return false;
  f->AddUniform(hk::GLSTAGE_VERTEX, GLSL_TYPE_VEC2, kNames[U_TEXSIZE]);
  f->AddUniform(hk::GLSTAGE_FRAGMENT, GLSL_TYPE_SAMPLER2D, kNames[U_TEXTURE1]);
  f->AddUniform(hk::GLSTAGE_FRAGMENT, GLSL_TYPE_SAMPLER2D, kNames[U_TEXTURE2]);
  f->AddUniform(hk::GLSTAGE_FRAGMENT, GLSL_TYPE_FLOAT, kNames[U_OPACITY]);
  f->AddUniform(hk::GLSTAGE_FRAGMENT, GLSL_TYPE_VEC2, kNames[U_ANCHOR]);
  f->AddUniform(hk::GLSTAGE_FRAGMENT, GLSL_TYPE_VEC2, kNames[U_FACTORS]);
  f->AddLine(hk::GLSTAGE_VERTEX, "oposition = vec4(iposition.xy, -1.0, 1.0);");
  f->AddLine(hk::GLSTAGE_VERTEX, "objectcoord = vec4(.5 * (iposition.xy + vec2(1.0)), 0.0, 0.0);");
  f->AddLine(hk::GLSTAGE_VERTEX, "objectcoord.xy = objectcoord.xy * texsize.xy;");
  f->AddLine(hk::GLSTAGE_FRAGMENT, "vec4 Bgrd = texture2D(Texture1, objectcoord.xy);");
  // Equals objectcoord * k - (k - 1) * anchor, the same placement rule ExecuteRender uses.
  f->AddLine(hk::GLSTAGE_FRAGMENT, "vec2 Fcord = -vector2_1 * (vector2_2 - 1.0) + objectcoord.xy * vector2_2;");
  f->AddLine(hk::GLSTAGE_FRAGMENT, "vec4 Fgrd = texture2D(Texture2, Fcord);");
  // edgeclamp is 1 only when Fcord lies within 0..1 on both axes, so outside the image the
  // background shows through.
  f->AddLine(hk::GLSTAGE_FRAGMENT, "vec2 edgeclamp = min(step(vec2(0.0), Fcord), step(Fcord, vec2(1.0)));");
  // float_1 holds 1 - opacity, so Fmix matches the blend factor the render computes.
  f->AddLine(hk::GLSTAGE_FRAGMENT, "float Fmix = min(edgeclamp.x, edgeclamp.y) * (Fgrd.a - float_1);");
  f->AddLine(hk::GLSTAGE_FRAGMENT, "ocolor.rgb = mix(Bgrd.rgb, Fgrd.rgb, vec3(clamp(Fmix, 0.0, 1.0)));");
  // The background's alpha is kept; only colour is blended.
  f->AddLine(hk::GLSTAGE_FRAGMENT, "ocolor.a = Bgrd.a;");
  if (!f->Compile(postShaderError)) return false;
  // texsize is declared in the vertex stage, so it is looked up there; every other name is looked
  // up in the fragment stage.
  for (int u = 0; u < U_COUNT; ++u)
    data.handles[u] = f->FindUniform(u == U_TEXSIZE ? hk::GLSTAGE_VERTEX : hk::GLSTAGE_FRAGMENT, kNames[u]);
  data.geometry = f->GetAttributeInfo(data.geometryCount);
  return true;
}

}  // namespace

// Only colour is read, so no depth is requested.
hk::UInt32 qw_Post_Watermark::PrepareViewport(hk::Node*, hk::Document*, hk::View*) {
  return hk::VIDEOPOST_WANTS_COLOR;
}

void qw_Post_Watermark::Free(hk::Node* node) { hk::FreeNodeGLPrograms(node, hk::GLPROGRAMS_ALL); }

bool qw_Post_Watermark::DrawViewport(hk::Node* node, hk::View* view, hk::ViewFrame* frame, hk::Int32 color,
                                     hk::Int32, hk::Int32 drawType) {
  if (drawType != hk::VIDEOPOST_DRAW_AFTER_OBJECTS || !node || !view || !frame) return false;
  // Shares lastViewFrame with nothing else; other documents' views draw at most once per scene
  // frame.
  if (!isNewViewFrame(node->GetDocument(), lastViewFrame)) return false;
  const hk::Bitmap* image = chosenImage(node);
  if (!image || !qwEnsureGL(glLoad, QW_POST_INIT_ERROR)) return false;
  double a = 0.0, b = 0.0;
  // Both scale factors must be positive, because texsize below divides by them.
  if (!frame->GetScale(hk::VIEWFRAME_MAIN, a, b) || !(float(a) > 0.0f) || !(float(b) > 0.0f)) return false;
  hk::Int32 W = 0, H = 0;
  if (!frame->GetSize(hk::VIEWFRAME_MAIN, hk::VIEWFRAME_PIXELS, W, H) || W < 1 || H < 1) return false;
  watermarkPlacement place;
  if (!placement(node, float(W), float(H), image, place)) return false;
  const hk::GLVertexInput* inputs = nullptr;
  const hk::GLVertexAttribute* attributes = nullptr;
  hk::Int32 inputCount = 0, attributeCount = 0;
  if (!hk::GetVideoPostGeometry(view, inputs, inputCount, attributes, attributeCount)) return false;
  hk::GLProgramFactory* f =
      hk::GetVideoPostProgramFactory(view, node, 0, inputs, inputCount, attributes, attributeCount);
  watermarkFactoryData* data = preparePostProgram<watermarkFactoryData, kWatermarkSource>(
      f, view, [](hk::GLProgramFactory* factory, watermarkFactoryData& d) { return buildProgram(factory, d); });
  if (!data) return false;
  // Blending is turned off so the program's output replaces the frame; the earlier state is
  // restored after the draw.
  const bool blend = glIsEnabled(GL_BLEND) == GL_TRUE;
  glDisable(GL_BLEND);
  const hk::Container& bc = node->GetDataInstance();
  const hk::Int32* u = data->handles;
  // objectcoord then spans 0..1/a by 0..1/b; for example a = 0.5 gives 0..2.
  f->SetVector(u[U_TEXSIZE], hk::Vector(1.0 / a, 1.0 / b, 0.0));
  // Passed inverted, as the amount the shader subtracts from the image's alpha.
  f->SetFloat(u[U_OPACITY], float(1.0 - bc.GetFloat(QW_WM_OPACITY)));
  f->SetVector(u[U_ANCHOR], hk::Vector(place.ax, place.ay, 0.0));
  f->SetVector(u[U_FACTORS], hk::Vector(place.kx, place.ky, 0.0));
  f->BindTexture(u[U_TEXTURE1], frame->GetTexture(color), hk::GLTEXTURE_2D);
  // 8-bit images hold sRGB; the frame is linear.
  const bool drawn = f->BindBitmap(u[U_TEXTURE2], image, hk::TEXUPLOAD_LINEAR | hk::TEXUPLOAD_SRGB, 0, 0) &&
                     hk::DrawVideoPostGeometry(view, data->geometry, data->geometryCount);
  // Textures and the program are unbound whether or not the draw happened.
  f->BindTexture(u[U_TEXTURE1], 0, hk::GLTEXTURE_2D);
  f->BindTexture(u[U_TEXTURE2], 0, hk::GLTEXTURE_2D);
  f->UnbindPrograms();
  if (blend) glEnable(GL_BLEND);
  return drawn;
}
