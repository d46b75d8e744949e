// The texture bake manager and its worker: job ids, scheduling and delivery order under
// scripted requests, interruption and resumption, the sizes a bake chooses, the texels
// it writes, the status and console texts, and the ways jobs leave (cancel, a freed
// document, a new registration, plug-in end) without leaks.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_fault.h"
#include "bake/qw_texture_manager.h"
#include "bake/qw_texture_thread.h"
#include "hooks/qw_hook.h"
#include "hooks/qw_messages.h"
#include "hostkit/bitmap.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "hostkit/node.h"
#include "hostkit/plugin.h"
#include "hostkit/shader.h"
#include "hostkit/thread.h"
#include "quartzwick.h"
#include "test_support.h"

namespace {

constexpr hk::Int32 kRecorderId = 1099801;  // a material of the tests' own that logs deliveries
constexpr hk::Int32 kOwner = 7;

struct Delivery {
  hk::Int32 id = 0;
  hk::Int32 remaining = 0;
  hk::Int32 width = 0, height = 0, smallWidth = 0;
};

struct RecordingMaterial : hk::MaterialData {
  static hk::NodeData* Alloc() { return hk::NewObj<RecordingMaterial>(HK_HERE); }
  bool Message(hk::Node*, hk::Int32 id, void* data) override {
    if (id != MSG_QW_TEXTURE_JOB_DONE || !data) return true;
    const auto* r = static_cast<const textureJobResult*>(data);
    deliveries.push_back({r->jobId, r->remaining, r->full->GetBw(), r->full->GetBh(), r->small->GetBw()});
    if (onDelivery) onDelivery(*r);
    return true;
  }
  static std::vector<Delivery> deliveries;
  static std::function<void(const textureJobResult&)> onDelivery;
};
std::vector<Delivery> RecordingMaterial::deliveries;
std::function<void(const textureJobResult&)> RecordingMaterial::onDelivery;

class BakeTest : public qwtest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    RecordingMaterial::deliveries.clear();
    RecordingMaterial::onDelivery = nullptr;
    ASSERT_TRUE(hk::RegisterMaterialPlugin(kRecorderId, "recorder", 0, RecordingMaterial::Alloc, ""));
    live_ = hk::LiveAllocationCount();
    installTextureManager();
    ASSERT_NE(qwTextureManager(), nullptr);
    doc_ = newDocument(true);
    mat_ = newMaterial(doc_);
  }
  void TearDown() override {
    RecordingMaterial::onDelivery = nullptr;
    hk::FreeAllDocuments();
    freeTextureManager();
    EXPECT_EQ(hk::LiveAllocationCount(), live_) << "everything the test made was freed";
    HostTest::TearDown();
  }

  static hk::Document* newDocument(bool active) {
    hk::Document* doc = hk::Document::Alloc(HK_HERE);
    hk::InsertDocument(doc, active);
    return doc;
  }
  static hk::Node* newMaterial(hk::Document* doc) {
    hk::Node* mat = hk::Node::Alloc(kRecorderId, HK_HERE);
    mat->SetName("Brick");
    EXPECT_TRUE(doc->InsertMaterial(mat));
    return mat;
  }
  static hk::Node* checker(hk::Node* mat, double scale = 4.0) {
    hk::Node* s = hk::Node::Alloc(hk::TYPE_CHECKER_SHADER, HK_HERE);
    s->GetDataInstance().SetVector(hk::CHECKERSHADER_COLOR1, hk::Vector(0.8, 0.5, 0.2));
    s->GetDataInstance().SetVector(hk::CHECKERSHADER_COLOR2, hk::Vector(0.05, 0.1, 0.3));
    s->GetDataInstance().SetFloat(hk::CHECKERSHADER_SCALE, scale);
    EXPECT_TRUE(mat->InsertUnder(s));
    return s;
  }
  static hk::Container request(hk::Node* shader, hk::Int32 resolution, hk::Int32 maxSize = 4096) {
    return makeBakeRequest({shader, 0, 1006, maxSize, resolution, 8, true, "ALBEDO", "Brick"});
  }
  hk::Int32 add(bool synchronous = false, hk::Int32 resolution = 16, hk::Int32 owner = kOwner) {
    return manager().addJob(request(checker(mat_), resolution), synchronous, doc_, owner);
  }
  static textureManager& manager() { return *qwTextureManager(); }
  // The host's idle loop: pump, and while the pump starts bakes, wait for them.
  static void settle() {
    while (hk::RunBackgroundHandlers() > 0) ASSERT_TRUE(hk::WaitForHostThreads(-1));
  }

  hk::Document* doc_ = nullptr;
  hk::Node* mat_ = nullptr;
  size_t live_ = 0;
};

// Scripted requests. Jobs are named by letters; each step's deliveries are logged as
// "name:remaining" (all jobs share one owner key).
TEST_F(BakeTest, ScriptedRequestsGiveTheseIdsAndDeliveries) {
  struct Script {
    const char* name;
    std::vector<std::string> steps;     // "add X", "sync X", "break N", "pump", "wait", "cancel X", "settle",
                                        // "onX add Y" / "onX cancel Y": what the receiver does on X's delivery
    std::vector<std::string> expected;  // deliveries per step
  };
  const Script scripts[] = {
      {"asynchronous, in order", {"add A", "add B", "settle"}, {"", "", "A:1 B:0"}},
      {"synchronous, inside the request", {"sync S"}, {"S:0"}},
      {"synchronous first, while an asynchronous one waits", {"add A", "sync S", "settle"}, {"", "S:1", "A:0"}},
      {"synchronous while an asynchronous one is half done",
       {"add A", "break 100", "pump", "wait", "sync S", "settle"},
       {"", "", "", "", "S:1", "A:0"}},
      {"a queued job cancelled", {"add A", "add B", "cancel A", "settle"}, {"", "", "", "B:0"}},
      {"an interrupted job cancelled", {"add A", "break 100", "pump", "wait", "cancel A", "add B", "settle"},
       {"", "", "", "", "", "", "B:0"}},
      {"the receiver adds and cancels", {"onA add C", "onA cancel B", "add A", "add B", "settle"},
       {"", "", "", "", "A:1 C:0"}},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    std::map<std::string, hk::Int32> ids;
    std::vector<std::function<void()>> onA;
    RecordingMaterial::onDelivery = [&](const textureJobResult& r) {
      const auto a = ids.find("A");
      if (a != ids.end() && r.jobId == a->second)
        for (auto& f : onA) f();
    };
    for (size_t i = 0; i < script.steps.size(); ++i) {
      std::istringstream in(script.steps[i]);
      std::string verb, arg, third;
      in >> verb >> arg >> third;
      const size_t before = RecordingMaterial::deliveries.size();
      if (verb == "add" || verb == "sync") {
        ids[arg] = add(verb == "sync");
      } else if (verb == "break") {
        hk::testing::BreakThreadAt(QW_BAKE_THREAD_NAME, std::stoll(arg));
      } else if (verb == "pump") {
        hk::RunBackgroundHandlers();
      } else if (verb == "wait") {
        ASSERT_TRUE(hk::WaitForHostThreads(-1));
      } else if (verb == "cancel") {
        EXPECT_TRUE(manager().cancelJob(ids[arg]));
      } else if (verb == "settle") {
        settle();
      } else if (verb == "onA") {
        if (arg == "add") onA.push_back([&, third] { ids[third] = add(); });
        if (arg == "cancel") onA.push_back([&, third] { manager().cancelJob(ids[third]); });
      }
      // Names stand for ids in the log.
      std::string got;
      for (size_t k = before; k < RecordingMaterial::deliveries.size(); ++k) {
        std::string name = "?";
        for (const auto& [n, id] : ids)
          if (id == RecordingMaterial::deliveries[k].id) name = n;
        got += (k > before ? " " : "") + name + ":" + std::to_string(RecordingMaterial::deliveries[k].remaining);
      }
      EXPECT_EQ(got, script.expected[i]) << "step " << i << " (" << script.steps[i] << ")";
    }
    EXPECT_EQ(manager().jobCount(), 0);
    EXPECT_EQ(manager().ownerCount(kOwner), 0);
    // Ids rise by one per job made and are never reused.
    std::vector<hk::Int32> made;
    for (const auto& [n, id] : ids) made.push_back(id);
    std::sort(made.begin(), made.end());
    for (size_t k = 1; k < made.size(); ++k) EXPECT_EQ(made[k], made[k - 1] + 1);
    EXPECT_GE(made.front(), QW_FIRST_JOB_ID);
    RecordingMaterial::onDelivery = nullptr;
    RecordingMaterial::deliveries.clear();
  }
  EXPECT_EQ(manager().addJob(hk::Container(), false, nullptr, kOwner), 0) << "no document, no job";
}

// One worker run, synchronously, on a prepared container.
struct WorkerRun {
  hk::Bitmap* full = hk::Bitmap::Alloc(HK_HERE);
  hk::Bitmap* small = hk::Bitmap::Alloc(HK_HERE);
  textureManagerThread worker;
  const hk::Container& container = worker.request;
  WorkerRun(hk::Node* shader, hk::Document* doc, const hk::Container& c) {
    worker.shader = shader;
    worker.document = doc;
    worker.full = full;
    worker.small = small;
    worker.request = c;
  }
  ~WorkerRun() {
    hk::Bitmap::Free(full);
    hk::Bitmap::Free(small);
  }
  void run() { worker.Start(hk::THREADMODE_SYNCHRONOUS, hk::THREADPRIORITY_CALLER); }
};

TEST_F(BakeTest, CopiedAndSampledBakesChooseTheseSizes) {
  qwtest::TempDir dir;
  struct Case {
    const char* name;
    hk::Int32 imageW, imageH;  // 0: a sampled checker
    hk::Int32 resolution, maxSize;
    hk::Int32 sourceW, sourceH, w, h, state;
  };
  const Case cases[] = {
      {"copied 1000 x 700", 1000, 700, 0, 4096, 512, 512, 512, 512, QW_TEXJOB_STATE_COPIED},
      {"copied 1000 x 700 under a maximum of 256", 1000, 700, 0, 256, 512, 512, 256, 256, QW_TEXJOB_STATE_COPIED},
      {"copied 300 x 64", 300, 64, 0, 4096, 256, 64, 256, 64, QW_TEXJOB_STATE_COPIED},
      {"copied 1 x 1", 1, 1, 0, 4096, 1, 1, 1, 1, QW_TEXJOB_STATE_COPIED},
      {"sampled 1024 under a maximum of 512", 0, 0, 1024, 512, 1024, 1024, 512, 512, QW_TEXJOB_STATE_SAMPLED},
      {"sampled 64", 0, 0, 64, 4096, 64, 64, 64, 64, QW_TEXJOB_STATE_SAMPLED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hk::Node* shader = nullptr;
    if (c.imageW > 0) {
      hk::Bitmap image;
      ASSERT_EQ(image.Init(c.imageW, c.imageH, 24), hk::IMAGERESULT_OK);
      const std::string file = (dir.path() / (std::to_string(c.imageW) + ".png")).string();
      ASSERT_TRUE(image.Save(hk::Filename(file), hk::FILEFORMAT_PNG));
      shader = hk::Node::Alloc(hk::TYPE_BITMAP_SHADER, HK_HERE);
      shader->GetDataInstance().SetFilename(hk::BITMAPSHADER_FILENAME, hk::Filename(file));
      ASSERT_TRUE(mat_->InsertUnder(shader));
    } else {
      shader = checker(mat_);
    }
    WorkerRun run(shader, doc_, request(shader, c.resolution, c.maxSize));
    run.run();
    EXPECT_EQ(run.worker.code, QW_TEXJOB_RESULT_OK);
    EXPECT_EQ(run.container.GetInt32(QW_TEXJOB_SOURCE_WIDTH), c.sourceW);
    EXPECT_EQ(run.container.GetInt32(QW_TEXJOB_SOURCE_HEIGHT), c.sourceH);
    EXPECT_EQ(run.container.GetInt32(QW_TEXJOB_WIDTH), c.w);
    EXPECT_EQ(run.container.GetInt32(QW_TEXJOB_HEIGHT), c.h);
    EXPECT_EQ(run.container.GetInt32(QW_TEXJOB_STATE), c.state);
    EXPECT_EQ(run.full->GetBw(), c.w);
    EXPECT_EQ(run.full->GetBh(), c.h);
    EXPECT_EQ(run.full->GetBt(), 24);
    EXPECT_EQ(run.small->GetBw(), 8);
    EXPECT_EQ(run.small->GetBh(), 8);
  }
}

// A shader of another plug-in that answers the bitmap request with an image of its own
// in place of the asker's bitmap.
struct LinkedSourceShader : hk::SamplingShaderData {
  static hk::NodeData* Alloc() { return hk::NewObj<LinkedSourceShader>(HK_HERE); }
  bool Init(hk::Node*) override { return own.Init(64, 32, 24) == hk::IMAGERESULT_OK; }
  bool Message(hk::Node*, hk::Int32 id, void* data) override {
    if (id == QW_MSG_LINKED_SOURCE_BITMAP && data) static_cast<qwLinkedSourceBitmap*>(data)->bitmap = &own;
    return true;
  }
  hk::Bitmap own;
};

TEST_F(BakeTest, AnImagePutInPlaceOfTheAskersBitmapIsCopiedAndStaysTheShaders) {
  ASSERT_TRUE(hk::RegisterShaderPlugin(QW_LINKED_SOURCE_SHADER_TYPE, "linked source", 0, LinkedSourceShader::Alloc, ""));
  hk::Node* shader = hk::Node::Alloc(QW_LINKED_SOURCE_SHADER_TYPE, HK_HERE);
  ASSERT_NE(shader, nullptr);
  ASSERT_TRUE(mat_->InsertUnder(shader));
  WorkerRun run(shader, doc_, request(shader, 16));
  run.run();
  EXPECT_EQ(run.worker.code, QW_TEXJOB_RESULT_OK);
  EXPECT_EQ(run.container.GetInt32(QW_TEXJOB_STATE), QW_TEXJOB_STATE_COPIED);
  EXPECT_EQ(run.full->GetBw(), 64);
  EXPECT_EQ(run.full->GetBh(), 32);
  EXPECT_EQ(shader->GetNodeDataAs<LinkedSourceShader>()->own.GetBw(), 64) << "the shader's image is left alone";
  // The asker's own temporary bitmap was freed: the fixture's count of live allocations holds.
}

TEST_F(BakeTest, AnInterruptedBakeResumesAtItsRowAndMakesTheSameTexture) {
  hk::Node* shader = checker(mat_, 3.0);
  WorkerRun whole(shader, doc_, request(shader, 64));
  whole.run();
  ASSERT_EQ(whole.worker.code, QW_TEXJOB_RESULT_OK);

  WorkerRun parts(shader, doc_, request(shader, 64));
  hk::testing::BreakThreadAt(QW_BAKE_THREAD_NAME, 64 * 30 + 5);  // in row 30
  parts.run();
  EXPECT_EQ(parts.worker.outcome, qwBakeOutcome::interrupted);
  EXPECT_EQ(parts.worker.resumeRow, 30);
  EXPECT_TRUE(parts.small->IsEmpty()) << "nothing more is made before the end";
  const hk::Bitmap* firstRun = parts.full;
  parts.run();
  EXPECT_EQ(parts.worker.outcome, qwBakeOutcome::finished);
  EXPECT_EQ(parts.worker.code, QW_TEXJOB_RESULT_OK);
  EXPECT_EQ(parts.full, firstRun) << "resumed into the same bitmap";
  ASSERT_EQ(parts.full->GetBw(), 64);
  std::vector<hk::UInt8> a(64 * 3), b(64 * 3);
  for (hk::Int32 y = 0; y < 64; ++y) {
    whole.full->GetPixelCnt(0, y, 64, a.data(), hk::PIXELFORMAT_RGB_U8);
    parts.full->GetPixelCnt(0, y, 64, b.data(), hk::PIXELFORMAT_RGB_U8);
    ASSERT_EQ(a, b) << "row " << y;
  }
}

// Through the manager: a shader changed while its bake was interrupted is baked again
// from the top (rows made before would show the old shader), and that is what arrives.
TEST_F(BakeTest, AShaderChangedBetweenRunsIsBakedAgainFromTheTop) {
  hk::Node* shader = checker(mat_, 3.0);
  manager().addJob(request(shader, 32), false, doc_, kOwner);
  hk::testing::BreakThreadAt(QW_BAKE_THREAD_NAME, 32 * 20);
  ASSERT_EQ(hk::RunBackgroundHandlers(), 1);
  ASSERT_TRUE(hk::WaitForHostThreads(-1));
  ASSERT_NE(manager().currentJob(), nullptr) << "interrupted, not finished";
  shader->SetParameter(hk::CHECKERSHADER_COLOR1, hk::Data(hk::Vector(0.0, 1.0, 0.0)));
  std::vector<hk::UInt8> got;
  RecordingMaterial::onDelivery = [&got](const textureJobResult& r) {
    got.resize(32 * 32 * 3);
    for (hk::Int32 y = 0; y < 32; ++y) r.full->GetPixelCnt(0, y, 32, &got[y * 32 * 3], hk::PIXELFORMAT_RGB_U8);
  };
  settle();
  ASSERT_EQ(got.size(), 32u * 32u * 3u);
  WorkerRun fresh(shader, doc_, request(shader, 32));
  fresh.run();
  std::vector<hk::UInt8> want(32 * 32 * 3);
  for (hk::Int32 y = 0; y < 32; ++y) fresh.full->GetPixelCnt(0, y, 32, &want[y * 32 * 3], hk::PIXELFORMAT_RGB_U8);
  EXPECT_EQ(got, want);
}

// A shader that answers one colour everywhere.
struct ConstantShader : hk::SamplingShaderData {
  static hk::NodeData* Alloc() { return hk::NewObj<ConstantShader>(HK_HERE); }
  hk::Vector Sample(hk::Node*, hk::ChannelData*) override { return colour; }
  static hk::Vector colour;
};
hk::Vector ConstantShader::colour;

// The texel the worker writes is the rounded sRGB encoding of the linear sample (colour
// channels are decoded by the upload, scalar channels read it as the final render reads
// linearToSrgb of the sample). A sample that is not a number, or lies beyond 1 (infinity,
// or beyond any float, too), is white; a negative one is black.
TEST_F(BakeTest, TheWorkerWritesEachSampleAsTheRoundedSrgbEncoding) {
  constexpr hk::Int32 kConstantShader = 1099802;
  ASSERT_TRUE(hk::RegisterShaderPlugin(kConstantShader, "constant", 0, ConstantShader::Alloc, ""));
  hk::Node* shader = hk::Node::Alloc(kConstantShader, HK_HERE);
  ASSERT_NE(shader, nullptr);
  ASSERT_TRUE(mat_->InsertUnder(shader));
  struct Case {
    double linear;
    int texel;
  };
  const Case cases[] = {{1.2, 255},      {-0.1, 0},        {NAN, 255},        {HUGE_VAL, 255}, {-HUGE_VAL, 0},
                        {1e39, 255},     {-1e39, 0},       {0.0, 0},          {1.0, 255},      {0.2142, 128},
                        {0.5, 188}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linear);
    // The other two channels keep their own texels beside it.
    ConstantShader::colour = hk::Vector(c.linear, 0.5, 0.0);
    WorkerRun run(shader, doc_, request(shader, 4));
    run.run();
    ASSERT_EQ(run.worker.code, QW_TEXJOB_RESULT_OK);
    ASSERT_EQ(run.full->GetBw(), 4);
    std::vector<hk::UInt8> row(4 * 3);
    for (hk::Int32 y = 0; y < 4; ++y) {
      ASSERT_TRUE(run.full->GetPixelCnt(0, y, 4, row.data(), hk::PIXELFORMAT_RGB_U8));
      for (hk::Int32 x = 0; x < 4; ++x) {
        EXPECT_EQ(row[x * 3 + 0], c.texel) << "texel (" << x << ", " << y << ")";
        EXPECT_EQ(row[x * 3 + 1], 188);
        EXPECT_EQ(row[x * 3 + 2], 0);
      }
    }
  }
  EXPECT_EQ(qwFloorPowerOfTwo(0), 0);
  EXPECT_EQ(qwFloorPowerOfTwo(1), 1);
  EXPECT_EQ(qwFloorPowerOfTwo(1000), 512);
  EXPECT_EQ(qwFloorPowerOfTwo(1024), 1024);
}

// A bake holds the encoding of what the shader answers: an 8-bit image copied or a colour
// a person picked comes back as the codes stored (a data channel reads what was painted),
// a float image is encoded.
TEST_F(BakeTest, BakedTexelsGiveBackThePaintedCodesAndEncodeFloatImages) {
  qwtest::TempDir dir;
  auto image = [&](const char* name, hk::Int32 bits, const std::vector<float>& values) {
    hk::Bitmap b;  // one row, grey texels
    EXPECT_EQ(b.Init(hk::Int32(values.size()), 1, bits), hk::IMAGERESULT_OK);
    for (size_t x = 0; x < values.size(); ++x) {
      const float rgb[3] = {values[x], values[x], values[x]};
      b.SetPixelCnt(hk::Int32(x), 0, 1, rgb, hk::PIXELFORMAT_RGB_F32);
    }
    const std::string file = (dir.path() / name).string();
    EXPECT_TRUE(b.Save(hk::Filename(file), bits == 24 ? hk::FILEFORMAT_PNG : hk::FILEFORMAT_EXR));
    hk::Node* shader = hk::Node::Alloc(hk::TYPE_BITMAP_SHADER, HK_HERE);
    shader->GetDataInstance().SetFilename(hk::BITMAPSHADER_FILENAME, hk::Filename(file));
    EXPECT_TRUE(mat_->InsertUnder(shader));
    return shader;
  };
  hk::Node* flat = hk::Node::Alloc(hk::TYPE_COLOR_SHADER, HK_HERE);
  flat->GetDataInstance().SetVector(hk::COLORSHADER_COLOR, hk::Vector(0.5, 0.5, 1.0));
  ASSERT_TRUE(mat_->InsertUnder(flat));
  struct Case {
    const char* name;
    hk::Node* shader;
    std::vector<hk::UInt8> texels;  // the first row, red channel
  };
  const Case cases[] = {
      {"PNG 0, 64, 128, 255", image("codes.png", 24, {0.0f, 64 / 255.0f, 128 / 255.0f, 1.0f}), {0, 64, 128, 255}},
      {"EXR 0.2142, 0.5", image("values.exr", 96, {0.2142f, 0.5f}), {128, 188}},
      {"colour shader [0.5, 0.5, 1]", flat, {128, 128, 128, 128}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRun run(c.shader, doc_, request(c.shader, 4));
    run.run();
    ASSERT_EQ(run.worker.code, QW_TEXJOB_RESULT_OK);
    std::vector<hk::UInt8> row(static_cast<size_t>(run.full->GetBw()) * 3);
    ASSERT_TRUE(run.full->GetPixelCnt(0, 0, run.full->GetBw(), row.data(), hk::PIXELFORMAT_RGB_U8));
    std::vector<hk::UInt8> red;
    for (size_t i = 0; i < row.size(); i += 3) red.push_back(row[i]);
    EXPECT_EQ(red, c.texels);
    if (c.shader == flat) {
      EXPECT_EQ(row[2], 255) << "blue 1 stays 255";
    }
  }
}

// A 16-bit image is decoded from its own codes before it is scaled and encoded: a code on
// an 8-bit value bakes to that value, one between two bakes to the nearer (51200 is 199.22
// in 8-bit steps and 65280 is 254.0, where their high bytes would say 200 and 255).
TEST_F(BakeTest, SixteenBitImagesBakeFromTheirOwnCodes) {
  qwtest::TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::uint16_t> grey;  // one row, four pixels, baked to two texels
    std::vector<hk::UInt8> texels;
  };
  const Case cases[] = {
      {"codes of 8-bit values", {0, 0, 257 * 200, 257 * 200}, {0, 200}},
      {"codes between 8-bit values", {51200, 51200, 65280, 65280}, {199, 254}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = (dir.path() / "ramp.png").string();
    qwtest::writePng16(file, 4, 1, 1, c.grey);
    hk::Node* shader = hk::Node::Alloc(hk::TYPE_BITMAP_SHADER, HK_HERE);
    shader->GetDataInstance().SetFilename(hk::BITMAPSHADER_FILENAME, hk::Filename(file));
    ASSERT_TRUE(mat_->InsertUnder(shader));
    hk::Container job = request(shader, 4, 2);
    WorkerRun run(shader, doc_, job);
    run.run();
    ASSERT_EQ(run.worker.code, QW_TEXJOB_RESULT_OK);
    ASSERT_EQ(run.full->GetBw(), 2);
    std::vector<hk::UInt8> row(2 * 3);
    ASSERT_TRUE(run.full->GetPixelCnt(0, 0, 2, row.data(), hk::PIXELFORMAT_RGB_U8));
    EXPECT_EQ((std::vector<hk::UInt8>{row[0], row[3]}), c.texels);
  }
}

// The copies a bake makes of an image (the linear float copy of an 8- or 16-bit image, the
// cleaned copy of a float one) are its own: an allocation that fails at any point of the
// bake, on the bake's thread, leaves no host allocation behind, and the bake succeeds once
// memory is there.
TEST_F(BakeTest, ACopiedImageThatRunsOutOfMemoryLeavesNothingBehind) {
  qwtest::TempDir dir;
  {
    hk::Bitmap eight, floats;
    ASSERT_EQ(eight.Init(6, 5, 24), hk::IMAGERESULT_OK);
    ASSERT_TRUE(eight.Save(hk::Filename((dir.path() / "eight.png").string()), hk::FILEFORMAT_PNG));
    ASSERT_EQ(floats.Init(6, 5, 96), hk::IMAGERESULT_OK);
    const float odd[3] = {-1.0f, 0.5f, 0.25f};  // cleaned in a copy of the bake's own
    floats.SetPixelCnt(2, 2, 1, odd, hk::PIXELFORMAT_RGB_F32);
    ASSERT_TRUE(floats.Save(hk::Filename((dir.path() / "floats.exr").string()), hk::FILEFORMAT_EXR));
    qwtest::writePng16(dir.path() / "sixteen.png", 6, 5, 3, std::vector<std::uint16_t>(6 * 5 * 3, 40000));
  }
  for (const char* name : {"eight.png", "sixteen.png", "floats.exr"}) {
    hk::Node* shader = hk::Node::Alloc(hk::TYPE_BITMAP_SHADER, HK_HERE);
    shader->GetDataInstance().SetFilename(hk::BITMAPSHADER_FILENAME, hk::Filename((dir.path() / name).string()));
    ASSERT_TRUE(mat_->InsertUnder(shader));
    for (long k = 0;; ++k) {
      SCOPED_TRACE(testing::Message() << name << ", allocation " << k);
      ASSERT_LT(k, 2000);
      WorkerRun run(shader, doc_, request(shader, 4));
      const size_t live = hk::LiveAllocationCount();
      bool fired = false;
      {
        qwtest::ThrowOnThisThread fault(k);
        run.run();
        fired = !qwtest::ThisThreadThrowPending();
      }
      EXPECT_EQ(hk::LiveAllocationCount(), live);
      if (!fired) {
        EXPECT_EQ(run.worker.code, QW_TEXJOB_RESULT_OK);
        EXPECT_EQ(run.full->GetBw(), 4);
        break;
      }
      EXPECT_NE(run.worker.code, QW_TEXJOB_RESULT_OK);
    }
  }
}

TEST_F(BakeTest, StatusBarAndConsoleShowTheseTexts) {
  add(false, 16);
  hk::testing::BreakThreadAt(QW_BAKE_THREAD_NAME, 10);
  EXPECT_EQ(hk::RunBackgroundHandlers(), 1);
  ASSERT_TRUE(hk::WaitForHostThreads(-1));
  EXPECT_EQ(hk::GetRecords().statusText, "QuartzWick: Creating texture ALBEDO for Brick");
  EXPECT_TRUE(hk::GetRecords().statusSpinning);
  settle();
  EXPECT_EQ(hk::GetRecords().statusText, "") << "cleared once idle";
  EXPECT_FALSE(hk::GetRecords().statusSpinning);

  // A shader gone before its bake: no delivery, the error line, and a redraw for the
  // owner whose last job this was.
  hk::Node* shader = checker(mat_);
  manager().addJob(request(shader, 16), false, doc_, kOwner);
  hk::Node::Free(shader);
  const int redraws = hk::GetRecords().redraws;
  settle();
  EXPECT_EQ(RecordingMaterial::deliveries.size(), 1u);
  ASSERT_FALSE(hk::GetRecords().console.empty());
  EXPECT_EQ(hk::GetRecords().console.back(),
            "ERROR: #2 <texture not created> QuartzWick encounted an error while creating texture ALBEDO for Brick");
  EXPECT_EQ(hk::GetRecords().redraws, redraws + 1);
}

// A material's values phase clears the bar after showing its own upload text; when the
// interrupted bake resumes at a later frame, its text is back.
TEST_F(BakeTest, AResumedBakeShowsItsTextAgainAfterAFrameClearedTheBar) {
  add(false, 16);
  const std::string text = "QuartzWick: Creating texture ALBEDO for Brick";
  for (hk::Int64 breakAt : {10, 60}) {
    hk::testing::BreakThreadAt(QW_BAKE_THREAD_NAME, breakAt);
    ASSERT_EQ(hk::RunBackgroundHandlers(), 1);
    ASSERT_TRUE(hk::WaitForHostThreads(-1));
    ASSERT_NE(manager().currentJob(), nullptr) << "interrupted, not finished";
    EXPECT_EQ(hk::GetRecords().statusText, text) << "after a break at " << breakAt;
    EXPECT_TRUE(hk::GetRecords().statusSpinning);
    hk::StatusClear();  // the frame: the values phase's upload text comes and goes
  }
  settle();
  EXPECT_EQ(RecordingMaterial::deliveries.size(), 1u);
  EXPECT_EQ(hk::GetRecords().statusText, "");
}

TEST_F(BakeTest, NotReadyShadersAreTriedAgainAFewTimesInsideASynchronousRequest) {
  hk::testing::ScriptShaderInit(hk::SHADERINIT_NOT_READY, 3);
  add(true);
  ASSERT_EQ(RecordingMaterial::deliveries.size(), 1u);

  hk::testing::ScriptShaderInit(hk::SHADERINIT_BUSY, QW_BAKE_SYNC_NOT_READY_TRIES + 5);
  add(true);
  EXPECT_EQ(RecordingMaterial::deliveries.size(), 1u) << "given up, not delivered";
  ASSERT_FALSE(hk::GetRecords().console.empty());
  EXPECT_EQ(hk::GetRecords().console.back().rfind("ERROR: #3 <texture not created>", 0), 0u);
  EXPECT_EQ(manager().jobCount(), 0);
  hk::testing::ScriptShaderInit(hk::SHADERINIT_OK, 0);

  // In the background the job simply waits for the next run.
  hk::testing::ScriptShaderInit(hk::SHADERINIT_NOT_READY, 2);
  add();
  settle();
  EXPECT_EQ(RecordingMaterial::deliveries.size(), 2u);
}

TEST_F(BakeTest, TheBackgroundEventsAnswerAndWaitAsTheHostAsks) {
  EXPECT_EQ(textureBackgroundHandler(&manager(), hk::BACKGROUND_EVENT_RUN, 0, nullptr), 1) << "nothing to do";
  EXPECT_EQ(textureBackgroundHandler(nullptr, hk::BACKGROUND_EVENT_RUN, 0, nullptr), 1) << "no manager";
  add();
  for (hk::Int32 flags : {hk::BACKGROUND_RUN_USER_BUSY, hk::BACKGROUND_RUN_RENDERING}) {
    EXPECT_EQ(manager().backgroundEvent(hk::BACKGROUND_EVENT_RUN, flags), 1);
    EXPECT_EQ(manager().currentJob(), nullptr) << "nothing starts while " << flags;
  }
  hk::testing::BreakThreadAt(QW_BAKE_THREAD_NAME, 50);
  EXPECT_EQ(manager().backgroundEvent(hk::BACKGROUND_EVENT_RUN, 0), 1) << "started";
  ASSERT_TRUE(hk::WaitForHostThreads(-1));
  EXPECT_EQ(manager().backgroundEvent(hk::BACKGROUND_EVENT_CHECK, 0), 0) << "interrupted: not running";
  EXPECT_EQ(manager().backgroundEvent(hk::BACKGROUND_EVENT_STOP, 0), 1);
  EXPECT_EQ(manager().currentJob()->resumeRow, 3) << "stopped in row 3 of 16";
  settle();
  EXPECT_EQ(RecordingMaterial::deliveries.size(), 1u);
}

// A bake while the main thread asks the manager about it (clean under ThreadSanitizer).
TEST_F(BakeTest, TheMainThreadMayPollWhileTheWorkerBakes) {
  add(false, 256);
  ASSERT_EQ(hk::RunBackgroundHandlers(), 1);
  int polls = 0;
  while (manager().isBaking()) {
    manager().backgroundEvent(hk::BACKGROUND_EVENT_CHECK, 0);
    EXPECT_EQ(manager().jobCount(), 1);
    EXPECT_NE(manager().currentJob(), nullptr);
    EXPECT_EQ(manager().ownerCount(kOwner), 1);
    ++polls;
  }
  settle();
  ASSERT_EQ(RecordingMaterial::deliveries.size(), 1u);
  EXPECT_EQ(RecordingMaterial::deliveries[0].width, 256);
}

TEST_F(BakeTest, AFreedDocumentTakesItsJobsAlongWithNothingDelivered) {
  ASSERT_TRUE(registerSceneHook());  // its hook hears that the document goes
  hk::Document* other = newDocument(false);
  other->CreateSceneHooks();
  hk::Node* otherMat = newMaterial(other);
  manager().addJob(request(checker(otherMat), 256), false, other, 9);
  manager().addJob(request(checker(otherMat), 16), false, other, 9);
  add();
  ASSERT_EQ(hk::RunBackgroundHandlers(), 1) << "the other document's first job runs";
  hk::Document::Free(other);
  EXPECT_EQ(manager().jobCount(), 1);
  EXPECT_EQ(manager().ownerCount(9), 0);
  settle();
  EXPECT_EQ(RecordingMaterial::deliveries.size(), 1u) << "only the remaining document's job";
}

TEST_F(BakeTest, RegisteringTheHookAgainStopsTheOldManagerBeforeFreeingIt) {
  add(false, 256);
  add();
  ASSERT_EQ(hk::RunBackgroundHandlers(), 1);
  hk::ClearRecords();
  ASSERT_TRUE(registerSceneHook());
  const std::vector<std::string> calls = {"StopBackgroundJobs 1035965 0", "RemoveBackgroundHandler 1035965",
                                          "InstallBackgroundHandler 1035965 10"};
  const std::vector<std::string> made(hk::GetRecords().calls.begin(), hk::GetRecords().calls.begin() + 3);
  EXPECT_EQ(made, calls);
  EXPECT_EQ(hk::InstalledBackgroundHandlers().size(), 1u);
  EXPECT_EQ(manager().jobCount(), 0) << "a fresh manager";
  EXPECT_EQ(hk::RunningHostThreads(), 0);
  add();
  settle();
  EXPECT_EQ(RecordingMaterial::deliveries.size(), 1u);
}

TEST_F(BakeTest, TenThousandCancelledJobsLeaveQuietly) {
  std::vector<hk::Int32> ids;
  hk::Node* shader = checker(mat_);
  for (int i = 0; i < 10000; ++i) ids.push_back(manager().addJob(request(shader, 16), false, doc_, kOwner));
  EXPECT_EQ(manager().ownerCount(kOwner), 10000);
  for (hk::Int32 id : ids) EXPECT_TRUE(manager().cancelJob(id));
  EXPECT_FALSE(manager().cancelJob(ids.back() + 1));
  const int redraws = hk::GetRecords().redraws;
  settle();
  EXPECT_EQ(manager().jobCount(), 0);
  EXPECT_TRUE(RecordingMaterial::deliveries.empty());
  EXPECT_EQ(hk::GetRecords().redraws, redraws + 1) << "one redraw when the owner's count reached 0";
}

// The worker's own thread runs out of memory at each of its allocations in turn: the bake
// ends with the code of the step it was at and that code's console line, nothing is
// delivered, the process goes on, and the same bake succeeds once memory is there.
TEST_F(BakeTest, AWorkerThatRunsOutOfMemoryEndsItsBake) {
  const std::string tail =
      " <texture not created> QuartzWick encounted an error while creating texture ALBEDO for Brick";
  for (long k = 0;; ++k) {
    SCOPED_TRACE(k);
    ASSERT_LT(k, 500);
    RecordingMaterial::deliveries.clear();
    const size_t lines = hk::GetRecords().console.size();
    add();
    qwtest::ThrowOnOtherThreadsAfter(k);
    settle();
    const bool fired = !qwtest::OtherThreadsThrowPending();
    qwtest::ThrowOnOtherThreadsAfter(-1);
    if (!fired) {
      EXPECT_EQ(RecordingMaterial::deliveries.size(), 1u) << "a bake with memory enough";
      EXPECT_GT(k, 0) << "the worker allocates";
      break;
    }
    settle();
    EXPECT_TRUE(RecordingMaterial::deliveries.empty());
    EXPECT_EQ(manager().jobCount(), 0);
    const std::vector<std::string>& console = hk::GetRecords().console;
    ASSERT_GT(console.size(), lines);
    const std::string& last = console.back();
    EXPECT_TRUE(last == "ERROR: #" + std::to_string(QW_BAKE_SHADER_INIT) + tail ||
                last == "ERROR: #" + std::to_string(QW_BAKE_SAMPLE_BITMAP) + tail ||
                last == "ERROR: #" + std::to_string(QW_BAKE_SMALL_BITMAP) + tail)
        << last;
  }
}

}  // namespace
