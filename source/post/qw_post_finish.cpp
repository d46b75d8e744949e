/*
 * Supplies the GLSL and uniform values of five screen-space finishing passes. Each pass class
 * returns its name, its pass id, a block of main-body lines and, where needed, helper functions
 * and uniform declarations. Its writeUniforms reads the settings container and sends values
 * through a postUniformSink, so the same code serves either road. FXAA reads the luma that LUMA
 * leaves in alpha, so LUMA must run on the image first. SHARPEN's texel offsets come from the size
 * given to setSize, which must be set before its uniforms are written.
 */
#include "post/qw_post_finish.h"

#include "gl/qw_gpurender.h"
#include "hostkit/container.h"
#include "post/qw_post_params.h"
#include "quartzwick.h"

namespace {

// Keeps rgb and writes the square root of the weighted channel sum to alpha; e.g. a weighted sum
// of 0.25 stores 0.5.
constexpr const char* kLumaMain = R"(ocolor.a = sqrt(dot(ocolor.rgb, vec3(0.299, 0.587, 0.114)));)";

// The arguments map to subpix 0.75, edgeThreshold 0.166 and edgeThresholdMin 0.0833, and texelsize
// serves as the reciprocal frame size. A pixel whose neighbourhood luma range is below max(0.0833,
// 0.166 times the brightest luma) is returned unchanged: with a brightest luma of 0.9 the limit is
// about 0.149. Alpha is forced to 1 because the function hands back the luma there.
constexpr const char* kFxaaMain = R"(ocolor = FxaaPixelShader(objectcoord.xy, texture_0, texelsize, 0.75, 0.166, 0.0833);
  ocolor.a = 1.0;)";

// FXAA quality pixel shader (luma in alpha, written by LUMA): find the edge direction,
// search along it for both ends, and move the sample across the edge by the distance to
// the nearer end (or by the sub-pixel amount on thin features).
constexpr const char* kFxaa = R"(vec4 FxaaPixelShader(vec2 pos, sampler2D tex, vec2 rcpFrame, float subpix, float edgeThreshold, float edgeThresholdMin) {
  vec4 rgbyM = textureLod(tex, pos, 0.0);
  float lumaM = rgbyM.a;
  float lumaS = textureLodOffset(tex, pos, 0.0, ivec2(0, 1)).a;
  float lumaE = textureLodOffset(tex, pos, 0.0, ivec2(1, 0)).a;
  float lumaN = textureLodOffset(tex, pos, 0.0, ivec2(0, -1)).a;
  float lumaW = textureLodOffset(tex, pos, 0.0, ivec2(-1, 0)).a;
  float rangeMax = max(max(lumaN, lumaW), max(lumaE, max(lumaS, lumaM)));
  float rangeMin = min(min(lumaN, lumaW), min(lumaE, min(lumaS, lumaM)));
  float range = rangeMax - rangeMin;
  if (range < max(edgeThresholdMin, rangeMax * edgeThreshold)) return rgbyM;
  float lumaNW = textureLodOffset(tex, pos, 0.0, ivec2(-1, -1)).a;
  float lumaSE = textureLodOffset(tex, pos, 0.0, ivec2(1, 1)).a;
  float lumaNE = textureLodOffset(tex, pos, 0.0, ivec2(1, -1)).a;
  float lumaSW = textureLodOffset(tex, pos, 0.0, ivec2(-1, 1)).a;
  float lumaNS = lumaN + lumaS;
  float lumaWE = lumaW + lumaE;
  float edgeHorz = abs(-2.0 * lumaW + lumaNW + lumaSW) + abs(-2.0 * lumaM + lumaNS) * 2.0 + abs(-2.0 * lumaE + lumaNE + lumaSE);
  float edgeVert = abs(-2.0 * lumaS + lumaSW + lumaSE) + abs(-2.0 * lumaM + lumaWE) * 2.0 + abs(-2.0 * lumaN + lumaNW + lumaNE);
  bool horzSpan = edgeHorz >= edgeVert;
  float subpixA = (lumaNS + lumaWE) * 2.0 + (lumaNW + lumaSW + lumaNE + lumaSE);
  if (!horzSpan) { lumaN = lumaW; lumaS = lumaE; }
  float lengthSign = horzSpan ? rcpFrame.y : rcpFrame.x;
  float subpixB = subpixA * (1.0 / 12.0) - lumaM;
  float gradientN = lumaN - lumaM;
  float gradientS = lumaS - lumaM;
  float lumaNN = lumaN + lumaM;
  float lumaSS = lumaS + lumaM;
  bool pairN = abs(gradientN) >= abs(gradientS);
  float gradient = max(abs(gradientN), abs(gradientS));
  if (pairN) lengthSign = -lengthSign;
  float subpixC = clamp(abs(subpixB) / range, 0.0, 1.0);
  vec2 posB = pos;
  vec2 offNP = horzSpan ? vec2(rcpFrame.x, 0.0) : vec2(0.0, rcpFrame.y);
  if (horzSpan) posB.y += lengthSign * 0.5; else posB.x += lengthSign * 0.5;
  vec2 posN = posB - offNP;
  vec2 posP = posB + offNP;
  if (!pairN) lumaNN = lumaSS;
  float gradientScaled = gradient / 4.0;
  bool lumaMLTZero = lumaM - lumaNN * 0.5 < 0.0;
  float lumaEndN = textureLod(tex, posN, 0.0).a - lumaNN * 0.5;
  float lumaEndP = textureLod(tex, posP, 0.0).a - lumaNN * 0.5;
  bool doneN = abs(lumaEndN) >= gradientScaled;
  bool doneP = abs(lumaEndP) >= gradientScaled;
  float steps[5] = float[5](1.5, 2.0, 2.0, 4.0, 12.0);
  for (int i = 0; i < 5; ++i) {
    if (doneN && doneP) break;
    if (!doneN) posN -= offNP * steps[i];
    if (!doneP) posP += offNP * steps[i];
    if (i == 4) break;
    if (!doneN) lumaEndN = textureLod(tex, posN, 0.0).a - lumaNN * 0.5;
    if (!doneP) lumaEndP = textureLod(tex, posP, 0.0).a - lumaNN * 0.5;
    doneN = doneN || abs(lumaEndN) >= gradientScaled;
    doneP = doneP || abs(lumaEndP) >= gradientScaled;
  }
  float dstN = horzSpan ? pos.x - posN.x : pos.y - posN.y;
  float dstP = horzSpan ? posP.x - pos.x : posP.y - pos.y;
  bool goodSpanN = (lumaEndN < 0.0) != lumaMLTZero;
  bool goodSpanP = (lumaEndP < 0.0) != lumaMLTZero;
  float spanLength = dstP + dstN;
  bool directionN = dstN < dstP;
  float dst = min(dstN, dstP);
  bool goodSpan = directionN ? goodSpanN : goodSpanP;
  float subpixF = (-2.0 * subpixC + 3.0) * subpixC * subpixC;
  float pixelOffset = -dst / spanLength + 0.5;
  float pixelOffsetSubpix = max(goodSpan ? pixelOffset : 0.0, subpixF * subpixF * subpix);
  if (horzSpan) pos.y += pixelOffsetSubpix * lengthSign; else pos.x += pixelOffsetSubpix * lengthSign;
  return vec4(textureLod(tex, pos, 0.0).rgb, lumaM);
})";

// The falling smooth step is written out: smoothstep with edges the wrong way round is
// undefined in GLSL.
constexpr const char* kVignetteMain = R"(float vradius = vignette_rsi.x;
  float vsoft = max(vignette_rsi.y, 0.00001);
  float vlen = length(objectcoord.xy - 0.5);
  float vt = clamp((vradius - vlen) / vsoft, 0.0, 1.0);
  float v = vt * vt * (3.0 - 2.0 * vt);
  vec3 tinted = mix(ocolor.rgb, vignette_color, 1.0 - v);
  vec4 ocolor_aux_out = vec4(qwPictureColor(mix(vec3(1.0), vignette_color, 1.0 - v)), 0.0);
  ocolor.rgb = qwPictureColor(mix(ocolor.rgb, tinted, vignette_rsi.z));)";

// Each channel samples a radially scaled position: f = 1 + r^2 k, with kcube r^3 added when kcube
// is non-zero and r measured from the image centre. eta stretches red most and blue least, which
// splits the colours towards the edges. E.g. at a corner r^2 = 0.5, so with k = 0.1 and kcube = 0,
// f = 1.05, and with scale 0.75 and no dispersion the corner samples 0.7875 of the way out from
// the centre.
constexpr const char* kLensDistortMain = R"(vec2 uv = objectcoord.xy;
  vec3 eta = vec3(1.0 + dispersion * 0.9, 1.0 + dispersion * 0.6, 1.0 + dispersion * 0.3);
  float r2 = (uv.x - 0.5) * (uv.x - 0.5) + (uv.y - 0.5) * (uv.y - 0.5);
  float f = kcube == 0.0 ? 1.0 + r2 * k : 1.0 + r2 * (k + kcube * sqrt(r2));
  float red = texture(texture_0, f * eta.r * scale * (uv - 0.5) + 0.5).r;
  float green = texture(texture_0, f * eta.g * scale * (uv - 0.5) + 0.5).g;
  float blue = texture(texture_0, f * eta.b * scale * (uv - 0.5) + 0.5).b;
  ocolor = vec4(red, green, blue, 1.0);)";

// This is a 3 x 3 kernel, nine times the centre minus its eight neighbours, blended with the
// centre by sharp_amount. On a flat area the kernel gives back the centre colour (9c - 8c = c), so
// only edges change.
constexpr const char* kSharpenMain = R"(vec4 smp[9];
  for (int s = 0; s < 9; ++s) smp[s] = texture(texture_0, objectcoord.xy + vec2(texture_offset[2 * s], texture_offset[2 * s + 1]));
  vec4 sharp = 9.0 * smp[4];
  for (int s = 0; s < 9; ++s) if (s != 4) sharp -= smp[s];
  ocolor = qwPictureColor(mix(smp[4], sharp, sharp_amount));)";

}  // namespace

// LUMA has no helper functions or uniforms; the base class's empty lists serve it.
void LUMA::getName(hk::String& out) { out = "LUMA"; }
hk::Int32 LUMA::getPassId() { return QW_PASS_LUMA; }
void LUMA::getMainCode(std::string& out) { out = kLumaMain; }

void FXAA::getName(hk::String& out) { out = "FXAA"; }
hk::Int32 FXAA::getPassId() { return QW_PASS_FXAA; }
void FXAA::getMainCode(std::string& out) { out = kFxaaMain; }
// The whole FXAA shader function goes into the fragment stage as one global function.
void FXAA::getFunctions(std::vector<postFxFunction>& out) { out.push_back({kFxaa, QW_STAGE_FRAGMENT}); }

void VIGNETTE::getName(hk::String& out) { out = "VIGNETTE"; }
hk::Int32 VIGNETTE::getPassId() { return QW_PASS_VIGNETTE; }
// The main code fades from no tint to full tint between radius - softness and radius, measured
// from the centre in texture coordinates. With radius 0.6 and softness 0.5, a pixel within 0.1 of
// the centre is untouched, and one at 0.6 or beyond, such as a corner at about 0.707, is fully
// tinted. Intensity then blends between the untinted and tinted colour, and softness is floored at
// 0.00001 so the division never sees zero.
void VIGNETTE::getMainCode(std::string& out) { out = kVignetteMain; }
// qwPictureColor is the helper the main code calls on its results.
void VIGNETTE::getFunctions(std::vector<postFxFunction>& out) { out.push_back({QW_PICTURE_COLOR_GLSL, QW_STAGE_FRAGMENT}); }
void VIGNETTE::getUniforms(std::vector<postFxUniform>& out) {
  out.push_back({QW_STAGE_FRAGMENT, GLSL_TYPE_VEC3, "vignette_rsi", 1});
  out.push_back({QW_STAGE_FRAGMENT, GLSL_TYPE_VEC3, "vignette_color", 1});
}
void VIGNETTE::writeUniforms(postUniformSink& sink, const hk::Container& bc, hk::Node*, hk::Int32,
                             const postFxImages&) {
  // Radius, softness and intensity are packed into one vec3 and read back as x, y and z; 0.6, 0.5
  // and 0.8 are the defaults given to GetFloat.
  sink.setVec3("vignette_rsi", bc.GetFloat(QW_POST_VIGNETTE_RADIUS, 0.6), bc.GetFloat(QW_POST_VIGNETTE_SOFTNESS, 0.5),
               bc.GetFloat(QW_POST_VIGNETTE_INTENSITY, 0.8));
  // The stored colour is sRGB; the frame is linear.
  const hk::Vector c = bc.GetVector(QW_POST_VIGNETTE_COLOR);
  const qwColor lin = srgbToLinear(qwColor{c.x, c.y, c.z});
  sink.setVec3("vignette_color", lin.r, lin.g, lin.b);
}

void LENS_DISTORT::getName(hk::String& out) { out = "LENS_DISTORT"; }
hk::Int32 LENS_DISTORT::getPassId() { return QW_PASS_LENS_DISTORT; }
void LENS_DISTORT::getMainCode(std::string& out) { out = kLensDistortMain; }
void LENS_DISTORT::getUniforms(std::vector<postFxUniform>& out) {
  // Four single fragment-stage floats, matching the names the main code reads.
  for (const char* name : {"k", "kcube", "scale", "dispersion"})
    out.push_back({QW_STAGE_FRAGMENT, GLSL_TYPE_FLOAT, name, 1});
}
void LENS_DISTORT::writeUniforms(postUniformSink& sink, const hk::Container& bc, hk::Node*, hk::Int32,
                                 const postFxImages&) {
  // The negative switch flips both k and kcube; scale and dispersion keep their sign.
  const double sign = bc.GetBool(QW_POST_DISTORT_NEGATIVE) ? -1.0 : 1.0;
  // The stored k is divided by 10, so the default 1.0 reaches the shader as 0.1. Dispersion is
  // divided by 10 as well: 0.01 becomes 0.001, which gives eta of 1.0009, 1.0006 and 1.0003.
  sink.setFloat("k", sign * bc.GetFloat(QW_POST_DISTORT_K, 1.0) / 10.0);
  sink.setFloat("kcube", sign * bc.GetFloat(QW_POST_DISTORT_KCUBE, 0.5));
  sink.setFloat("scale", bc.GetFloat(QW_POST_DISTORT_SCALE, 0.75));
  sink.setFloat("dispersion", bc.GetFloat(QW_POST_DISTORT_DISPERSION, 0.01) / 10.0);
}

void SHARPEN::getName(hk::String& out) { out = "SHARPEN"; }
hk::Int32 SHARPEN::getPassId() { return QW_PASS_SHARPEN; }
void SHARPEN::getMainCode(std::string& out) { out = kSharpenMain; }
// The sharpened colour overshoots both ways beside an edge.
void SHARPEN::getFunctions(std::vector<postFxFunction>& out) { out.push_back({QW_PICTURE_COLOR_GLSL, QW_STAGE_FRAGMENT}); }
void SHARPEN::getUniforms(std::vector<postFxUniform>& out) {
  // Eighteen floats hold nine x, y texel offsets, read in pairs by the main code.
  out.push_back({QW_STAGE_FRAGMENT, GLSL_TYPE_FLOAT, "texture_offset", 18});
  out.push_back({QW_STAGE_FRAGMENT, GLSL_TYPE_FLOAT, "sharp_amount", 1});
}
void SHARPEN::writeUniforms(postUniformSink& sink, const hk::Container& bc, hk::Node*, hk::Int32,
                            const postFxImages&) {
  float offsets[18];
  // Sample s lies at column s / 3 - 1 and row s % 3 - 1, so s = 4 is the centre (0, 0) and s = 0
  // is (-1, -1). Offsets are in texture units, e.g. 1 / 1920 for a 1920-pixel-wide pass. With
  // width_ or height_ still zero the values are not finite, so the sink refuses the array and
  // reports failure.
  for (int s = 0; s < 9; ++s) {
    offsets[2 * s] = float((s / 3 - 1) / double(width_));
    offsets[2 * s + 1] = float((s % 3 - 1) / double(height_));
  }
  sink.setFloatArray("texture_offset", offsets, 18);
  // sharp_amount defaults to 0.15; at 0 the centre is drawn unchanged, and at 1 the full kernel
  // result is drawn.
  sink.setFloat("sharp_amount", bc.GetFloat(QW_POST_SHARPEN_AMOUNT, 0.15));
}
