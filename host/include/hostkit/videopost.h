// Video posts in the viewport: after a view has drawn the plug-in objects, every enabled
// video post of the document's active render settings (no NBIT_DISABLED), in list order,
// may draw over the frame with GL programs of its own, built through the host's GL
// program factory (hostkit/glfactory.h).
//
// Per frame (View::Draw):
//   1. before anything is drawn: VideoPostData::PrepareViewport for each post; its answer
//      (VIDEOPOST_WANTS_*) says which copies the frame record must hold;
//   2. after the plug-in objects: for each post, the host copies the colour attachment
//      (and, when a post asked for them, the depth and the encoded normals) into the
//      frame record, then calls DrawViewport(..., VIDEOPOST_DRAW_AFTER_OBJECTS) with the
//      view's frame buffer bound, draw buffer colour attachment 0 only, viewport 0, 0,
//      width, height, depth test and depth writes off, blending off, unit 0 active.
// A post that draws must leave the frame buffer binding, viewport, blending, program and
// active unit as it found them; the host checks none of it.
//
// Programs of a video post are kept per (node type, identity): the identity is 4 bytes
// the post chooses (a pass id). Every request is recorded (testing::VideoPostProgramRequests).
#pragma once

#include <vector>

#include "hostkit/base.h"
#include "hostkit/glfactory.h"

namespace hk {

class Document;
class Node;
class View;

// Answers of VideoPostData::PrepareViewport (bits, ORed over the posts).
enum : UInt32 {
  VIDEOPOST_WANTS_COLOR = 0x2000000,  // a copy of the colour attachment
  VIDEOPOST_WANTS_DEPTH = 0x0100010,  // ... and copies of the depth and the encoded normals
};

// Draw types of VideoPostData::DrawViewport.
enum : Int32 {
  VIDEOPOST_DRAW_AFTER_OBJECTS = 8,  // the frame holds the scene; draw into the view's frame buffer
};

// Buffers of the frame record (the colour and depth arguments of DrawViewport, and
// ViewFrame::GetTexture).
enum : Int32 {
  VIEWBUFFER_COLOR = 1,  // RGBA16F copy of the colour attachment (linear)
  VIEWBUFFER_DEPTH = 2,  // 32-bit float depth copy, window depth 0..1 (1: nothing drawn)
};
// Additional texture records of the frame (ViewFrame::GetExtraTexture).
enum : Int32 {
  VIEWFRAME_NORMALS = 64,  // RGBA16F: world normal encoded n x 0.5 + 0.5, alpha 1 where drawn
};
// Index of the frame's only image (ViewFrame::GetScale, GetSize).
inline constexpr Int32 VIEWFRAME_MAIN = 1;
// GetSize: the size in pixels (the only measure this host gives).
inline constexpr Int32 VIEWFRAME_PIXELS = 1;

// View parameter: non-zero when the view may draw an enlarged frame for super-sampling
// (SetViewFrame, View::SetFrameSize). Views of this host may: 1 unless set.
enum : Int32 { VIEWPARAM_SUPERSAMPLE = 1072 };
// Flags of SetViewFrame: the frame is drawn at the size asked and shown at the view's.
enum : Int32 { VIEWFRAME_SUPERSAMPLE = 1 };

// Matrices of a view by index (GetVideoPostMatrix), 4 x 4 doubles, m[row][column], for
// row vectors (as VIEWMATRIX_* in viewport.h).
enum : Int32 {
  VPMATRIX_PROJECTION = 0,     // camera space to clip space (the view's projection)
  VPMATRIX_INVERSE_VIEW = 2,   // camera space to world space
  VPMATRIX_VIEWPROJECTION = 3, // world space to clip space
};

// Kinds of texture binding (GLProgramFactory::BindTexture).
enum : Int32 {
  GLTEXTURE_DEPTH = 1,  // a depth texture, read as a value in .r (no comparison)
  GLTEXTURE_2D = 2,     // a colour texture
};

// Document settings the viewport reads for video posts (objects.h holds the others).
enum : Int32 {
  DOCUMENT_FPS = 1031,   // integer: frames per second (default 30)
  DOCUMENT_TIME = 1032,  // float: the current time in seconds (default 0)
};

// What a video post reads of the frame it draws over. Valid only during DrawViewport.
class HK_API ViewFrame {
 public:
  // Scale of the frame's textures to the frame (index VIEWFRAME_MAIN): 1, 1 here, as the
  // copies are exactly the frame's size, an enlarged frame's too. False for another index.
  bool GetScale(Int32 index, double& sx, double& sy) const;
  // The frame's size in pixels (an enlarged frame's while one draws); false for another
  // index or measure.
  bool GetSize(Int32 index, Int32 measure, Int32& width, Int32& height) const;
  // GL texture of a buffer copy (VIEWBUFFER_*); 0 when the frame holds none.
  UInt32 GetTexture(Int32 buffer) const;
  // GL texture of an additional record (VIEWFRAME_*); 0 when there is none.
  UInt32 GetExtraTexture(Int32 record) const;

  Int32 width = 0, height = 0;
  UInt32 color = 0, depth = 0, normals = 0;
};

// Called by View::Draw: PrepareVideoPosts before the frame is drawn, DrawVideoPosts after
// the plug-in objects (the view's frame buffer bound). Both answer the number of posts
// that took part.
Int32 PrepareVideoPosts(View* view, Document* doc);
Int32 DrawVideoPosts(View* view, Document* doc);

// The view's full-screen geometry: the vertex layout to hand to GetVideoPostProgramFactory.
// Programs built with it have, in the vertex stage, `iposition` (vec4: x, y from -1 to
// 1 over the frame, z 0, w 1) and `oposition` (vec4, becomes gl_Position), and in both
// stages `objectcoord` (vec4, 0 until the vertex stage sets it; passed on). False without
// a view.
HK_API bool GetVideoPostGeometry(View* view, const GLVertexInput*& inputs, Int32& inputCount,
                                 const GLVertexAttribute*& attributes, Int32& attributeCount);
// The program of (the node's type, identity) with the full-screen layout; recorded. Null
// as GetGLProgramFactory.
HK_API GLProgramFactory* GetVideoPostProgramFactory(View* view, Node* node, UInt32 identity,
                                                    const GLVertexInput* inputs, Int32 inputCount,
                                                    const GLVertexAttribute* attributes, Int32 attributeCount);
// Draws the full-screen geometry (two triangles) with the bound program, reading through
// the attribute bindings of its compiled program (GLProgramFactory::GetAttributeInfo).
// Leaves the vertex-array and array-buffer bindings as it found them.
HK_API bool DrawVideoPostGeometry(View* view, const GLAttributeBinding* attributes, Int32 attributeCount);

// Asks for the view's frame (left, top, right, bottom in pixels) to be drawn at another
// size, with flags VIEWFRAME_SUPERSAMPLE: from a video post's PrepareViewport, left and top
// 0, right and bottom the enlarged size (View::SetFrameSize says which sizes a view
// takes); the frame draws at that size and is reduced to the view's when it ends. Answers
// whether the frame now has that size (asking for the size it has is true at any time).
HK_API bool SetViewFrame(View* view, Int32 left, Int32 top, Int32 right, Int32 bottom, Int32 flags);

// A view's matrix by index (VPMATRIX_*); false (identity) for another index.
HK_API bool GetVideoPostMatrix(const View* view, Int32 index, double out[4][4]);
// The scene's frame rate and current time as (seconds, 1).
HK_API double GetDocumentFps(const Document* doc);
HK_API void GetDocumentTime(const Document* doc, double& t0, double& t1);

namespace testing {
// Every GetVideoPostProgramFactory request since the last clear: (node type, identity).
struct VideoPostProgramRequest {
  Int32 nodeType = 0;
  UInt32 identity = 0;
};
HK_API const std::vector<VideoPostProgramRequest>& VideoPostProgramRequests();
HK_API void ClearVideoPostProgramRequests();
}  // namespace testing

}  // namespace hk
