// The values phase of the QuartzWick material's viewport program: uniform values, baked
// textures, and the sky's two cube maps bound to their fixed units.
#pragma once

#include "hostkit/base.h"
#include "hostkit/matshader.h"

class qw_Material;
namespace hk {
class Document;
class Node;
}  // namespace hk

constexpr const char* QW_MATERIAL_GL_FAILED = "QuartzWick Error: QuartzWick Material Failed to initialize.";

// What the material's program gets from its sky, worked out apart from the setters so
// that tests can read it.
struct qwMaterialSkyValues {
  float specularIntensity = 0.0f;
  float ambientIntensity = 0.0f;
  float shadowParams[3] = {1.0f, 1.0f, 1.0f};  // (C, F, E): 1 switches the darkening off
  float skyMatrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // the sky's axes, first axis first
  hk::UInt32 specularCubemap = 0;
  hk::UInt32 ambientCubemap = 0;
  bool buildRequested = false;
};
// Sends the build request to the document's scene hook when the sky has no maps of the
// hook's making.
qwMaterialSkyValues qwMaterialSkyValuesFor(hk::Node* material, hk::Document* doc);

// (1, 1, 0) unless the tiling node repeats: then its tile counts and its seamless switch.
void qwMaterialTileParams(hk::Node* tilingNode, float out[3]);

// The values phase: false when the private data cannot be had or GL cannot be loaded.
bool qwMaterialValuesPhase(qw_Material& material, hk::Node* node, hk::ViewportShaderRecord* record);
