// The materials example scene built in code, and the plug-in started in the benchmark's
// own process, for the benchmarks that measure the example.
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "hostkit/evaluate.h"
#include "hostkit/host.h"
#include "hostkit/matshader.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/viewport.h"
#include "material/qw_material.h"
#include "material/qw_skyplane_material.h"
#include "qw_main.h"
#include "quartzwick.h"
#include "sky/qw_sky.h"

namespace qwbench {

namespace fs = std::filesystem;
inline constexpr double kPi = 3.14159265358979323846;

inline fs::path exeDir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return fs::current_path();
  buf[n] = 0;
  return fs::path(buf).parent_path();
}

// The examples folder: QW_EXAMPLES, else the first examples/sky.hdr above the program.
inline fs::path examplesDir() {
  if (const char* env = std::getenv("QW_EXAMPLES")) return env;
  for (fs::path p = exeDir(); !p.empty() && p != p.root_path(); p = p.parent_path())
    if (fs::exists(p / "examples" / "sky.hdr")) return p / "examples";
  return {};
}

inline hk::Node* add(hk::Document* doc, hk::Int32 type, const hk::Vector& pos, hk::Node* parent = nullptr) {
  hk::Node* n = hk::Node::Alloc(type, HK_HERE);
  hk::Matrix m;
  m.off = pos;
  n->SetMl(m);
  doc->InsertObject(n, parent);
  return n;
}

inline void assign(hk::Node* object, hk::Node* material) {
  hk::Node* tag = hk::Node::Alloc(hk::TYPE_TEXTURE_TAG, HK_HERE);
  tag->GetDataInstance().SetLink(hk::TEXTURETAG_MATERIAL, material);
  tag->GetDataInstance().SetInt32(hk::TEXTURETAG_PROJECTION, hk::PROJECTION_UVW);
  object->InsertTag(tag);
}

inline hk::Node* quartzwick(hk::Document* doc, hk::Node* sky, const hk::Vector& albedo, double roughness, bool metal,
                     bool transparent) {
  hk::Node* m = hk::Node::Alloc(ID_QW_MATERIAL, HK_HERE);
  doc->InsertMaterial(m);
  hk::Container& bc = m->GetDataInstance();
  bc.SetLink(QW_MATERIAL_SKY_LINK, sky);
  bc.SetVector(QW_MATERIAL_ALBEDO_COLOR, albedo);
  bc.SetFloat(QW_MATERIAL_ROUGHNESS, roughness);
  bc.SetBool(QW_MATERIAL_USE_NORMAL, false);
  if (metal) {
    bc.SetInt32(QW_MATERIAL_REFLECTANCE_MODE, QW_REFLECTANCE_MODE_METALNESS);
    bc.SetFloat(QW_MATERIAL_REFLECTANCE_STRENGTH, 1.0);
  }
  if (transparent) {
    bc.SetBool(QW_MATERIAL_USE_TRANSPARENCY, true);
    bc.SetFloat(QW_MATERIAL_TRANSPARENCY, 0.5);
  }
  return m;
}

// The scene of examples/materials.json, built directly. Without plug-in materials the
// texture tags link no material, so the host's default material shades everything.
inline hk::Document* materialsScene(const fs::path& examples, bool pluginMaterials = true) {
  hk::Document* doc = hk::Document::Alloc(HK_HERE);
  hk::InsertDocument(doc);
  doc->SetDocumentPath(hk::Filename(examples.string()));
  hk::Node* sky = add(doc, ID_QW_SKY, {0, 0, 0});
  sky->GetDataInstance().SetFilename(QW_SKY_IMAGE, hk::Filename("sky.hdr"));
  sky->GetDataInstance().SetInt32(QW_SKY_MODE, QW_SKY_MODE_PREFILTERED);
  hk::Node* sun = add(doc, hk::TYPE_LIGHT, {0, 0, 0}, sky);
  sun->GetDataInstance().SetInt32(hk::LIGHT_TYPE, hk::LIGHT_TYPE_DISTANT);
  sun->GetDataInstance().SetInt32(hk::LIGHT_SHADOW, 1);
  hk::Matrix sm = sun->GetMl();
  sm.v3 = {0.45, -0.77, 0.45};
  sun->SetMl(sm);
  hk::Node* fill = add(doc, hk::TYPE_LIGHT, {-400, 300, -300});
  fill->GetDataInstance().SetFloat(hk::LIGHT_BRIGHTNESS, 0.4);

  const hk::Vector places[4] = {{-330, 100, 0}, {-110, 100, 0}, {110, 90, 0}, {330, 100, 0}};
  hk::Node* materials[4] = {quartzwick(doc, sky, {0.7, 0.25, 0.15}, 0.8, false, false),
                            quartzwick(doc, sky, {0.95, 0.93, 0.88}, 0.05, true, false),
                            quartzwick(doc, sky, {0.55, 0.6, 0.7}, 0.35, false, false),
                            quartzwick(doc, sky, {0.2, 0.45, 0.35}, 0.1, false, true)};
  for (int i = 0; i < 4; ++i) {
    hk::Node* o = add(doc, i == 2 ? hk::TYPE_BOX : hk::TYPE_SPHERE, places[i]);
    if (i == 2)
      o->GetDataInstance().SetVector(hk::BOX_SIZE, {170, 170, 170});
    else
      o->GetDataInstance().SetFloat(hk::SPHERE_RADIUS, 100.0);
    assign(o, pluginMaterials ? materials[i] : nullptr);
  }
  hk::Node* floor = add(doc, hk::TYPE_PLANE, {0, 0, 0});
  floor->GetDataInstance().SetFloat(hk::PLANE_WIDTH, 3000.0);
  floor->GetDataInstance().SetFloat(hk::PLANE_HEIGHT, 3000.0);
  hk::Node* ground = hk::Node::Alloc(ID_QW_SKYPLANE_MATERIAL, HK_HERE);
  doc->InsertMaterial(ground);
  ground->GetDataInstance().SetLink(QW_SKYPLANE_SKY_LINK, sky);
  assign(floor, pluginMaterials ? ground : nullptr);

  hk::Node* camera = add(doc, hk::TYPE_CAMERA, {0, 260, -820});
  const double pitch = -14.0 * kPi / 180.0;
  hk::Matrix cm = camera->GetMl();
  cm.v2 = {0, std::cos(pitch), -std::sin(pitch)};
  cm.v3 = {0, std::sin(pitch), std::cos(pitch)};
  camera->SetMl(cm);
  camera->GetDataInstance().SetFloat(hk::CAMERA_FOV, 70.0 * kPi / 180.0);
  doc->SendInfo(hk::DOCUMENTINFO_OPENED);
  return doc;
}

// The plug-in, started in this process (its code is linked in), once for the program.
struct PluginSession {
  PluginSession() {
    folder = hk::Filename((exeDir().parent_path() / "plugin").string());
    ok = pluginMain(1, &table, nullptr, &folder) == 1 && pluginMain(2, nullptr, nullptr, nullptr) == 1;
  }
  hk::HostTable table;
  hk::Filename folder;
  bool ok = false;
};

// The example scene, with the plug-in started, drawn in a view of w x h until the sky's
// maps are built (loading the image, building the maps and compiling programs are not
// what the benchmarks measure). viewportMaterials: the document setting that lets
// plug-in materials draw with their own programs. Null, and the benchmark skipped, when
// something is missing. The caller frees the view and the documents.
inline hk::Document* preparedMaterialsScene(benchmark::State& state, bool linkPluginMaterials, hk::Int32 w, hk::Int32 h,
                                            hk::View*& view, bool viewportMaterials = true) {
  static PluginSession session;
  view = nullptr;
  const fs::path examples = examplesDir();
  if (!session.ok || examples.empty()) {
    state.SkipWithError("the plug-in or examples/sky.hdr is missing");
    return nullptr;
  }
  if (!hk::MakeViewportContextCurrent()) {
    state.SkipWithError("no OpenGL viewport context");
    return nullptr;
  }
  hk::Document* doc = materialsScene(examples, linkPluginMaterials);
  doc->GetSettingsInstance().SetInt32(hk::DOCUMENT_GL_MATERIALS, viewportMaterials ? 1 : 0);
  view = hk::View::Alloc(w, h, HK_HERE);
  if (!view) {
    state.SkipWithError("no viewport");
    hk::FreeAllDocuments();
    return nullptr;
  }
  view->FrameDocument(doc);
  for (int i = 0; i < 8; ++i) {
    hk::EvaluateDocument(doc);
    view->Draw(doc);
  }
  hk::TakeRedrawRequests();
  hk::Node* sky = doc->Objects().empty() ? nullptr : doc->Objects().front();
  if (!sky || sky->GetDataInstance().GetInt32(QW_SKY_SPECULAR_CUBEMAP) == 0) {
    state.SkipWithError("the sky's maps were not made");
    hk::View::Free(view);
    hk::FreeAllDocuments();
    return nullptr;
  }
  return doc;
}

}  // namespace qwbench
