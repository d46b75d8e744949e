// Bitmap file I/O: stb_image for PNG, JPEG and Radiance HDR, OpenEXR for EXR.
// libstb carries the stb reader, so only its declarations are included here; the PNG
// writer is compiled below with allocations of its own.
#include <stb_image.h>

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>
#include <ImfPixelType.h>
#include <ImfStringAttribute.h>
#include <ImfThreading.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "hostkit/bitmap.h"
#include "hostkit/host.h"
#include "hostkit/memory.h"
#include "host_internal.h"

namespace hk {
namespace pngwrite {

// The PNG writer's memory. The library asserts when an allocation fails, so its
// allocations throw instead, and what a write holds when one throws is freed: each block
// is listed on the thread that writes.
struct Block {
  Block* prev;
  Block* next;
};
constexpr std::size_t kHeader = (sizeof(Block) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                                alignof(std::max_align_t);
thread_local Block* t_blocks = nullptr;

inline void* Allocate(std::size_t size) {
  auto* b = static_cast<Block*>(::operator new(kHeader + size));
  b->prev = nullptr;
  b->next = t_blocks;
  if (t_blocks) t_blocks->prev = b;
  t_blocks = b;
  return reinterpret_cast<char*>(b) + kHeader;
}

inline void Free(void* p) {
  if (!p) return;
  auto* b = reinterpret_cast<Block*>(static_cast<char*>(p) - kHeader);
  if (b->prev) b->prev->next = b->next;
  else t_blocks = b->next;
  if (b->next) b->next->prev = b->prev;
  ::operator delete(b);
}

inline void* Reallocate(void* p, std::size_t oldSize, std::size_t size) {
  void* grown = Allocate(size);
  if (p) {
    std::memcpy(grown, p, std::min(oldSize, size));
    Free(p);
  }
  return grown;
}

// Frees what a write that was unwound left.
inline void FreeAll() {
  while (t_blocks) Free(reinterpret_cast<char*>(t_blocks) + kHeader);
}

}  // namespace pngwrite
}  // namespace hk

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#define STBIW_MALLOC(size) hk::pngwrite::Allocate(size)
#define STBIW_REALLOC_SIZED(p, oldSize, size) hk::pngwrite::Reallocate(p, oldSize, size)
#define STBIW_FREE(p) hk::pngwrite::Free(p)
#include <stb_image_write.h>

namespace hk {

// PNG writing: deflate effort (the library's default is 8) and the row filter (4: Paeth).
constexpr int kPngCompressionLevel = 4;
constexpr int kPngRowFilter = 4;
// Worker threads an EXR write asks of the library: none, it compresses on the writing thread.
constexpr int kExrWriteThreads = 0;

namespace {

enum class Kind { Unknown, Png, Jpeg, Hdr, Exr };

// The type comes from the first bytes, so a misnamed file still loads and a stray
// file with an image suffix is refused instead of guessed at.
Kind Sniff(const unsigned char* b, std::size_t n) {
  static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  static const unsigned char exr[4] = {0x76, 0x2F, 0x31, 0x01};
  if (n >= 8 && std::memcmp(b, png, 8) == 0) return Kind::Png;
  if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return Kind::Jpeg;
  if (n >= 4 && std::memcmp(b, exr, 4) == 0) return Kind::Exr;
  if ((n >= 11 && std::memcmp(b, "#?RADIANCE\n", 11) == 0) || (n >= 7 && std::memcmp(b, "#?RGBE\n", 7) == 0))
    return Kind::Hdr;
  return Kind::Unknown;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct StbFree {
  void operator()(void* p) const { stbi_image_free(p); }
};

struct Decoded {
  Int32 w = 0, h = 0, bits = 0;
  std::vector<float> px;
  bool tooLarge = false;  // refused for its size, before any memory was asked for
};

// A size the file cannot mean is damage; one we will not hold is a memory answer, said
// apart from memory that ran out.
Int32 CheckSize(Int64 w, Int64 h, Decoded* out) {
  if (w <= 0 || h <= 0) return IMAGERESULT_WRONGTYPE;
  if (w * h <= Bitmap::kMaxPixels) return IMAGERESULT_OK;
  out->tooLarge = true;
  return IMAGERESULT_OUTOFMEMORY;
}

// stb_image reads zeros past the end of a file, so a cut-off file would load with
// black rows. Reading through callbacks lets us see the decoder ask for bytes that
// are not there and refuse the image. Its Radiance run-length reader never advances
// on a zero count, so while it decodes, missing bytes are fed as line feeds instead:
// they end every header token, and as counts they advance or fail, so it finishes.
struct StbSource {
  std::FILE* f = nullptr;
  long size = 0;
  bool pad = false;
  bool overran = false;
  int refillSize = 0;

  void Restart() {
    std::fseek(f, 0, SEEK_END);
    size = std::ftell(f);
    std::rewind(f);
    overran = false;
    refillSize = 0;
  }

  static int Read(void* user, char* data, int size) {
    auto* s = static_cast<StbSource*>(user);
    const std::size_t n = std::fread(data, 1, std::size_t(size), s->f);
    // stb refills its buffer with requests of one fixed size, where a short answer
    // is the normal end of the file; any other request is for bytes it must have.
    if (s->refillSize == 0) s->refillSize = size;
    if (n < std::size_t(size) && size != s->refillSize) s->overran = true;
    if (n == 0 && size > 0) {
      s->overran = true;
      if (s->pad) {
        std::memset(data, '\n', std::size_t(size));
        return size;
      }
    }
    return int(n);
  }
  static void Skip(void* user, int n) { std::fseek(static_cast<StbSource*>(user)->f, n, SEEK_CUR); }
  // By position, not feof: Skip seeks and would clear the end-of-file flag, and
  // stb's marker scans would then loop for ever on a damaged file.
  static int Eof(void* user) {
    auto* s = static_cast<StbSource*>(user);
    const long at = std::ftell(s->f);
    return s->overran || at < 0 || at >= s->size || std::ferror(s->f);
  }
};

constexpr stbi_io_callbacks kStbCallbacks{&StbSource::Read, &StbSource::Skip, &StbSource::Eof};

// Why the decoder gave no image: a read past the end is a damaged file, whatever the
// decoder's text says (it is the last failure on this thread, perhaps an earlier image's);
// its own malloc failing is memory running out; anything else a file it cannot read.
Int32 StbFailure(const StbSource& src) {
  if (src.overran) return IMAGERESULT_WRONGTYPE;
  const char* reason = stbi_failure_reason();
  if (!reason || std::strcmp(reason, "outofmem") != 0) return IMAGERESULT_WRONGTYPE;
  NoteAllocationFailure();
  return IMAGERESULT_OUTOFMEMORY;
}

Int32 DecodeStb(std::FILE* f, Kind kind, Decoded* out) {
  // Pin this thread's row order: row 0 is the top whatever anyone set globally.
  stbi_set_flip_vertically_on_load_thread(0);
  StbSource src{f};
  int w = 0, h = 0, comp = 0;
  src.Restart();
  if (!stbi_info_from_callbacks(&kStbCallbacks, &src, &w, &h, &comp)) return IMAGERESULT_WRONGTYPE;
  if (const Int32 r = CheckSize(w, h, out); r != IMAGERESULT_OK) return r;

  src.Restart();
  if (kind == Kind::Hdr) {
    src.pad = true;
    std::unique_ptr<float, StbFree> data(stbi_loadf_from_callbacks(&kStbCallbacks, &src, &w, &h, &comp, 3));
    if (!data || src.overran) return StbFailure(src);
    out->w = w;
    out->h = h;
    out->bits = 96;
    out->px.assign(data.get(), data.get() + std::size_t(w) * std::size_t(h) * 3);
    return IMAGERESULT_OK;
  }

  // Grey and grey+alpha files widen to RGB and RGBA.
  const int want = (comp == 2 || comp == 4) ? 4 : 3;
  // A 16-bit PNG keeps its 16 bits: height and normal maps are made so to have no terraces.
  const bool sixteen = kind == Kind::Png && stbi_is_16_bit_from_callbacks(&kStbCallbacks, &src);
  src.Restart();
  // 8- and 16-bit codes alike become n / their largest code.
  auto take = [&](const auto* data, float largest, Int32 bits) -> Int32 {
    if (!data || src.overran) return StbFailure(src);
    const std::size_t n = std::size_t(w) * std::size_t(h) * std::size_t(want);
    out->w = w;
    out->h = h;
    out->bits = bits;
    out->px.resize(n);
    for (std::size_t i = 0; i < n; ++i) out->px[i] = data[i] / largest;
    return IMAGERESULT_OK;
  };
  if (sixteen) {
    std::unique_ptr<stbi_us, StbFree> data(stbi_load_16_from_callbacks(&kStbCallbacks, &src, &w, &h, &comp, want));
    return take(data.get(), 65535.0f, want == 4 ? 64 : 48);
  }
  std::unique_ptr<unsigned char, StbFree> data(stbi_load_from_callbacks(&kStbCallbacks, &src, &w, &h, &comp, want));
  return take(data.get(), 255.0f, want == 4 ? 32 : 24);
}

Int32 DecodeExr(const std::string& path, Decoded* out) {
  Imf::InputFile file(path.c_str());
  const Imath::Box2i dw = file.header().dataWindow();
  const Int64 w = Int64(dw.max.x) - dw.min.x + 1;
  const Int64 h = Int64(dw.max.y) - dw.min.y + 1;
  if (const Int32 r = CheckSize(w, h, out); r != IMAGERESULT_OK) return r;

  const Imf::ChannelList& chans = file.header().channels();
  const bool rgb = chans.findChannel("R") || chans.findChannel("G") || chans.findChannel("B");
  const bool lum = !rgb && chans.findChannel("Y");
  if (!rgb && !lum) return IMAGERESULT_WRONGTYPE;
  const bool alpha = chans.findChannel("A") != nullptr;
  const int ch = alpha ? 4 : 3;

  std::vector<float> px(std::size_t(w) * std::size_t(h) * std::size_t(ch), 0.0f);
  const std::size_t xs = sizeof(float) * ch;
  const std::size_t ys = xs * std::size_t(w);
  Imf::FrameBuffer fb;
  auto slice = [&](const char* name, int c, double fill) {
    fb.insert(name, Imf::Slice::Make(Imf::FLOAT, px.data() + c, dw, xs, ys, 1, 1, fill));
  };
  if (rgb) {
    slice("R", 0, 0.0);
    slice("G", 1, 0.0);
    slice("B", 2, 0.0);
  } else {
    slice("Y", 0, 0.0);
  }
  if (alpha) slice("A", 3, 1.0);
  file.setFrameBuffer(fb);
  file.readPixels(dw.min.y, dw.max.y);

  if (lum) {
    for (std::size_t i = 0; i < px.size(); i += ch) px[i + 1] = px[i + 2] = px[i];
  }
  out->w = Int32(w);
  out->h = Int32(h);
  out->bits = alpha ? 128 : 96;
  out->px = std::move(px);
  return IMAGERESULT_OK;
}

bool WritePngBytes(const std::string& path, Int32 w, Int32 h, Int32 ch, const std::vector<unsigned char>& bytes) {
  // A lighter deflate search and one filter for every row (Paeth, what rendered pictures
  // mostly pick) instead of trying all five: the same pixels in a file a little larger,
  // written in a fraction of the time. Set once: the settings are the library's globals.
  static const bool tuned = [] {
    stbi_write_png_compression_level = kPngCompressionLevel;
    stbi_write_force_png_filter = kPngRowFilter;
    return true;
  }();
  (void)tuned;
  int length = 0;
  unsigned char* png = nullptr;
  try {
    png = stbi_write_png_to_mem(bytes.data(), w * ch, w, h, ch, &length);
  } catch (...) {
    pngwrite::FreeAll();
    throw;
  }
  if (!png) return false;
  struct Freed {
    unsigned char* png;
    ~Freed() { pngwrite::Free(png); }
  } freed{png};
  // Written here so that a write the disk or a size limit cuts short is seen.
  FilePtr f(std::fopen(path.c_str(), "wb"));
  if (!f) return false;
  const bool written = std::fwrite(png, 1, std::size_t(length), f.get()) == std::size_t(length);
  const int error = errno;
  const bool closed = std::fclose(f.release()) == 0;
  if (!written) errno = error;
  return written && closed;
}

bool WritePng(const std::string& path, Int32 w, Int32 h, Int32 ch, const std::vector<float>& px) {
  std::vector<unsigned char> bytes(px.size());
  for (std::size_t i = 0; i < px.size(); ++i) {
    const float v = px[i] > 0.0f ? std::min(px[i], 1.0f) : 0.0f;  // NaN -> 0
    bytes[i] = static_cast<unsigned char>(std::lround(v * 255.0f));
  }
  return WritePngBytes(path, w, h, ch, bytes);
}

bool WriteExr(const std::string& path, Int32 w, Int32 h, Int32 ch, const std::vector<float>& px,
              const std::vector<std::pair<std::string, std::string>>& texts) {
  Imf::Header header(w, h);
  header.compression() = Imf::ZIP_COMPRESSION;
  header.lineOrder() = Imf::INCREASING_Y;
  for (const auto& [name, text] : texts) header.insert(name, Imf::StringAttribute(text));
  static const char* const names[4] = {"R", "G", "B", "A"};
  const std::size_t xs = sizeof(float) * ch;
  const std::size_t ys = xs * std::size_t(w);
  Imf::FrameBuffer fb;
  for (int c = 0; c < ch; ++c) {
    header.channels().insert(names[c], Imf::Channel(Imf::FLOAT));
    // OpenEXR only reads through output slices, but its API takes a mutable pointer.
    fb.insert(names[c], Imf::Slice(Imf::FLOAT, const_cast<char*>(reinterpret_cast<const char*>(px.data() + c)), xs, ys));
  }
  // Compressed on this thread alone: a task of the library's shared thread pool that
  // runs out of memory can leave the write waiting for it for ever.
  Imf::OutputFile file(path.c_str(), header, kExrWriteThreads);
  file.setFrameBuffer(fb);
  file.writePixels(h);
  return true;
}

// Decodes the file into img; on failure answers why in words as well. The file's type
// is asked before it is opened: opening a FIFO would wait for a writer.
Int32 ReadImageFile(const std::string& path, Decoded* img, std::string* why) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) {
    *why = "no such file";
    return IMAGERESULT_NOTEXISTING;
  }
  if (ec) {
    *why = ec.message();
    return IMAGERESULT_FILEERROR;
  }
  if (!fs::is_regular_file(status)) {
    *why = NotARegularFile(path);
    if (why->empty()) *why = "it is not a regular file";  // changed since it was asked
    return IMAGERESULT_FILEERROR;
  }
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    *why = std::strerror(errno);
    return IMAGERESULT_FILEERROR;
  }
  unsigned char head[16] = {};
  const std::size_t n = std::fread(head, 1, sizeof head, f.get());
  const Kind kind = Sniff(head, n);
  if (kind == Kind::Unknown) {
    *why = n == 0 ? "the file is empty" : "not a PNG, JPEG, Radiance HDR or OpenEXR image";
    return IMAGERESULT_WRONGTYPE;
  }
  Int32 result = IMAGERESULT_WRONGTYPE;
  try {
    if (kind == Kind::Exr) {
      f.reset();
      result = DecodeExr(path, img);
    } else {
      result = DecodeStb(f.get(), kind, img);
    }
  } catch (const std::bad_alloc&) {
    NoteAllocationFailure();  // counted even where no counting new-handler is set
    result = IMAGERESULT_OUTOFMEMORY;
  } catch (...) {
    // OpenEXR reports damaged files by throwing.
    result = IMAGERESULT_WRONGTYPE;
  }
  if (result == IMAGERESULT_WRONGTYPE) *why = "the image is damaged or cut short, or of a kind not read here";
  if (result == IMAGERESULT_OUTOFMEMORY) *why = img->tooLarge ? "the image is too large to hold" : "out of memory";
  return result;
}

}  // namespace

Int32 Bitmap::Load(const Filename& fn, Int32 /*frame*/, Int32 /*flags*/) {
  const std::string& path = fn.str();
  if (path.empty()) return IMAGERESULT_NOTEXISTING;
  Decoded img;
  std::string why;
  const Int32 result = ReadImageFile(path, &img, &why);
  HostInternals::noteImageLoad(path, result == IMAGERESULT_OK ? std::string() : why);
  if (result != IMAGERESULT_OK) return result;
  Adopt(img.w, img.h, img.bits, std::move(img.px));
  return IMAGERESULT_OK;
}

Int32 HostInternals::loadHeldImage(Bitmap& bmp, const Filename& fn) {
  const Int32 result = bmp.Load(fn);
  if (result != IMAGERESULT_OK) return result;
  std::size_t held = 0;
  if (!bmp.IsEightBit()) {
    constexpr float most = static_cast<float>(IMAGE_VALUE_MAX);
    for (float& v : bmp.pixels_) {
      if (v >= 0.0f && v <= most) continue;  // NaN fails both
      v = v > most ? most : 0.0f;  // +inf too: the top of the range, like any value above it
      ++held;
    }
    if (held > 0) bmp.Touch();
  }
  noteImageHeld(fn.str(), held);
  return result;
}

bool Bitmap::Save(const Filename& fn, Int32 fileFormat) const { return Save(fn, fileFormat, {}); }

bool Bitmap::Save(const Filename& fn, Int32 fileFormat,
                  const std::vector<std::pair<std::string, std::string>>& texts) const {
  if (IsEmpty() || fn.IsEmpty()) return false;
  try {
    switch (fileFormat) {
      case FILEFORMAT_PNG:
        return WritePng(fn.str(), w_, h_, channels_, pixels_);
      case FILEFORMAT_EXR:
        return WriteExr(fn.str(), w_, h_, channels_, pixels_, texts);
      default:
        return false;
    }
  } catch (...) {
    return false;
  }
}

std::vector<std::pair<std::string, std::string>> ReadImageTexts(const Filename& fn) {
  std::vector<std::pair<std::string, std::string>> texts;
  try {
    // Only a regular file is opened: a FIFO would wait for a writer.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(fn.str(), ec)) return texts;
    Imf::InputFile file(fn.str().c_str());
    for (auto it = file.header().begin(); it != file.header().end(); ++it)
      if (const auto* text = dynamic_cast<const Imf::StringAttribute*>(&it.attribute()))
        texts.emplace_back(it.name(), text->value());
  } catch (...) {
    texts.clear();
  }
  return texts;
}

bool SaveSrgbPng(const Bitmap& linear, const Filename& fn) {
  if (linear.IsEmpty() || fn.IsEmpty()) return false;
  const Int32 w = linear.GetBw(), h = linear.GetBh();
  try {
    std::vector<unsigned char> bytes(std::size_t(w) * std::size_t(h) * 3);
    for (Int32 y = 0; y < h; ++y)
      EncodeSrgbBytes(linear.GetLineData(y), std::size_t(w), linear.GetChannelCount(),
                      bytes.data() + std::size_t(y) * std::size_t(w) * 3);
    return WritePngBytes(fn.str(), w, h, 3, bytes);
  } catch (...) {
    return false;
  }
}

}  // namespace hk
