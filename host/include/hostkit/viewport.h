// The viewport: the host's one long-lived OpenGL context, views that draw a document
// into their own frame buffer, and the host's OpenGL information.
//
// Image orientation, everywhere in the host: nothing is ever flipped between bitmaps and
// GL textures. Bitmap row y (counted from the top) is texture and frame-buffer row y, so
// a view's frame buffer holds the top of the picture in row 0.
#pragma once

#include <vector>

#include "hostkit/base.h"
#include "hostkit/container.h"

namespace hk {

class Bitmap;
class Document;
class Node;

// The viewport's OpenGL context (EGL on Mesa, surfaceless: no X server needed), made on
// first use: a core profile, the newest of 4.6 ... 3.2 the driver gives. When the driver
// gives no core profile of 3.2 or newer (for example with MESA_GL_VERSION_OVERRIDE=2.1),
// the host makes the driver's default (compatibility) context instead and reports its
// real version, so that plug-ins can see it and refuse; views refuse it as well.
// The host keeps it current on the main thread for every viewport callback and every
// plug-in Free; MakeViewportContextCurrent makes it current on the calling thread
// (false when there is no context, another thread holds it, or a GLX context is current
// on this thread).
HK_API bool MakeViewportContextCurrent();
// Lets go of the context on the calling thread, so that another thread may take it.
// The GL dispatch (GLVND) allows one current context per thread across EGL and GLX: a
// plug-in that opens a GLX window (GLFW) on a thread that holds this context must call
// this first, and take the context back when its window's context is no longer current.
HK_API void ReleaseViewportContext();
// GL version of the viewport context as major * 100 + minor * 10 (4.5 gives 450); 0 when
// no context can be made. Asking makes the context if need be but changes nothing
// current.
HK_API Int32 ViewportGLVersion();
// True when the viewport context is a core-profile context.
HK_API bool ViewportGLCoreProfile();

// The least GL version the host's views draw with.
inline constexpr Int32 VIEWPORT_MIN_GL_VERSION = 320;
// The largest width and height of a view: the GL driver's largest frame, texture and
// renderbuffer side and viewport (GL_MAX_TEXTURE_SIZE, GL_MAX_RENDERBUFFER_SIZE,
// GL_MAX_VIEWPORT_DIMS of the Mesa drivers the host runs on). A driver that draws less
// refuses a larger view when it is made (View::Alloc, with its console line).
inline constexpr Int32 VIEWPORT_MAX_SIZE = 16384;

// Core messages: the OpenGL information container. The caller owns the answer
// (hk::DeleteObj); null when the request is unknown.
enum : Int32 {
  COREMSG_HOST_INFO = 1129145193,   // core message asking the host for an information container
  HOSTINFO_REQUEST_OPENGL = 1733248844,  // ... its OpenGL information
  OPENGLINFO_VERSION = 1041,        // integer: GL version x 100 of the viewport context, 0 when none
};
HK_API Container* SendCoreMessageForContainer(Int32 messageId, Int32 request);

// What a view shows where nothing is drawn (linear RGB, alpha 1), and the colour of an
// object without a standard material.
inline constexpr float VIEWPORT_BACKGROUND[3] = {0.2f, 0.2f, 0.2f};
inline constexpr float VIEWPORT_DEFAULT_COLOR[3] = {0.7f, 0.7f, 0.7f};
// A standard material's colour shader (STANDARD_COLOR_SHADER) shows in the view as the
// renderer samples it: baked into a float texture, sampled at the texel centres (an image
// shader at its image's size, each edge at most VIEWPORT_SHADER_TEXTURE_MAX; a colour
// shader in one texel; any other at VIEWPORT_SHADER_TEXTURE_SIZE texels square), uploaded
// through the material texture path (matshader.h: repeat, linear; neither mipmaps nor
// anisotropic filtering, which would average a minified checker to grey or blur a
// magnified image where the renderer takes its samples) under the material's texture
// index VIEWPORT_COLOR_SHADER_TEXTURE, and baked again when the shader or one under it
// changes.
inline constexpr Int32 VIEWPORT_SHADER_TEXTURE_SIZE = 2048;
inline constexpr Int32 VIEWPORT_SHADER_TEXTURE_MAX = 2048;
inline constexpr Int32 VIEWPORT_COLOR_SHADER_TEXTURE = 0;
// Lights beyond this many (in document order) do not light the view.
inline constexpr Int32 VIEWPORT_MAX_LIGHTS = 8;

// View parameters (View::GetParameter / SetParameter).
enum : Int32 {
  VIEWPARAM_SHADING = 1888,  // integer: how the view shades surfaces (VIEWSHADING_*)
  VIEWPARAM_GRADIENT = 3030,          // integer: 1 the background is a gradient (VIEWCOLOR_GRADIENT_*);
                                      // this host's background is flat, so it answers 0 unless set
  VIEWPARAM_SOLID_BACKGROUND = 1018,  // integer: non-zero the background is VIEWCOLOR_BACKGROUND whatever
                                      // VIEWPARAM_GRADIENT says; 0 unless set
};
// A view may draw a frame larger than itself (View::SetFrameSize, SetViewFrame in
// videopost.h) and shows it reduced to its own size: at most this many times its size
// along each edge.
inline constexpr Int32 VIEWPORT_MAX_FRAME_SCALE = 4;
enum : Int32 {
  VIEWSHADING_FLAT = 1,  // object colours without lighting; plug-in backgrounds stay out
  VIEWSHADING_LIT = 2,   // lit surfaces (a new view): what plug-in GL drawing expects
};

// Matrices of a view (View::GetMatrix): 4 x 4 doubles, m[row][column], for row vectors
// (p' = p * m, translation in row 3), so their sixteen values in order are also GL's
// column-major layout of the same transform.
enum : Int32 {
  VIEWMATRIX_PROJECTION = 1,   // camera space to clip space
  VIEWMATRIX_ORIENTATION = 2,  // world directions to camera space: the view matrix without the
                               // camera's position, for a background at infinity (a sky box)
  VIEWMATRIX_VIEW = 3,         // world space to camera space
};

// Colours of the view's interface (GetViewColor), stored in sRGB like every colour a
// person picks; View::ConvertColor gives what the frame holds.
enum : Int32 {
  VIEWCOLOR_BACKGROUND = 0,        // the flat background (VIEWPORT_BACKGROUND)
  VIEWCOLOR_GRADIENT_BOTTOM = 62,  // background gradient at the bottom of the picture
  VIEWCOLOR_GRADIENT_TOP = 63,     // ... and at the top; this host's background is flat, so all three agree
};
HK_API Vector GetViewColor(Int32 colorId);

// Spaces of the points View::DrawPolygon takes.
enum : Int32 {
  DRAWSPACE_WORLD = 0,   // world points, through the draw matrix and the camera, depth-tested
  DRAWSPACE_SCREEN = 1,  // pixels: x right, y down from the top-left corner; z ignored,
                         // no depth test or depth writes (a background under everything)
};

// One light the view draws with (View::GetLight): the document's lights in document
// order (at most VIEWPORT_MAX_LIGHTS), or the default light along the camera's view.
enum : UInt32 {
  VIEWLIGHT_SHADOW = 1u,  // the light object asks for shadows
};
struct ViewLight {
  Node* object = nullptr;  // the light object; null for the default light
  Int32 type = 0;          // LIGHT_TYPE_* (hostkit/objects.h)
  UInt32 flags = 0;        // VIEWLIGHT_*
  Vector position;         // world position
  Vector direction;        // where the light travels (its +Z), unit length
  Vector color;            // colour x brightness, linear
  Vector shadowColor;      // what its shadowed light turns into (LIGHT_SHADOW_COLOR), linear
};

// Shadows of the view. Every light whose LIGHT_SHADOW is on gets a depth shadow map,
// rendered from the host's objects at the start of View::Draw (before the scene hooks):
// a distant light an orthographic one fitted to the bounds of the drawn objects, a spot
// light a perspective one covering its cone. Point lights cast none. The maps are the
// layers of one depth array texture (layer = the light's index), bound to
// VIEWPORT_SHADOW_UNIT while the host's objects draw; materials pick their texture units
// around it.
inline constexpr Int32 VIEWPORT_SHADOW_UNIT = 14;
inline constexpr Int32 VIEWPORT_SHADOW_SIZE = 1024;  // texels along each edge of a map
// GLSL 150 the host's programs share: the uniforms hk_shadowMap, hk_shadowOn[8],
// hk_shadowMatrix[8] and `float hk_shadow(int light, vec3 worldPosition)`, the lit
// fraction (1 lit, 0 in shadow, 3 x 3 filtered taps at the edge).
HK_API const char* ViewportShadowCode();

// Layers of a view for ReadBackLayer.
enum : Int32 {
  VIEWLAYER_COLOR = 0,   // the colour texture, RGBA
  VIEWLAYER_NORMAL = 1,  // the normal texture: world-space unit normal in RGB, A 1 where drawn
  VIEWLAYER_DEPTH = 2,   // window depth 0..1 in R, G and B (1: nothing drawn), A 1
};

// One view of a document: a frame buffer with an RGBA16F colour texture (colour
// attachment 0), an RGBA16F normal texture (colour attachment 1) and a 32-bit float
// depth texture, the camera's matrices, and read-back into bitmaps.
//
// The normal texture holds the world-space unit normal of the nearest surface, turned
// towards the camera, as signed floats (no 0.5 offset); alpha is 1 where something was
// drawn and 0 elsewhere (cleared to 0, 0, 0, 0).
//
// Camera space: the camera looks along +Z, +Y up, +X to the right of the picture. The
// projection maps camera +Y to frame-buffer row 0 (the top), so the winding of every
// triangle on screen is mirrored; the host draws without face culling.
class HK_API View {
 public:
  // Makes the context current on the calling thread. Null (with a console line where a
  // person would want to know) without a context, below VIEWPORT_MIN_GL_VERSION, for
  // sizes below 1 or beyond the driver's limit, or when the memory cannot be had.
  static View* Alloc(Int32 width, Int32 height, const char* file, int line);
  // Frees the GL objects (making the context current) and the view; safe on null.
  static void Free(View*& view);
  ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // The view's own size: what it shows and what ReadBack answers.
  Int32 GetWidth() const { return width_; }
  Int32 GetHeight() const { return height_; }
  // The frame being drawn: the view's own size, or, while an enlarged frame draws
  // (SetFrameSize), the enlarged one. Its frame buffer and attachments.
  Int32 GetFrameWidth() const { return frame_.width; }
  Int32 GetFrameHeight() const { return frame_.height; }
  UInt32 FrameBuffer() const { return frame_.fbo; }
  UInt32 ColorTexture() const { return frame_.color; }
  UInt32 DepthTexture() const { return frame_.depth; }
  UInt32 NormalTexture() const { return frame_.normal; }
  // Super-sampling: while Draw prepares a frame (the video posts' PrepareViewport), the
  // frame may be drawn at width x height, from the view's own size up to
  // VIEWPORT_MAX_FRAME_SCALE times it (and the driver's largest texture), when
  // VIEWPARAM_SUPERSAMPLE (videopost.h) is not 0. Everything of that frame (scene hooks, objects,
  // plug-in objects, video posts) draws at that size; when it ends, colour is reduced to
  // the view's size by averaging (2 x 2 texels for a factor of 2) and normals and depth
  // by picking. Answers whether the frame is now that size: asking for the size it has
  // already is true at any time, any other size outside the preparation false.
  bool SetFrameSize(Int32 width, Int32 height);

  // The camera: its global matrix (looks along +Z of the matrix, Y up; scale is
  // ignored) and horizontal field of view in radians.
  void SetCamera(const Matrix& cameraMg, double fovRadians);
  const Matrix& GetCameraMatrix() const { return camera_; }
  double GetFov() const { return fov_; }
  // Distances of the near and far clipping planes along the view axis (defaults 1 and
  // 100000); ignored unless 0 < near < far.
  void SetClipRange(double nearDistance, double farDistance);
  // The document's first camera object (depth first, document order), null when none.
  static Node* FindCamera(const Document* doc);
  // Takes the camera from the document's first camera object and answers true; without
  // one, answers false and places a default camera (60 degrees, looking down 20 degrees
  // from the front, i.e. along +Z) at the distance that fits the bounds of every drawn
  // object into the picture; an empty document is framed as a 100-unit ball at the origin.
  bool FrameDocument(Document* doc);

  // Column-major 4 x 4 matrices for GL: world to camera, and camera to clip.
  void GetViewMatrix(float out[16]) const;
  void GetProjectionMatrix(float out[16]) const;
  // The same as doubles, by kind (VIEWMATRIX_*); the identity for an unknown kind.
  void GetMatrix(Int32 kind, double out[4][4]) const;

  // Parameters of the view (VIEWPARAM_*); an unset one answers its default.
  Data GetParameter(Int32 id) const;
  void SetParameter(Int32 id, const Data& value);
  // A preview view draws for the host's own interface, not a document's viewport; plug-in
  // backgrounds (a sky box) leave it out. Views are not previews unless set.
  bool IsPreview() const { return preview_; }
  void SetPreview(bool preview) { preview_ = preview; }
  // The frame's edges in pixels: left 0, top 0, right and bottom its width and height
  // (enlarged while an enlarged frame draws).
  void GetFrame(Int32& left, Int32& top, Int32& right, Int32& bottom) const;
  // A stored (sRGB) colour as the frame holds it: this host's frame is linear RGB.
  Vector ConvertColor(const Vector& color) const;

  // The lights of the document being drawn (set at the start of Draw).
  Int32 GetLightCount() const { return Int32(lights_.size()); }
  const ViewLight* GetLight(Int32 index) const;

  // The frame's shadow map of light `index`: the matrix (column-major) from world space to
  // (u w, v w, depth, w) of its layer, depth being linear 0..1 along the light; false when
  // the light casts no shadow this frame.
  bool GetShadowMatrix(Int32 index, float out[16]) const;
  // The depth array texture of the shadow maps (0 before the first shadowing light).
  UInt32 ShadowTexture() const { return shadowMap_; }
  // For the program in use: binds the shadow maps to VIEWPORT_SHADOW_UNIT (leaving unit 0
  // active) and sets the uniforms of ViewportShadowCode that the program has.
  void BindShadows(UInt32 program) const;

  // Host drawing for plug-ins inside Draw: the matrix that world polygons are placed
  // with (object null: none, the identity), the space of the points, and one filled
  // convex polygon (3 or 4 points) with a colour per point, into colour attachment 0.
  // DrawPolygon leaves the GL state as it found it; false outside a context or for a
  // bad count.
  void SetDrawMatrix(Node* object, const Matrix& mg);
  const Matrix& GetDrawMatrix() const { return drawMatrix_; }
  void SetDrawSpace(Int32 space) { drawSpace_ = space == DRAWSPACE_SCREEN ? space : DRAWSPACE_WORLD; }
  Int32 GetDrawSpace() const { return drawSpace_; }
  bool DrawPolygon(const Vector* points, const Vector* colors, Int32 count);

  // Draws the document from the camera into the frame buffer, as a frame of the host:
  //  0. the shadow maps of the shadowing lights (see the shadows above);
  //  1. clears colour to VIEWPORT_BACKGROUND, normals to 0 and depth to 1;
  //  2. every scene hook's SceneHookData::Draw at DRAWPASS_BACKGROUND, then at
  //     DRAWPASS_BEFORE (document order);
  //  3. the host's own objects (a texture tag's part whose plug-in material takes part
  //     is drawn with that material's program, hostkit/matshader.h);
  //  4. every plug-in object's ObjectData::Draw at DRAWPASS_OBJECT (depth first,
  //     document order);
  //  5. the video posts of the active render settings (hostkit/videopost.h), whose
  //     PrepareViewport ran before step 0.
  // Each plug-in call finds the GL state described below (draw buffer colour attachment
  // 0 only), with the context current. The host's objects: every sphere, plane, box
  // and polygon object with the host's plain material (Lambert diffuse and a small
  // Blinn-Phong highlight in the colour of the object's texture tag's standard material,
  // or its colour shader's baked texture, else VIEWPORT_DEFAULT_COLOR), lit by the
  // document's lights plus a little ambient light (without lights: one distant light along the camera's view). Point
  // and spot lights do not fall off with distance; distant and spot lights whose shadow
  // switch is on darken what lies behind a host object (see the shadows above). With
  // VIEWPARAM_SHADING set to VIEWSHADING_FLAT they show their colour unlit.
  // False without a document or context, or when the host's shader does not compile
  // (one console line).
  //
  // The GL state Draw leaves, which a plug-in drawing over the view may rely on:
  // the view's frame buffer bound for drawing and reading, draw buffer colour
  // attachment 0 only (so a later pass cannot spoil the normals), viewport 0, 0, width,
  // height, depth test on with GL_LEQUAL (the cleared depth 1 still passes, for a sky at
  // the far plane), depth writes on, depth range 0..1 without depth clamping, blending,
  // face culling and scissor test off, all colour channels writable, program 0, vertex
  // array 0, array buffer 0, texture unit 0 active, no texture bound to
  // VIEWPORT_SHADOW_UNIT's array target (the shadow maps are bound only while the host's
  // objects draw).
  bool Draw(Document* doc);
  // The colour frame as a 128-bit float bitmap, frame-buffer row y into bitmap row y
  // (row 0 is the top of the picture). Null on failure.
  Bitmap* ReadBack(const char* file, int line) const;
  // Any layer (VIEWLAYER_*) the same way; null on failure or for an unknown layer.
  Bitmap* ReadBackLayer(Int32 layer, const char* file, int line) const;

 private:
  View() = default;
  // A frame buffer with its colour, normal and depth textures.
  struct Targets {
    Int32 width = 0, height = 0;
    UInt32 fbo = 0, color = 0, normal = 0, depth = 0;
  };
  static bool makeTargets(Targets& t, Int32 width, Int32 height);
  static void freeTargets(Targets& t);
  void applyFrameState() const;
  void renderShadowMaps(Document* doc);
  void endEnlargedFrame();
  Int32 width_ = 0, height_ = 0;
  Targets own_;       // the view's own size
  Targets enlarged_;  // the last enlarged frame's, kept for the next one
  Targets frame_;     // what the frame draws into: own_ or enlarged_
  bool preparing_ = false;  // SetFrameSize may change the frame
  Matrix camera_;
  double fov_ = 1.0471975511965976;  // 60 degrees, as a new camera
  double near_ = 1.0, far_ = 100000.0;
  Container params_;
  bool preview_ = false;
  std::vector<ViewLight> lights_;
  Matrix drawMatrix_;
  Int32 drawSpace_ = DRAWSPACE_WORLD;
  UInt32 shadowMap_ = 0, shadowFbo_ = 0;
  Int32 shadowLayers_ = 0;                // layers shadowMap_ has room for
  std::vector<float> shadowMatrices_;     // 16 per light of the frame
  std::vector<Int32> shadowOn_;           // per light: 1 its map was drawn this frame
};

namespace testing {
// While on, the host's viewport shader fails to compile (the next Draw builds it anew).
HK_API void BreakViewportShaders(bool broken);
}  // namespace testing

}  // namespace hk
