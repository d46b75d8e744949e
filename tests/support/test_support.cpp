/*
 * Implements the shared test helpers: per-process temporary folders, a host reset around each
 * test, shell runs of qwhost with settings and output redirected, pixel reads and comparisons over
 * host kit bitmaps, a hand-built 16-bit PNG writer and an address-space cap. HostTest points
 * QWHOST_SETTINGS_DIR at its own folder before resetting the host. The runners build one shell
 * line, quoting every piece, and turn the wait status into an exit code. The bitmap helpers read
 * each pixel as RGBA floats and use only the colour channels.
 */
#include "test_support.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hostkit/bitmap.h"
#include "hostkit/host.h"

namespace qwtest {

TempDir::TempDir() {
  // The counter is shared by every TempDir in the process and the pid separates processes, so
  // names run qwtest-1234-0, qwtest-1234-1, and so on.
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("qwtest-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void HostTest::SetUp() {
  setenv("QWHOST_SETTINGS_DIR", settingsDir_.str().c_str(), 1);
  hk::testing::ResetHost();
}

void HostTest::TearDown() { hk::testing::ResetHost(); }

namespace {
// Each single quote inside becomes '\'' (close, escaped quote, reopen), so it's turns into
// 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}
}  // namespace

int runQwhostCommand(const std::string& qwhost, const std::vector<std::string>& args,
                     const std::filesystem::path& settings, const std::filesystem::path& log) {
  std::string cmd = "QWHOST_SETTINGS_DIR=" + quoted(settings.string()) + " " + quoted(qwhost);
  for (const auto& a : args) cmd += " " + quoted(a);
  // The 2>&1 comes after the redirect to the log, so standard error lands in the same file.
  cmd += " >" + quoted(log.string()) + " 2>&1";
  const int raw = std::system(cmd.c_str());
  // std::system answers a wait status; a child killed by a signal did not exit and gives -1.
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

int runQwhostRender(const std::string& qwhost, const std::filesystem::path& scene, const std::filesystem::path& out,
                    const std::filesystem::path& settings, const std::filesystem::path& log) {
  return runQwhostCommand(qwhost, {"render", scene.string(), "--out", out.string()}, settings, log);
}

FramePixel readFramePixel(const std::filesystem::path& out, const char* image, int x, int y) {
  hk::Bitmap* frame = hk::Bitmap::Alloc(HK_HERE);
  // The expectation only records a failed load; the pixel read below still runs.
  EXPECT_EQ(frame->Load(hk::Filename((out / image).string())), hk::IMAGERESULT_OK) << image;
  float px[4] = {0, 0, 0, 0};
  frame->GetPixelCnt(x, y, 1, px, hk::PIXELFORMAT_RGBA_F32);
  hk::Bitmap::Free(frame);
  return {px[0], px[1], px[2], px[3]};
}

FramePixel readViewportPixel(const std::filesystem::path& out, int x, int y) {
  return readFramePixel(out, "viewport.exr", x, y);
}

double meanDifference(const hk::Bitmap* a, const hk::Bitmap* b) {
  if (a->GetBw() != b->GetBw() || a->GetBh() != b->GetBh()) return 1e9;
  double sum = 0.0;
  for (hk::Int32 y = 0; y < a->GetBh(); ++y)
    for (hk::Int32 x = 0; x < a->GetBw(); ++x) {
      float p[4] = {}, q[4] = {};
      a->GetPixelCnt(x, y, 1, p, hk::PIXELFORMAT_RGBA_F32);
      b->GetPixelCnt(x, y, 1, q, hk::PIXELFORMAT_RGBA_F32);
      // Alpha is left out. A 2 x 2 pair off by 0.5 in every colour channel sums 6 over 12 samples,
      // giving 0.5.
      for (int c = 0; c < 3; ++c) sum += std::fabs(double(p[c]) - double(q[c]));
    }
  return sum / (3.0 * a->GetBw() * a->GetBh());
}

double meanLuminance(const hk::Bitmap* b, int x0, int y0, int x1, int y1) {
  double sum = 0.0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      float p[4] = {};
      b->GetPixelCnt(x, y, 1, p, hk::PIXELFORMAT_RGBA_F32);
      // The weights sum to 1, so a white pixel counts 1.0.
      sum += 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
    }
  return sum / double((x1 - x0) * (y1 - y0));
}

void writeFile(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

void writePng16(const std::filesystem::path& file, int width, int height, int channels,
                const std::vector<std::uint16_t>& samples) {
  auto put32 = [](std::string& s, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s += char((v >> shift) & 0xFF);
  };
  auto crc = [](const std::string& bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
      c ^= b;
      // The mask 0u - (c & 1u) is all ones only when the low bit is set, so the reflected
      // polynomial is xored in just then.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
  };
  auto chunk = [&](std::string& png, const char* type, const std::string& data) {
    put32(png, std::uint32_t(data.size()));
    const std::string body = type + data;
    png += body;
    put32(png, crc(body));
  };
  // Rows behind filter byte 0, samples big-endian.
  std::string raw;
  const std::size_t rowSamples = std::size_t(width) * std::size_t(channels);
  for (int y = 0; y < height; ++y) {
    raw += '\0';
    for (std::size_t i = 0; i < rowSamples; ++i) {
      const std::uint16_t v = samples.at(std::size_t(y) * rowSamples + i);
      raw += char(v >> 8);
      raw += char(v & 0xFF);
    }
  }
  // A zlib stream of stored (uncompressed) blocks.
  std::string z("\x78\x01", 2);
  constexpr std::size_t kBlock = 65535;
  // The loop runs at least once, so empty data still gets one final stored block of length 0.
  // Stored blocks hold at most 65535 bytes: 70000 bytes become 65535 and 4465.
  for (std::size_t at = 0; at == 0 || at < raw.size(); at += kBlock) {
    const std::size_t n = std::min(kBlock, raw.size() - at);
    // Header byte 1 marks the last block; LEN follows little-endian, then its ones' complement
    // NLEN.
    z += char(at + n >= raw.size() ? 1 : 0);
    z += char(n & 0xFF);
    z += char(n >> 8);
    z += char(~n & 0xFF);
    z += char((~n >> 8) & 0xFF);
    z.append(raw, at, n);
  }
  // Adler-32 of the uncompressed data closes the zlib stream, written big-endian.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521u;
    b = (b + a) % 65521u;
  }
  put32(z, (b << 16) | a);
  // Indexed by `channels`: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA; slot 0 is unused.
  static const int kColourType[5] = {0, 0, 4, 2, 6};
  std::string header;
  put32(header, std::uint32_t(width));
  put32(header, std::uint32_t(height));
  header += char(16);
  header += char(kColourType[channels]);
  // Compression, filter and interlace methods, all 0.
  header += std::string(3, '\0');
  std::string png("\x89PNG\r\n\x1a\n", 8);
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  writeFile(file, png);
}

void capAddressSpace(std::uint64_t headroom) {
  long pages = 0;
  // The first field of statm is the total program size in pages.
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t cap = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + rlim_t(headroom);
  // Soft and hard limits are both set to the cap.
  const rlimit limit{cap, cap};
  setrlimit(RLIMIT_AS, &limit);
}

}  // namespace qwtest
