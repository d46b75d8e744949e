// Views: the host's own drawing of a document into a frame buffer with colour, normal
// and depth textures, from the scene camera, with one small built-in shader.
#define GL_GLEXT_PROTOTYPES
#include <GL/glcorearb.h>

#include <algorithm>
#include <initializer_list>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "hostkit/bitmap.h"
#include "hostkit/container.h"
#include "hostkit/geometry.h"
#include "hostkit/host.h"
#include "hostkit/matshader.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/plugin.h"
#include "hostkit/shader.h"
#include "hostkit/viewport.h"
#include "hostkit/videopost.h"
#include "host_internal.h"

namespace hk {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kAmbient = 0.1f;

// ---- small maths on the host's vectors ----

double dot(const Vector& a, const Vector& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vector cross(const Vector& a, const Vector& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double length(const Vector& v) { return std::sqrt(dot(v, v)); }
Vector normalized(const Vector& v, const Vector& fallback) {
  const double l = length(v);
  return l > 1e-12 ? v * (1.0 / l) : fallback;
}
Vector transformPoint(const Matrix& m, const Vector& p) { return m.off + m.v1 * p.x + m.v2 * p.y + m.v3 * p.z; }

// ---- geometry ----

struct Vertex {
  float p[3];
  float n[3];
  float uv[2];
};

struct Mesh {
  GLuint vao = 0, vbo = 0;
};

void setupAttributes() {
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void*>(offsetof(Vertex, p)));
  glEnableVertexAttribArray(1);
  glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void*>(offsetof(Vertex, n)));
  glEnableVertexAttribArray(2);
  glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void*>(offsetof(Vertex, uv)));
}

// ---- the host's shader ----

const char* const kVertexShader = R"(#version 150 core
in vec3 aPosition;
in vec3 aNormal;
in vec2 aUV;
uniform mat4 uViewProjection;
uniform mat4 uModel;
uniform mat3 uNormalMatrix;
out vec3 vWorldPosition;
out vec3 vNormal;
out vec2 vUV;
void main() {
  vec4 world = uModel * vec4(aPosition, 1.0);
  vWorldPosition = world.xyz;
  vNormal = uNormalMatrix * aNormal;
  vUV = aUV;
  gl_Position = uViewProjection * world;
}
)";

const char* const kFragmentShader = R"(#version 150 core
in vec3 vWorldPosition;
in vec3 vNormal;
in vec2 vUV;
uniform vec3 uColor;
uniform sampler2D uColorMap;  // a standard material's colour shader, baked (linear)
uniform int uColorMapOn;
uniform vec3 uEye;
uniform float uAmbient;
uniform vec2 uSpotCos;  // cosines of the inner and outer cone angles
uniform int uLightCount;
uniform int uLightType[8];
uniform vec3 uLightPosition[8];
uniform vec3 uLightDirection[8];  // where the light travels: the light's +Z
uniform vec3 uLightColor[8];
uniform vec3 uLightShadowColor[8];
)";

// The rest of the host's fragment shader, after ViewportShadowCode.
const char* const kFragmentMain = R"(
out vec4 fColor;
out vec4 fNormal;
void main() {
  vec3 n = normalize(vNormal);
  vec3 v = normalize(uEye - vWorldPosition);
  // Two-sided: the back of a plane is lit like its front.
  if (dot(n, v) < 0.0) n = -n;
  vec3 base = uColorMapOn != 0 ? texture(uColorMap, vUV).rgb : uColor;
  vec3 c = uAmbient * base;
  for (int i = 0; i < uLightCount; ++i) {
    vec3 l;
    float k = 1.0;
    if (uLightType[i] == 3) {
      l = -uLightDirection[i];
    } else {
      l = normalize(uLightPosition[i] - vWorldPosition);
      if (uLightType[i] == 1) k = smoothstep(uSpotCos.y, uSpotCos.x, dot(-l, uLightDirection[i]));
    }
    float nl = dot(n, l);
    if (nl <= 0.0) continue;
    float highlight = 0.25 * pow(max(dot(n, normalize(l + v)), 0.0), 32.0);
    // Where the light is shadowed it takes its shadow's colour, as in the final render.
    vec3 lc = k * uLightColor[i] * mix(uLightShadowColor[i], vec3(1.0), hk_shadow(i, vWorldPosition));
    c += lc * (base * nl + vec3(highlight));
  }
  fColor = vec4(c, 1.0);
  fNormal = vec4(n, 1.0);
}
)";

struct Program {
  GLuint id = 0;
  GLint viewProjection = -1, model = -1, normalMatrix = -1, color = -1, colorMap = -1, colorMapOn = -1, eye = -1,
        ambient = -1, spotCos = -1,
        lightCount = -1, lightType = -1, lightPosition = -1, lightDirection = -1, lightColor = -1,
        lightShadowColor = -1;
};

// The small program of View::DrawPolygon: points arrive in clip space.
struct PolyVertex {
  float clip[4];
  float color[3];
};

struct PolygonProgram {
  GLuint id = 0, vao = 0, vbo = 0;
};

const char* const kPolygonVertexShader = R"(#version 150 core
in vec4 aClip;
in vec3 aColor;
out vec3 vColor;
void main() {
  vColor = aColor;
  gl_Position = aClip;
}
)";

const char* const kPolygonFragmentShader = R"(#version 150 core
in vec3 vColor;
out vec4 fColor;
void main() { fColor = vec4(vColor, 1.0); }
)";

// Shadow lookups shared by the host's programs. Matrix rows give (u w, v w, depth, w) with
// depth linear along the light, so one bias suits near and far alike; the 2 x 2 hardware
// comparison filter under 3 x 3 taps softens the edge over a few texels.
const char* const kShadowCode = R"(
uniform sampler2DArrayShadow hk_shadowMap;
uniform int hk_shadowOn[8];
uniform mat4 hk_shadowMatrix[8];
float hk_shadow(int i, vec3 p) {
  if (hk_shadowOn[i] == 0) return 1.0;
  vec4 s = hk_shadowMatrix[i] * vec4(p, 1.0);
  if (s.w <= 0.0) return 1.0;
  vec2 uv = s.xy / s.w;
  // Outside the map nothing was drawn that could shade the point.
  if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0))) || s.z >= 1.0) return 1.0;
  vec2 texel = 1.0 / vec2(textureSize(hk_shadowMap, 0).xy);
  float lit = 0.0;
  for (int y = -1; y <= 1; ++y)
    for (int x = -1; x <= 1; ++x) lit += texture(hk_shadowMap, vec4(uv + vec2(x, y) * texel, float(i), s.z));
  return lit / 9.0;
}
)";

// The depth pass: clip position from the same matrix, and the linear depth written with a
// slope bias so that a lit surface does not shade itself.
const char* const kDepthVertexShader = R"(#version 150 core
in vec3 aPosition;
uniform mat4 uModel;
uniform mat4 uShadow;
out float vDepth;
void main() {
  vec4 s = uShadow * (uModel * vec4(aPosition, 1.0));
  vDepth = s.z;
  gl_Position = vec4(2.0 * s.xy - vec2(s.w), (2.0 * s.z - 1.0) * s.w, s.w);
}
)";

const char* const kDepthFragmentShader = R"(#version 150 core
in float vDepth;
void main() { gl_FragDepth = vDepth + 1.5 * fwidth(vDepth) + 0.0005; }
)";

struct DepthProgram {
  GLuint id = 0;
  GLint model = -1, shadow = -1;
};

// GL objects of the one viewport context; that context lives as long as the process.
struct Resources {
  bool tried = false;  // the program was built (or failed) since the last fault switch
  bool broken = false;  // testing: make the shader fail
  Program program;
  Mesh stream;  // triangles streamed anew for every object and texture tag
  bool polygonTried = false;
  PolygonProgram polygon;
  bool depthTried = false;
  DepthProgram depth;
};

Resources& resources() {
  static Resources* r = new Resources;
  return *r;
}

// First line of a compiler log, for the one console line a person reads.
std::string firstLine(const std::string& log) {
  std::string s = log.substr(0, log.find('\n'));
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s.empty() ? "no log" : s;
}

GLuint compileStage(GLenum stage, const char* text, std::string& error) {
  GLuint s = glCreateShader(stage);
  glShaderSource(s, 1, &text, nullptr);
  glCompileShader(s);
  GLint ok = GL_FALSE;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (ok == GL_TRUE) return s;
  GLint len = 0;
  glGetShaderiv(s, GL_INFO_LOG_LENGTH, &len);
  std::string log(std::size_t(std::max(len, 1)), '\0');
  glGetShaderInfoLog(s, GLsizei(log.size()), nullptr, log.data());
  error = std::string(stage == GL_VERTEX_SHADER ? "vertex" : "fragment") + " stage: " + firstLine(log.c_str());
  glDeleteShader(s);
  return 0;
}

// Compiles and links one of the host's own programs with its attribute and output
// locations; 0 (and the reason in `error`) when it does not build.
GLuint buildHostProgram(const char* vertexText, const char* fragmentText,
                        std::initializer_list<const char*> attributes, std::initializer_list<const char*> outputs,
                        std::string& error) {
  GLuint vs = compileStage(GL_VERTEX_SHADER, vertexText, error);
  GLuint fs = vs ? compileStage(GL_FRAGMENT_SHADER, fragmentText, error) : 0;
  GLuint p = 0;
  if (vs && fs) {
    p = glCreateProgram();
    glAttachShader(p, vs);
    glAttachShader(p, fs);
    GLuint index = 0;
    for (const char* name : attributes) glBindAttribLocation(p, index++, name);
    index = 0;
    for (const char* name : outputs) glBindFragDataLocation(p, index++, name);
    glLinkProgram(p);
    GLint ok = GL_FALSE;
    glGetProgramiv(p, GL_LINK_STATUS, &ok);
    if (ok != GL_TRUE) {
      GLint len = 0;
      glGetProgramiv(p, GL_INFO_LOG_LENGTH, &len);
      std::string log(std::size_t(std::max(len, 1)), '\0');
      glGetProgramInfoLog(p, GLsizei(log.size()), nullptr, log.data());
      error = "link: " + firstLine(log.c_str());
      glDeleteProgram(p);
      p = 0;
    }
  }
  if (vs) glDeleteShader(vs);
  if (fs) glDeleteShader(fs);
  return p;
}

// Builds the program and the unit meshes once; null program id when the shader fails.
const Program* ensureProgram() {
  Resources& r = resources();
  if (r.tried) return r.program.id ? &r.program : nullptr;
  r.tried = true;
  if (r.program.id) glDeleteProgram(r.program.id);
  r.program = Program{};

  std::string error;
  const std::string fragment = std::string(kFragmentShader) + ViewportShadowCode() + kFragmentMain;
  const GLuint p = buildHostProgram(kVertexShader,
                                    r.broken ? "#version 150 core\nvoid main() { oops; }\n" : fragment.c_str(),
                                    {"aPosition", "aNormal", "aUV"}, {"fColor", "fNormal"}, error);
  if (!p) {
    ConsolePrint("Viewport: the host's shader does not compile: " + error);
    return nullptr;
  }
  Program& pr = r.program;
  pr.id = p;
  pr.viewProjection = glGetUniformLocation(p, "uViewProjection");
  pr.model = glGetUniformLocation(p, "uModel");
  pr.normalMatrix = glGetUniformLocation(p, "uNormalMatrix");
  pr.color = glGetUniformLocation(p, "uColor");
  pr.colorMap = glGetUniformLocation(p, "uColorMap");
  pr.colorMapOn = glGetUniformLocation(p, "uColorMapOn");
  pr.eye = glGetUniformLocation(p, "uEye");
  pr.ambient = glGetUniformLocation(p, "uAmbient");
  pr.spotCos = glGetUniformLocation(p, "uSpotCos");
  pr.lightCount = glGetUniformLocation(p, "uLightCount");
  pr.lightType = glGetUniformLocation(p, "uLightType");
  pr.lightPosition = glGetUniformLocation(p, "uLightPosition");
  pr.lightDirection = glGetUniformLocation(p, "uLightDirection");
  pr.lightColor = glGetUniformLocation(p, "uLightColor");
  pr.lightShadowColor = glGetUniformLocation(p, "uLightShadowColor");

  if (!r.stream.vao) {
    glGenVertexArrays(1, &r.stream.vao);
    glBindVertexArray(r.stream.vao);
    glGenBuffers(1, &r.stream.vbo);
    glBindBuffer(GL_ARRAY_BUFFER, r.stream.vbo);
    setupAttributes();
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
  }
  return &pr;
}

const PolygonProgram* ensurePolygonProgram() {
  Resources& r = resources();
  if (r.polygonTried) return r.polygon.id ? &r.polygon : nullptr;
  r.polygonTried = true;
  std::string error;
  const GLuint p = buildHostProgram(kPolygonVertexShader, kPolygonFragmentShader, {"aClip", "aColor"}, {"fColor"}, error);
  if (!p) {
    ConsolePrint("Viewport: the host's polygon shader does not compile: " + error);
    return nullptr;
  }
  GLint prevVao = 0, prevBuffer = 0;
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &prevVao);
  glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &prevBuffer);
  r.polygon.id = p;
  glGenVertexArrays(1, &r.polygon.vao);
  glBindVertexArray(r.polygon.vao);
  glGenBuffers(1, &r.polygon.vbo);
  glBindBuffer(GL_ARRAY_BUFFER, r.polygon.vbo);
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, sizeof(PolyVertex), reinterpret_cast<void*>(offsetof(PolyVertex, clip)));
  glEnableVertexAttribArray(1);
  glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, sizeof(PolyVertex),
                        reinterpret_cast<void*>(offsetof(PolyVertex, color)));
  glBindVertexArray(GLuint(prevVao));
  glBindBuffer(GL_ARRAY_BUFFER, GLuint(prevBuffer));
  return &r.polygon;
}

const DepthProgram* ensureDepthProgram() {
  Resources& r = resources();
  if (r.depthTried) return r.depth.id ? &r.depth : nullptr;
  r.depthTried = true;
  std::string error;
  const GLuint p = buildHostProgram(kDepthVertexShader, kDepthFragmentShader, {"aPosition"}, {}, error);
  if (!p) {
    ConsolePrint("Viewport: the host's shadow shader does not compile: " + error);
    return nullptr;
  }
  r.depth.id = p;
  r.depth.model = glGetUniformLocation(p, "uModel");
  r.depth.shadow = glGetUniformLocation(p, "uShadow");
  return &r.depth;
}

// ---- what the document holds ----

// The object's size as a scale of its unit shape (polygons: 1).
Vector shapeScale(const Node* n) {
  const Container& bc = n->GetDataInstance();
  switch (n->GetType()) {
    case TYPE_SPHERE: return Vector(bc.GetFloat(SPHERE_RADIUS, DEFAULT_SPHERE_RADIUS));
    case TYPE_PLANE:
      return {bc.GetFloat(PLANE_WIDTH, DEFAULT_PLANE_WIDTH), 1.0, bc.GetFloat(PLANE_HEIGHT, DEFAULT_PLANE_HEIGHT)};
    case TYPE_BOX: return bc.GetVector(BOX_SIZE, DEFAULT_BOX_SIZE);
    default: return Vector(1.0);
  }
}

// The standard material a texture tag links, or null.
const Node* tagStandardMaterial(const Node* tag, const Document* doc) {
  const Node* mat = tag ? tag->GetDataInstance().GetLink(TEXTURETAG_MATERIAL, doc) : nullptr;
  return mat && mat->GetType() == TYPE_STANDARD_MATERIAL ? mat : nullptr;
}

// What the host's plain material draws a texture tag's part in where no colour shader
// shows: the colour of the standard material it links (stored sRGB, made linear), else
// the default.
Vector tagColor(const Node* mat) {
  if (!mat) return {VIEWPORT_DEFAULT_COLOR[0], VIEWPORT_DEFAULT_COLOR[1], VIEWPORT_DEFAULT_COLOR[2]};
  return SrgbToLinear(mat->GetDataInstance().GetVector(STANDARD_COLOR, DEFAULT_STANDARD_COLOR));
}

// A shader sampled at the texel centres of a float picture, as the renderer samples it
// at a hit: its own image's size when it shows one, one texel for a flat colour, else
// VIEWPORT_SHADER_TEXTURE_SIZE. Null when the shader cannot be sampled (the renderer then
// shades with the material's colour too).
Bitmap* bakeShader(Node* shader, Document* doc) {
  RenderStart start;
  start.doc = doc;
  if (ShaderInitRender(shader, start) != SHADERINIT_OK) return nullptr;
  Int32 w = VIEWPORT_SHADER_TEXTURE_SIZE, h = VIEWPORT_SHADER_TEXTURE_SIZE;
  if (const Bitmap* image = GetShaderBitmap(shader, doc)) {
    w = std::min(image->GetBw(), VIEWPORT_SHADER_TEXTURE_MAX);
    h = std::min(image->GetBh(), VIEWPORT_SHADER_TEXTURE_MAX);
  } else if (shader->GetType() == TYPE_COLOR_SHADER) {
    w = h = 1;
  }
  Bitmap* baked = Bitmap::Alloc(__FILE__, __LINE__);
  if (baked && baked->Init(w, h, 128) == IMAGERESULT_OK) {
    std::vector<float> row(std::size_t(w) * 4u);
    ChannelData cd;
    cd.n = {0.0, 1.0, 0.0};
    cd.d = {1.0 / w, 1.0 / h, 0.0};
    for (Int32 y = 0; y < h; ++y) {
      for (Int32 x = 0; x < w; ++x) {
        cd.p = {(x + 0.5) / w, (y + 0.5) / h, 0.0};
        const Vector c = ShaderSample(shader, &cd);
        float* px = row.data() + 4 * std::size_t(x);
        px[0] = float(c.x);
        px[1] = float(c.y);
        px[2] = float(c.z);
        px[3] = 1.0f;
      }
      baked->SetLine(y, row.data());
    }
  } else {
    Bitmap::Free(baked);
  }
  ShaderFreeRender(shader);
  return baked;
}

// The texture of a standard material's colour shader, baked again only when the shader
// (or one under it) changed; 0 without a shader or when it cannot be sampled.
GLuint colorShaderTexture(Node* material, Document* doc) {
  Node* shader = material->GetDataInstance().GetLink(STANDARD_COLOR_SHADER, doc);
  if (!shader) return 0;
  Bitmap* baked = nullptr;
  const GLuint texture = MaterialTexture(
      material, VIEWPORT_COLOR_SHADER_TEXTURE, shader->Serial(), Int32(ShaderDirtyCount(shader)),
      [&]() -> const Bitmap* { return baked = bakeShader(shader, doc); },
      TEXUPLOAD_REPEAT | TEXUPLOAD_LINEAR, TEXUPLOAD_DEFAULT_ANISOTROPY,
      TEXUPLOAD_MAX_SIZE, nullptr);
  Bitmap::Free(baked);
  return texture;
}

// Vertices for GL from the host's triangles.
void toVertices(const TriangleMesh& m, std::vector<Vertex>& out) {
  out.resize(m.positions.size());
  for (std::size_t k = 0; k < out.size(); ++k) {
    const Vector &p = m.positions[k], &n = m.normals[k], &uv = m.uvs[k];
    out[k] = {{float(p.x), float(p.y), float(p.z)}, {float(n.x), float(n.y), float(n.z)}, {float(uv.x), float(uv.y)}};
  }
}

// Column-major 4 x 4 of an affine matrix.
void toGL(const Matrix& m, float out[16]) {
  const Vector* cols[4] = {&m.v1, &m.v2, &m.v3, &m.off};
  for (int c = 0; c < 4; ++c) {
    out[c * 4 + 0] = float(cols[c]->x);
    out[c * 4 + 1] = float(cols[c]->y);
    out[c * 4 + 2] = float(cols[c]->z);
    out[c * 4 + 3] = c == 3 ? 1.0f : 0.0f;
  }
}

void multiply4(const float a[16], const float b[16], float out[16]) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) {
      float s = 0;
      for (int k = 0; k < 4; ++k) s += a[k * 4 + r] * b[c * 4 + k];
      out[c * 4 + r] = s;
    }
}

// Inverse transpose of the 3 x 3 part (column-major); false when it is singular.
bool normalMatrix(const Matrix& m, float out[9]) {
  // The cofactor matrix of [v1 v2 v3] has the columns v2 x v3, v3 x v1, v1 x v2.
  const Vector c1 = cross(m.v2, m.v3), c2 = cross(m.v3, m.v1), c3 = cross(m.v1, m.v2);
  const double det = dot(m.v1, c1);
  if (std::abs(det) < 1e-30) return false;
  const double s = 1.0 / det;
  const Vector* cols[3] = {&c1, &c2, &c3};
  for (int c = 0; c < 3; ++c) {
    out[c * 3 + 0] = float(cols[c]->x * s);
    out[c * 3 + 1] = float(cols[c]->y * s);
    out[c * 3 + 2] = float(cols[c]->z * s);
  }
  return true;
}

// Bounds of every drawn object (false: none).
bool sceneBounds(const Document* doc, Vector& lo, Vector& hi) {
  lo = Vector(1e300);
  hi = Vector(-1e300);
  bool any = false;
  auto grow = [&](const Vector& p) {
    lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
    hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    any = true;
  };
  if (!doc) return false;
  ForEachObject(doc, [&](Node* n) {
    if (!IsHostGeometry(n)) return;
    const Matrix mg = n->GetMg();
    if (n->GetType() == TYPE_POLYGON) {
      if (const Container* pts = n->GetDataInstance().GetContainerInstance(POLYGON_POINTS))
        for (Int32 i = 0; i < pts->Count(); ++i) grow(transformPoint(mg, pts->DataAt(i)->GetVector()));
      return;
    }
    Vector half = shapeScale(n) * 0.5;
    if (n->GetType() == TYPE_SPHERE) half = half * 2.0;
    if (n->GetType() == TYPE_PLANE) half.y = 0.0;
    for (int c = 0; c < 8; ++c)
      grow(transformPoint(mg, {c & 1 ? half.x : -half.x, c & 2 ? half.y : -half.y, c & 4 ? half.z : -half.z}));
  });
  return any;
}

// Writes the affine row r (coefficients k, constant k0) of a column-major 4 x 4.
void setRow(float m[16], int r, const Vector& k, double k0) {
  m[0 * 4 + r] = float(k.x);
  m[1 * 4 + r] = float(k.y);
  m[2 * 4 + r] = float(k.z);
  m[3 * 4 + r] = float(k0);
}

// World to (u w, v w, linear depth, w) of a light's shadow map, fitted to the scene's
// bounds; false for lights without a map (point lights).
bool shadowMatrix(const ViewLight& l, const Vector& lo, const Vector& hi, float out[16]) {
  const Vector z = normalized(l.direction, {0, 0, 1});
  const Vector x = normalized(cross(std::abs(z.y) < 0.99 ? Vector(0, 1, 0) : Vector(1, 0, 0), z), {1, 0, 0});
  const Vector y = cross(z, x);
  const Vector centre = (lo + hi) * 0.5;
  const double radius = std::max(length(hi - lo) * 0.5, 1.0) * 1.01;
  if (l.type == LIGHT_TYPE_DISTANT) {
    const double s = 0.5 / radius;
    setRow(out, 0, x * s, 0.5 - dot(x, centre) * s);
    setRow(out, 1, y * s, 0.5 - dot(y, centre) * s);
    setRow(out, 2, z * s, 0.5 - dot(z, centre) * s);
    setRow(out, 3, Vector(), 1.0);
    return true;
  }
  if (l.type == LIGHT_TYPE_SPOT) {
    // A little wider than the cone, so its edge falls inside the map.
    const double t = std::tan(SPOT_CONE_OUTER) * 1.05;
    const double reach = std::max(length(centre - l.position) + radius, 1.0);
    const Vector kx = x * (0.5 / t) + z * 0.5, ky = y * (0.5 / t) + z * 0.5;
    setRow(out, 0, kx, -dot(kx, l.position));
    setRow(out, 1, ky, -dot(ky, l.position));
    setRow(out, 2, z * (1.0 / reach), -dot(z, l.position) / reach);
    setRow(out, 3, z, -dot(z, l.position));
    return true;
  }
  return false;
}

std::vector<ViewLight> documentLights(const Document* doc) {
  std::vector<ViewLight> lights;
  ForEachObject(doc, [&](Node* n) {
    if (n->GetType() != TYPE_LIGHT || Int32(lights.size()) >= VIEWPORT_MAX_LIGHTS) return;
    const HostLight h = ReadLight(n);
    ViewLight l;
    l.object = n;
    l.type = h.type;
    l.flags = h.shadow ? VIEWLIGHT_SHADOW : 0u;
    l.position = h.position;
    l.direction = h.direction;
    l.color = h.color;
    l.shadowColor = h.shadowColor;
    lights.push_back(l);
  });
  return lights;
}

// GL bindings that read-back touches and puts back.
struct PackState {
  GLint readFbo = 0, packBuffer = 0, alignment = 4, rowLength = 0, skipRows = 0, skipPixels = 0;
  PackState() {
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFbo);
    glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &packBuffer);
    glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
    glGetIntegerv(GL_PACK_ROW_LENGTH, &rowLength);
    glGetIntegerv(GL_PACK_SKIP_ROWS, &skipRows);
    glGetIntegerv(GL_PACK_SKIP_PIXELS, &skipPixels);
  }
  ~PackState() {
    glBindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(packBuffer));
    glPixelStorei(GL_PACK_ALIGNMENT, alignment);
    glPixelStorei(GL_PACK_ROW_LENGTH, rowLength);
    glPixelStorei(GL_PACK_SKIP_ROWS, skipRows);
    glPixelStorei(GL_PACK_SKIP_PIXELS, skipPixels);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(readFbo));
  }
};

}  // namespace

// ---- View ----

bool View::makeTargets(Targets& t, Int32 width, Int32 height) {
  GLint prevTexture = 0, prevFbo = 0, prevReadFbo = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &prevTexture);
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &prevFbo);
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &prevReadFbo);
  while (glGetError() != GL_NO_ERROR) {
  }
  auto texture = [&](GLuint& name, GLenum internal, GLenum format, GLint filter) {
    if (!name) glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(internal), width, height, 0, format, GL_FLOAT, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  };
  texture(t.color, GL_RGBA16F, GL_RGBA, GL_LINEAR);
  texture(t.normal, GL_RGBA16F, GL_RGBA, GL_NEAREST);
  texture(t.depth, GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_NEAREST);
  const GLenum made = glGetError();  // the targets' own error, before the frame buffer's
  if (!t.fbo) glGenFramebuffers(1, &t.fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t.color, 0);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, t.normal, 0);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, t.depth, 0);
  const GLenum both[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
  glDrawBuffers(2, both);
  const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  const GLenum error = glGetError();
  glDrawBuffer(GL_COLOR_ATTACHMENT0);
  glBindTexture(GL_TEXTURE_2D, GLuint(prevTexture));
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(prevFbo));
  glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(prevReadFbo));
  t.width = width;
  t.height = height;
  if (made != GL_NO_ERROR || status != GL_FRAMEBUFFER_COMPLETE || error != GL_NO_ERROR) {
    const GLenum first = made != GL_NO_ERROR ? made : status != GL_FRAMEBUFFER_COMPLETE ? status : error;
    char code[16];
    std::snprintf(code, sizeof code, "0x%04X", unsigned(first));
    const std::string size = std::to_string(width) + " x " + std::to_string(height);
    // A target the driver could not make leaves its attachment incomplete: at this size that
    // is the driver's memory running out.
    if (first == GL_OUT_OF_MEMORY || first == GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT) {
      NoteAllocationFailure();
      ConsolePrint("Viewport: the driver is out of memory for a " + size + " frame (its colour, normal and depth targets; " +
                   code + ")");
    } else {
      ConsolePrint("Viewport: the driver refuses the view's " + size + " frame buffer (" + code + ")");
    }
    freeTargets(t);
    return false;
  }
  return true;
}

void View::freeTargets(Targets& t) {
  if (t.fbo) glDeleteFramebuffers(1, &t.fbo);
  const GLuint textures[3] = {t.color, t.normal, t.depth};
  glDeleteTextures(3, textures);
  t = Targets();
}

View* View::Alloc(Int32 width, Int32 height, const char* file, int line) {
  if (width < 1 || height < 1) return nullptr;
  if (!MakeViewportContextCurrent()) return nullptr;  // making the context said why
  const Int32 version = ViewportGLVersion();
  if (version < VIEWPORT_MIN_GL_VERSION) {
    ConsolePrint("Viewport: OpenGL " + std::to_string(version / 100) + "." + std::to_string(version / 10 % 10) +
                 " is too old for the viewport, which needs 3.2 core");
    return nullptr;
  }
  GLint maxSize = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
  if (width > maxSize || height > maxSize) {
    ConsolePrint("Viewport: " + std::to_string(width) + " x " + std::to_string(height) +
                 " exceeds the largest frame the driver draws (" + std::to_string(maxSize) + ")");
    return nullptr;
  }
  void* mem = MemAlloc(sizeof(View), file, line);
  if (!mem) return nullptr;
  View* v = new (mem) View();
  v->width_ = width;
  v->height_ = height;

  if (!makeTargets(v->own_, width, height)) {
    Free(v);
    return nullptr;
  }
  v->frame_ = v->own_;
  v->SetCamera(Matrix(), DEFAULT_CAMERA_FOV);
  return v;
}

void View::Free(View*& view) {
  if (!view) return;
  View* v = view;
  view = nullptr;
  v->~View();
  MemFree(v);
}

View::~View() {
  // Material programs and their textures are the context's, not a view's: they stay for the
  // next view (a plug-in may drop its copy of an image once the host holds it uploaded).
  const bool any = own_.fbo || own_.color || enlarged_.fbo || enlarged_.color || shadowMap_ || shadowFbo_;
  if (!any) return;
  // The objects belong to the viewport context; without it they can only be left.
  if (!MakeViewportContextCurrent()) return;
  freeTargets(own_);
  freeTargets(enlarged_);
  frame_ = Targets();
  if (shadowFbo_) glDeleteFramebuffers(1, &shadowFbo_);
  if (shadowMap_) glDeleteTextures(1, &shadowMap_);
  shadowFbo_ = shadowMap_ = 0;
}

void View::SetCamera(const Matrix& cameraMg, double fovRadians) {
  camera_ = cameraMg;
  if (fovRadians > 0.0 && fovRadians < kPi) fov_ = fovRadians;
}

void View::SetClipRange(double nearDistance, double farDistance) {
  if (!(nearDistance > 0.0 && farDistance > nearDistance)) return;
  near_ = nearDistance;
  far_ = farDistance;
}

Node* View::FindCamera(const Document* doc) {
  if (!doc) return nullptr;
  Node* found = nullptr;
  ForEachObject(doc, [&](Node* n) {
    if (!found && n->GetType() == TYPE_CAMERA) found = n;
  });
  return found;
}

bool View::FrameDocument(Document* doc) {
  if (Node* cam = FindCamera(doc)) {
    SetCamera(cam->GetMg(), cam->GetDataInstance().GetFloat(CAMERA_FOV, DEFAULT_CAMERA_FOV));
    return true;
  }
  // Bounds of what Draw would show.
  Vector lo, hi;
  const bool any = sceneBounds(doc, lo, hi);
  Vector centre, extent(100.0);
  if (any) {
    centre = (lo + hi) * 0.5;
    extent = (hi - lo) * 0.5;
  }
  const double radius = std::max(length(extent), 1.0);
  const double fov = DEFAULT_CAMERA_FOV;
  const double aspect = double(width_) / double(std::max(height_, 1));
  const double vfov = 2.0 * std::atan(std::tan(fov * 0.5) / aspect);
  const double distance = 1.05 * radius / std::sin(0.5 * std::min(fov, vfov));
  const double pitch = 20.0 * kPi / 180.0;
  Matrix m;
  m.v3 = {0.0, -std::sin(pitch), std::cos(pitch)};
  m.v1 = {1.0, 0.0, 0.0};
  m.v2 = cross(m.v3, m.v1);
  m.off = centre - m.v3 * distance;
  SetCamera(m, fov);
  if (distance + radius > far_) far_ = 2.0 * (distance + radius);
  return false;
}

void View::GetViewMatrix(float out[16]) const {
  Vector x, y, z;
  CameraAxes(camera_, x, y, z);
  // Rows are the camera axes: the inverse of an orthonormal frame.
  const Vector rows[3] = {x, y, z};
  for (int r = 0; r < 3; ++r) {
    out[0 * 4 + r] = float(rows[r].x);
    out[1 * 4 + r] = float(rows[r].y);
    out[2 * 4 + r] = float(rows[r].z);
    out[3 * 4 + r] = float(-dot(rows[r], camera_.off));
  }
  out[3] = out[7] = out[11] = 0.0f;
  out[15] = 1.0f;
}

void View::GetProjectionMatrix(float out[16]) const {
  const double fx = 1.0 / std::tan(fov_ * 0.5);
  const double fy = fx * double(frame_.width) / double(std::max(frame_.height, 1));
  std::fill(out, out + 16, 0.0f);
  out[0] = float(fx);
  out[5] = float(-fy);  // camera +Y to frame-buffer row 0, the top of the picture
  out[10] = float((far_ + near_) / (far_ - near_));
  out[11] = 1.0f;  // w = distance along +Z
  out[14] = float(-2.0 * far_ * near_ / (far_ - near_));
}

// The state every plug-in drawing call finds (see viewport.h).
void View::applyFrameState() const {
  glBindFramebuffer(GL_FRAMEBUFFER, frame_.fbo);
  glViewport(0, 0, frame_.width, frame_.height);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glDisable(GL_CULL_FACE);
  glDisable(GL_DEPTH_CLAMP);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LEQUAL);
  glDepthMask(GL_TRUE);
  glDepthRange(0.0, 1.0);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glUseProgram(0);
  glBindVertexArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glActiveTexture(GL_TEXTURE0);
  glDrawBuffer(GL_COLOR_ATTACHMENT0);
  glReadBuffer(GL_COLOR_ATTACHMENT0);
}

const char* ViewportShadowCode() { return kShadowCode; }

bool View::GetShadowMatrix(Int32 index, float out[16]) const {
  if (index < 0 || index >= Int32(shadowOn_.size()) || !shadowOn_[std::size_t(index)]) return false;
  std::copy_n(shadowMatrices_.data() + 16 * std::size_t(index), 16, out);
  return true;
}

void View::BindShadows(UInt32 program) const {
  if (!program) return;
  glActiveTexture(GLenum(GL_TEXTURE0 + VIEWPORT_SHADOW_UNIT));
  glBindTexture(GL_TEXTURE_2D_ARRAY, shadowMap_);
  glActiveTexture(GL_TEXTURE0);
  // Always set: a sampler left at unit 0 would clash with a material's 2D texture there.
  glUniform1i(glGetUniformLocation(program, "hk_shadowMap"), VIEWPORT_SHADOW_UNIT);
  GLint on[VIEWPORT_MAX_LIGHTS] = {};
  float matrices[16 * VIEWPORT_MAX_LIGHTS] = {};
  const std::size_t n = std::min<std::size_t>(shadowOn_.size(), VIEWPORT_MAX_LIGHTS);
  for (std::size_t i = 0; i < n; ++i) {
    on[i] = shadowMap_ && shadowOn_[i] ? 1 : 0;
    std::copy_n(shadowMatrices_.data() + 16 * i, 16, matrices + 16 * i);
  }
  glUniform1iv(glGetUniformLocation(program, "hk_shadowOn"), VIEWPORT_MAX_LIGHTS, on);
  glUniformMatrix4fv(glGetUniformLocation(program, "hk_shadowMatrix"), VIEWPORT_MAX_LIGHTS, GL_FALSE, matrices);
}

// One depth layer per shadowing light, from every host object (plug-in objects cast none).
// The GL state it changes is put right by the applyFrameState that follows it.
void View::renderShadowMaps(Document* doc) {
  shadowOn_.assign(lights_.size(), 0);
  shadowMatrices_.assign(16 * lights_.size(), 0.0f);
  Vector lo, hi;
  if (!sceneBounds(doc, lo, hi)) return;
  Int32 needed = 0;
  for (std::size_t i = 0; i < lights_.size(); ++i) {
    if (!(lights_[i].flags & VIEWLIGHT_SHADOW)) continue;
    if (shadowMatrix(lights_[i], lo, hi, shadowMatrices_.data() + 16 * i)) {
      shadowOn_[i] = 1;
      needed = Int32(i) + 1;
    }
  }
  const DepthProgram* dp = needed > 0 ? ensureDepthProgram() : nullptr;
  if (!dp) {
    shadowOn_.assign(lights_.size(), 0);
    return;
  }
  if (needed > shadowLayers_) {
    if (!shadowMap_) glGenTextures(1, &shadowMap_);
    glActiveTexture(GL_TEXTURE0);
    GLint prev = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D_ARRAY, &prev);
    glBindTexture(GL_TEXTURE_2D_ARRAY, shadowMap_);
    glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_DEPTH_COMPONENT32F, VIEWPORT_SHADOW_SIZE, VIEWPORT_SHADOW_SIZE,
                 needed, 0, GL_DEPTH_COMPONENT, GL_FLOAT, nullptr);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
    glBindTexture(GL_TEXTURE_2D_ARRAY, GLuint(prev));
    shadowLayers_ = needed;
  }
  if (!shadowFbo_) glGenFramebuffers(1, &shadowFbo_);
  glBindFramebuffer(GL_FRAMEBUFFER, shadowFbo_);
  glDrawBuffer(GL_NONE);
  glReadBuffer(GL_NONE);
  glViewport(0, 0, VIEWPORT_SHADOW_SIZE, VIEWPORT_SHADOW_SIZE);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glDisable(GL_CULL_FACE);
  // Casters beyond the fitted depth range still shade; gl_FragDepth is clamped to 0..1.
  glEnable(GL_DEPTH_CLAMP);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LESS);
  glDepthMask(GL_TRUE);
  glDepthRange(0.0, 1.0);
  glUseProgram(dp->id);
  Resources& res = resources();
  glBindVertexArray(res.stream.vao);
  glBindBuffer(GL_ARRAY_BUFFER, res.stream.vbo);
  const float far = 1.0f;
  for (Int32 i = 0; i < needed; ++i) {
    if (!shadowOn_[std::size_t(i)]) continue;
    glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, shadowMap_, 0, i);
    glClearBufferfv(GL_DEPTH, 0, &far);
  }
  // The meshes in batches of bounded size, each batch into every layer: the depth test
  // keeps the nearest caster in any order, and any number of objects fits in memory.
  constexpr std::size_t kBatchVertices = std::size_t(1) << 18;
  struct Caster {
    float model[16];
    GLint first, count;
  };
  std::vector<Caster> casters;
  std::vector<Vertex> all, part;
  TriangleMesh mesh;
  auto drawBatch = [&] {
    if (casters.empty()) return;
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(all.size() * sizeof(Vertex)), all.data(), GL_STREAM_DRAW);
    for (Int32 i = 0; i < needed; ++i) {
      if (!shadowOn_[std::size_t(i)]) continue;
      glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, shadowMap_, 0, i);
      glUniformMatrix4fv(dp->shadow, 1, GL_FALSE, shadowMatrices_.data() + 16 * std::size_t(i));
      for (const Caster& c : casters) {
        glUniformMatrix4fv(dp->model, 1, GL_FALSE, c.model);
        glDrawArrays(GL_TRIANGLES, c.first, c.count);
      }
    }
    casters.clear();
    all.clear();
  };
  ForEachObject(doc, [&](Node* obj) {
    if (!IsHostGeometry(obj) || !BuildTriangleMesh(obj, mesh) || mesh.positions.empty()) return;
    Caster c{};
    toGL(obj->GetMg(), c.model);
    toVertices(mesh, part);
    c.first = GLint(all.size());
    c.count = GLint(part.size());
    all.insert(all.end(), part.begin(), part.end());
    casters.push_back(c);
    if (all.size() >= kBatchVertices) drawBatch();
  });
  drawBatch();
  glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, 0, 0, 0);
}

bool View::Draw(Document* doc) {
  if (!doc || !own_.fbo || !MakeViewportContextCurrent()) return false;
  const Program* pr = ensureProgram();
  Resources& res = resources();

  lights_ = documentLights(doc);
  if (lights_.empty()) {
    Vector x, y, z;
    CameraAxes(camera_, x, y, z);
    ViewLight l;
    l.type = LIGHT_TYPE_DISTANT;
    l.position = camera_.off;
    l.direction = z;
    l.color = Vector(1.0);
    lights_.push_back(l);
  }
  drawMatrix_ = Matrix();
  drawSpace_ = DRAWSPACE_WORLD;
  // Video posts may ask for an enlarged frame while they prepare, not later.
  frame_ = own_;
  preparing_ = true;
  PrepareVideoPosts(this, doc);
  preparing_ = false;

  if (pr)
    renderShadowMaps(doc);
  else
    shadowOn_.clear();
  applyFrameState();
  const GLenum both[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
  glDrawBuffers(2, both);
  const float background[4] = {VIEWPORT_BACKGROUND[0], VIEWPORT_BACKGROUND[1], VIEWPORT_BACKGROUND[2], 1.0f};
  const float noNormal[4] = {0, 0, 0, 0};
  const float far = 1.0f;
  glClearBufferfv(GL_COLOR, 0, background);
  glClearBufferfv(GL_COLOR, 1, noNormal);
  glClearBufferfv(GL_DEPTH, 0, &far);

  // Scene hooks: the view background first, then what goes before the objects.
  for (const Int32 pass : {Int32(DRAWPASS_BACKGROUND), Int32(DRAWPASS_BEFORE)}) {
    for (Node* hook : std::vector<Node*>(doc->SceneHooks())) {
      auto* data = static_cast<SceneHookData*>(hook->GetNodeData());
      if (!data) continue;
      applyFrameState();
      data->Draw(hook, doc, this, pass, 0);
    }
  }

  applyFrameState();
  glDrawBuffers(2, both);
  struct SeeThroughPart {
    Node* object;
    Node* tag;
    Node* material;
    MaterialPartDraw drawn;
  };
  std::vector<SeeThroughPart> seeThroughParts;
  bool ok = pr != nullptr;
  if (ok) {
    glUseProgram(pr->id);
    float view[16], projection[16], viewProjection[16];
    GetViewMatrix(view);
    GetProjectionMatrix(projection);
    multiply4(projection, view, viewProjection);
    glUniformMatrix4fv(pr->viewProjection, 1, GL_FALSE, viewProjection);
    glUniform3f(pr->eye, float(camera_.off.x), float(camera_.off.y), float(camera_.off.z));
    glUniform2f(pr->spotCos, float(std::cos(SPOT_CONE_INNER)), float(std::cos(SPOT_CONE_OUTER)));
    glUniform1i(pr->colorMap, 0);

    // Flat shading: the colour alone, as ambient light of strength 1 and no lights.
    const bool lit = GetParameter(VIEWPARAM_SHADING).GetInt32() == VIEWSHADING_LIT;
    glUniform1f(pr->ambient, lit ? kAmbient : 1.0f);
    GLint types[VIEWPORT_MAX_LIGHTS] = {};
    float positions[3 * VIEWPORT_MAX_LIGHTS] = {}, directions[3 * VIEWPORT_MAX_LIGHTS] = {},
          colors[3 * VIEWPORT_MAX_LIGHTS] = {}, shadowColors[3 * VIEWPORT_MAX_LIGHTS] = {};
    for (std::size_t i = 0; i < lights_.size(); ++i) {
      types[i] = lights_[i].type;
      const Vector* src[4] = {&lights_[i].position, &lights_[i].direction, &lights_[i].color,
                              &lights_[i].shadowColor};
      float* dst[4] = {positions, directions, colors, shadowColors};
      for (int k = 0; k < 4; ++k) {
        dst[k][3 * i + 0] = float(src[k]->x);
        dst[k][3 * i + 1] = float(src[k]->y);
        dst[k][3 * i + 2] = float(src[k]->z);
      }
    }
    BindShadows(pr->id);
    const GLsizei n = lit ? GLsizei(lights_.size()) : 0;
    glUniform1i(pr->lightCount, n);
    if (n > 0) {
      glUniform1iv(pr->lightType, n, types);
      glUniform3fv(pr->lightPosition, n, positions);
      glUniform3fv(pr->lightDirection, n, directions);
      glUniform3fv(pr->lightColor, n, colors);
      glUniform3fv(pr->lightShadowColor, n, shadowColors);
    }

    // Each object is drawn whole in the default colour unless a texture tag covers all
    // of it, then once per texture tag over its part; equal depths pass, so a later tag
    // covers an earlier one where their parts meet. With blended transparency, plug-in
    // materials draw their opaque fragments here and their see-through ones last.
    const bool blended =
        doc->GetDataInstance().GetInt32(DOCUMENT_TRANSPARENCY, DEFAULT_DOCUMENT_TRANSPARENCY) != DOCTRANSPARENCY_STIPPLE;
    const Int32 firstPass = blended ? MATDRAW_OPAQUE : MATDRAW_ALL;
    std::vector<Vertex> triangles;
    TriangleMesh mesh;
    glBindVertexArray(res.stream.vao);
    glBindBuffer(GL_ARRAY_BUFFER, res.stream.vbo);
    ForEachObject(doc, [&](Node* obj) {
      if (!IsHostGeometry(obj)) return;
      const Matrix model = obj->GetMg();
      float m[16], nm[9];
      if (!normalMatrix(model, nm)) return;  // squashed flat: nothing to see
      toGL(model, m);
      glUniformMatrix4fv(pr->model, 1, GL_FALSE, m);
      glUniformMatrix3fv(pr->normalMatrix, 1, GL_FALSE, nm);
      for (const Node* tag : TextureTagParts(obj)) {
        // A plug-in material that takes part draws the part with its own program.
        Node* mat = tag ? tag->GetDataInstance().GetLink(TEXTURETAG_MATERIAL, doc) : nullptr;
        if (mat && mat->GetKind() == NODEKIND_MATERIAL && mat->GetNodeData()) {
          MaterialPartDraw drawn;
          const bool own = DrawWithPluginMaterial(this, doc, obj, const_cast<Node*>(tag), mat, firstPass, &drawn);
          glUseProgram(pr->id);
          glBindVertexArray(res.stream.vao);
          glBindBuffer(GL_ARRAY_BUFFER, res.stream.vbo);
          glActiveTexture(GL_TEXTURE0);
          // The material may have bound something of its own on the shadow unit.
          glActiveTexture(GLenum(GL_TEXTURE0 + VIEWPORT_SHADOW_UNIT));
          glBindTexture(GL_TEXTURE_2D_ARRAY, shadowMap_);
          glActiveTexture(GL_TEXTURE0);
          if (own && drawn.seeThrough && blended) seeThroughParts.push_back({obj, const_cast<Node*>(tag), mat, drawn});
          if (own) continue;
        }
        if (!BuildTriangleMesh(obj, mesh, tag) || mesh.positions.empty()) continue;
        toVertices(mesh, triangles);
        const Node* standard = tagStandardMaterial(tag, doc);
        const Vector c = tagColor(standard);
        glUniform3f(pr->color, float(c.x), float(c.y), float(c.z));
        const GLuint colorMap = standard ? colorShaderTexture(const_cast<Node*>(standard), doc) : 0;
        glUniform1i(pr->colorMapOn, colorMap ? 1 : 0);
        glBindTexture(GL_TEXTURE_2D, colorMap);
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(triangles.size() * sizeof(Vertex)), triangles.data(), GL_STREAM_DRAW);
        glDrawArrays(GL_TRIANGLES, 0, GLsizei(triangles.size()));
      }
    });
    glActiveTexture(GLenum(GL_TEXTURE0 + VIEWPORT_SHADOW_UNIT));
    glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, 0);
  }

  // Plug-in objects draw themselves after the host's, depth first in document order.
  std::vector<Node*> pluginObjects;
  ForEachObject(doc, [&](Node* obj) {
    if (obj->GetKind() == NODEKIND_OBJECT && obj->GetNodeData()) pluginObjects.push_back(obj);
  });
  for (Node* obj : pluginObjects) {
    applyFrameState();
    drawMatrix_ = Matrix();
    drawSpace_ = DRAWSPACE_WORLD;
    static_cast<ObjectData*>(obj->GetNodeData())->Draw(obj, DRAWPASS_OBJECT, this);
  }

  // See-through parts over everything opaque, the farthest object first.
  if (!seeThroughParts.empty()) {
    const Vector eye = camera_.off;
    auto distance = [&](const SeeThroughPart& p) {
      const Vector d = p.object->GetMg().off - eye;
      return d.x * d.x + d.y * d.y + d.z * d.z;
    };
    std::stable_sort(seeThroughParts.begin(), seeThroughParts.end(),
                     [&](const SeeThroughPart& a, const SeeThroughPart& b) { return distance(a) > distance(b); });
    applyFrameState();
    glDrawBuffers(2, both);
    for (SeeThroughPart& p : seeThroughParts)
      DrawWithPluginMaterial(this, doc, p.object, p.tag, p.material, MATDRAW_SEE_THROUGH, &p.drawn);
    glActiveTexture(GLenum(GL_TEXTURE0 + VIEWPORT_SHADOW_UNIT));
    glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
    glActiveTexture(GL_TEXTURE0);
  }

  // Video posts work on the finished frame.
  DrawVideoPosts(this, doc);
  endEnlargedFrame();

  // The state documented in viewport.h.
  applyFrameState();
  return ok;
}

Data View::GetParameter(Int32 id) const {
  if (const Data* d = params_.Find(id)) return *d;
  if (id == VIEWPARAM_SHADING) return Data(Int32(VIEWSHADING_LIT));
  if (id == VIEWPARAM_GRADIENT) return Data(Int32(0));
  if (id == VIEWPARAM_SOLID_BACKGROUND) return Data(Int32(0));
  if (id == VIEWPARAM_SUPERSAMPLE) return Data(Int32(1));
  return Data();
}

void View::SetParameter(Int32 id, const Data& value) { params_.SetData(id, value); }

void View::GetFrame(Int32& left, Int32& top, Int32& right, Int32& bottom) const {
  left = 0;
  top = 0;
  right = frame_.width;
  bottom = frame_.height;
}

bool View::SetFrameSize(Int32 width, Int32 height) {
  if (width == frame_.width && height == frame_.height) return true;
  if (!preparing_ || GetParameter(VIEWPARAM_SUPERSAMPLE).GetInt32() == 0) return false;
  if (width < width_ || height < height_ || width > VIEWPORT_MAX_FRAME_SCALE * width_ ||
      height > VIEWPORT_MAX_FRAME_SCALE * height_ || !MakeViewportContextCurrent())
    return false;
  if (width == width_ && height == height_) {
    frame_ = own_;
    return true;
  }
  GLint maxSize = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
  if (width > maxSize || height > maxSize) return false;
  if ((enlarged_.width != width || enlarged_.height != height) && !makeTargets(enlarged_, width, height)) return false;
  frame_ = enlarged_;
  return true;
}

// An enlarged frame is shown at the view's size: colour averaged (a linear blit halving
// the size meets every 2 x 2 block at its centre), normals and depth picked.
void View::endEnlargedFrame() {
  if (frame_.fbo == own_.fbo) return;
  const Targets big = frame_;
  frame_ = own_;
  GLint readBuffer = 0;
  glGetIntegerv(GL_READ_BUFFER, &readBuffer);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, big.fbo);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, own_.fbo);
  glDisable(GL_SCISSOR_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glDepthMask(GL_TRUE);
  const GLenum attachments[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
  for (int i = 0; i < 2; ++i) {
    glReadBuffer(attachments[i]);
    glDrawBuffer(attachments[i]);
    glBlitFramebuffer(0, 0, big.width, big.height, 0, 0, width_, height_, GL_COLOR_BUFFER_BIT,
                      i == 0 ? GL_LINEAR : GL_NEAREST);
  }
  glBlitFramebuffer(0, 0, big.width, big.height, 0, 0, width_, height_, GL_DEPTH_BUFFER_BIT, GL_NEAREST);
  glReadBuffer(GLenum(readBuffer));
}

const ViewLight* View::GetLight(Int32 index) const {
  return index >= 0 && index < Int32(lights_.size()) ? &lights_[std::size_t(index)] : nullptr;
}

void View::GetMatrix(Int32 kind, double out[4][4]) const {
  float m[16];
  if (kind == VIEWMATRIX_VIEW || kind == VIEWMATRIX_ORIENTATION) {
    GetViewMatrix(m);
    if (kind == VIEWMATRIX_ORIENTATION) m[12] = m[13] = m[14] = 0.0f;
  } else if (kind == VIEWMATRIX_PROJECTION) {
    GetProjectionMatrix(m);
  } else {
    for (int i = 0; i < 16; ++i) m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
  }
  // GL's column-major values read row by row are the row-vector matrix.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out[r][c] = double(m[r * 4 + c]);
}

void View::SetDrawMatrix(Node* object, const Matrix& mg) { drawMatrix_ = object ? mg : Matrix(); }

bool View::DrawPolygon(const Vector* points, const Vector* colors, Int32 count) {
  if (!points || !colors || count < 3 || count > 4 || !frame_.fbo || !MakeViewportContextCurrent()) return false;
  const PolygonProgram* pp = ensurePolygonProgram();
  if (!pp) return false;
  PolyVertex v[4];
  float view[16], projection[16], viewProjection[16];
  GetViewMatrix(view);
  GetProjectionMatrix(projection);
  multiply4(projection, view, viewProjection);
  for (Int32 i = 0; i < count; ++i) {
    const Vector& p = points[i];
    if (drawSpace_ == DRAWSPACE_SCREEN) {
      // Pixel (0, 0) is the top-left corner, frame-buffer row 0.
      v[i].clip[0] = float(2.0 * p.x / frame_.width - 1.0);
      v[i].clip[1] = float(2.0 * p.y / frame_.height - 1.0);
      v[i].clip[2] = 0.0f;
      v[i].clip[3] = 1.0f;
    } else {
      const Vector w = transformPoint(drawMatrix_, p);
      const float in[4] = {float(w.x), float(w.y), float(w.z), 1.0f};
      for (int r = 0; r < 4; ++r) {
        float s = 0;
        for (int k = 0; k < 4; ++k) s += viewProjection[k * 4 + r] * in[k];
        v[i].clip[r] = s;
      }
    }
    v[i].color[0] = float(colors[i].x);
    v[i].color[1] = float(colors[i].y);
    v[i].color[2] = float(colors[i].z);
  }

  GLint prevProgram = 0, prevVao = 0, prevBuffer = 0;
  GLboolean depthTest = GL_FALSE, depthMask = GL_TRUE;
  glGetIntegerv(GL_CURRENT_PROGRAM, &prevProgram);
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &prevVao);
  glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &prevBuffer);
  glGetBooleanv(GL_DEPTH_TEST, &depthTest);
  glGetBooleanv(GL_DEPTH_WRITEMASK, &depthMask);
  if (drawSpace_ == DRAWSPACE_SCREEN) {
    glDisable(GL_DEPTH_TEST);
    glDepthMask(GL_FALSE);
  }
  glUseProgram(pp->id);
  glBindVertexArray(pp->vao);
  glBindBuffer(GL_ARRAY_BUFFER, pp->vbo);
  glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(sizeof(PolyVertex) * std::size_t(count)), v, GL_STREAM_DRAW);
  glDrawArrays(GL_TRIANGLE_FAN, 0, count);
  glUseProgram(GLuint(prevProgram));
  glBindVertexArray(GLuint(prevVao));
  glBindBuffer(GL_ARRAY_BUFFER, GLuint(prevBuffer));
  if (depthTest) glEnable(GL_DEPTH_TEST); else glDisable(GL_DEPTH_TEST);
  glDepthMask(depthMask);
  return true;
}

Vector GetViewColor(Int32 colorId) {
  switch (colorId) {
    case VIEWCOLOR_BACKGROUND:
    case VIEWCOLOR_GRADIENT_BOTTOM:
    case VIEWCOLOR_GRADIENT_TOP:
      return {LinearToSrgb(VIEWPORT_BACKGROUND[0]), LinearToSrgb(VIEWPORT_BACKGROUND[1]),
              LinearToSrgb(VIEWPORT_BACKGROUND[2])};
    default: return {};
  }
}

Vector View::ConvertColor(const Vector& color) const { return SrgbToLinear(color); }

Bitmap* View::ReadBack(const char* file, int line) const { return ReadBackLayer(VIEWLAYER_COLOR, file, line); }

Bitmap* View::ReadBackLayer(Int32 layer, const char* file, int line) const {
  if (layer != VIEWLAYER_COLOR && layer != VIEWLAYER_NORMAL && layer != VIEWLAYER_DEPTH) return nullptr;
  if (!own_.fbo || !MakeViewportContextCurrent()) return nullptr;
  Bitmap* bmp = Bitmap::Alloc(file, line);
  if (!bmp) return nullptr;
  if (bmp->Init(width_, height_, 128) != IMAGERESULT_OK) {
    Bitmap::Free(bmp);
    return nullptr;
  }
  // Kept between read-backs: a fresh frame-sized buffer costs page faults every time.
  thread_local std::vector<float> pixels;
  {
    const PackState keep;
    GLint readBuffer = 0;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, own_.fbo);
    glGetIntegerv(GL_READ_BUFFER, &readBuffer);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glPixelStorei(GL_PACK_SKIP_ROWS, 0);
    glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
    while (glGetError() != GL_NO_ERROR) {
    }
    const std::size_t count = std::size_t(width_) * std::size_t(height_);
    if (layer == VIEWLAYER_DEPTH) {
      pixels.resize(count * 4);
      // Depth lands in the last quarter, then spreads forward into RGBA in place.
      float* depth = pixels.data() + 3 * count;
      glReadPixels(0, 0, width_, height_, GL_DEPTH_COMPONENT, GL_FLOAT, depth);
      for (std::size_t i = 0; i < count; ++i) {
        const float d = depth[i];
        pixels[4 * i + 0] = pixels[4 * i + 1] = pixels[4 * i + 2] = d;
        pixels[4 * i + 3] = 1.0f;
      }
    } else {
      glReadBuffer(layer == VIEWLAYER_NORMAL ? GL_COLOR_ATTACHMENT1 : GL_COLOR_ATTACHMENT0);
      pixels.resize(count * 4);
      glReadPixels(0, 0, width_, height_, GL_RGBA, GL_FLOAT, pixels.data());
    }
    glReadBuffer(GLenum(readBuffer));
    if (glGetError() != GL_NO_ERROR) pixels.clear();
  }
  if (pixels.size() != std::size_t(width_) * std::size_t(height_) * 4) {
    Bitmap::Free(bmp);
    return nullptr;
  }
  // GL row y is bitmap row y: the projection already put the top of the picture in row 0.
  for (Int32 y = 0; y < height_; ++y) bmp->SetLine(y, pixels.data() + std::size_t(y) * std::size_t(width_) * 4);
  return bmp;
}

namespace testing {
void BreakViewportShaders(bool broken) {
  Resources& r = resources();
  r.broken = broken;
  r.tried = false;
}
}  // namespace testing

}  // namespace hk
