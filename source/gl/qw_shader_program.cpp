/*
 * Compiles a vertex and a fragment shader from source text, links them into the program object
 * made at construction, and caches uniform locations by name. linkShaders, or buildFromSources
 * which passes to it, must succeed before use or validate do anything beyond a console line. Every
 * failure is printed to the host console with the GL info log. The fragment outputs ocolor and
 * ocolor_aux are bound to draw buffers 0 and 1 before the link, so a pass can write two
 * attachments.
 */
#include "gl/qw_shader_program.h"

#include <vector>

#include "gl/qw_gl.h"
#include "hostkit/host.h"

namespace {

// The values of GL's shader type enums, matching the names compileShader prints for them.
constexpr hk::UInt32 kVertexShader = 35633;
constexpr hk::UInt32 kFragmentShader = 35632;
constexpr hk::UInt32 kGeometryShader = 36313;

std::string shaderLog(GLuint shader) {
  GLint length = 0;
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
  // The buffer gets one extra zeroed byte, so an empty or missing log still gives an empty,
  // terminated string.
  if (length < 0) length = 0;
  std::vector<char> buf(static_cast<size_t>(length) + 1, '\0');
  if (length > 0) glGetShaderInfoLog(shader, length, nullptr, buf.data());
  return std::string(buf.data());
}

std::string programLog(GLuint program) {
  GLint length = 0;
  glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
  if (length < 0) length = 0;
  std::vector<char> buf(static_cast<size_t>(length) + 1, '\0');
  if (length > 0) glGetProgramInfoLog(program, length, nullptr, buf.data());
  return std::string(buf.data());
}

}  // namespace

ShaderProgram::ShaderProgram() { program_ = glCreateProgram(); }

// Answers the shader name, or 0 for an unsupported type or when GL cannot create the shader.
hk::UInt32 ShaderProgram::compileShader(const std::string& source, hk::UInt32 type) {
  const char* typeName = nullptr;
  if (type == kVertexShader) {
    typeName = "GL_VERTEX_SHADER";
  } else if (type == kFragmentShader) {
    typeName = "GL_FRAGMENT_SHADER";
  } else if (type == kGeometryShader) {
    hk::ConsolePrint("Geometry shaders are unsupported at this time.");
    return 0;
  } else {
    hk::ConsolePrint("Bad shader type enum in compileShader.");
    return 0;
  }
  const GLuint shader = glCreateShader(type);
  if (shader == 0) {
    hk::ConsolePrint(std::string("Could not create shader of type ") + typeName + ": " + shaderLog(shader));
    return 0;
  }
  const char* text = source.c_str();
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  GLint status = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
  // A shader that failed is still answered: the link that follows reports it too.
  if (status == 0) hk::ConsolePrint(std::string(typeName) + " compilation failed: " + shaderLog(shader));
  return shader;
}

bool ShaderProgram::linkShaders(const std::string& vertexSource, const std::string& fragmentSource) {
  vertexShader_ = compileShader(vertexSource, kVertexShader);
  fragmentShader_ = compileShader(fragmentSource, kFragmentShader);
  glAttachShader(program_, vertexShader_);
  glAttachShader(program_, fragmentShader_);
  // GL applies these bindings only at the next link, so they must come before glLinkProgram.
  glBindFragDataLocation(program_, 0, "ocolor");
  glBindFragDataLocation(program_, 1, "ocolor_aux");
  glGetError();  // a pending error is not the link's
  glLinkProgram(program_);
  glDetachShader(program_, vertexShader_);
  glDetachShader(program_, fragmentShader_);
  // The program keeps what it linked; the shader objects are not needed again.
  glDeleteShader(vertexShader_);
  glDeleteShader(fragmentShader_);
  GLint status = 0;
  glGetProgramiv(program_, GL_LINK_STATUS, &status);
  // Only a successful link sets linked_; a failed one leaves it as it was.
  if (status == 1) {
    linked_ = true;
    return true;
  }
  hk::ConsolePrint("Shader program link failed: " + programLog(program_));
  return false;
}

bool ShaderProgram::buildFromSources(std::string vertexSource, std::string fragmentSource) {
  return linkShaders(vertexSource, fragmentSource);
}

void ShaderProgram::use() {
  if (linked_) {
    glUseProgram(program_);
    return;
  }
  hk::ConsolePrint("Shader program " + std::to_string(program_) + " not initialised - aborting.");
}

// Answers -1 for a name never added, the same value GL gives an inactive uniform.
hk::Int32 ShaderProgram::findUniform(const std::string& name) const {
  auto it = uniforms_.find(name);
  return it == uniforms_.end() ? -1 : it->second;
}

// Stores the location even when GL answers -1; a second call for the same name queries GL again
// and overwrites it.
hk::Int32 ShaderProgram::addUniformLocation(const std::string& name) {
  const hk::Int32 location = glGetUniformLocation(program_, name.c_str());
  uniforms_[name] = location;
  return location;
}

bool ShaderProgram::validate() {
  if (!linked_) {
    hk::ConsolePrint("Shader program validation failed: Shader not Initialised");
    return false;
  }
  // Validation judges the program against the GL state current at the call, such as the bound
  // textures.
  glValidateProgram(program_);
  GLint status = 0;
  glGetProgramiv(program_, GL_VALIDATE_STATUS, &status);
  if (status == 1) return true;
  hk::ConsolePrint("Shader program validation failed: " + programLog(program_));
  return false;
}
