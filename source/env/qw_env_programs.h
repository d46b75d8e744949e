// The three GLSL programs of the environment-map build, assembled through the GPU render
// context's program builder: the GGX prefilter, and the spherical-harmonics coefficient
// and apply passes of the irradiance.
#pragma once

#include "hostkit/base.h"

class qw_GPURender;

// Pass ids of the environment build in the GPU render context.
constexpr hk::UInt32 QW_PASS_PREFILTER = 1000;
constexpr hk::UInt32 QW_PASS_SH_COEFFICIENTS = 1001;
constexpr hk::UInt32 QW_PASS_SH_APPLY = 1002;

// Each selects its pass in the context and builds it; true when the program is linked.
// A pass the context has already linked is only selected: building an id twice would
// link it anew from empty texts.
bool buildPrefilterProgram(qw_GPURender& context);
bool buildSHCoefficientProgram(qw_GPURender& context);
bool buildSHApplyProgram(qw_GPURender& context);

// The GLSL library functions, one text each, for tests and tools that assemble their
// own passes from them.
namespace qwEnvGLSL {
extern const char* const xy_CCnorm;
extern const char* const norm_xy;
extern const char* const radicalInverse_VdC;
extern const char* const Hammersley;
extern const char* const ImportanceSampleGGX;
extern const char* const GGX_normal_distrib;
extern const char* const PrefilterEnvMap;
extern const char* const sh_factorial;
extern const char* const sh_AssiociatedLegendrePolynomialScalingFactor;
extern const char* const sh_AssociatedLegendrePolynomial;
extern const char* const sh_PointSampleSHFunc;
extern const char* const applySphericalHarmonics;
extern const char* const computeSphericalHarmonicsb;
}  // namespace qwEnvGLSL
