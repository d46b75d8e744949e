// The sky box: how a sky object draws itself in the viewport.
#pragma once

#include "gl/qw_gl.h"
#include "hostkit/base.h"

namespace hk {
class Node;
class View;
class VertexBuffer;
class VertexSegment;
}  // namespace hk

// Per-sky state of the sky box, kept in the sky object. A copied sky starts with a fresh
// state: the segment lies in the source sky's buffer.
struct qwSkyBoxState {
  qwGLLoad gl;                             // the sky's own GL loading, tried once
  hk::VertexSegment* segment = nullptr;    // the sky's part of the host's vertex buffer
  hk::VertexBuffer* buffer = nullptr;      // the buffer that segment lies in
};

// The process-wide descriptor lists handed to the host's program factory; made once by
// the sky's registration. False when they cannot be made.
bool makeSkyBoxDescriptors();
// Draws the sky box of `sky` in the view (draw pass 0); true when drawn.
bool drawSkyBox(qwSkyBoxState& state, hk::Node* sky, hk::View* view, double blur, hk::Int32 mode);
// Frees the process-wide vertex data and descriptor lists (plug-in end).
void freeSkyBoxGlobals();
