/*
 * Finds the sky a material draws with, fetches that sky's two cube maps for GL drawing and binds
 * them to fixed texture units. It also holds helpers that turn a sky's matrix into unit axes. A
 * material's own link wins over the document's default sky. A cube-map name counts only when the
 * scene hook reports making it for that sky, and missing ones trigger a build request before the
 * names are read again.
 */
#include "sky/qw_sky_lookup.h"

#include <cmath>

#include "gl/qw_gl.h"
#include "hooks/qw_hook.h"
#include "hooks/qw_messages.h"
#include "hostkit/container.h"
#include "hostkit/node.h"
#include "quartzwick.h"
#include "sky/qw_sky_params.h"

namespace {

// A cube-map name of the sky that the hook made for it, else 0.
hk::UInt32 ownedCubeMap(hk::Document* doc, hk::Node* sky, hk::Int32 id) {
  // The name is stored as a signed parameter and cast back to a GL name.
  const hk::UInt32 name = static_cast<hk::UInt32>(sky->GetDataInstance().GetInt32(id));
  return qwHookOwnsCubeMap(doc, sky, name) ? name : 0;
}

}  // namespace

// Null only when the material has no linked sky and the document names no default.
hk::Node* qwFindMaterialSky(hk::Node* material, hk::Int32 linkId, hk::Document* doc) {
  if (!doc) return nullptr;
  if (material) {
    if (hk::Node* linked = material->GetDataInstance().GetLink(linkId, doc)) return linked;
  }
  const hk::Container* sub = doc->GetSettingsInstance().GetContainerInstance(ID_QW_SKY);
  return sub ? sub->GetLink(QW_DOC_DEFAULT_SKY_LINK, doc, ID_QW_SKY) : nullptr;
}

bool qwSkyCubeMapsForDraw(hk::Document* doc, hk::Node* sky, hk::UInt32& specular, hk::UInt32& ambient) {
  specular = ownedCubeMap(doc, sky, QW_SKY_SPECULAR_CUBEMAP);
  ambient = ownedCubeMap(doc, sky, QW_SKY_AMBIENT_CUBEMAP);
  // Answers false without a request when both maps exist; otherwise it answers whether a request
  // was sent, and the names read after it include any the request built.
  if (specular != 0 && ambient != 0) return false;
  const bool requested = sendBuildEnvironment(doc);
  specular = ownedCubeMap(doc, sky, QW_SKY_SPECULAR_CUBEMAP);
  ambient = ownedCubeMap(doc, sky, QW_SKY_AMBIENT_CUBEMAP);
  return requested;
}

void qwBindSkyCubeMaps(const char* specularSampler, hk::UInt32 specular, const char* ambientSampler,
                       hk::UInt32 ambient) {
  // The current program and active unit are read first; only the active unit is changed, and it is
  // restored at the end.
  GLint program = 0, activeUnit = GL_TEXTURE0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &program);
  glGetIntegerv(GL_ACTIVE_TEXTURE, &activeUnit);
  const GLint specularLocation = glGetUniformLocation(static_cast<GLuint>(program), specularSampler);
  // A sampler the program lacks gives -1 and is skipped, leaving its unit untouched.
  if (specularLocation >= 0) {
    glActiveTexture(GL_TEXTURE0 + QW_SPECULAR_CUBE_UNIT);
    glBindTexture(GL_TEXTURE_CUBE_MAP, specular);
    glUniform1i(specularLocation, QW_SPECULAR_CUBE_UNIT);
  }
  const GLint ambientLocation = glGetUniformLocation(static_cast<GLuint>(program), ambientSampler);
  if (ambientLocation >= 0) {
    glActiveTexture(GL_TEXTURE0 + QW_AMBIENT_CUBE_UNIT);
    glBindTexture(GL_TEXTURE_CUBE_MAP, ambient);
    glUniform1i(ambientLocation, QW_AMBIENT_CUBE_UNIT);
  }
  glActiveTexture(static_cast<GLenum>(activeUnit));
}

// Each column is normalised; a zero or non-finite length gives a zero axis.
void skyAxes(const hk::Matrix& mg, hk::Vector axes[3]) {
  const hk::Vector* in[3] = {&mg.v1, &mg.v2, &mg.v3};
  for (int a = 0; a < 3; ++a) {
    const hk::Vector& v = *in[a];
    const double l = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    axes[a] = l > 0.0 && std::isfinite(l) ? v * (1.0 / l) : hk::Vector();
  }
}

void skyAxesForGL(const hk::Matrix& mg, float out[9]) {
  hk::Vector axes[3];
  skyAxes(mg, axes);
  // Axes are written one after another: out[0..2] is X, out[3..5] Y, out[6..8] Z.
  for (int a = 0; a < 3; ++a) {
    out[3 * a + 0] = static_cast<float>(axes[a].x);
    out[3 * a + 1] = static_cast<float>(axes[a].y);
    out[3 * a + 2] = static_cast<float>(axes[a].z);
  }
}
