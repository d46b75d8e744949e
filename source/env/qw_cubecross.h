// The cube-cross environment bitmap and its upload as a GL cube map.
//
// A cross of W x H pixels (W = 2H) holds the six faces of level 0 in four columns and two
// rows of F x F cells (F = W / 4). Level k occupies the W / 2^k x H / 2^k rectangle from
// (W (1 - 2^-k), H (1 - 2^-k)); its spare cells (2,1) and (3,1) hold level k + 1.
#pragma once

#include "hostkit/base.h"

namespace hk {
class Bitmap;
}

// True for the sizes the cross format holds: W = 2H and a power-of-two face W / 4.
bool isCubeCrossSize(hk::Int32 width, hk::Int32 height);

// Number of GL cube-map levels of a face size F: ceil(log2(F)) + 1; 0 for F < 1.
hk::Int32 cubeCrossLevelCount(hk::Int32 faceSize);

// Where level k of a cross lies: its top-left corner and its face size.
struct cubeCrossLevel {
  hk::Int32 x0 = 0;
  hk::Int32 y0 = 0;
  hk::Int32 face = 0;
};
cubeCrossLevel cubeCrossLevelAt(hk::Int32 width, hk::Int32 height, hk::Int32 level);

// The cell of each face, in upload order: -X, +Z, +X, -Z, +Y, -Y.
struct cubeCrossCell {
  hk::Int32 cx;
  hk::Int32 cy;
  hk::UInt32 glTarget;
};
extern const cubeCrossCell kCubeCrossCells[6];

// An RGB32F GL cube map with every mip level of the cross, in the current GL context;
// 0 when the cross cannot be uploaded (not 2:1 with a power-of-two face, or GL fails).
// A GL lookup with direction d then returns the environment of (-d.x, d.y, -d.z).
hk::UInt32 createCubeMapFromCross(hk::Bitmap* cross);
