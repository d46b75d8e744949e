// Shaders: nodes under materials that give a colour per surface point. The host's own
// kinds (a flat colour, an image, a checkerboard) and plug-in shaders are sampled the
// same way: InitRender once, Sample from any render thread, FreeRender once.
#pragma once

#include "hostkit/base.h"
#include "hostkit/container.h"
#include "hostkit/plugin.h"

namespace hk {

class Bitmap;
class Document;
class Node;

// Parameters of the host's shaders (their containers).
enum : Int32 {
  // TYPE_COLOR_SHADER
  COLORSHADER_COLOR = 1000,       // vector: sRGB, as a colour picker gives it
  COLORSHADER_BRIGHTNESS = 1001,  // float: multiplies the colour
  // TYPE_BITMAP_SHADER
  BITMAPSHADER_FILENAME = 1000,   // file name, found by FindTextureFile
  // TYPE_CHECKER_SHADER
  CHECKERSHADER_COLOR1 = 1000,    // vector, sRGB: the square at (0, 0)
  CHECKERSHADER_COLOR2 = 1001,    // vector, sRGB: its neighbours
  CHECKERSHADER_SCALE = 1002,     // float: squares per texture unit along u and v
  // TYPE_LAYER_SHADER: the base shader's output combined with the top shader's
  LAYERSHADER_MODE = 1001,        // integer: LAYERSHADER_MULTIPLY (anything else: the top alone)
  LAYERSHADER_BASE = 1006,        // link: a shader under the layer shader
  LAYERSHADER_TOP = 1008,         // link: a shader under the layer shader
  LAYERSHADER_MULTIPLY = 2019,
  // TYPE_FILTER_SHADER: its input, inverted when asked, times the scale
  FILTERSHADER_INPUT = 1001,      // link: a shader under the filter shader or its material
  FILTERSHADER_SCALE = 1006,      // float, default 1
  FILTERSHADER_INVERT = 1007,     // bool: 1 - input first
};
inline constexpr Vector DEFAULT_COLORSHADER_COLOR{1.0, 1.0, 1.0};
inline constexpr double DEFAULT_COLORSHADER_BRIGHTNESS = 1.0;
inline constexpr Vector DEFAULT_CHECKER_COLOR1{1.0, 1.0, 1.0};
inline constexpr Vector DEFAULT_CHECKER_COLOR2{0.0, 0.0, 0.0};
inline constexpr double DEFAULT_CHECKER_SCALE = 8.0;
// Largest COLORSHADER_BRIGHTNESS and FILTERSHADER_SCALE (0 the least, HostDescription):
// 100 times full light, as a light's brightness (LIGHT_BRIGHTNESS_MAX), so a shader's
// answer stays far inside the float range of every picture and never turns negative.
inline constexpr double SHADER_BRIGHTNESS_MAX = 100.0;

// Answers of InitRender.
enum : Int32 {
  SHADERINIT_OK = 0,           // ready to sample
  SHADERINIT_FAILED = 1,       // nothing to sample with (a bitmap shader whose image does not load)
  SHADERINIT_OUTOFMEMORY = 2,  // what it needs could not be had (a bitmap shader's image among it): ask again
  SHADERINIT_NOT_READY = -102,  // what it needs is still being made: try again later
  SHADERINIT_BUSY = -103,       // in use elsewhere: try again later
};

// What the renderer hands every shader before a render.
struct RenderStart {
  Document* doc = nullptr;         // the document being rendered
  Node* videoPosts = nullptr;      // the render settings holding the render's video posts; may be null
  Int32 threads = 1;               // render threads that may sample at once
};

// One sample request. Texture coordinates: u right, v down; (0, 0) is the top-left
// corner of an image (its row 0), and the host's bitmap shader repeats outside 0..1.
struct ChannelData {
  Vector p;                  // texture coordinate (u, v, w)
  Vector n;                  // shading normal, world space
  Vector d;                  // the texture coordinate's change across one pixel (u, v, w)
  double t = 0.0;            // time in seconds
  Int32 texflag = 0;         // 1: the caller's coordinate lay outside 0..1 before it was wrapped
  const void* hit = nullptr; // the renderer's hit record; null outside a render
  Int32 off = 0;             // sample offset (kept for the shader)
  double scale = 0.0;        // filter scale (kept for the shader)
};

// What a plug-in shader implements to be sampled; the host finds it on the node's
// NodeData. Sample runs on many threads at once and must not change shared state.
class HK_API SamplingShaderData : public ShaderData {
 public:
  virtual Int32 InitRender(Node* node, const RenderStart& start);
  virtual Vector Sample(Node* node, ChannelData* cd);
  virtual void FreeRender(Node* node);
  // The image the shader shows, when it holds one (borrowed); null otherwise.
  virtual Bitmap* GetBitmap(Node* node);
};

// Prepares the shader for sampling: SHADERINIT_OK, else the reason. A bitmap shader
// loads its image here; a plug-in shader prepares the shaders it uses itself. Safe to
// call again after FreeRender.
HK_API Int32 ShaderInitRender(Node* shader, const RenderStart& start);
// The shader's colour at cd, in linear light: a colour or checker shader's sRGB colours
// made linear (the colour shader's after its brightness), a bitmap shader's 8- or 16-bit image
// decoded from sRGB texel by texel, a float image as it is. Black for a null shader and
// for a bitmap shader without its image; safe on many threads at once between InitRender
// and FreeRender.
HK_API Vector ShaderSample(Node* shader, ChannelData* cd);
// Releases what InitRender took.
HK_API void ShaderFreeRender(Node* shader);
// The image of a shader that holds one (a bitmap shader: its file as loaded, 8- and 16-bit values
// still sRGB-encoded; loaded on first ask and again after its parameters change);
// borrowed, valid until the shader's next FreeRender or change. Null when it holds none
// or the file does not load.
HK_API Bitmap* GetShaderBitmap(Node* shader, const Document* doc);

// Dirty counts: a shader's own changes plus those of every shader under it, so a
// material sees a change anywhere in its shader tree.
HK_API UInt32 ShaderDirtyCount(const Node* shader);

namespace testing {
// The next `count` calls of ShaderInitRender answer `answer` without doing anything (a
// shader not ready yet); count 0 ends it.
HK_API void ScriptShaderInit(Int32 answer, Int32 count);
}  // namespace testing

// The material preview data type (CUSTOMDATA_MATERIAL_PREVIEW, MaterialPreviewData) is in
// hostkit/material.h.

}  // namespace hk
