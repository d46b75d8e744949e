// A host per-sample multipass record for tests of the materials' writers.
#pragma once

#include <vector>

#include "hostkit/base.h"
#include "hostkit/render.h"

namespace qwtest {

using hk::Vector;

// The host's per-sample record with guards around every array: a write outside shows.
struct GuardedRecord {
  static constexpr double kCanary = -777.0;
  GuardedRecord(hk::Int32 channels, hk::Int32 lights) : storage(channels + 2, kCanary) {
    m.channels = storage.data() + 1;
    m.channelCount = channels;
    perLight.assign(3 * lights + 2, Vector(9, 9, 9));
    for (hk::Int32 i = 0; i < lights; ++i) {
      diffuse.push_back(&perLight[1 + i]);
      specular.push_back(&perLight[1 + lights + i]);
      shadow.push_back(&perLight[1 + 2 * lights + i]);
    }
    m.lightCount = lights;
    m.lightDiffuse = diffuse.data();
    m.lightSpecular = specular.data();
    m.lightShadow = shadow.data();
    m.diffuseSum = &sums[0];
    m.specularSum = &sums[1];
    m.shadowSum = &sums[2];
    m.materialColor = &sums[3];
    m.uvw = &sums[4];
    m.normal = &sums[5];
    m.diffuseTotal = &sums[6];
    m.alpha = &sums[7];
    m.alphaShadow = &sums[8];
  }
  double channel(int i) const { return storage[std::size_t(i + 1)]; }
  std::vector<double> storage;
  std::vector<Vector> perLight;
  std::vector<Vector*> diffuse, specular, shadow;
  Vector sums[9];
  hk::MultipassRecord m;
};

}  // namespace qwtest
