// What the materials, the sky box and the CPU shading take from a sky: which sky a
// material shows, its cube maps as the viewport may bind them, and the sky's axes.
#pragma once

#include "hostkit/base.h"

namespace hk {
class Document;
class Node;
}  // namespace hk

// Units of the sky's cube maps, which the host leaves to materials.
constexpr hk::Int32 QW_SPECULAR_CUBE_UNIT = 16;
constexpr hk::Int32 QW_AMBIENT_CUBE_UNIT = 15;

// The sky a plug-in material shows: the node its link names, else the document's default
// sky; the caller checks that it is a sky object.
hk::Node* qwFindMaterialSky(hk::Node* material, hk::Int32 linkId, hk::Document* doc);
// The sky's two cube maps as the viewport may bind them: only names the scene hook made
// for this sky, else 0. When either is missing the hook is asked to build them (it builds
// at once in the current context); answers whether that request went out.
bool qwSkyCubeMapsForDraw(hk::Document* doc, hk::Node* sky, hk::UInt32& specular, hk::UInt32& ambient);
// Binds the two cube maps to units 16 and 15 under the given sampler names of the current
// program (a sampler the program does not use is skipped) and makes the active unit the one
// it was.
void qwBindSkyCubeMaps(const char* specularSampler, hk::UInt32 specular, const char* ambientSampler,
                       hk::UInt32 ambient);

// The sky's three axes, each made unit length (a zero or non-finite axis gives zero): the
// sky's frame as every viewport program samples it (a direction times this matrix, "n *
// rm"), and what the CPU renderer's sky matrix is built from, so both show the sky the
// same way round.
void skyAxes(const hk::Matrix& mg, hk::Vector axes[3]);
// The same, first axis first, each x, y, z, for a GL mat3.
void skyAxesForGL(const hk::Matrix& mg, float out[9]);
