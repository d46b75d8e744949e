// The sky box: a cube of +-100 drawn through the host's GL program factory, forced to the
// far plane so that it lies behind everything, showing the sky colour or a cube map.
#include "sky/qw_skybox.h"

#include <cmath>
#include <cstring>

#include "gl/qw_gpurender.h"
#include "hostkit/container.h"
#include "hostkit/glfactory.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/viewport.h"
#include "quartzwick.h"
#include "qw_guard.h"
#include "sky/qw_sky_lookup.h"
#include "sky/qw_sky_params.h"

namespace {

// 36 vertices: six faces, two triangles per face, three corners per triangle.
constexpr int kVertices = 36;
// One plain array of x, y, z per vertex for each of positions, colours and normals: 36 × 3 × 4 =
// 432 bytes.
constexpr std::size_t kArrayBytes = kVertices * 3 * sizeof(float);  // 432
constexpr int kRecordFloats = 9;                                    // position, normal, colour
// Bytes in the interleaved segment of the host's vertex buffer: 36 records of 9 floats, 36 × 9 × 4
// = 1296, so records lie 36 bytes apart.
constexpr hk::Int32 kSegmentBytes = kVertices * kRecordFloats * sizeof(float);  // 1296
// The same units as QW_AMBIENT_CUBE_UNIT and QW_SPECULAR_CUBE_UNIT in the lookup header.
constexpr hk::Int32 kAmbientUnit = 15;
constexpr hk::Int32 kSpecularUnit = 16;

// Process-wide: shared by every sky.
float* g_positions = nullptr;
float* g_colors = nullptr;
float* g_normals = nullptr;
// Descriptor lists made by makeSkyBoxDescriptors and passed to the factory on every draw;
// freeSkyBoxGlobals frees them together with the vertex arrays.
hk::HostArray<hk::GLVertexAttribute>* g_attributes = nullptr;
hk::HostArray<hk::GLVertexInput>* g_inputs = nullptr;

// One cube face: four corners in order, and a colour written to every vertex of the face.
struct Face {
  float corners[4][3];
  float color[3];
};
// Two triangles a, b, c and a, c, d per face.
constexpr Face kFaces[6] = {
    {{{100, -100, 100}, {100, 100, 100}, {-100, 100, 100}, {-100, -100, 100}}, {1, 1, 1}},
    {{{100, -100, -100}, {100, 100, -100}, {100, 100, 100}, {100, -100, 100}}, {1, 0, 1}},
    {{{-100, -100, 100}, {-100, 100, 100}, {-100, 100, -100}, {-100, -100, -100}}, {0, 1, 0}},
    {{{100, 100, 100}, {100, 100, -100}, {-100, 100, -100}, {-100, 100, 100}}, {0, 0, 1}},
    {{{100, -100, -100}, {100, -100, 100}, {-100, -100, 100}, {-100, -100, -100}}, {1, 0, 0}},
    {{{100, -100, -100}, {100, 100, -100}, {-100, 100, -100}, {-100, -100, -100}}, {1, 1, 1}},
};

// Frees the three arrays and nulls them, so the next ensureSkyVertexData call builds them again.
void freeSkyVertexData() {
  hk::MemFree(g_positions);
  hk::MemFree(g_colors);
  hk::MemFree(g_normals);
  g_positions = g_colors = g_normals = nullptr;
}

// Builds the vertex arrays once for the process, and later calls return at once while all three
// exist. When any array is missing, all three are freed and made again, so a partly failed earlier
// attempt is retried whole. Each face yields six vertices from corners 0, 1, 2, 0, 2, 3; for
// example, vertex 7 is face 1, corner 1. Every normal is (0,1,0), and the vertex shader derives
// its normal from the position instead.
bool ensureSkyVertexData() {
  if (g_positions && g_colors && g_normals) return true;
  freeSkyVertexData();
  g_positions = static_cast<float*>(hk::MemAlloc(kArrayBytes, HK_HERE));
  g_colors = static_cast<float*>(hk::MemAlloc(kArrayBytes, HK_HERE));
  g_normals = static_cast<float*>(hk::MemAlloc(kArrayBytes, HK_HERE));
  if (!g_positions || !g_colors || !g_normals) return false;
  static constexpr int kOrder[6] = {0, 1, 2, 0, 2, 3};
  int v = 0;
  for (const Face& f : kFaces)
    for (int corner : kOrder) {
      for (int k = 0; k < 3; ++k) {
        g_positions[3 * v + k] = f.corners[corner][k];
        g_colors[3 * v + k] = f.color[k];
        g_normals[3 * v + k] = k == 1 ? 1.0f : 0.0f;
      }
      ++v;
    }
  return true;
}

// The factory's compile-error callback: prints a header and the message to the console, run
// through qwGuard with 0 as its fallback, and answers 0.
hk::Int32 printSkyShaderError(const char* message) {
  return qwGuard(hk::Int32(0), "the sky box's compile-error callback", nullptr, [&] {
    hk::ConsolePrint("QUARTZWICK SKY :  Generated Errors");
    hk::ConsolePrint(message ? message : "");
    return hk::Int32(0);
  });
}

// Locked and bound to the view; released on every way out of the draw.
struct FactoryUse {
  // Set only after Lock has succeeded, so the destructor unbinds, detaches from the view and
  // unlocks only a factory this draw locked.
  hk::GLProgramFactory* factory = nullptr;
  ~FactoryUse() {
    if (!factory) return;
    factory->UnbindPrograms();
    factory->BindToView(nullptr);
    factory->Unlock();
  }
};

// The view's lights, in one host allocation for the draw.
struct LightList {
  // The destructor frees it on every return; it stays null when the view has no lights.
  const hk::ViewLight** lights = nullptr;
  ~LightList() { hk::MemFree(lights); }
};

// Declares the uniforms and shader lines, compiles them into the factory, and answers true when
// every stage has a program. The vertex stage places the cube with pv_mat and passes the
// position's direction as the normal. The fragment stage turns that direction into the sky's frame
// with skymat, and takes skyColor, or the cube map at level skyLOD when useCubemap is above 0. It
// then scales by skyIntensity, applies qwPictureColor and sets alpha to 1.
bool declareAndCompile(hk::GLProgramFactory& f) {
  f.AddStandardParameters(hk::GLPARAM_EYEPOSITION | hk::GLPARAM_OBJECTMATRIX | hk::GLPARAM_LIGHTS |
                              hk::GLPARAM_VIEWMATRICES,
                          0);
  f.PrepareParameters();
  f.AddUniform(QW_STAGE_FRAGMENT, GLSL_TYPE_FLOAT, "skyLOD");
  f.AddUniform(QW_STAGE_FRAGMENT, GLSL_TYPE_FLOAT, "skyIntensity");
  f.AddUniform(QW_STAGE_FRAGMENT, GLSL_TYPE_FLOAT, "useCubemap");
  f.AddUniform(QW_STAGE_FRAGMENT, GLSL_TYPE_VEC3, "skyColor");
  f.AddUniform(QW_STAGE_FRAGMENT, GLSL_TYPE_MAT3, "skymat");
  f.AddUniform(QW_STAGE_FRAGMENT, GLSL_TYPE_SAMPLERCUBE, "cubemap");
  f.AddUniform(QW_STAGE_VERTEX, GLSL_TYPE_MAT4, "pv_mat");
  f.AddLine(QW_STAGE_VERTEX, "oposition = (pv_mat * vec4(iposition.xyz, 1.0));");
  f.AddLine(QW_STAGE_VERTEX, "ocolor = vec4(icolor.rgb, 1.0);");
  f.AddLine(QW_STAGE_VERTEX, "onormal = vec4(normalize( iposition.xyz), 1.0);");
  f.AddLine(QW_STAGE_FRAGMENT, "vec3 sN =  normal.xyz *skymat;");
  f.AddLine(QW_STAGE_FRAGMENT, "ocolor.rgb = skyColor;");
  f.AddLine(QW_STAGE_FRAGMENT, "if(useCubemap>0.0 ){ocolor.rgb= max(textureLod(cubemap,sN,skyLOD).rgb, vec3(0));}");
  f.AddLine(QW_STAGE_FRAGMENT, "ocolor.rgb *= skyIntensity;");
  // The view's frame is half float: a bright sun times the intensity is held, not infinite.
  f.AddGlobalCode(QW_STAGE_FRAGMENT, QW_PICTURE_COLOR_GLSL);
  f.AddLine(QW_STAGE_FRAGMENT, "ocolor.rgb = qwPictureColor(ocolor.rgb);");
  f.AddLine(QW_STAGE_FRAGMENT, "ocolor.a = 1.0;");
  f.Compile(printSkyShaderError);
  return f.HasPrograms(hk::GLSTAGE_ALL);
}

}  // namespace

// The plug-in's GLSL type and stage codes are the ones the host's factory takes.
constexpr bool sameCode(hk::Int32 ours, hk::Int32 host) { return ours == host; }
// A compile-time check that the plug-in's own type and stage codes can be passed to the factory
// unchanged.
static_assert(sameCode(GLSL_TYPE_FLOAT, hk::GLSLTYPE_FLOAT) && sameCode(GLSL_TYPE_VEC3, hk::GLSLTYPE_VEC3) &&
              sameCode(GLSL_TYPE_MAT3, hk::GLSLTYPE_MAT3) && sameCode(GLSL_TYPE_MAT4, hk::GLSLTYPE_MAT4) &&
              sameCode(GLSL_TYPE_SAMPLERCUBE, hk::GLSLTYPE_SAMPLERCUBE));
static_assert(sameCode(QW_STAGE_VERTEX, hk::GLSTAGE_VERTEX) && sameCode(QW_STAGE_FRAGMENT, hk::GLSTAGE_FRAGMENT));

// Makes three attribute and three input descriptors, for position, normal and colour. Calling
// freeSkyBoxGlobals first also frees the vertex arrays, which the next draw rebuilds. On any
// failure both lists are freed and false is returned.
bool makeSkyBoxDescriptors() {
  freeSkyBoxGlobals();
  g_attributes = hk::HostArray<hk::GLVertexAttribute>::Alloc(HK_HERE);
  g_inputs = hk::HostArray<hk::GLVertexInput>::Alloc(HK_HERE);
  if (!g_attributes || !g_inputs || !g_attributes->Resize(3, HK_HERE) || !g_inputs->Resize(3, HK_HERE)) {
    hk::HostArray<hk::GLVertexAttribute>::Free(g_attributes);
    hk::HostArray<hk::GLVertexInput>::Free(g_inputs);
    return false;
  }
  static const char* const kAttributeNames[3] = {"attrib0", "attrib1", "attrib2"};
  // Byte offsets within a 36-byte record: position at 0, normal after 3 floats (12) and colour
  // after 6 floats (24), the layout drawSkyBox writes.
  static constexpr hk::Int32 kOffsets[3] = {0, 12, 24};
  static constexpr hk::Int32 kIndices[3] = {0, 2, 3};
  static const char* const kDeclarations[3] = {"vec3 iposition = attrib0.xyz", "vec3 inormal = attrib1.xyz",
                                               "vec3 icolor = attrib2.xyz"};
  static const char* const kInputNames[3] = {"iposition", "inormal", "icolor"};
  for (hk::Int32 i = 0; i < 3; ++i) {
    hk::GLVertexAttribute& a = (*g_attributes)[i];
    a.name = kAttributeNames[i];
    a.glslType = "vec3";
    a.dataType = hk::GLDATA_FLOAT;
    a.components = 3;
    a.offset = kOffsets[i];
    // 1296 / 36 = 36 bytes, one record of 9 floats.
    a.stride = kSegmentBytes / kVertices;
    a.index = kIndices[i];
    hk::GLVertexInput& in = (*g_inputs)[i];
    in.declaration = kDeclarations[i];
    in.name = kInputNames[i];
    in.flat = 0;
    in.keyMask = 0;
    in.minGLVersion = 0;
    in.userTag = 0;
    in.firstStage = hk::GLSTAGE_VERTEX;
    in.lastStage = hk::GLSTAGE_FRAGMENT;
  }
  return true;
}

void freeSkyBoxGlobals() {
  hk::HostArray<hk::GLVertexAttribute>::Free(g_attributes);
  hk::HostArray<hk::GLVertexInput>::Free(g_inputs);
  freeSkyVertexData();
}

// Draws only in a lit, non-preview view, once the sky's GL loading has succeeded and the
// process-wide data exists. It fills the sky's segment when needed, gets a factory for the sky's
// inputs and compiles programs the first time. It then sets the uniforms and the cube map and
// draws the 36 vertices at the far plane. The mode picks the texture: irradiance uses the ambient
// cube map on unit 15, prefiltered uses the specular one on unit 16, and any other mode uses the
// flat sky colour.
bool drawSkyBox(qwSkyBoxState& state, hk::Node* sky, hk::View* view, double blur, hk::Int32 mode) {
  if (!sky || !view || view->IsPreview()) return false;
  if (!qwEnsureGL(state.gl, "QuartzWick Error: QuartzWick Sky Failed to initialize.")) return false;
  if (view->GetParameter(hk::VIEWPARAM_SHADING).GetInt32() != hk::VIEWSHADING_LIT) return false;
  if (!ensureSkyVertexData() || !g_attributes || !g_inputs) return false;

  hk::VertexBuffer* buffer = hk::GetVertexBuffer(view, sky, 0);
  if (!buffer) return false;
  // The segment is refilled when the host marks the buffer as needing data, when the buffer is not
  // the one the segment came from, or when there is no segment yet. Otherwise the segment written
  // before is drawn again.
  if (buffer->NeedsData() || state.buffer != buffer || !state.segment) {
    state.segment = buffer->AllocSegment(kSegmentBytes);
    // The buffer is kept only with a segment, so a failed allocation forces a new attempt on the
    // next draw.
    state.buffer = state.segment ? buffer : nullptr;
    if (!state.segment) return false;
    auto* out = static_cast<float*>(buffer->Map(state.segment, hk::VERTEXMAP_WRITE));
    if (!out) {
      buffer->Unmap(state.segment);
      return false;
    }
    // Interleaves the arrays into records of position, normal and colour, matching the descriptor
    // offsets 0, 12 and 24.
    for (int v = 0; v < kVertices; ++v) {
      std::memcpy(out + kRecordFloats * v + 0, g_positions + 3 * v, 3 * sizeof(float));
      std::memcpy(out + kRecordFloats * v + 3, g_normals + 3 * v, 3 * sizeof(float));
      std::memcpy(out + kRecordFloats * v + 6, g_colors + 3 * v, 3 * sizeof(float));
    }
    buffer->Unmap(state.segment);
    buffer->SetNeedsData(false);
  }

  const hk::Int32 lightCount = view->GetLightCount();
  LightList lights;
  if (lightCount > 0) {
    // A copy of the view's light pointers in one array, the form SetLights takes.
    lights.lights = static_cast<const hk::ViewLight**>(hk::MemAlloc(sizeof(hk::ViewLight*) * std::size_t(lightCount), HK_HERE));
    if (!lights.lights) return false;
    for (hk::Int32 i = 0; i < lightCount; ++i) lights.lights[i] = view->GetLight(i);
  }

  hk::GLProgramFactory* factory = hk::GetGLProgramFactory(view, sky, 0, g_inputs->GetData(), g_inputs->GetCount(),
                                                          g_attributes->GetData(), g_attributes->GetCount());
  // FactoryUse is made only after Lock succeeds, so a factory whose lock failed is never unlocked.
  if (!factory || !factory->Lock()) return false;
  FactoryUse use{factory};
  factory->BindToView(view);

  // Programs are declared and compiled only once per factory; later draws reuse them and skip
  // PrepareLights.
  if (!factory->HasPrograms(hk::GLSTAGE_ALL)) {
    if (!declareAndCompile(*factory)) {
      hk::ConsolePrint("QUARTZWICK : QW Sky failed to compile shader");
      return false;
    }
    if (lightCount > 0) factory->PrepareLights(lightCount);
  }

  view->SetDrawMatrix(nullptr, hk::Matrix());
  if (!factory->BindPrograms()) return false;

  // Row-vector matrices: orientation x projection, handed over in the same order.
  double orientation[4][4], projection[4][4];
  view->GetMatrix(hk::VIEWMATRIX_ORIENTATION, orientation);
  view->GetMatrix(hk::VIEWMATRIX_PROJECTION, projection);
  float pv[16];
  // pv = orientation × projection, with row r, column c stored at pv[r*4+c]; for example, pv[1] is
  // row 0 of orientation dotted with column 1 of projection.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      double s = 0.0;
      for (int k = 0; k < 4; ++k) s += orientation[r][k] * projection[k][c];
      pv[r * 4 + c] = float(s);
    }
  factory->SetMatrix4(factory->FindUniform(QW_STAGE_VERTEX, "pv_mat"), pv);

  if (lightCount > 0) {
    static constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    factory->SetLights(lights.lights, lightCount, kIdentity);
  }
  factory->SetVector(factory->FindUniform(QW_STAGE_FRAGMENT, "eyeposition"), view->GetCameraMatrix().off, 1.0);
  factory->SetObjectMatrix(hk::Matrix());
  // The blur is scaled to a level of detail: blur 0.5 gives level 3.5.
  factory->SetFloat(factory->FindUniform(QW_STAGE_FRAGMENT, "skyLOD"), float(blur * 7.0));

  float skymat[9];
  skyAxesForGL(sky->GetMg(), skymat);
  factory->SetMatrix3(factory->FindUniform(QW_STAGE_FRAGMENT, "skymat"), skymat);

  const hk::Container& bc = sky->GetDataInstance();
  // Stored in sRGB; the frame is linear, and the intensity scales linear light.
  factory->SetVector(factory->FindUniform(QW_STAGE_FRAGMENT, "skyColor"), srgbToLinear(bc.GetVector(QW_SKY_COLOR)),
                     1.0);
  factory->SetFloat(factory->FindUniform(QW_STAGE_FRAGMENT, "skyIntensity"),
                    float(bc.GetFloat(QW_SKY_BACKGROUND_INTENSITY, 0.0)));

  // In any mode without a cube map, the name stays 0 on unit 16, and useCubemap 0 keeps the shader
  // on skyColor.
  GLuint cubemap = 0;
  hk::Int32 unit = kSpecularUnit;
  float useCubemap = 0.0f;
  if (mode == QW_SKY_MODE_IRRADIANCE) {
    cubemap = GLuint(bc.GetInt32(QW_SKY_AMBIENT_CUBEMAP));
    unit = kAmbientUnit;
    useCubemap = 1.0f;
  } else if (mode == QW_SKY_MODE_PREFILTERED) {
    cubemap = GLuint(bc.GetInt32(QW_SKY_SPECULAR_CUBEMAP));
    useCubemap = 1.0f;
  }
  factory->SetFloat(factory->FindUniform(QW_STAGE_FRAGMENT, "useCubemap"), useCubemap);

  // Binds directly to the program the factory made current, so the sampler is set on the program
  // that draws. A program without a "cubemap" uniform gets no binding, and the active unit is put
  // back afterwards.
  GLint program = 0, activeUnit = GL_TEXTURE0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &program);
  glGetIntegerv(GL_ACTIVE_TEXTURE, &activeUnit);
  const GLint location = glGetUniformLocation(GLuint(program), "cubemap");
  if (location >= 0) {
    glActiveTexture(GLenum(GL_TEXTURE0 + unit));
    glBindTexture(GL_TEXTURE_CUBE_MAP, cubemap);
    glUniform1i(location, unit);
  }
  glActiveTexture(GLenum(activeUnit));

  // Forced to the far plane: behind everything the view drew, whatever the box's size.
  GLfloat depthRange[2] = {0.0f, 1.0f};
  // The current range is saved so it can be restored after the draw.
  glGetFloatv(GL_DEPTH_RANGE, depthRange);
  glDepthRange(1.0, 1.0);
  // Depth clamp stops the ±100 cube's fragments from being clipped by the near or far plane, so
  // the range (1,1) can place all of them at the far depth.
  glEnable(GL_DEPTH_CLAMP);

  hk::Int32 attributeCount = 0;
  const hk::GLAttributeBinding* attributes = factory->GetAttributeInfo(attributeCount);
  const hk::VertexRange range{0, kVertices, 0};
  const bool drawn = hk::DrawVertexSegment(view, state.segment, hk::GLPRIMITIVE_TRIANGLES, &range, 1, attributes,
                                           attributeCount);

  // The depth state is restored whether or not the draw succeeded.
  glDisable(GL_DEPTH_CLAMP);
  glDepthRange(depthRange[0], depthRange[1]);
  return drawn;
}
