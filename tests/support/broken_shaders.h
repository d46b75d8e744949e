// Breaks the plug-in's own GLSL on cue: while a BrokenOwnShaders lives, every shader text
// the plug-in hands GL (or only those holding a given piece of text) is replaced by one no
// compiler takes, so the programs built from it do not link. For the core tests, which
// reach the plug-in's GL entry points.
#pragma once

#include <cstring>

#include "gl/qw_gl.h"

namespace qwtest {

class BrokenOwnShaders {
 public:
  // `marker` null: every shader breaks; else only the shaders whose text holds it.
  explicit BrokenOwnShaders(const char* marker = nullptr) : real_(qw_glShaderSource) {
    original() = real_;
    target() = marker;
    qw_glShaderSource = broken;
  }
  ~BrokenOwnShaders() { qw_glShaderSource = real_; }
  BrokenOwnShaders(const BrokenOwnShaders&) = delete;
  BrokenOwnShaders& operator=(const BrokenOwnShaders&) = delete;

 private:
  static PFNGLSHADERSOURCEPROC& original() {
    static PFNGLSHADERSOURCEPROC p = nullptr;
    return p;
  }
  static const char*& target() {
    static const char* marker = nullptr;
    return marker;
  }
  static void APIENTRY broken(GLuint shader, GLsizei count, const GLchar* const* texts, const GLint* lengths) {
    bool hit = target() == nullptr;
    // The plug-in hands each shader as one terminated text.
    for (GLsizei i = 0; !hit && i < count; ++i) hit = !lengths && std::strstr(texts[i], target()) != nullptr;
    if (!hit) {
      original()(shader, count, texts, lengths);
      return;
    }
    static const GLchar* const text = "#version 150 core\nnot a shader\n";
    original()(shader, 1, &text, nullptr);
  }
  PFNGLSHADERSOURCEPROC real_;
};

}  // namespace qwtest
