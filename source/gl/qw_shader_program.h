// One linked GL program of a vertex and a fragment shader, with its uniform locations
// cached by name.
#pragma once

#include <map>
#include <string>

#include "hostkit/base.h"

class ShaderProgram {
 public:
  ShaderProgram();  // creates the GL program object (a current context is needed)

  hk::UInt32 compileShader(const std::string& source, hk::UInt32 type);
  bool linkShaders(const std::string& vertexSource, const std::string& fragmentSource);
  bool buildFromSources(std::string vertexSource, std::string fragmentSource);
  void use();
  hk::Int32 findUniform(const std::string& name) const;
  hk::Int32 addUniformLocation(const std::string& name);
  bool validate();

  hk::UInt32 program() const { return program_; }
  bool linked() const { return linked_; }

 private:
  hk::UInt32 program_ = 0;
  hk::UInt32 vertexShader_ = 0;
  hk::UInt32 fragmentShader_ = 0;
  std::map<std::string, hk::Int32> uniforms_;
  bool linked_ = false;
};

// One pass's program inside a GPU render context.
struct passProgram {
  hk::UInt32 passId = 0;
  ShaderProgram* program = nullptr;  // owned by the context
  hk::Int32 linked = 0;
};
