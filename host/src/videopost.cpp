// Video posts in the viewport: the prepare and draw calls per frame, the frame record the
// posts read (copies of the colour, depth and encoded normals), the full-screen geometry
// their programs draw, and the view's matrices by index.
#define GL_GLEXT_PROTOTYPES
#include <GL/glcorearb.h>

#include "hostkit/videopost.h"

#include <map>
#include <string>

#include "host_internal.h"
#include "hostkit/host.h"
#include "hostkit/node.h"
#include "hostkit/objects.h"
#include "hostkit/plugin.h"
#include "hostkit/viewport.h"

namespace hk {

// The defaults: a post that asks for nothing extra and draws nothing.
UInt32 VideoPostData::PrepareViewport(Node*, Document*, View*) { return 0; }
bool VideoPostData::DrawViewport(Node*, View*, ViewFrame*, Int32, Int32, Int32) { return false; }

// Only the main frame has a scale, and it is 1 on both axes.
bool ViewFrame::GetScale(Int32 index, double& sx, double& sy) const {
  if (index != VIEWFRAME_MAIN) return false;
  sx = 1.0;
  sy = 1.0;
  return true;
}

// Only the main frame's size in pixels is answered; any other index or measure fails and leaves w
// and h untouched.
bool ViewFrame::GetSize(Int32 index, Int32 measure, Int32& w, Int32& h) const {
  if (index != VIEWFRAME_MAIN || measure != VIEWFRAME_PIXELS) return false;
  w = width;
  h = height;
  return true;
}

UInt32 ViewFrame::GetTexture(Int32 buffer) const {
  if (buffer == VIEWBUFFER_COLOR) return color;
  if (buffer == VIEWBUFFER_DEPTH) return depth;
  return 0;
}

// Only the normals record exists; any other record is 0.
UInt32 ViewFrame::GetExtraTexture(Int32 record) const { return record == VIEWFRAME_NORMALS ? normals : 0; }

namespace {

// One colour or depth texture with a frame buffer to copy into it.
struct Target {
  GLuint texture = 0, fbo = 0;
};

// What the copies and the geometry keep between frames (one set, sized to the last view).
struct Resources {
  // A single set for all views: a view of another size makes ensureCopies reallocate every copy.
  Int32 width = 0, height = 0;
  Target color, depth, normals;
  GLuint encodeProgram = 0, encodeVao = 0;
  GLuint quadVao = 0, quadVbo = 0;
  // Filled by PrepareVideoPosts and read by DrawVideoPosts; the map's keys are never removed
  // except in FreeVideoPostResources.
  std::map<const View*, UInt32> wants;  // PrepareViewport answers of the frame being drawn
  std::vector<testing::VideoPostProgramRequest> requests;
};

Resources& resources() {
  // Allocated and never deleted, so nothing runs GL deletes during static destruction; only
  // FreeVideoPostResources frees the GL names.
  static Resources* r = new Resources;
  return *r;
}

// GL names are made once; each call reallocates the storage at the new size and leaves t.fbo bound
// to GL_FRAMEBUFFER.
void makeTarget(Target& t, GLenum internal, GLenum format, GLenum type, GLenum attachment, Int32 w, Int32 h) {
  if (!t.texture) glGenTextures(1, &t.texture);
  if (!t.fbo) glGenFramebuffers(1, &t.fbo);
  glBindTexture(GL_TEXTURE_2D, t.texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GLint(internal), w, h, 0, format, type, nullptr);
  // Passes sample the copies at their own sizes: linear, clamped. Window depth is linear
  // across a flat surface, so a linear read of the depth gives its exact depth between
  // texel centres too.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, attachment, GL_TEXTURE_2D, t.texture, 0);
  // A depth-only frame buffer has no colour to draw to; without GL_NONE it would be incomplete.
  if (attachment == GL_DEPTH_ATTACHMENT) glDrawBuffer(GL_NONE);
}

// The frame record's textures at the view's size.
bool ensureCopies(Int32 w, Int32 h) {
  Resources& r = resources();
  // Same size as last time: the existing copies are reused.
  if (r.width == w && r.height == h && r.color.texture) return true;
  makeTarget(r.color, GL_RGBA16F, GL_RGBA, GL_FLOAT, GL_COLOR_ATTACHMENT0, w, h);
  makeTarget(r.normals, GL_RGBA16F, GL_RGBA, GL_FLOAT, GL_COLOR_ATTACHMENT0, w, h);
  makeTarget(r.depth, GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT, GL_DEPTH_ATTACHMENT, w, h);
  r.width = w;
  r.height = h;
  return true;
}

// A full-screen triangle from gl_VertexID with no attributes: vertices 0, 1, 2 land at (-1,-1),
// (3,-1) and (-1,3), covering the whole view. The fragment stage texelFetches at its own pixel, so
// the view's normals must be as large as the copy; a normal (0,0,-1) is stored as (0.5,0.5,0).
constexpr const char* kEncodeVertex = R"(#version 150 core
void main() {
  vec2 p = vec2(float((gl_VertexID & 1) * 4 - 1), float((gl_VertexID & 2) * 2 - 1));
  gl_Position = vec4(p, 0.0, 1.0);
}
)";
// The host's normals are signed; posts read them as n x 0.5 + 0.5.
constexpr const char* kEncodeFragment = R"(#version 150 core
uniform sampler2D hk_normals;
out vec4 hk_out;
void main() {
  vec4 n = texelFetch(hk_normals, ivec2(gl_FragCoord.xy), 0);
  hk_out = vec4(n.xyz * 0.5 + 0.5, n.a);
}
)";

void encodeNormals(const View* view) {
  Resources& r = resources();
  if (!r.encodeProgram) {
    std::string error;
    r.encodeProgram = BuildGLProgram(kEncodeVertex, kEncodeFragment, [](unsigned int p) {
      // The output is bound before linking, so hk_out writes colour attachment 0.
      glBindFragDataLocation(p, 0, "hk_out");
    }, error);
    // On failure the program stays 0, so the build is tried again on the next call.
    if (!r.encodeProgram) {
      ConsolePrint("Viewport: the normal encoding does not compile: " + error);
      return;
    }
    // A core profile draws only with a vertex array bound, even an empty one.
    glGenVertexArrays(1, &r.encodeVao);
  }
  // Writing into the normals copy leaves its frame buffer bound afterwards; postDrawState rebinds
  // the view's before the post draws.
  glBindFramebuffer(GL_FRAMEBUFFER, r.normals.fbo);
  glViewport(0, 0, r.width, r.height);
  glUseProgram(r.encodeProgram);
  glUniform1i(glGetUniformLocation(r.encodeProgram, "hk_normals"), 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, view->NormalTexture());
  glBindVertexArray(r.encodeVao);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glBindVertexArray(0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glUseProgram(0);
}

// Copies the view's frame into the record (colour always, depth and normals on demand).
void copyFrame(const View* view, bool withDepth, ViewFrame& frame) {
  Resources& r = resources();
  const Int32 w = view->GetFrameWidth(), h = view->GetFrameHeight();
  ensureCopies(w, h);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, view->FrameBuffer());
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, r.color.fbo);
  // Source and copy are the same size, so GL_NEAREST copies texels one to one; depth blits require
  // GL_NEAREST anyway.
  glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  frame.color = r.color.texture;
  // Without depth the post sees 0 for depth and normals, as GetTexture and GetExtraTexture do for
  // unknown buffers.
  frame.depth = frame.normals = 0;
  if (withDepth) {
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, r.depth.fbo);
    glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_DEPTH_BUFFER_BIT, GL_NEAREST);
    encodeNormals(view);
    frame.depth = r.depth.texture;
    frame.normals = r.normals.texture;
  }
  frame.width = w;
  frame.height = h;
}

// The state a post finds (hostkit/videopost.h).
void postDrawState(const View* view) {
  glBindFramebuffer(GL_FRAMEBUFFER, view->FrameBuffer());
  glDrawBuffer(GL_COLOR_ATTACHMENT0);
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  glViewport(0, 0, view->GetFrameWidth(), view->GetFrameHeight());
  glDisable(GL_DEPTH_TEST);
  glDepthMask(GL_FALSE);
  glDisable(GL_BLEND);
  glUseProgram(0);
  glActiveTexture(GL_TEXTURE0);
}

// The enabled video posts of the document's active render settings, in list order.
std::vector<Node*> enabledPosts(const Document* doc) {
  // Posts without node data are skipped, since the callers cast that data to VideoPostData.
  std::vector<Node*> posts;
  const Node* rs = doc ? doc->GetActiveRenderSettings() : nullptr;
  if (!rs) return posts;
  for (Node* vp : rs->Children())
    if (vp->GetKind() == NODEKIND_VIDEOPOST && vp->GetNodeData() && !vp->GetBit(NBIT_DISABLED)) posts.push_back(vp);
  return posts;
}

// The name GetVideoPostGeometry declares and its iposition expression reads.
constexpr const char* kCornerAttribute = "hk_corner";

}  // namespace

// Zeroing the size makes the next ensureCopies rebuild all three copies; the recorded program
// requests are kept.
void FreeVideoPostResources() {
  Resources& r = resources();
  for (Target* t : {&r.color, &r.depth, &r.normals}) {
    if (t->texture) glDeleteTextures(1, &t->texture);
    if (t->fbo) glDeleteFramebuffers(1, &t->fbo);
    *t = Target();
  }
  if (r.encodeProgram) glDeleteProgram(r.encodeProgram);
  if (r.encodeVao) glDeleteVertexArrays(1, &r.encodeVao);
  if (r.quadVao) glDeleteVertexArrays(1, &r.quadVao);
  if (r.quadVbo) glDeleteBuffers(1, &r.quadVbo);
  r.encodeProgram = r.encodeVao = r.quadVao = r.quadVbo = 0;
  r.width = r.height = 0;
  r.wants.clear();
}

Int32 PrepareVideoPosts(View* view, Document* doc) {
  UInt32 wants = 0;
  const std::vector<Node*> posts = enabledPosts(doc);
  // The wants of all enabled posts are ORed, so one post asking for depth gives the copy to every
  // post in the frame.
  for (Node* vp : posts) wants |= static_cast<VideoPostData*>(vp->GetNodeData())->PrepareViewport(vp, doc, view);
  resources().wants[view] = wants;
  return Int32(posts.size());
}

Int32 DrawVideoPosts(View* view, Document* doc) {
  const std::vector<Node*> posts = enabledPosts(doc);
  if (posts.empty()) return 0;
  // operator[] answers 0 for a view that was never prepared, so it gets no depth; every bit of
  // VIDEOPOST_WANTS_DEPTH must be set.
  const bool withDepth = (resources().wants[view] & VIDEOPOST_WANTS_DEPTH) == VIDEOPOST_WANTS_DEPTH;
  for (Node* vp : posts) {
    // Each post reads the frame as the one before it left it.
    ViewFrame frame;
    // Copying before each post means the second post reads what the first drew, not the untouched
    // frame.
    copyFrame(view, withDepth, frame);
    postDrawState(view);
    static_cast<VideoPostData*>(vp->GetNodeData())
        ->DrawViewport(vp, view, &frame, VIEWBUFFER_COLOR, VIEWBUFFER_DEPTH, VIDEOPOST_DRAW_AFTER_OBJECTS);
  }
  return Int32(posts.size());
}

bool GetVideoPostGeometry(View* view, const GLVertexInput*& inputs, Int32& inputCount,
                          const GLVertexAttribute*& attributes, Int32& attributeCount) {
  if (!view) return false;
  // One vec2 attribute of two floats per vertex at offset 0; the position is built from it and
  // objectcoord is zero.
  static const GLVertexAttribute kAttributes[1] = {
      {kCornerAttribute, "vec2", GLDATA_FLOAT, 2, 0, 2 * Int32(sizeof(float)), 0, false}};
  static const GLVertexInput kInputs[2] = {
      {"vec4 iposition = vec4(hk_corner, 0.0, 1.0)", "iposition", 0, 0, 0, 0, GLSTAGE_VERTEX, GLSTAGE_VERTEX},
      {"vec4 objectcoord = vec4(0.0)", "objectcoord", 0, 0, 0, 0, GLSTAGE_VERTEX, GLSTAGE_FRAGMENT}};
  inputs = kInputs;
  inputCount = 2;
  attributes = kAttributes;
  attributeCount = 1;
  return true;
}

GLProgramFactory* GetVideoPostProgramFactory(View* view, Node* node, UInt32 identity, const GLVertexInput* inputs,
                                             Int32 inputCount, const GLVertexAttribute* attributes,
                                             Int32 attributeCount) {
  // Requests are only appended here and emptied by the testing call, so they record each factory
  // asked for.
  if (node) resources().requests.push_back({node->GetType(), identity});
  return GetGLProgramFactory(view, node, Int64(identity), inputs, inputCount, attributes, attributeCount);
}

bool DrawVideoPostGeometry(View* view, const GLAttributeBinding* attributes, Int32 attributeCount) {
  if (!view || attributeCount < 0 || (attributeCount > 0 && !attributes) || !MakeViewportContextCurrent()) return false;
  Resources& r = resources();
  GLint prevVao = 0, prevBuffer = 0;
  // The caller's array and buffer bindings are saved and restored after the draw; the attribute
  // enables stay on the quad's own array.
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &prevVao);
  glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &prevBuffer);
  if (!r.quadVao) {
    // Corners in triangle-strip order: the strip's two triangles cover clip space from -1 to 1.
    const float corners[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
    glGenVertexArrays(1, &r.quadVao);
    glGenBuffers(1, &r.quadVbo);
    glBindBuffer(GL_ARRAY_BUFFER, r.quadVbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof corners, corners, GL_STATIC_DRAW);
  }
  glBindVertexArray(r.quadVao);
  glBindBuffer(GL_ARRAY_BUFFER, r.quadVbo);
  for (Int32 i = 0; i < attributeCount; ++i) {
    const GLAttributeBinding& a = attributes[i];
    // A negative location is an attribute the program does not use.
    if (a.location < 0) continue;
    glEnableVertexAttribArray(GLuint(a.location));
    // Each used binding reads the same corner data, whatever its declared name.
    glVertexAttribPointer(GLuint(a.location), 2, GL_FLOAT, GL_FALSE, 2 * sizeof(float), nullptr);
  }
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  glBindVertexArray(GLuint(prevVao));
  glBindBuffer(GL_ARRAY_BUFFER, GLuint(prevBuffer));
  return true;
}

bool SetViewFrame(View* view, Int32 left, Int32 top, Int32 right, Int32 bottom, Int32 flags) {
  // Only a supersampled frame anchored at 0,0 is accepted; right and bottom become the frame's
  // width and height.
  if (!view || flags != VIEWFRAME_SUPERSAMPLE || left != 0 || top != 0) return false;
  return view->SetFrameSize(right, bottom);
}

bool GetVideoPostMatrix(const View* view, Int32 index, double out[4][4]) {
  // The identity is written first, so a null view or unknown index leaves an identity matrix.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out[r][c] = r == c ? 1.0 : 0.0;
  if (!view) return false;
  double v[4][4], p[4][4];
  switch (index) {
    case VPMATRIX_PROJECTION: view->GetMatrix(VIEWMATRIX_PROJECTION, out); return true;
    case VPMATRIX_INVERSE_VIEW:
      // The view matrix is rigid: its inverse is the transposed rotation and the
      // camera's position.
      view->GetMatrix(VIEWMATRIX_VIEW, v);
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out[r][c] = v[c][r];
      // The translation row is minus the camera translation dotted with each rotation row:
      // rotation identity and translation (0,0,-5) give (0,0,5), the camera's position.
      for (int c = 0; c < 3; ++c) out[3][c] = -(v[3][0] * v[c][0] + v[3][1] * v[c][1] + v[3][2] * v[c][2]);
      return true;
    case VPMATRIX_VIEWPROJECTION:
      view->GetMatrix(VIEWMATRIX_VIEW, v);
      view->GetMatrix(VIEWMATRIX_PROJECTION, p);
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
          double s = 0.0;
          // The view times the projection, as a row vector is transformed by the view first.
          for (int k = 0; k < 4; ++k) s += v[r][k] * p[k][c];
          out[r][c] = s;
        }
      return true;
    default: return false;
  }
}

double GetDocumentFps(const Document* doc) {
  // 30 frames per second when there is no document or the value is not set.
  return doc ? double(doc->GetDataInstance().GetInt32(DOCUMENT_FPS, 30)) : 30.0;
}

void GetDocumentTime(const Document* doc, double& t0, double& t1) {
  t0 = doc ? doc->GetDataInstance().GetFloat(DOCUMENT_TIME, 0.0) : 0.0;
  // The end time is always 1.0, whatever the document holds.
  t1 = 1.0;
}

namespace testing {
// The requests GetVideoPostProgramFactory recorded since the last clear.
const std::vector<VideoPostProgramRequest>& VideoPostProgramRequests() { return resources().requests; }
void ClearVideoPostProgramRequests() { resources().requests.clear(); }
}  // namespace testing

}  // namespace hk
