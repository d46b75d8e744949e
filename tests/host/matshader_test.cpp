// Plug-in materials in the viewport on real GL: the five shader phases, the program cache
// by (type, key), per-light code blocks, the names the host provides, compile errors,
// private data, the texture upload cache and the texture units left to the material.
#include "hostkit/matshader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <GL/glcorearb.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "hostkit/bitmap.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/render.h"
#include "hostkit/plugin.h"
#include "hostkit/viewport.h"
#include "test_support.h"

namespace {

using hk::Int32;
using hk::Node;
using hk::Vector;

constexpr float kTol = 2.0f / 255.0f;
constexpr Int32 kTestMaterial = 1999620;
constexpr Int32 kOtherMaterial = 1999621;
constexpr Int32 kSilentMaterial = 1999622;  // the base class: does not take part
// The test material's parameters (its own container).
constexpr Int32 kKey = 1000;      // integer: the key byte it writes
constexpr Int32 kTint = 1001;     // vector: multiplies the colour
// Key bits of the test material.
constexpr Int32 kKeyTexture = 0x1;  // samples an uploaded texture
constexpr Int32 kKeyBroken = 0x2;   // adds a line that does not compile
constexpr Int32 kKeyBadHandle = 0x4;  // looks up a handle the program does not have
constexpr Int32 kKeyInputs = 0x10;    // shows the host's inputs as colours (see the test)
constexpr Int32 kKeyHalfAlpha = 0x20; // writes alpha 0.5
constexpr Int32 kKeyLightInputs = 0x40;  // shows each light's inputs in blue

using Pixel = std::array<float, 4>;

template <class F>
F Gl(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}
GLint GetInt(GLenum what) {
  GLint v[4] = {-1, -1, -1, -1};
  Gl<void (*)(GLenum, GLint*)>("glGetIntegerv")(what, v);
  return v[0];
}
GLint BoundOnUnit(GLenum unit, GLenum binding) {
  const GLint active = GetInt(GL_ACTIVE_TEXTURE);
  Gl<void (*)(GLenum)>("glActiveTexture")(unit);
  const GLint b = GetInt(binding);
  Gl<void (*)(GLenum)>("glActiveTexture")(GLenum(active));
  return b;
}

// What the test material does and saw; reset by each test.
struct Script {
  bool takePart = true;
  bool allocKey = true;
  hk::Bitmap* bitmap = nullptr;
  Int32 version = 1;
  Int32 extraUploads = 0;          // more uploads (other texture indices) per values phase
  hk::UInt32 uploadFlags = 0x1047;
  Int32 uploadMaxSize = hk::TEXUPLOAD_MAX_SIZE;
  Int32 lastTexture = 0;           // the GL name the main upload reported
  GLuint ownTextures[2] = {0, 0};  // bound by the material on units 15 and 16
  // Records.
  std::vector<std::string> phases;  // "key", "uniforms", "code 2", ..., "values"
  std::vector<Int32> lightTypes;    // read from the light list's raw bytes in stage 3
  std::vector<Int32> uploadUnitsOk; // per upload: 1 when the unit is not 15/16
  std::vector<bool> uploadAnswers;
  std::vector<std::string> errors;
  int made = 0, freed = 0, byAddress = 0, byValue = 0;
  std::vector<hk::GLUniformHandle> handlesAtLookup;
  bool programCurrentInValues = true;
};
Script g;

struct Private {
  hk::GLUniformName* names[2] = {nullptr, nullptr};
  hk::GLUniformHandle handles[2] = {777, 777};  // stale values the host must clear
};

void* MakePrivate(void*) {
  ++g.made;
  auto* p = hk::NewObj<Private>(HK_HERE);
  for (auto*& n : p->names) n = hk::GLUniformName::Alloc();
  return p;
}
void FreePrivate(void* data, void*) {
  if (!data) return;
  ++g.freed;
  auto* p = static_cast<Private*>(data);
  for (auto*& n : p->names) hk::GLUniformName::Free(n);
  hk::DeleteObj(p);
}
bool ByAddress(void* data, void* ctx) {
  ++g.byAddress;
  auto* p = static_cast<Private*>(data);
  for (auto& h : p->handles)
    if (!hk::VisitUniformHandleSlot(&h, ctx)) return false;
  return true;
}
bool ByValue(void* data, void* ctx) {
  ++g.byValue;
  auto* p = static_cast<Private*>(data);
  for (auto h : p->handles)
    if (!hk::VisitUniformHandle(h, ctx)) return false;
  return true;
}
Int32 OnError(void*, const char* message) {
  g.errors.emplace_back(message);
  return 0;
}

class TestMaterial : public hk::MaterialData {
 public:
  static hk::NodeData* Alloc() { return hk::NewObj<TestMaterial>(HK_HERE); }
  bool ViewportShaderMessage(Node* node, Int32 id, void* data) override {
    auto* rec = static_cast<hk::ViewportShaderRecord*>(data);
    const Int32 key = node->GetDataInstance().GetInt32(kKey, 0);
    if (id == hk::HOST_SHADER_PHASE_KEY) {
      g.phases.push_back("key");
      if (!g.takePart) return false;
      if (g.allocKey) {
        unsigned char* block = hk::AllocShaderKeyBlock(rec, 4);
        if (!block) return false;
        block[3] = static_cast<unsigned char>(key);
      }
      rec->needs |= hk::SHADER_NEEDS_UVW | hk::SHADER_NEEDS_LIGHTS;
      return true;
    }
    hk::MaterialPrivateCallbacks cb;
    cb.make = MakePrivate;
    cb.free = FreePrivate;
    cb.byAddress = ByAddress;
    cb.byValue = ByValue;
    rec->privateCounter += 1;
    rec->privateOffset += 4;
    auto* p = static_cast<Private*>(rec->factory->GetPrivateData(rec->privateCounter, cb));
    if (!p) return false;
    hk::MaterialProgramFactory* f = rec->factory;
    const std::string tint = p->names[0]->GetText(), tex = p->names[1]->GetText();
    switch (id) {
      case hk::HOST_SHADER_PHASE_UNIFORMS:
        g.phases.push_back("uniforms");
        f->SetErrorCallback(OnError);
        f->AddUniformParameter(hk::GLSTAGE_FRAGMENT, hk::GLSLTYPE_VEC3, "tint", p->names[0]);
        if (key & kKeyTexture) f->AddUniformParameter(hk::GLSTAGE_FRAGMENT, hk::GLSLTYPE_SAMPLER2D, "tex", p->names[1]);
        return true;
      case hk::HOST_SHADER_PHASE_CODE:
        g.phases.push_back("code " + std::to_string(rec->stage));
        if (rec->stage == hk::MATSTAGE_SURFACE) {
          f->AddGlobalCode(hk::GLSTAGE_FRAGMENT, "vec3 half3(vec3 c) { return c * 0.5; }");
          f->AddLine(hk::GLSTAGE_FRAGMENT, "vec3 acc = vec3(0.0);");
          // Every name the host provides, with the type a material assumes; adds nothing.
          f->AddLine(hk::GLSTAGE_FRAGMENT,
                     "float probe = uvw.x + uvw_orig.y + du.x + dv.y + normal.z + N.w + V.x + eyeposition.x + "
                     "var_texcoord[0].x + (objectmatrix_n * vec3(1.0)).x + ocolor.r + gl_FragCoord.x;");
          f->AddLine(hk::GLSTAGE_FRAGMENT, "acc += vec3(0.0 * probe);");
          if (key & kKeyBroken) f->AddLine(hk::GLSTAGE_FRAGMENT, "acc += undeclaredThing;");
        } else if (rec->stage == hk::MATSTAGE_LIGHT) {
          Int32 count = 0;
          const hk::ViewportLightEntry* lights = hk::GetViewportLights(rec->context, count);
          for (Int32 i = 0; i < count; ++i) {
            Int32 type = 0;
            std::memcpy(&type, reinterpret_cast<const unsigned char*>(lights + i) + 44, 4);
            g.lightTypes.push_back(type);
          }
          f->AddLine(hk::GLSTAGE_FRAGMENT, "#if LIGHT_SOURCE_TYPE != RT_LT_AMBIENT");
          f->AddLine(hk::GLSTAGE_FRAGMENT,
                     "acc.r += 0.25 + 0.0 * (H.x + L.x + lightcolorD.r + lightshadow + shadowcolor.r);");
          f->AddLine(hk::GLSTAGE_FRAGMENT, "#endif");
          if (key & kKeyLightInputs)
            f->AddLine(hk::GLSTAGE_FRAGMENT, "acc.b += -L.z * lightcolorD.g * lightshadow + shadowcolor.r + H.z + 1.0;");
          f->AddLine(hk::GLSTAGE_FRAGMENT, "#if LIGHT_INDEX == 1");
          f->AddLine(hk::GLSTAGE_FRAGMENT, "acc.g += 0.5;");
          f->AddLine(hk::GLSTAGE_FRAGMENT, "#endif");
        } else if (rec->stage == hk::MATSTAGE_FINAL) {
          f->AddLine(hk::GLSTAGE_FRAGMENT, ("ocolor.rgb = acc * " + tint + ";").c_str());
          if (key & kKeyTexture)
            f->AddLine(hk::GLSTAGE_FRAGMENT, ("ocolor.rgb = half3(texture2D(" + tex + ", uvw.xy).rgb) * 2.0;").c_str());
          if (key & kKeyInputs) {
            f->AddLine(hk::GLSTAGE_FRAGMENT, "ocolor.r = N.w * -N.z * -V.z;");
            f->AddLine(hk::GLSTAGE_FRAGMENT, "ocolor.g = var_texcoord[0].z / 300.0 + length(eyeposition);");
            f->AddLine(hk::GLSTAGE_FRAGMENT, "ocolor.b = uvw.x + 0.1 * uvw_orig.x;");
            f->AddLine(hk::GLSTAGE_FRAGMENT, "ocolor.a = 1.0;");
          }
          if (key & kKeyHalfAlpha) f->AddLine(hk::GLSTAGE_FRAGMENT, "ocolor.a = 0.5;");
        }
        return true;
      case hk::HOST_SHADER_PHASE_LOOKUP:
        g.phases.push_back("lookup");
        g.handlesAtLookup.assign(std::begin(p->handles), std::end(p->handles));
        p->handles[0] = f->GetParameterHandle(hk::GLSTAGE_FRAGMENT, tint.c_str());
        p->handles[1] = (key & kKeyTexture) ? f->GetParameterHandle(hk::GLSTAGE_FRAGMENT, tex.c_str()) : 0;
        if (key & kKeyBadHandle) p->handles[1] = 4242;
        return true;
      case hk::HOST_SHADER_PHASE_VALUES: {
        g.phases.push_back("values");
        g.programCurrentInValues = g.programCurrentInValues && GetInt(GL_CURRENT_PROGRAM) == GLint(f->GetProgram());
        f->SetVec3(p->handles[0], node->GetDataInstance().GetVector(kTint, Vector(1.0)));
        auto bind = Gl<void (*)(GLenum, GLuint)>("glBindTexture");
        auto activate = Gl<void (*)(GLenum)>("glActiveTexture");
        if (g.ownTextures[0]) {
          activate(GL_TEXTURE15);
          bind(GL_TEXTURE_2D, g.ownTextures[0]);
          activate(GL_TEXTURE16);
          bind(GL_TEXTURE_2D, g.ownTextures[1]);
          activate(GL_TEXTURE0);
        }
        if (g.bitmap && (key & kKeyTexture)) {
          Int32 name = 0;
          g.uploadAnswers.push_back(f->UploadTexture(p->handles[1], g.bitmap, g.version, rec->uploadContext, 0,
                                                     g.uploadFlags, hk::TEXUPLOAD_DEFAULT_ANISOTROPY, g.uploadMaxSize,
                                                     hk::TEXUPLOAD_UNIT_AUTO, &name));
          g.lastTexture = name;
        }
        for (Int32 i = 0; g.bitmap && i < g.extraUploads; ++i) {
          Int32 name = 0;
          f->UploadTexture(hk::GLUNIFORM_NONE, g.bitmap, g.version, rec->uploadContext, 10 + i, 0x7, 10, 8192, 0, &name);
          g.uploadUnitsOk.push_back(BoundOnUnit(GL_TEXTURE15, GL_TEXTURE_BINDING_2D) == GLint(g.ownTextures[0]) &&
                                    BoundOnUnit(GL_TEXTURE16, GL_TEXTURE_BINDING_2D) == GLint(g.ownTextures[1]));
        }
        return true;
      }
      default: return false;
    }
  }
};

class MatShaderTest : public qwtest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    g = Script();
    ASSERT_TRUE(hk::MakeViewportContextCurrent()) << "no viewport GL context";
    ASSERT_TRUE(hk::RegisterMaterialPlugin(kTestMaterial, "test material", 0, TestMaterial::Alloc, ""));
    ASSERT_TRUE(hk::RegisterMaterialPlugin(kOtherMaterial, "other material", 0, TestMaterial::Alloc, ""));
    ASSERT_TRUE(hk::RegisterMaterialPlugin(kSilentMaterial, "silent material", 0,
                                           [] { return static_cast<hk::NodeData*>(hk::NewObj<hk::MaterialData>(HK_HERE)); },
                                           ""));
    doc_ = hk::Document::Alloc(HK_HERE);
    ASSERT_NE(doc_, nullptr);
    hk::SetDocumentDefaults(doc_);
    view_ = hk::View::Alloc(64, 48, HK_HERE);
    ASSERT_NE(view_, nullptr);
    view_->SetCamera(hk::Matrix(), 1.0);
  }
  void TearDown() override {
    hk::Document::Free(doc_);
    hk::View::Free(view_);
    hk::testing::FreeViewportGLObjects();
    EXPECT_EQ(hk::MaterialProgramCount(), 0);
    EXPECT_EQ(hk::MaterialTextureCount(), 0);
    EXPECT_EQ(g.made, g.freed) << "every private data is freed with its program";
    hk::Bitmap::Free(g.bitmap);
    if (g.ownTextures[0]) Gl<void (*)(GLsizei, const GLuint*)>("glDeleteTextures")(2, g.ownTextures);
    HostTest::TearDown();
  }
  Node* Material(Int32 type, Int32 key, const Vector& tint = Vector(1.0)) {
    Node* m = Node::Alloc(type, HK_HERE);
    EXPECT_NE(m, nullptr);
    m->GetDataInstance().SetInt32(kKey, key);
    m->GetDataInstance().SetVector(kTint, tint);
    doc_->InsertMaterial(m);
    return m;
  }
  // A plane facing the camera at distance z, wide enough to fill the picture, or a part of it.
  Node* Plane(Node* material, double z, double x = 0.0, double width = 4000.0) {
    Node* p = Node::Alloc(hk::TYPE_PLANE, HK_HERE);
    hk::Matrix m;
    m.off = {x, 0, z};
    m.v2 = {0, 0, -1};
    m.v3 = {0, 1, 0};
    p->SetMl(m);
    p->GetDataInstance().SetFloat(hk::PLANE_WIDTH, width);
    p->GetDataInstance().SetFloat(hk::PLANE_HEIGHT, 4000.0);
    doc_->InsertObject(p);
    if (material) {
      Node* tag = Node::Alloc(hk::TYPE_TEXTURE_TAG, HK_HERE);
      tag->GetDataInstance().SetLink(hk::TEXTURETAG_MATERIAL, material);
      p->InsertTag(tag);
    }
    return p;
  }
  void Light(Int32 type) {
    Node* l = Node::Alloc(hk::TYPE_LIGHT, HK_HERE);
    l->GetDataInstance().SetInt32(hk::LIGHT_TYPE, type);
    doc_->InsertObject(l);
  }
  Pixel Draw(Int32 x = 32, Int32 y = 24) {
    EXPECT_TRUE(view_->Draw(doc_));
    hk::Bitmap* b = view_->ReadBack(HK_HERE);
    Pixel p{-1, -1, -1, -1};
    EXPECT_TRUE(b && b->GetPixelCnt(x, y, 1, p.data(), hk::PIXELFORMAT_RGBA_F32));
    hk::Bitmap::Free(b);
    return p;
  }
  static void ExpectRGB(const Pixel& p, float r, float gr, float b, const std::string& where) {
    EXPECT_NEAR(p[0], r, kTol) << where;
    EXPECT_NEAR(p[1], gr, kTol) << where;
    EXPECT_NEAR(p[2], b, kTol) << where;
  }
  static hk::Bitmap* Solid(float r, float gr, float b, Int32 bits = 24) {
    hk::Bitmap* bmp = hk::Bitmap::Alloc(HK_HERE);
    EXPECT_EQ(bmp->Init(4, 4, bits), hk::IMAGERESULT_OK);
    const float px[3] = {r, gr, b};
    for (Int32 y = 0; y < 4; ++y)
      for (Int32 x = 0; x < 4; ++x) bmp->SetPixelCnt(x, y, 1, px, hk::PIXELFORMAT_RGB_F32);
    return bmp;
  }
  hk::Document* doc_ = nullptr;
  hk::View* view_ = nullptr;
};

TEST_F(MatShaderTest, PhasesRunInOrderWithOneLightBlockPerLight) {
  Light(hk::LIGHT_TYPE_POINT);
  Light(hk::LIGHT_TYPE_DISTANT);
  Light(hk::LIGHT_TYPE_SPOT);
  Plane(Material(kTestMaterial, 0, Vector(1.0)), 300);
  // Each light block adds 0.25 red; only LIGHT_INDEX 1 adds 0.5 green.
  ExpectRGB(Draw(), 0.75f, 0.5f, 0.0f, "three lights");
  EXPECT_EQ(g.phases, (std::vector<std::string>{"key", "uniforms", "code 2", "code 3", "code 3", "code 3", "code 4",
                                                "lookup", "values"}));
  // The raw light entries carry the host's types in document order, at byte 44.
  ASSERT_EQ(g.lightTypes.size(), 9u);
  EXPECT_EQ(std::vector<Int32>(g.lightTypes.begin(), g.lightTypes.begin() + 3),
            (std::vector<Int32>{hk::VPLIGHT_POINT, hk::VPLIGHT_DISTANT, hk::VPLIGHT_SPOT}));
  EXPECT_TRUE(g.errors.empty()) << (g.errors.empty() ? "" : g.errors[0]);
  EXPECT_TRUE(g.programCurrentInValues);
}

TEST_F(MatShaderTest, HostInputsHaveTheirDocumentedValues) {
  Light(hk::LIGHT_TYPE_DISTANT);
  // Camera at the origin looking along +Z; the plane at z 300 faces it. The tag maps
  // u as 2u + 0.25; blue is uvw.x + uvw_orig.x / 10.
  Node* plane = Plane(Material(kTestMaterial, kKeyInputs), 300);
  Node* tag = plane->Tags().empty() ? nullptr : plane->Tags().front();
  ASSERT_NE(tag, nullptr);
  tag->GetDataInstance().SetFloat(hk::TEXTURETAG_TILES_U, 2.0);
  tag->GetDataInstance().SetFloat(hk::TEXTURETAG_OFFSET_U, 0.25);
  // r: facing sign x normal x view direction = 1; g: world depth / 300 + |eye| = 1.
  // At the centre (u 0.5) the tag's coordinate is 1.25: uvw.x 0.25 within its tile, and
  // uvw_orig.x 1 before the offset.
  ExpectRGB(Draw(), 1.0f, 1.0f, 0.25f + 0.1f, "centre, tiling");
  // Without tiling the counts do not apply and nothing wraps: uvw.x 0.75, uvw_orig.x 0.5.
  tag->GetDataInstance().SetInt32(hk::TEXTURETAG_TILE, 0);
  ExpectRGB(Draw(), 1.0f, 1.0f, 0.75f + 0.05f, "centre, one copy");
}

TEST_F(MatShaderTest, TileBordersKeepTheTexturesLevel) {
  // Three bands, red, blue, green, across u (then v); at a tile border green meets red.
  // A lookup whose footprint spans the whole texture (its smallest level, or an
  // anisotropic smear) shows another colour there.
  Light(hk::LIGHT_TYPE_DISTANT);
  Node* plane = Plane(Material(kTestMaterial, kKeyTexture), 300);
  g.uploadFlags = hk::TEXUPLOAD_REPEAT | hk::TEXUPLOAD_LINEAR | hk::TEXUPLOAD_MIPMAPS;
  for (const bool alongU : {true, false}) {
    hk::Container& tc = plane->Tags().front()->GetDataInstance();
    tc.SetFloat(hk::TEXTURETAG_TILES_U, alongU ? 60.0 : 1.0);
    tc.SetFloat(hk::TEXTURETAG_TILES_V, alongU ? 1.0 : 60.0);
    hk::Bitmap::Free(g.bitmap);
    g.bitmap = hk::Bitmap::Alloc(HK_HERE);
    const Int32 w = alongU ? 48 : 4, h = alongU ? 4 : 48;
    ASSERT_EQ(g.bitmap->Init(w, h, 24), hk::IMAGERESULT_OK);
    for (Int32 y = 0; y < h; ++y)
      for (Int32 x = 0; x < w; ++x) {
        const Int32 t = alongU ? x : y;
        const float px[3] = {t < 16 ? 1.0f : 0.0f, t >= 32 ? 1.0f : 0.0f, t >= 16 && t < 32 ? 1.0f : 0.0f};
        g.bitmap->SetPixelCnt(x, y, 1, px, hk::PIXELFORMAT_RGB_F32);
      }
    ++g.version;
    ASSERT_TRUE(view_->Draw(doc_));
    hk::Bitmap* b = view_->ReadBack(HK_HERE);
    ASSERT_NE(b, nullptr);
    // Along the line the bands follow each other in one direction: red, blue, green, red ...
    int borders = 0, last = -1;
    bool ordered = true, reversed = true;
    const Int32 n = alongU ? b->GetBw() : b->GetBh();
    for (Int32 i = 0; i < n; ++i) {
      float p[4] = {};
      b->GetPixelCnt(alongU ? i : 32, alongU ? 24 : i, 1, p, hk::PIXELFORMAT_RGBA_F32);
      const int band = p[0] > 0.5f ? 0 : p[2] > 0.5f ? 1 : p[1] > 0.5f ? 2 : -1;  // red, blue, green
      if (band < 0) continue;
      if (last >= 0 && band != last) {
        ordered = ordered && band == (last + 1) % 3;
        reversed = reversed && last == (band + 1) % 3;
        borders += (last == 2 && band == 0) || (last == 0 && band == 2);
      }
      last = band;
    }
    hk::Bitmap::Free(b);
    const char* what = alongU ? "along u" : "along v";
    EXPECT_GE(borders, 2) << what << ": the line crosses tile borders";
    EXPECT_TRUE(ordered || reversed) << what << ": a colour out of the bands' order";
  }
}

TEST_F(MatShaderTest, LightInputsFollowEachLight) {
  // A distant light along +Z at brightness 0.5 and a point light at the camera: both
  // reach the plane's centre head-on, so -L.z is 1 and H is (0, 0, -1).
  Light(hk::LIGHT_TYPE_DISTANT);
  doc_->Objects().back()->GetDataInstance().SetFloat(hk::LIGHT_BRIGHTNESS, 0.5);
  Light(hk::LIGHT_TYPE_POINT);
  Plane(Material(kTestMaterial, kKeyLightInputs), 300);
  ExpectRGB(Draw(), 0.5f, 0.5f, 1.5f, "0.5 + 1 in blue; red 0.25 per light, green from index 1");
  // shadowcolor is the light's own shadow colour, as the renderer hands it on.
  doc_->Objects().front()->GetDataInstance().SetVector(hk::LIGHT_SHADOW_COLOR, Vector(0.25, 0.0, 0.0));
  ExpectRGB(Draw(), 0.5f, 0.5f, 1.75f, "the first light's shadow colour in blue");
}

TEST_F(MatShaderTest, DocumentTransparencyChoosesBlendingOrNot) {
  Light(hk::LIGHT_TYPE_DISTANT);
  Plane(Material(kTestMaterial, kKeyHalfAlpha, Vector(4.0)), 300);  // red 1, alpha 0.5
  const float bg = hk::VIEWPORT_BACKGROUND[0];
  doc_->GetDataInstance().SetInt32(hk::DOCUMENT_TRANSPARENCY, hk::DOCTRANSPARENCY_BLEND);
  Pixel p = Draw();
  ExpectRGB(p, 0.5f + 0.5f * bg, 0.5f * bg, 0.5f * bg, "blended over the background");
  EXPECT_NEAR(p[3], 1.0f, kTol) << "the frame's alpha stays";
  doc_->GetDataInstance().SetInt32(hk::DOCUMENT_TRANSPARENCY, hk::DOCTRANSPARENCY_STIPPLE);
  ExpectRGB(Draw(), 1.0f, 0.0f, 0.0f, "stippled: the material discards pixels itself");
}

// A see-through part shows what stands behind it whatever the document order: opaque
// surfaces go first, see-through ones last without depth writes.
TEST_F(MatShaderTest, SeeThroughPartsBlendOverWhatStandsBehindThem) {
  Light(hk::LIGHT_TYPE_DISTANT);
  doc_->GetDataInstance().SetInt32(hk::DOCUMENT_TRANSPARENCY, hk::DOCTRANSPARENCY_BLEND);
  Node* behind = Plane(nullptr, 600);  // the host's plain material
  const Pixel back = Draw();
  auto depthAtCentre = [&] {
    hk::Bitmap* d = view_->ReadBackLayer(hk::VIEWLAYER_DEPTH, HK_HERE);
    float v[3] = {-1.0f, -1.0f, -1.0f};
    EXPECT_TRUE(d && d->GetPixelCnt(32, 24, 1, v, hk::PIXELFORMAT_RGB_F32));
    hk::Bitmap::Free(d);
    return v[0];
  };
  const float backDepth = depthAtCentre();
  Node* glass = Material(kTestMaterial, kKeyHalfAlpha, Vector(4.0));  // red 1, alpha 0.5
  for (const bool glassFirst : {false, true}) {
    SCOPED_TRACE(glassFirst ? "see-through plane first in the document" : "see-through plane last");
    Node* front = Plane(glass, 300);
    if (glassFirst) {
      behind->Remove();
      doc_->InsertObject(behind);
    }
    ExpectRGB(Draw(), 0.5f + 0.5f * back[0], 0.5f * back[1], 0.5f * back[2], "half red over the plane behind");
    EXPECT_NEAR(depthAtCentre(), backDepth, 1e-6f) << "the see-through plane writes no depth";
    front->Remove();
    Node::Free(front);
  }
}

TEST_F(MatShaderTest, SingleLightHasNoIndexOneBlockAndTintMultiplies) {
  Light(hk::LIGHT_TYPE_DISTANT);
  Plane(Material(kTestMaterial, 0, Vector(2.0, 1.0, 1.0)), 300);
  ExpectRGB(Draw(), 0.5f, 0.0f, 0.0f, "one light, red tint 2");
}

TEST_F(MatShaderTest, ProgramsAreSharedByTypeAndKey) {
  Light(hk::LIGHT_TYPE_DISTANT);
  // Two materials with one key share a program; another key or another type does not.
  Node* a = Material(kTestMaterial, 0);
  Node* b = Material(kTestMaterial, 0, Vector(0.0, 1.0, 0.0));
  Node* c = Material(kTestMaterial, 8);
  Node* d = Material(kOtherMaterial, 0);
  Plane(a, 300, -120, 70);
  Plane(b, 300, -40, 70);
  Plane(c, 300, 40, 70);
  Plane(d, 300, 120, 70);
  Draw();
  EXPECT_EQ(hk::MaterialProgramCount(), 3);
  EXPECT_EQ(std::count(g.phases.begin(), g.phases.end(), "uniforms"), 3);
  EXPECT_EQ(std::count(g.phases.begin(), g.phases.end(), "values"), 4);
  g.phases.clear();
  Draw();
  EXPECT_EQ(hk::MaterialProgramCount(), 3) << "a second frame makes no program";
  EXPECT_EQ(std::count(g.phases.begin(), g.phases.end(), "uniforms"), 0);
  EXPECT_EQ(std::count(g.phases.begin(), g.phases.end(), "values"), 4);
  EXPECT_EQ(g.made, 3) << "private data per program";
}

TEST_F(MatShaderTest, PlainMaterialUnlessTheMaterialTakesPartAndTheDocumentAllows) {
  struct Row {
    const char* what;
    Int32 type;
    bool takePart, allocKey;
    Int32 glMaterials, shading;
    bool own;
  };
  const Row rows[] = {
      {"takes part", kTestMaterial, true, true, 1, hk::DOCSHADING_SHADED, true},
      {"shaded lines", kTestMaterial, true, true, 1, hk::DOCSHADING_SHADED_LINES, true},
      {"key phase false", kTestMaterial, false, true, 1, hk::DOCSHADING_SHADED, false},
      {"no key block", kTestMaterial, true, false, 1, hk::DOCSHADING_SHADED, false},
      {"base class", kSilentMaterial, true, true, 1, hk::DOCSHADING_SHADED, false},
      {"document: no GL materials", kTestMaterial, true, true, 0, hk::DOCSHADING_SHADED, false},
      {"document: quick shading", kTestMaterial, true, true, 1, hk::DOCSHADING_QUICK, false},
  };
  Light(hk::LIGHT_TYPE_DISTANT);
  // Tint 4 makes the material's colour (0.25 red per light, times the tint) pure red 1,
  // where the plain material shows a lit grey.
  Node* m = nullptr;
  Node* plane = nullptr;
  for (const Row& r : rows) {
    if (plane) Node::Free(plane);
    m = Material(r.type, 0, Vector(4.0));
    plane = Plane(m, 300);
    g.takePart = r.takePart;
    g.allocKey = r.allocKey;
    doc_->GetDataInstance().SetInt32(hk::DOCUMENT_GL_MATERIALS, r.glMaterials);
    doc_->GetDataInstance().SetInt32(hk::DOCUMENT_SHADING, r.shading);
    const Pixel p = Draw();
    const bool own = std::abs(p[0] - 1.0f) < kTol && std::abs(p[1]) < kTol;
    EXPECT_EQ(own, r.own) << r.what << ": " << p[0] << " " << p[1] << " " << p[2];
  }
}

TEST_F(MatShaderTest, CompileErrorsGoToTheCallbackOnceAndThePartDrawsPlain) {
  Light(hk::LIGHT_TYPE_DISTANT);
  Plane(Material(kTestMaterial, kKeyBroken, Vector(0.0, 4.0, 0.0)), 300);
  const Pixel p = Draw();
  ASSERT_EQ(g.errors.size(), 1u);
  EXPECT_NE(g.errors[0].find("fragment"), std::string::npos) << g.errors[0];
  EXPECT_GT(p[0], 0.5f) << "drawn with the host's plain material (the material's red is 0)";
  Draw();
  EXPECT_EQ(g.errors.size(), 1u) << "a failed program is not compiled again every frame";
  EXPECT_EQ(std::count(g.phases.begin(), g.phases.end(), "lookup"), 0);
}

TEST_F(MatShaderTest, PrivateDataHandlesAreClearedBeforeLookupAndCheckedAfter) {
  Light(hk::LIGHT_TYPE_DISTANT);
  Plane(Material(kTestMaterial, 0), 300);
  Draw();
  EXPECT_EQ(g.made, 1);
  EXPECT_EQ(g.byAddress, 1);
  EXPECT_EQ(g.byValue, 1);
  EXPECT_EQ(g.handlesAtLookup, (std::vector<hk::GLUniformHandle>{hk::GLUNIFORM_NONE, hk::GLUNIFORM_NONE}));
  EXPECT_EQ(g.freed, 0);
  hk::testing::FreeViewportGLObjects();
  EXPECT_EQ(g.freed, 1) << "freed with the program";
}

// Programs and textures are the context's: a later view draws with what an earlier one
// uploaded, also after the plug-in dropped its copy of the image; a freed material's
// textures go with it.
TEST_F(MatShaderTest, ProgramsAndTexturesOutliveViewsAndTexturesGoWithTheirMaterial) {
  Light(hk::LIGHT_TYPE_DISTANT);
  Node* mat = Material(kTestMaterial, kKeyTexture);
  Plane(mat, 300);
  g.bitmap = Solid(1.0f, 0.0f, 0.0f);
  ExpectRGB(Draw(), 1.0f, 0.0f, 0.0f, "first view");
  hk::View::Free(view_);
  EXPECT_EQ(hk::MaterialProgramCount(), 1);
  EXPECT_EQ(hk::MaterialTextureCount(), 1);
  EXPECT_EQ(g.freed, 0);
  view_ = hk::View::Alloc(64, 48, HK_HERE);
  ASSERT_NE(view_, nullptr);
  view_->SetCamera(hk::Matrix(), 1.0);
  g.bitmap->FlushAll();  // the plug-in's copy, handed back once uploaded
  ExpectRGB(Draw(), 1.0f, 0.0f, 0.0f, "a later view, the image uploaded before");
  EXPECT_EQ(g.made, 1) << "no program built again";
  Node::Free(mat);
  EXPECT_EQ(hk::MaterialTextureCount(), 0) << "the freed material's texture";
  EXPECT_EQ(hk::MaterialProgramCount(), 1) << "programs serve every material of their key";
}

TEST_F(MatShaderTest, HandlesThatAreNotTheProgramsAreReported) {
  Light(hk::LIGHT_TYPE_DISTANT);
  Plane(Material(kTestMaterial, kKeyBadHandle), 300);
  hk::ClearRecords();
  Draw();
  const auto& console = hk::GetRecords().console;
  ASSERT_EQ(console.size(), 1u);
  EXPECT_NE(console[0].find("uniform handles"), std::string::npos) << console[0];
}

TEST_F(MatShaderTest, UploadCacheKeepsGoodTexturesAndFollowsVersions) {
  Light(hk::LIGHT_TYPE_DISTANT);
  Node* mat = Material(kTestMaterial, kKeyTexture);
  Plane(mat, 300);
  g.bitmap = Solid(1.0f, 0.0f, 0.0f);
  // The texture is sRGB-flagged 8-bit data: 1 and 0 stay 1 and 0.
  ExpectRGB(Draw(), 1.0f, 0.0f, 0.0f, "first upload");
  EXPECT_EQ(g.uploadAnswers, (std::vector<bool>{true}));

  // Same bitmap and version: no new upload, even when the pixels changed meanwhile.
  const float blue[3] = {0, 0, 1};
  for (Int32 y = 0; y < 4; ++y)
    for (Int32 x = 0; x < 4; ++x) g.bitmap->SetPixelCnt(x, y, 1, blue, hk::PIXELFORMAT_RGB_F32);
  ExpectRGB(Draw(), 1.0f, 0.0f, 0.0f, "unchanged version");
  // Emptied, at a new version: the good texture stays, the answer says not taken.
  g.bitmap->FlushAll();
  g.version = 2;
  ExpectRGB(Draw(), 1.0f, 0.0f, 0.0f, "emptied bitmap");
  EXPECT_FALSE(g.uploadAnswers.back());
  // Pixels again at a new version: uploaded.
  hk::Bitmap::Free(g.bitmap);
  g.bitmap = Solid(0.0f, 1.0f, 0.0f);
  g.version = 3;
  ExpectRGB(Draw(), 0.0f, 1.0f, 0.0f, "new version");
  EXPECT_TRUE(g.uploadAnswers.back());
  EXPECT_EQ(hk::MaterialTextureCount(), 1);
  // sRGB decoding of a colour texture: 8-bit 0.5 samples as about 0.214.
  hk::Bitmap::Free(g.bitmap);
  g.bitmap = Solid(0.5f, 0.5f, 0.5f);
  g.version = 4;
  const Pixel p = Draw();
  EXPECT_NEAR(p[0], 0.2158f, 0.01f);
  // A 16-bit colour texture is decoded too (on its way up: GL has no 16-bit sRGB format).
  hk::Bitmap::Free(g.bitmap);
  g.bitmap = Solid(0.5f, 0.5f, 0.5f, 48);
  g.version = 5;
  EXPECT_NEAR(Draw()[0], 0.2140f, 0.01f);
  hk::FreeMaterialTextures(Material(kTestMaterial, kKeyTexture));
  EXPECT_EQ(hk::MaterialTextureCount(), 1) << "another material's textures stay";
  hk::FreeMaterialTextures(mat);
  EXPECT_EQ(hk::MaterialTextureCount(), 0);
}

TEST_F(MatShaderTest, UploadFlagsAndSizeShapeTheTexture) {
  struct Row {
    hk::UInt32 flags;
    Int32 bits, maxSize;
    GLint wrap, minFilter, format, width;
  };
  const Row rows[] = {
      {0x1047, 24, 8192, GL_REPEAT, GL_LINEAR_MIPMAP_LINEAR, GL_SRGB8_ALPHA8, 16},
      {0x47, 24, 8192, GL_REPEAT, GL_LINEAR_MIPMAP_LINEAR, GL_RGBA8, 16},
      {0x7, 24, 8, GL_REPEAT, GL_LINEAR_MIPMAP_LINEAR, GL_RGBA8, 8},
      {0x2, 24, 8192, GL_CLAMP_TO_EDGE, GL_LINEAR, GL_RGBA8, 16},
      {0x0, 24, 8192, GL_CLAMP_TO_EDGE, GL_NEAREST, GL_RGBA8, 16},
      {0x1047, 96, 8192, GL_REPEAT, GL_LINEAR_MIPMAP_LINEAR, GL_RGBA16F, 16},  // float data is linear
      {0x1047, 48, 8192, GL_REPEAT, GL_LINEAR_MIPMAP_LINEAR, GL_RGBA16F, 16},  // 16-bit colour: decoded first
      {0x47, 64, 8, GL_REPEAT, GL_LINEAR_MIPMAP_LINEAR, GL_RGBA16, 8},         // 16-bit data keeps its codes
  };
  Light(hk::LIGHT_TYPE_DISTANT);
  Plane(Material(kTestMaterial, kKeyTexture), 300);
  auto getParam = Gl<void (*)(GLenum, GLenum, GLint*)>("glGetTexParameteriv");
  auto getLevel = Gl<void (*)(GLenum, GLint, GLenum, GLint*)>("glGetTexLevelParameteriv");
  auto bind = Gl<void (*)(GLenum, GLuint)>("glBindTexture");
  Int32 version = 10;
  for (const Row& r : rows) {
    hk::Bitmap::Free(g.bitmap);
    g.bitmap = hk::Bitmap::Alloc(HK_HERE);
    ASSERT_EQ(g.bitmap->Init(16, 16, r.bits), hk::IMAGERESULT_OK);
    g.version = ++version;
    g.uploadFlags = r.flags;
    g.uploadMaxSize = r.maxSize;
    Draw();
    ASSERT_NE(g.lastTexture, 0);
    bind(GL_TEXTURE_2D, GLuint(g.lastTexture));
    GLint wrap = 0, minFilter = 0, format = 0, width = 0;
    getParam(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &wrap);
    getParam(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &minFilter);
    getLevel(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
    getLevel(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    bind(GL_TEXTURE_2D, 0);
    const std::string what = "flags " + std::to_string(r.flags) + " bits " + std::to_string(r.bits);
    EXPECT_EQ(wrap, r.wrap) << what;
    EXPECT_EQ(minFilter, r.minFilter) << what;
    EXPECT_EQ(format, r.format) << what;
    EXPECT_EQ(width, r.width) << what;
  }
}

TEST_F(MatShaderTest, EmptyBitmapWithoutEarlierTextureIsRefused) {
  Light(hk::LIGHT_TYPE_DISTANT);
  Plane(Material(kTestMaterial, kKeyTexture), 300);
  g.bitmap = hk::Bitmap::Alloc(HK_HERE);
  Draw();
  EXPECT_EQ(g.uploadAnswers, (std::vector<bool>{false}));
  EXPECT_EQ(hk::MaterialTextureCount(), 0);
}

TEST_F(MatShaderTest, UnitsFifteenAndSixteenStayTheMaterials) {
  Light(hk::LIGHT_TYPE_DISTANT);
  Plane(Material(kTestMaterial, kKeyTexture), 300);
  Gl<void (*)(GLsizei, GLuint*)>("glGenTextures")(2, g.ownTextures);
  auto bind = Gl<void (*)(GLenum, GLuint)>("glBindTexture");
  for (GLuint t : g.ownTextures) bind(GL_TEXTURE_2D, t);  // gives them their target
  bind(GL_TEXTURE_2D, 0);
  g.bitmap = Solid(0.0f, 0.0f, 1.0f);
  g.extraUploads = 18;  // enough to run past units 15 and 16
  ExpectRGB(Draw(), 0.0f, 0.0f, 1.0f, "texture");
  ASSERT_EQ(g.uploadUnitsOk.size(), 18u);
  for (std::size_t i = 0; i < g.uploadUnitsOk.size(); ++i) EXPECT_TRUE(g.uploadUnitsOk[i]) << "upload " << i;
}

TEST_F(MatShaderTest, KeyBlockIsHandedOutOnceAndWithinItsSize) {
  hk::ViewportShaderRecord rec;
  EXPECT_EQ(hk::AllocShaderKeyBlock(&rec, 0), nullptr);
  EXPECT_EQ(hk::AllocShaderKeyBlock(&rec, hk::SHADER_KEY_MAX_BYTES + 1), nullptr);
  unsigned char* block = hk::AllocShaderKeyBlock(&rec, 4);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(rec.keyBlock, block);
  EXPECT_EQ(rec.keySize, 4);
  EXPECT_EQ(block[0] | block[1] | block[2] | block[3], 0);
  EXPECT_EQ(hk::AllocShaderKeyBlock(&rec, 4), nullptr) << "one block per record";
  hk::MemFree(block);
}

}  // namespace
