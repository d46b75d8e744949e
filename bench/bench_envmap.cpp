// The scene hook's environment-map build from a 2048 x 1024 image (base texture,
// irradiance 1024 x 512, GGX prefilter 2048 x 1024 with mip count 10, at the default
// tile choice), beside a "tap floor" measured in the same iterations: one full-screen pass per
// cross level, of that level's pixel count, making as many textureLod fetches from the
// same base texture as the prefilter makes there, without the GGX math. The ratio says
// how much the build costs beyond its texture fetches.
//
// Runs on the host's viewport context (EGL; on llvmpipe each iteration takes seconds, so
// each benchmark runs three iterations).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "env/qw_environment.h"
#include "gl/qw_gl.h"
#include "gl/qw_gpurender.h"
#include "hostkit/bitmap.h"
#include "hostkit/viewport.h"
#include "paired.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr hk::Int32 kEnvW = 2048, kEnvH = 1024;
constexpr hk::Int32 kMipCount = 10;  // mipLevelCount(2048, 1024), as the hook passes it

bool ensureGL() {
  static const bool ok = hk::MakeViewportContextCurrent() && qwLoadGL() == 0;
  return ok;
}

// A sky with a bright sun: blue above, dark ground below, a small hot disc.
const std::vector<float>& environment() {
  static const std::vector<float> rgb = [] {
    std::vector<float> out(static_cast<size_t>(kEnvW) * kEnvH * 3);
    const double sun[3] = {0.3, 0.6, 0.74};
    for (int j = 0; j < kEnvH; ++j)
      for (int i = 0; i < kEnvW; ++i) {
        const double theta = (j + 0.5) / kEnvH * kPi, phi = kPi - 2.0 * kPi * (i + 0.5) / kEnvW;
        const double d[3] = {std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi)};
        const double up = d[1];
        const double c = d[0] * sun[0] + d[1] * sun[1] + d[2] * sun[2];
        const double disc = 50.0 * std::exp((c - 1.0) * 4000.0);
        float* px = &out[(static_cast<size_t>(j) * kEnvW + i) * 3];
        px[0] = static_cast<float>((up > 0 ? 0.3 + 0.2 * (1 - up) : 0.15) + disc);
        px[1] = static_cast<float>((up > 0 ? 0.5 + 0.2 * (1 - up) : 0.12) + disc);
        px[2] = static_cast<float>((up > 0 ? 0.9 : 0.1) + disc * 0.9);
      }
    return out;
  }();
  return rgb;
}

// What the prefilter does per cross level k (roughness k / 10): how many of its samples
// pass NoL > 0 and so fetch, and their mean texture level. With N = V the sample's NoL
// is 2 cos^2(theta_h) - 1 and its level depends on theta_h only, so this is exact.
struct levelWork {
  hk::Int32 passWidth, passHeight;  // the level's pixel count as one rectangle
  hk::Int32 taps;
  double meanLod;
  double spread;
};

float radicalInverse(std::uint32_t bits) {
  bits = (bits << 16u) | (bits >> 16u);
  bits = ((bits & 0x55555555u) << 1u) | ((bits & 0xAAAAAAAAu) >> 1u);
  bits = ((bits & 0x33333333u) << 2u) | ((bits & 0xCCCCCCCCu) >> 2u);
  bits = ((bits & 0x0F0F0F0Fu) << 4u) | ((bits & 0xF0F0F0F0u) >> 4u);
  bits = ((bits & 0x00FF00FFu) << 8u) | ((bits & 0xFF00FF00u) >> 8u);
  return static_cast<float>(double(bits) * 2.3283064365386963e-10);
}

std::vector<levelWork> prefilterWork(hk::Int32 width, hk::Int32 height) {
  std::vector<levelWork> levels;
  const double saTexel = 4.0 * kPi / (double(kEnvW) * kEnvH);
  for (int k = 0; k <= 8; ++k) {
    const double r = double(k) / kMipCount, a = r * r;
    const int samples = std::clamp(k * 1000, 1, 4000);
    int taps = 0;
    double lodSum = 0.0;
    for (int i = 0; i < samples; ++i) {
      const double y = radicalInverse(static_cast<std::uint32_t>(i));
      const double cosH = std::sqrt((1.0 - y) / (1.0 + (a * a - 1.0) * y));
      if (2.0 * cosH * cosH - 1.0 <= 0.0) continue;
      ++taps;
      double lod = 0.0;
      if (r > 0.0) {
        const double r2 = r * r, c2 = cosH * cosH;
        const double d = 1.0 / (3.14159 * r2 * c2 * c2) * std::exp(((c2 - 1.0) / r2) * c2);
        const double pdf = d * cosH / (4.0 * cosH) + 0.0001;
        const double saSample = 1.0 / (samples * pdf + 0.00001);
        lod = std::clamp(0.5 * std::log2(saSample / saTexel), 0.0, 8.0);  // the base texture's last level
      }
      lodSum += lod;
    }
    // Levels 0 to 7: the six faces; level 8: its whole corner (deeper levels clamp to 8).
    const int face = (width / 4) >> k;
    levelWork w{3 * face, 2 * face, taps, taps ? lodSum / taps : 0.0, a / kPi};
    if (k == 8) {
      w.passWidth = width >> 8;
      w.passHeight = height >> 8;
    }
    levels.push_back(w);
  }
  return levels;
}

bool buildTapProgram(qw_GPURender& gpu) {
  if (!gpu.beginProgram(1100)) return false;
  if (gpu.isProgramLinked()) return true;
  gpu.addInOut(QW_STAGE_VERTEX, "iposition", GLSL_TYPE_VEC3, QW_DECL_IN);
  gpu.addInOut(QW_STAGE_VERTEX, "objectcoord", GLSL_TYPE_VEC4, QW_DECL_OUT);
  gpu.addInOut(QW_STAGE_FRAGMENT, "objectcoord", GLSL_TYPE_VEC4, QW_DECL_IN);
  gpu.addInOut(QW_STAGE_FRAGMENT, "ocolor", GLSL_TYPE_VEC4, QW_DECL_OUT);
  gpu.addMainLine(QW_STAGE_VERTEX, "objectcoord = vec4(.5 * (iposition.xy + vec2(1.0)), 0.0, 0.0);");
  gpu.addMainLine(QW_STAGE_VERTEX, "gl_Position = vec4 (iposition, 1.0);");
  gpu.addUniform("texture_0", GLSL_TYPE_SAMPLER2D, 1);
  gpu.addUniform("uTaps", GLSL_TYPE_INT, 1);
  gpu.addUniform("uLod", GLSL_TYPE_FLOAT, 1);
  gpu.addUniform("uSpread", GLSL_TYPE_FLOAT, 1);
  // Taps scattered over a lobe-sized patch, so the texture cache sees a similar spread.
  gpu.addMainLine(QW_STAGE_FRAGMENT, "vec3 sum = vec3(0.0);");
  gpu.addMainLine(QW_STAGE_FRAGMENT, "for (int i = 0; i < uTaps; ++i) {");
  gpu.addMainLine(QW_STAGE_FRAGMENT,
                  "  vec2 jitter = fract(vec2(float(i) * 0.7548776662, float(i) * 0.5698402910)) - 0.5;");
  gpu.addMainLine(QW_STAGE_FRAGMENT, "  sum += textureLod(texture_0, objectcoord.xy + jitter * uSpread, uLod).rgb;");
  gpu.addMainLine(QW_STAGE_FRAGMENT, "}");
  gpu.addMainLine(QW_STAGE_FRAGMENT, "ocolor = vec4(sum / float(max(uTaps, 1)), 1.0);");
  return gpu.buildProgram();
}

double fetchCount(const std::vector<levelWork>& work) {
  double n = 0.0;
  for (const levelWork& w : work) n += double(w.passWidth) * w.passHeight * w.taps;
  return n;
}

// One tap-floor pass over every cross level; false when the program does not link.
bool tapFloor(const std::vector<levelWork>& work) {
  qw_GPURender gpu;
  gpu.initContext(QW_CONTEXT_HOST);
  const hk::UInt32 base = gpu.getMipmappedTexture("Base", environment().data(), kEnvW, kEnvH);
  if (!buildTapProgram(gpu)) return false;
  for (const levelWork& w : work) {
    gpu.useProgram();
    const hk::Int32 color = gpu.createFBO(w.passWidth, w.passHeight, false);
    gpu.setTexture(gpu.uniformLocation("texture_0"), base);
    gpu.setInt(gpu.uniformLocation("uTaps"), w.taps);
    gpu.setFloat(gpu.uniformLocation("uLod"), w.meanLod);
    gpu.setFloat(gpu.uniformLocation("uSpread"), w.spread);
    gpu.drawFullScreen(true);
    hk::Bitmap* read = gpu.fboToBitmap();
    benchmark::DoNotOptimize(read);
    hk::Bitmap::Free(read);
    GLuint tex = static_cast<GLuint>(color);
    if (color > 0) glDeleteTextures(1, &tex);
  }
  gpu.releaseGL();
  return true;
}

// The hook's whole build: irradiance and prefiltered maps; false when one is missing.
bool fullMapBuild() {
  qw_GPURender gpu;
  gpu.initContext(QW_CONTEXT_HOST);
  const hk::UInt32 base = gpu.getMipmappedTexture("Base", environment().data(), kEnvW, kEnvH);
  hk::Bitmap* irradiance = computeIrradiance(gpu, base, QW_IRRADIANCE_WIDTH, QW_IRRADIANCE_HEIGHT);
  hk::Bitmap* prefiltered = prefilterEnvironment(gpu, base, kEnvW, kEnvH, mipLevelCount(2048, 1024),
                                                 QW_PREFILTER_WIDTH, QW_PREFILTER_HEIGHT);
  gpu.releaseGL();
  const bool built = irradiance && prefiltered;
  hk::Bitmap::Free(irradiance);
  hk::Bitmap::Free(prefiltered);
  return built;
}

// Every iteration times the floor and the build, in turns, so that each ratio
// (x_build_vs_floor) comes from its own repetition's floor.
void BM_FullMapBuildVsTapFloor(benchmark::State& state) {
  if (!ensureGL()) {
    state.SkipWithError("no viewport GL context");
    return;
  }
  const std::vector<levelWork> work = prefilterWork(QW_PREFILTER_WIDTH, QW_PREFILTER_HEIGHT);
  qwbench::Turns pair;
  bool floorOk = true, buildOk = true;
  for (auto _ : state) {
    pair.time([&] { floorOk = tapFloor(work); }, [&] { buildOk = fullMapBuild(); });
    if (!floorOk || !buildOk) {
      state.SkipWithError(floorOk ? "a map was not built" : "tap program did not link");
      return;
    }
  }
  state.counters["fetches"] = fetchCount(work);
  qwbench::reportTimes(state, "floor", pair.baseline);
  qwbench::reportTimes(state, "build", pair.subject);
  qwbench::reportRatio(state, "build_vs_floor", pair.subject, pair.baseline);
}
BENCHMARK(BM_FullMapBuildVsTapFloor)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // The default tile choice: settings of a person's own host must not change the figure.
  const std::filesystem::path settings =
      std::filesystem::temp_directory_path() / ("qw-bench-envmap-" + std::to_string(getpid()));
  std::filesystem::create_directories(settings);
  setenv("QWHOST_SETTINGS_DIR", settings.c_str(), 1);
  const int answer = qwbench::runWithSpread(argc, argv);
  std::error_code ec;
  std::filesystem::remove_all(settings, ec);
  return answer;
}
