// Texture bakes, each beside its baseline measured in the same run:
// - a sampled bake of a 1024 x 1024 checker through the bake manager and its worker
//   (request, background pump, worker thread, delivery) beside a plain loop that samples
//   the same shader into the same kind of bitmap;
// - a copied bake of a 2048 x 1536 image (the worker loads it through the shader's clone,
//   scales it to 2048 x 1024 and encodes it) beside the scaling alone;
// - the time from a bake request (a changed shader in the materials example) to the
//   first viewport frame that shows the texture, beside one plain frame of the same view.
// Real time, and the process's CPU time beside it: the bakes run on the worker's own thread.
#include <benchmark/benchmark.h>

#include <vector>

#include "bake/qw_texture_manager.h"
#include "bake/qw_texture_thread.h"
#include "hooks/qw_messages.h"
#include "hostkit/bitmap.h"
#include "hostkit/evaluate.h"
#include "hostkit/shader.h"
#include "hostkit/thread.h"
#include "materials_scene.h"

namespace {

using namespace qwbench;

constexpr hk::Int32 kSampledSize = 1024;
constexpr hk::Int32 kImageWidth = 2048, kImageHeight = 1536;

// A document with a standard material holding the shader (deliveries go to it and are
// dropped there).
struct BakeDocument {
  hk::Document* doc = hk::Document::Alloc(HK_HERE);
  hk::Node* material = hk::Node::Alloc(hk::TYPE_STANDARD_MATERIAL, HK_HERE);
  BakeDocument() {
    hk::InsertDocument(doc);
    doc->InsertMaterial(material);
  }
  ~BakeDocument() { hk::FreeAllDocuments(); }
  hk::Node* add(hk::Int32 type) {
    hk::Node* s = hk::Node::Alloc(type, HK_HERE);
    material->InsertUnder(s);
    return s;
  }
};

hk::Container bakeRequest(hk::Node* shader, hk::Int32 resolution) {
  return makeBakeRequest({shader, 0, 1006, 4096, resolution, resolution, false, "ALBEDO", "Bench"});
}

// One asynchronous bake through the manager, as the host's idle loop drives it.
void bakeThroughManager(hk::Document* doc, const hk::Container& request) {
  qwTextureManager()->addJob(request, false, doc, 0);
  while (hk::RunBackgroundHandlers() > 0) hk::WaitForHostThreads(-1);
}

void BM_SampledBakePlainLoopBaseline(benchmark::State& state) {
  BakeDocument d;
  hk::Node* shader = d.add(hk::TYPE_CHECKER_SHADER);
  hk::ShaderInitRender(shader, hk::RenderStart{d.doc, nullptr, 1});
  hk::Bitmap* bmp = hk::Bitmap::Alloc(HK_HERE);
  std::vector<hk::UInt8> row(kSampledSize * 3);
  hk::ChannelData cd;
  for (auto _ : state) {
    bmp->Init(kSampledSize, kSampledSize, 24);
    for (hk::Int32 y = 0; y < kSampledSize; ++y) {
      for (hk::Int32 x = 0; x < kSampledSize; ++x) {
        cd.p = hk::Vector((x + 0.5) / kSampledSize, (y + 0.5) / kSampledSize, 0.0);
        const hk::Vector c = hk::ShaderSample(shader, &cd);
        row[x * 3] = qwBakeTexel(c.x);
        row[x * 3 + 1] = qwBakeTexel(c.y);
        row[x * 3 + 2] = qwBakeTexel(c.z);
      }
      bmp->SetPixelCnt(0, y, kSampledSize, row.data(), hk::PIXELFORMAT_RGB_U8);
    }
    benchmark::DoNotOptimize(bmp);
  }
  hk::ShaderFreeRender(shader);
  hk::Bitmap::Free(bmp);
}
BENCHMARK(BM_SampledBakePlainLoopBaseline)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_SampledBakeThroughManagerAndWorker(benchmark::State& state) {
  installTextureManager();
  {
    BakeDocument d;
    const hk::Container request = bakeRequest(d.add(hk::TYPE_CHECKER_SHADER), kSampledSize);
    for (auto _ : state) bakeThroughManager(d.doc, request);
  }
  freeTextureManager();
}
BENCHMARK(BM_SampledBakeThroughManagerAndWorker)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The image file the copied bakes load, written once.
hk::Filename imageFile() {
  static const fs::path file = [] {
    const fs::path f = fs::temp_directory_path() / "qw_bench_bake_2048x1536.png";
    hk::Bitmap image;
    image.Init(kImageWidth, kImageHeight, 24);
    std::vector<float> line(kImageWidth * 3);
    for (hk::Int32 y = 0; y < kImageHeight; ++y) {
      for (hk::Int32 x = 0; x < kImageWidth; ++x) {
        line[x * 3] = float(x) / kImageWidth;
        line[x * 3 + 1] = float(y) / kImageHeight;
        line[x * 3 + 2] = ((x / 64 + y / 64) % 2) ? 0.8f : 0.2f;
      }
      image.SetLine(y, line.data());
    }
    image.Save(hk::Filename(f.string()), hk::FILEFORMAT_PNG);
    return f;
  }();
  return hk::Filename(file.string());
}

void BM_CopiedBakeScalingAloneBaseline(benchmark::State& state) {
  hk::Bitmap image;
  if (image.Load(imageFile()) != hk::IMAGERESULT_OK) {
    state.SkipWithError("the image could not be written or read");
    return;
  }
  hk::Bitmap dst;
  for (auto _ : state) {
    dst.Init(kImageWidth, 1024, 24);
    benchmark::DoNotOptimize(image.ScaleIt(&dst));
  }
}
BENCHMARK(BM_CopiedBakeScalingAloneBaseline)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_CopiedBakeThroughManagerAndWorker(benchmark::State& state) {
  installTextureManager();
  {
    BakeDocument d;
    hk::Node* shader = d.add(hk::TYPE_BITMAP_SHADER);
    shader->GetDataInstance().SetFilename(hk::BITMAPSHADER_FILENAME, imageFile());
    const hk::Container request = bakeRequest(shader, kSampledSize);
    for (auto _ : state) bakeThroughManager(d.doc, request);
  }
  freeTextureManager();
}
BENCHMARK(BM_CopiedBakeThroughManagerAndWorker)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

constexpr hk::Int32 kViewWidth = 640, kViewHeight = 360;

void BM_ViewportFramePlainBaseline(benchmark::State& state) {
  hk::View* view = nullptr;
  hk::Document* doc = preparedMaterialsScene(state, true, kViewWidth, kViewHeight, view);
  if (!doc) return;
  for (auto _ : state) {
    hk::EvaluateDocument(doc);
    view->Draw(doc);
  }
  hk::View::Free(view);
  hk::FreeAllDocuments();
}
BENCHMARK(BM_ViewportFramePlainBaseline)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The box's material gets a checker in its albedo; each iteration changes the checker
// and runs the host's frame loop (evaluate, draw, pump, wait) until a frame has uploaded
// the new bake.
void BM_BakeRequestToFirstFrameShowingIt(benchmark::State& state) {
  hk::View* view = nullptr;
  hk::Document* doc = preparedMaterialsScene(state, true, kViewWidth, kViewHeight, view);
  if (!doc) return;
  hk::Node* box = doc->Materials().at(2);
  hk::Node* shader = hk::Node::Alloc(hk::TYPE_CHECKER_SHADER, HK_HERE);
  box->InsertUnder(shader);
  hk::UserSetParameter(box, QW_MATERIAL_ALBEDO_SHADER, hk::Data(hk::Link(shader)));
  const textureSlot* slot = box->GetNodeDataAs<qw_Material>()->slots().slotAt(0);
  double scale = 4.0;
  int frames = 0;
  for (auto _ : state) {
    scale += 1.0;
    shader->SetParameter(hk::CHECKERSHADER_SCALE, hk::Data(scale));
    box->Message(hk::MSG_UPDATE);  // the host tells the material its shader changed
    const hk::Int32 version = slot->version;
    for (;;) {
      hk::EvaluateDocument(doc);
      view->Draw(doc);
      ++frames;
      if (slot->version != version && slot->pendingUpload == 0) break;
      if (hk::RunBackgroundHandlers() > 0) hk::WaitForHostThreads(-1);
    }
  }
  state.counters["frames"] = benchmark::Counter(frames, benchmark::Counter::kAvgIterations);
  hk::View::Free(view);
  hk::FreeAllDocuments();
}
BENCHMARK(BM_BakeRequestToFirstFrameShowingIt)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
