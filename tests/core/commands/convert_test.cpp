// Converting selected materials between the host's standard material and the QuartzWick
// material: the mapped values under the option sets, the shaders, the tags, one undo step.
#include <gtest/gtest.h>

#include "commands/qw_convert.h"
#include "hostkit/host.h"
#include "hostkit/material.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/shader.h"
#include "hostkit/undo.h"
#include "material/qw_material.h"
#include "material/qw_material_params.h"
#include "material/qw_skyplane_material.h"
#include "quartzwick.h"
#include "quartzwick_prefs.h"
#include "test_support.h"

namespace {

// Holds the three option flags written by options(), in aggregate order: use metalness, favour
// specular, delete converted.
struct Options {
  bool metal = false, favourSpecular = false, remove = false;
};

// Each test gets both QuartzWick material types, a fresh document and one sphere. The sphere
// carries the texture tags that conversion must relink.
class ConvertTest : public qwtest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_TRUE(registerMaterial());
    ASSERT_TRUE(registerSkyplaneMaterial());
    doc_ = hk::Document::Alloc(HK_HERE);
    hk::InsertDocument(doc_);
    object_ = hk::Node::Alloc(hk::TYPE_SPHERE, HK_HERE);
    doc_->InsertObject(object_);
  }
  // Writes a new container over any previous preferences. Only these three flags are set; all
  // other keys are left absent.
  void options(const Options& o) {
    hk::Container prefs;
    prefs.SetBool(QW_PREFS_USE_METALNESS, o.metal);
    prefs.SetBool(QW_PREFS_FAVOUR_SPECULAR, o.favourSpecular);
    prefs.SetBool(QW_PREFS_DELETE_CONVERTED, o.remove);
    hk::GetWorldPluginSettings()->SetContainer(ID_QW_PREFS_CONTAINER, prefs);
  }
  // The shader is inserted under its parent, so the material owns it. The name is what linkedName
  // reports later.
  hk::Node* shader(hk::Node* parent, hk::Int32 type, const char* name) {
    hk::Node* s = hk::Node::Alloc(type, HK_HERE);
    s->SetName(name);
    parent->InsertUnder(s);
    return s;
  }
  // Marks the material active, because the conversion works on the selected materials.
  hk::Node* material(hk::Int32 type, const char* name) {
    hk::Node* m = hk::Node::Alloc(type, HK_HERE);
    m->SetName(name);
    m->SetBit(hk::NBIT_ACTIVE);
    doc_->InsertMaterial(m);
    return m;
  }
  // Links a texture tag on the sphere to the material. After conversion, the tag must point at the
  // new copy.
  hk::Node* assign(hk::Node* mat) {
    hk::Node* tag = hk::Node::Alloc(hk::TYPE_TEXTURE_TAG, HK_HERE);
    tag->SetParameter(hk::TEXTURETAG_MATERIAL, hk::Data(hk::Link(mat)));
    object_->InsertTag(tag);
    return tag;
  }
  // A standard material with a textured colour, a reflection and a specular layer.
  hk::Node* standardFixture(hk::Int32 colorMixing) {
    hk::Node* m = material(hk::TYPE_STANDARD_MATERIAL, "Brass");
    hk::Container& bc = m->GetDataInstance();
    bc.SetVector(hk::STANDARD_COLOR, hk::Vector(0.2, 0.4, 0.6));
    bc.SetFloat(hk::STANDARD_COLOR_BRIGHTNESS, 0.8);
    bc.SetInt32(hk::STANDARD_COLOR_MIXING, colorMixing);
    bc.SetLink(hk::STANDARD_COLOR_SHADER, shader(m, hk::TYPE_CHECKER_SHADER, "Checks"));
    bc.SetInt32(hk::STANDARD_USE_ALPHA, 1);
    hk::ReflectionLayer refl, spec;
    hk::AddReflectionLayer(m, hk::REFLECTIONLAYER_PURPOSE_SPECULAR, &spec);
    hk::AddReflectionLayer(m, hk::REFLECTIONLAYER_PURPOSE_REFLECTION, &refl);
    // Maps a layer id to the first parameter id of that layer. Each layer field is read at base
    // plus the field offset.
    const hk::Int32 r = hk::ReflectionLayerBase(refl.id), s = hk::ReflectionLayerBase(spec.id);
    for (hk::Int32 base : {r, s}) {
      bc.SetVector(base + hk::REFLECTIONLAYER_COLOR, hk::Vector(0.9, 0.8, 0.7));
      bc.SetFloat(base + hk::REFLECTIONLAYER_BRIGHTNESS, 0.5);
    }
    bc.SetFloat(r + hk::REFLECTIONLAYER_REFLECTION_STRENGTH, 0.75);
    bc.SetFloat(r + hk::REFLECTIONLAYER_ROUGHNESS, 0.3);
    bc.SetLink(r + hk::REFLECTIONLAYER_REFLECTION_SHADER, shader(m, hk::TYPE_COLOR_SHADER, "ReflTex"));
    bc.SetFloat(s + hk::REFLECTIONLAYER_SPECULAR_STRENGTH, 0.25);
    bc.SetFloat(s + hk::REFLECTIONLAYER_ROUGHNESS, 0.6);
    bc.SetLink(s + hk::REFLECTIONLAYER_SPECULAR_SHADER, shader(m, hk::TYPE_COLOR_SHADER, "SpecTex"));
    return m;
  }
  // The copy keeps the source's name, so the type is what tells the copy from a source that was
  // not removed.
  hk::Node* converted(const char* name, hk::Int32 type) {
    for (hk::Node* m : doc_->Materials())
      if (m->GetName().str() == name && m->GetType() == type) return m;
    return nullptr;
  }
  // Returns "(none)" for an empty link, so a failed comparison prints a readable value.
  std::string linkedName(hk::Node* node, hk::Int32 id) {
    const hk::Node* n = node->GetDataInstance().GetLink(id, doc_);
    return n ? n->GetName().str() : std::string("(none)");
  }

  hk::Document* doc_ = nullptr;
  hk::Node* object_ = nullptr;
};

// Strength is the layer's strength times its brightness: 0.75 * 0.5 = 0.375 for reflection and
// 0.25 * 0.5 = 0.125 for specular. Favouring specular takes roughness 0.6 and SpecTex. Multiply
// mixing keeps the material's own colour and its brightness of 0.8; normal mixing gives white at
// 1.0.
TEST_F(ConvertTest, StandardToQuartzWickMapsTheChosenLayerUnderEachOptionSet) {
  struct Case {
    Options o;
    hk::Int32 mixing;
    hk::Int32 mode;
    double strength, roughness;
    const char* texture;
    hk::Vector albedo;
    double brightness;
  };
  const hk::Vector white(1.0), own(0.2, 0.4, 0.6);
  const Case cases[] = {
      {{false, false, false}, hk::STANDARD_MIX_NORMAL, 0, 0.75 * 0.5, 0.3, "ReflTex", white, 1.0},
      {{true, false, true}, hk::STANDARD_MIX_MULTIPLY, 1, 0.75 * 0.5, 0.3, "ReflTex", own, 0.8},
      {{false, true, true}, hk::STANDARD_MIX_NORMAL, 0, 0.25 * 0.5, 0.6, "SpecTex", white, 1.0},
  };
  for (const Case& c : cases) {
    // Each case resets the host and runs SetUp again, so registrations, document and sphere are
    // rebuilt and no earlier conversion remains.
    hk::testing::ResetHost();
    SetUp();
    options(c.o);
    hk::Node* src = standardFixture(c.mixing);
    hk::Node* tag = assign(src);
    convertMaterials(doc_);
    hk::Node* qw = converted("Brass", ID_QW_MATERIAL);
    ASSERT_NE(qw, nullptr);
    const hk::Container& bc = qw->GetDataInstance();
    EXPECT_EQ(bc.GetInt32(QW_MATERIAL_REFLECTANCE_MODE), c.mode);
    // A tolerance is used because the expected value is a product of doubles.
    EXPECT_NEAR(bc.GetFloat(QW_MATERIAL_REFLECTANCE_STRENGTH), c.strength, 1e-7);
    EXPECT_DOUBLE_EQ(bc.GetFloat(QW_MATERIAL_ROUGHNESS), c.roughness);
    EXPECT_EQ(linkedName(qw, QW_MATERIAL_REFLECTANCE_SHADER), c.texture);
    EXPECT_EQ(bc.GetVector(QW_MATERIAL_ALBEDO_COLOR), c.albedo);
    EXPECT_DOUBLE_EQ(bc.GetFloat(QW_MATERIAL_ALBEDO_BRIGHTNESS), c.brightness);
    EXPECT_EQ(linkedName(qw, QW_MATERIAL_ALBEDO_SHADER), "Checks");
    EXPECT_TRUE(bc.GetBool(QW_MATERIAL_USE_TRANSPARENCY));
    // The clones are the new material's own shaders, not the source's.
    EXPECT_EQ(bc.GetLink(QW_MATERIAL_ALBEDO_SHADER, doc_)->GetUp(), qw);
    // The sphere's tag must now link to the new material, whether or not the source was removed.
    EXPECT_EQ(tag->GetDataInstance().GetLink(hk::TEXTURETAG_MATERIAL, doc_), qw);
    // The source stays in the document only when the remove option is off.
    EXPECT_EQ(src->GetDocument() == doc_, !c.o.remove);
  }
}

// A reflectance colour that is not pure white gives a multiply layer shader: a colour shader with
// the picked colour as base and the cloned texture on top. Pure white links the cloned bitmap
// directly. Metalness mode also links it directly and switches the fresnel to conductor.
TEST_F(ConvertTest, QuartzWickToStandardBuildsTheReflectanceTextureByColourAndMode) {
  struct Case {
    hk::Vector color;
    hk::Int32 mode;
    hk::Int32 textureType;  // what the layer links at its texture
    hk::Int32 fresnel;
  };
  const Case cases[] = {
      {hk::Vector(1, 1, 0.999), QW_REFLECTANCE_MODE_COLOR, hk::TYPE_LAYER_SHADER, hk::REFLECTIONLAYER_FRESNEL_DIELECTRIC},
      {hk::Vector(1, 1, 1), QW_REFLECTANCE_MODE_COLOR, hk::TYPE_BITMAP_SHADER, hk::REFLECTIONLAYER_FRESNEL_DIELECTRIC},
      // In metalness mode the colour is not shown, so it does not tint the texture.
      {hk::Vector(1, 0, 0), QW_REFLECTANCE_MODE_METALNESS, hk::TYPE_BITMAP_SHADER, hk::REFLECTIONLAYER_FRESNEL_CONDUCTOR},
  };
  for (const Case& c : cases) {
    hk::testing::ResetHost();
    SetUp();
    options({});
    hk::Node* src = material(ID_QW_MATERIAL, "Chrome");
    hk::Container& sc = src->GetDataInstance();
    sc.SetVector(QW_MATERIAL_REFLECTANCE_COLOR, c.color);
    sc.SetInt32(QW_MATERIAL_REFLECTANCE_MODE, c.mode);
    sc.SetLink(QW_MATERIAL_REFLECTANCE_SHADER, shader(src, hk::TYPE_BITMAP_SHADER, "Scratches"));
    sc.SetFloat(QW_MATERIAL_REFLECTANCE_STRENGTH, 0.3);
    convertMaterials(doc_);
    hk::Node* std = converted("Chrome", hk::TYPE_STANDARD_MATERIAL);
    ASSERT_NE(std, nullptr);
    hk::ReflectionLayer layer;
    ASSERT_TRUE(hk::GetReflectionLayer(std, 0, &layer));
    // Exactly one reflection layer is made, so there is no layer at index 1.
    EXPECT_FALSE(hk::GetReflectionLayer(std, 1, nullptr));
    const hk::Int32 base = hk::ReflectionLayerBase(layer.id);
    const hk::Container& bc = std->GetDataInstance();
    hk::Node* texture = bc.GetLink(base + hk::REFLECTIONLAYER_REFLECTION_SHADER, doc_);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->GetType(), c.textureType);
    EXPECT_EQ(bc.GetInt32(base + hk::REFLECTIONLAYER_FRESNEL), c.fresnel);
    // Compared as float, so 0.3 matches after any single-precision storage.
    EXPECT_FLOAT_EQ(bc.GetFloat(base + hk::REFLECTIONLAYER_REFLECTION_STRENGTH), 0.3f);
    if (c.textureType == hk::TYPE_LAYER_SHADER) {
      const hk::Container& lc = texture->GetDataInstance();
      EXPECT_EQ(lc.GetInt32(hk::LAYERSHADER_MODE), hk::LAYERSHADER_MULTIPLY);
      hk::Node* tint = lc.GetLink(hk::LAYERSHADER_BASE, doc_);
      ASSERT_NE(tint, nullptr);
      // The tint colour shader must live under the layer shader that uses it.
      EXPECT_EQ(tint->GetUp(), texture);
      EXPECT_EQ(tint->GetDataInstance().GetVector(hk::COLORSHADER_COLOR), c.color) << "the colour as picked";
      EXPECT_EQ(linkedName(texture, hk::LAYERSHADER_TOP), "Scratches");
    }
  }
}

// Glossiness 0.8 becomes roughness 1 - 0.8 = 0.2. The gloss texture is wrapped in an inverting
// filter. A transparency of 0.4 becomes an alpha filter scaled by 0.4.
TEST_F(ConvertTest, GlossinessAndTransparencyKeepTheirMeaning) {
  options({});
  hk::Node* src = material(ID_QW_MATERIAL, "Glass");
  hk::Container& sc = src->GetDataInstance();
  sc.SetInt32(QW_MATERIAL_ROUGHNESS_MODE, QW_ROUGHNESS_MODE_GLOSSINESS);
  sc.SetFloat(QW_MATERIAL_ROUGHNESS, 0.8);
  sc.SetLink(QW_MATERIAL_ROUGHNESS_SHADER, shader(src, hk::TYPE_CHECKER_SHADER, "Gloss"));
  sc.SetBool(QW_MATERIAL_USE_TRANSPARENCY, true);
  sc.SetFloat(QW_MATERIAL_TRANSPARENCY, 0.4);
  sc.SetFloat(QW_MATERIAL_CAVITY_STRENGTH, 0.9);
  convertMaterials(doc_);
  hk::Node* std = converted("Glass", hk::TYPE_STANDARD_MATERIAL);
  ASSERT_NE(std, nullptr);
  const hk::Container& bc = std->GetDataInstance();
  const hk::Int32 base = hk::ReflectionLayerBase(0);
  // A tolerance is needed because 1 - 0.8 is not exactly 0.2 in double precision.
  EXPECT_NEAR(bc.GetFloat(base + hk::REFLECTIONLAYER_ROUGHNESS), 0.2, 1e-12);
  hk::Node* invert = bc.GetLink(base + hk::REFLECTIONLAYER_ROUGHNESS_SHADER, doc_);
  ASSERT_NE(invert, nullptr);
  EXPECT_EQ(invert->GetType(), hk::TYPE_FILTER_SHADER);
  // The invert flag on the filter keeps high gloss meaning low roughness.
  EXPECT_TRUE(invert->GetDataInstance().GetBool(hk::FILTERSHADER_INVERT));
  EXPECT_EQ(linkedName(invert, hk::FILTERSHADER_INPUT), "Gloss");

  EXPECT_TRUE(bc.GetBool(hk::STANDARD_USE_ALPHA));
  hk::Node* alpha = bc.GetLink(hk::STANDARD_ALPHA_SHADER, doc_);
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->GetType(), hk::TYPE_FILTER_SHADER);
  // The filter's scale carries the transparency amount of 0.4.
  EXPECT_DOUBLE_EQ(alpha->GetDataInstance().GetFloat(hk::FILTERSHADER_SCALE), 0.4);
  // Without a transparency texture its stand-in lives under the filter that uses it.
  hk::Node* standIn = alpha->GetDataInstance().GetLink(hk::FILTERSHADER_INPUT, doc_);
  ASSERT_NE(standIn, nullptr);
  EXPECT_EQ(standIn->GetType(), hk::TYPE_COLOR_SHADER);
  EXPECT_EQ(standIn->GetUp(), alpha);

  // The filter samples what it means: 1 - checker, scaled by 1.
  hk::ChannelData cd;
  cd.p = hk::Vector(0.01, 0.01, 0);
  // Render set-up must succeed before sampling, and ShaderFreeRender must follow it.
  ASSERT_EQ(hk::ShaderInitRender(invert, hk::RenderStart{doc_, nullptr, 1}), hk::SHADERINIT_OK);
  // The result 0 at this point means the checker samples 1 there, and the inverting filter turns
  // that into 0.
  EXPECT_EQ(hk::ShaderSample(invert, &cd), hk::Vector(0.0));
  hk::ShaderFreeRender(invert);
}

TEST_F(ConvertTest, BothKindsConvertInOneUndoStepAndUndoGivesBackTheSources) {
  // Removing sources is on, so undo must bring back the two removed materials as well as the
  // relinked tags.
  options({false, false, true});
  hk::Node* std = standardFixture(hk::STANDARD_MIX_NORMAL);
  hk::Node* qw = material(ID_QW_MATERIAL, "Rubber");
  hk::Node* other = material(hk::TYPE_STANDARD_MATERIAL, "Unselected");
  // Deselecting this material keeps it out of the conversion; it must stay untouched at the end of
  // the list.
  other->DelBit(hk::NBIT_ACTIVE);
  hk::Node* stdTag = assign(std);
  hk::Node* qwTag = assign(qw);
  const std::vector<hk::Node*> before = doc_->Materials();
  convertMaterials(doc_);
  // Both conversions, with their relinks and removals, form a single undo step.
  ASSERT_EQ(hk::UndoSteps(doc_).size(), 1u);
  // Standard first, so the QuartzWick one's copy ends up first in the list.
  ASSERT_EQ(doc_->Materials().size(), 3u);
  EXPECT_EQ(doc_->Materials()[0]->GetType(), hk::TYPE_STANDARD_MATERIAL);
  EXPECT_EQ(doc_->Materials()[1]->GetType(), ID_QW_MATERIAL);
  EXPECT_EQ(doc_->Materials()[2], other);
  // The removed sources are held by the undo step, not freed.
  EXPECT_EQ(std->GetDocument(), nullptr);
  EXPECT_EQ(qw->GetDocument(), nullptr);
  ASSERT_TRUE(hk::DoUndo(doc_));
  // Undo restores the exact original order of the material list.
  EXPECT_EQ(doc_->Materials(), before);
  EXPECT_EQ(stdTag->GetDataInstance().GetLink(hk::TEXTURETAG_MATERIAL, doc_), std);
  EXPECT_EQ(qwTag->GetDataInstance().GetLink(hk::TEXTURETAG_MATERIAL, doc_), qw);
  // Redo repeats the conversion. The standard material's tag then points at index 1, the
  // QuartzWick copy of Brass.
  ASSERT_TRUE(hk::DoRedo(doc_));
  EXPECT_EQ(doc_->Materials().size(), 3u);
  EXPECT_EQ(stdTag->GetDataInstance().GetLink(hk::TEXTURETAG_MATERIAL, doc_), doc_->Materials()[1]);
}

// The first round has no materials and the second adds one selected sky material. Neither is
// converted: both show the warning and leave no undo step.
TEST_F(ConvertTest, NothingConvertibleSelectedSaysSoAndChangesNothing) {
  options({});
  // A type of 0 means no material is added in that round.
  for (hk::Int32 type : {hk::Int32(0), ID_QW_SKYPLANE_MATERIAL}) {
    hk::ClearRecords();
    if (type) material(type, "Floor");
    convertMaterials(doc_);
    EXPECT_EQ(hk::GetRecords().messageBoxes, std::vector<std::string>{"No Materials Selected"});
    EXPECT_TRUE(hk::UndoSteps(doc_).empty());
  }
  // Only the sky material remains, and no copy of it was made.
  EXPECT_EQ(doc_->Materials().size(), 1u);
  // Records are cleared each round, so this shows the second round's warning box was answered with
  // ok.
  EXPECT_NE(std::find(hk::GetRecords().calls.begin(), hk::GetRecords().calls.end(),
                      "MessageBox [ok warning] No Materials Selected -> ok"),
            hk::GetRecords().calls.end());
}

}  // namespace
