// The plug-in's own OpenGL entry points. They are loaded at run time into pointers of
// our own (qw_gl...), so they never clash with the host's GL symbols; the macros below
// let the code call them by their usual names.
#pragma once

#include <GL/glcorearb.h>

// Every entry point the plug-in calls.
#define QW_GL_FUNCTIONS(X)                                                  \
  X(PFNGLGETINTEGERVPROC, glGetIntegerv)                                    \
  X(PFNGLGETERRORPROC, glGetError)                                          \
  X(PFNGLGETSTRINGPROC, glGetString)                                        \
  X(PFNGLENABLEPROC, glEnable)                                              \
  X(PFNGLDISABLEPROC, glDisable)                                            \
  X(PFNGLISENABLEDPROC, glIsEnabled)                                        \
  X(PFNGLFINISHPROC, glFinish)                                              \
  X(PFNGLFLUSHPROC, glFlush)                                                \
  X(PFNGLVIEWPORTPROC, glViewport)                                          \
  X(PFNGLSCISSORPROC, glScissor)                                            \
  X(PFNGLCLEARPROC, glClear)                                                \
  X(PFNGLCLEARCOLORPROC, glClearColor)                                      \
  X(PFNGLBLENDFUNCPROC, glBlendFunc)                                        \
  X(PFNGLDEPTHFUNCPROC, glDepthFunc)                                        \
  X(PFNGLDEPTHMASKPROC, glDepthMask)                                        \
  X(PFNGLREADBUFFERPROC, glReadBuffer)                                      \
  X(PFNGLREADPIXELSPROC, glReadPixels)                                      \
  X(PFNGLPIXELSTOREIPROC, glPixelStorei)                                    \
  X(PFNGLGENTEXTURESPROC, glGenTextures)                                    \
  X(PFNGLDELETETEXTURESPROC, glDeleteTextures)                              \
  X(PFNGLBINDTEXTUREPROC, glBindTexture)                                    \
  X(PFNGLISTEXTUREPROC, glIsTexture)                                        \
  X(PFNGLACTIVETEXTUREPROC, glActiveTexture)                                \
  X(PFNGLTEXIMAGE2DPROC, glTexImage2D)                                      \
  X(PFNGLTEXSUBIMAGE2DPROC, glTexSubImage2D)                                \
  X(PFNGLTEXPARAMETERIPROC, glTexParameteri)                                \
  X(PFNGLGETTEXLEVELPARAMETERIVPROC, glGetTexLevelParameteriv)              \
  X(PFNGLGETTEXIMAGEPROC, glGetTexImage)                                    \
  X(PFNGLGENERATEMIPMAPPROC, glGenerateMipmap)                              \
  X(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers)                            \
  X(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers)                      \
  X(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)                            \
  X(PFNGLISFRAMEBUFFERPROC, glIsFramebuffer)                                \
  X(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D)                  \
  X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, glCheckFramebufferStatus)              \
  X(PFNGLDRAWBUFFERSPROC, glDrawBuffers)                                    \
  X(PFNGLGENBUFFERSPROC, glGenBuffers)                                      \
  X(PFNGLDELETEBUFFERSPROC, glDeleteBuffers)                                \
  X(PFNGLBINDBUFFERPROC, glBindBuffer)                                      \
  X(PFNGLBUFFERDATAPROC, glBufferData)                                      \
  X(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays)                            \
  X(PFNGLDELETEVERTEXARRAYSPROC, glDeleteVertexArrays)                      \
  X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray)                            \
  X(PFNGLVERTEXATTRIBPOINTERPROC, glVertexAttribPointer)                    \
  X(PFNGLENABLEVERTEXATTRIBARRAYPROC, glEnableVertexAttribArray)            \
  X(PFNGLDISABLEVERTEXATTRIBARRAYPROC, glDisableVertexAttribArray)          \
  X(PFNGLDRAWARRAYSPROC, glDrawArrays)                                      \
  X(PFNGLDRAWELEMENTSPROC, glDrawElements)                                  \
  X(PFNGLCREATEPROGRAMPROC, glCreateProgram)                                \
  X(PFNGLDELETEPROGRAMPROC, glDeleteProgram)                                \
  X(PFNGLCREATESHADERPROC, glCreateShader)                                  \
  X(PFNGLDELETESHADERPROC, glDeleteShader)                                  \
  X(PFNGLSHADERSOURCEPROC, glShaderSource)                                  \
  X(PFNGLCOMPILESHADERPROC, glCompileShader)                                \
  X(PFNGLGETSHADERIVPROC, glGetShaderiv)                                    \
  X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)                          \
  X(PFNGLATTACHSHADERPROC, glAttachShader)                                  \
  X(PFNGLDETACHSHADERPROC, glDetachShader)                                  \
  X(PFNGLBINDFRAGDATALOCATIONPROC, glBindFragDataLocation)                  \
  X(PFNGLGETFRAGDATALOCATIONPROC, glGetFragDataLocation)                    \
  X(PFNGLBINDATTRIBLOCATIONPROC, glBindAttribLocation)                      \
  X(PFNGLLINKPROGRAMPROC, glLinkProgram)                                    \
  X(PFNGLGETPROGRAMIVPROC, glGetProgramiv)                                  \
  X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)                        \
  X(PFNGLVALIDATEPROGRAMPROC, glValidateProgram)                            \
  X(PFNGLUSEPROGRAMPROC, glUseProgram)                                      \
  X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)                      \
  X(PFNGLUNIFORM1FPROC, glUniform1f)                                        \
  X(PFNGLUNIFORM2FPROC, glUniform2f)                                        \
  X(PFNGLUNIFORM3FPROC, glUniform3f)                                        \
  X(PFNGLUNIFORM4FPROC, glUniform4f)                                        \
  X(PFNGLUNIFORM1FVPROC, glUniform1fv)                                      \
  X(PFNGLUNIFORM1IPROC, glUniform1i)                                        \
  X(PFNGLUNIFORM2IPROC, glUniform2i)                                        \
  X(PFNGLUNIFORM3IPROC, glUniform3i)                                        \
  X(PFNGLUNIFORMMATRIX3FVPROC, glUniformMatrix3fv)                          \
  X(PFNGLUNIFORMMATRIX4FVPROC, glUniformMatrix4fv)                          \
  X(PFNGLGETUNIFORMIVPROC, glGetUniformiv)                                  \
  X(PFNGLGETFLOATVPROC, glGetFloatv)                                        \
  X(PFNGLGETBOOLEANVPROC, glGetBooleanv)                                    \
  X(PFNGLDEPTHRANGEPROC, glDepthRange)

#define QW_GL_DECLARE(type, name) extern type qw_##name;
// Every pointer stays null until qwLoadGL has run. qwLoadGL checks only glGetIntegerv, so any
// other entry point that neither glXGetProcAddressARB nor the library's exports resolve stays null
// after a successful load.
QW_GL_FUNCTIONS(QW_GL_DECLARE)
#undef QW_GL_DECLARE

#define glGetIntegerv qw_glGetIntegerv
#define glGetError qw_glGetError
#define glGetString qw_glGetString
#define glEnable qw_glEnable
#define glDisable qw_glDisable
#define glIsEnabled qw_glIsEnabled
#define glFinish qw_glFinish
#define glFlush qw_glFlush
#define glViewport qw_glViewport
#define glScissor qw_glScissor
#define glClear qw_glClear
#define glClearColor qw_glClearColor
#define glBlendFunc qw_glBlendFunc
#define glDepthFunc qw_glDepthFunc
#define glDepthMask qw_glDepthMask
#define glReadBuffer qw_glReadBuffer
#define glReadPixels qw_glReadPixels
#define glPixelStorei qw_glPixelStorei
#define glGenTextures qw_glGenTextures
#define glDeleteTextures qw_glDeleteTextures
#define glBindTexture qw_glBindTexture
#define glIsTexture qw_glIsTexture
#define glActiveTexture qw_glActiveTexture
#define glTexImage2D qw_glTexImage2D
#define glTexSubImage2D qw_glTexSubImage2D
#define glTexParameteri qw_glTexParameteri
#define glGetTexLevelParameteriv qw_glGetTexLevelParameteriv
#define glGetTexImage qw_glGetTexImage
#define glGenerateMipmap qw_glGenerateMipmap
#define glGenFramebuffers qw_glGenFramebuffers
#define glDeleteFramebuffers qw_glDeleteFramebuffers
#define glBindFramebuffer qw_glBindFramebuffer
#define glIsFramebuffer qw_glIsFramebuffer
#define glFramebufferTexture2D qw_glFramebufferTexture2D
#define glCheckFramebufferStatus qw_glCheckFramebufferStatus
#define glDrawBuffers qw_glDrawBuffers
#define glGenBuffers qw_glGenBuffers
#define glDeleteBuffers qw_glDeleteBuffers
#define glBindBuffer qw_glBindBuffer
#define glBufferData qw_glBufferData
#define glGenVertexArrays qw_glGenVertexArrays
#define glDeleteVertexArrays qw_glDeleteVertexArrays
#define glBindVertexArray qw_glBindVertexArray
#define glVertexAttribPointer qw_glVertexAttribPointer
#define glEnableVertexAttribArray qw_glEnableVertexAttribArray
#define glDisableVertexAttribArray qw_glDisableVertexAttribArray
#define glDrawArrays qw_glDrawArrays
#define glDrawElements qw_glDrawElements
#define glCreateProgram qw_glCreateProgram
#define glDeleteProgram qw_glDeleteProgram
#define glCreateShader qw_glCreateShader
#define glDeleteShader qw_glDeleteShader
#define glShaderSource qw_glShaderSource
#define glCompileShader qw_glCompileShader
#define glGetShaderiv qw_glGetShaderiv
#define glGetShaderInfoLog qw_glGetShaderInfoLog
#define glAttachShader qw_glAttachShader
#define glDetachShader qw_glDetachShader
#define glBindFragDataLocation qw_glBindFragDataLocation
#define glGetFragDataLocation qw_glGetFragDataLocation
#define glBindAttribLocation qw_glBindAttribLocation
#define glLinkProgram qw_glLinkProgram
#define glGetProgramiv qw_glGetProgramiv
#define glGetProgramInfoLog qw_glGetProgramInfoLog
#define glValidateProgram qw_glValidateProgram
#define glUseProgram qw_glUseProgram
#define glGetUniformLocation qw_glGetUniformLocation
#define glUniform1f qw_glUniform1f
#define glUniform2f qw_glUniform2f
#define glUniform3f qw_glUniform3f
#define glUniform4f qw_glUniform4f
#define glUniform1fv qw_glUniform1fv
#define glUniform1i qw_glUniform1i
#define glUniform2i qw_glUniform2i
#define glUniform3i qw_glUniform3i
#define glUniformMatrix3fv qw_glUniformMatrix3fv
#define glUniformMatrix4fv qw_glUniformMatrix4fv
#define glGetUniformiv qw_glGetUniformiv
#define glGetFloatv qw_glGetFloatv
#define glGetBooleanv qw_glGetBooleanv
#define glDepthRange qw_glDepthRange

// Loads every entry point (once per process; later calls only re-read the version of
// the current context). 0 on success; -1 without glGetIntegerv or below GL 3.
int qwLoadGL();
// Version of the context current at the last load.
int qwGLMajorVersion();
// Both values are process-wide and each call of qwLoadGL overwrites them, so with two contexts
// they describe whichever loaded last. They read 0 until a load has read them. A load that fails
// for lack of glGetIntegerv leaves the previous values in place.
int qwGLMinorVersion();

// Per-instance loading: tried once, its result kept; a failure prints failLine once.
struct qwGLLoad {
  // Set by the first qwEnsureGL before it loads, so later calls never retry: a failed load stays
  // failed for this instance.
  bool tried = false;
  // True only when qwLoadGL returned 0 on that first try, meaning the entry points are loaded and
  // the current context is GL 3 or later.
  bool loaded = false;
};
// If state.tried is already set, this answers state.loaded without touching GL. Otherwise it loads
// once, against whatever context is current at that moment, and prints failLine when the load
// fails. A context made current later is not checked again through the same state.
bool qwEnsureGL(qwGLLoad& state, const char* failLine);
