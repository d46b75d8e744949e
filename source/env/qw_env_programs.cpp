#include "env/qw_env_programs.h"

#include <string>

#include "gl/qw_gpurender.h"
#include "quartzwick.h"

namespace qwEnvGLSL {

// Cube-cross position to a unit direction (xyz) and the cross level it belongs to (w).
// Level k occupies the corner rectangle from (1 - 2^-k) on, four by two cells of faces;
// the spare cells (2,1) and (3,1) hold the next level.
const char* const xy_CCnorm = R"(vec4 xy_CCnorm(vec2 uv)
{
    vec2 stmip = floor(log(1.0 / (1.0 - uv)) / log(2.0));
    float mip = clamp(min(stmip.x, stmip.y), 0.0, 8.0);
    float mipscale = pow(2.0, mip);
    float mipoffset = 1.0 - 1.0 / mipscale;
    vec2 st = (uv - vec2(mipoffset)) * mipscale;
    vec2 cellsize = vec2(0.25, 0.5);
    vec2 cell = floor(st / cellsize);
    cell.x = clamp(cell.x, 0.0, 3.0);
    cell.y = clamp(cell.y, 0.0, 1.0);
    st = ((st - cell * cellsize) / cellsize) * 2.0 - 1.0;
    int cx = int(cell.x);
    vec3 dir = vec3(1.0, 0.0, 0.0);
    if (cell.y < 0.5) {
        if (cx == 0) dir = vec3(1.0, -st.y, -st.x);
        else if (cx == 1) dir = vec3(-st.x, -st.y, -1.0);
        else if (cx == 2) dir = vec3(-1.0, -st.y, st.x);
        else dir = vec3(st.x, -st.y, 1.0);
    } else {
        if (cx == 0) dir = vec3(-st.x, 1.0, -st.y);
        else if (cx == 1) dir = vec3(-st.x, -1.0, st.y);
    }
    return vec4(normalize(dir), floor(mip));
})";

// Direction to equirectangular coordinates; t = 0 is the image's top row. The clamp
// and the pole test keep acos and atan inside their domains (atan(0, 0) is undefined).
const char* const norm_xy = R"(vec2 norm_xy(vec3 n)
{
    float theta = acos(clamp(n.y, -1.0, 1.0));
    float phi = (n.x == 0.0 && n.z == 0.0) ? 0.0 : atan(n.z, n.x);
    return vec2(1.0 - (3.14159265359 + phi) / (2.0 * 3.14159265359), theta / 3.14159265359);
})";

const char* const radicalInverse_VdC = R"(float radicalInverse_VdC(uint bits)
{
    bits = (bits << 16u) | (bits >> 16u);
    bits = ((bits & 0x55555555u) << 1u) | ((bits & 0xAAAAAAAAu) >> 1u);
    bits = ((bits & 0x33333333u) << 2u) | ((bits & 0xCCCCCCCCu) >> 2u);
    bits = ((bits & 0x0F0F0F0Fu) << 4u) | ((bits & 0xF0F0F0F0u) >> 4u);
    bits = ((bits & 0x00FF00FFu) << 8u) | ((bits & 0xFF00FF00u) >> 8u);
    return float(bits) * 2.3283064365386963e-10;
})";

const char* const Hammersley = R"(vec2 Hammersley(int i, int n)
{
    return vec2(float(i) / float(n), radicalInverse_VdC(uint(i)));
})";

const char* const ImportanceSampleGGX = R"(vec3 ImportanceSampleGGX(vec2 Xi, float roughness, vec3 N)
{
    float a = roughness * roughness;
    float phi = 2.0 * 3.14159265359 * Xi.x;
    float cosTheta = sqrt((1.0 - Xi.y) / (1.0 + (a * a - 1.0) * Xi.y));
    float sinTheta = sqrt(max(1.0 - cosTheta * cosTheta, 0.0));
    vec3 H = vec3(sinTheta * cos(phi), sinTheta * sin(phi), cosTheta);
    vec3 up = abs(N.z) < 0.999 ? vec3(0.0, 0.0, 1.0) : vec3(1.0, 0.0, 0.0);
    vec3 tangentX = normalize(cross(up, N));
    vec3 tangentY = cross(N, tangentX);
    return tangentX * H.x + tangentY * H.y + N * H.z;
})";

const char* const GGX_normal_distrib = R"(float GGX_normal_distrib(float ndh, float roughness)
{
    float r2 = roughness * roughness;
    float ndh2 = ndh * ndh;
    float a = 1.0 / (3.14159 * r2 * ndh2 * ndh2);
    float b = exp(((ndh2 - 1.0) / r2) * ndh2);
    return a * b;
})";

// N = V = R. Each sample reads the base texture at the mip level whose texel covers the
// solid angle the sample stands for, so few samples still see the whole lobe.
const char* const PrefilterEnvMap =
    R"(vec3 PrefilterEnvMap(int mip, int mipcount, vec3 R, float envwidth, float envheight)
{
    vec3 N = R;
    vec3 V = R;
    float roughness = float(mip) / float(mipcount);
    int samples = clamp(mip * 1000, 1, 4000);
    float saTexel = 4.0 * 3.14159265359 / (envwidth * envheight);
    vec3 color = vec3(0.0);
    float weight = 0.0;
    for (int i = 0; i < samples; ++i) {
        vec2 Xi = Hammersley(i, samples);
        vec3 H = ImportanceSampleGGX(Xi, roughness, N);
        vec3 L = 2.0 * dot(V, H) * H - V;
        float NoL = clamp(dot(N, L), 0.0, 1.0);
        if (NoL > 0.0) {
            float NdotH = clamp(dot(N, H), 0.0, 1.0);
            float VdotH = clamp(dot(V, H), 0.0, 1.0);
            float D = GGX_normal_distrib(NdotH, roughness);
            float pdf = D * NdotH / (4.0 * VdotH) + 0.0001;
            float saSample = 1.0 / (float(samples) * pdf + 0.00001);
            float level = roughness == 0.0 ? 0.0 : 0.5 * log2(saSample / saTexel);
            level = clamp(level, 0.0, float(mipcount));
            color += textureLod(texture_0, norm_xy(L), level).rgb * NoL;
            weight += NoL;
        }
    }
    return weight > 0.0 ? color / weight : vec3(0.0);
})";

const char* const sh_factorial = R"(float sh_factorial(int x)
{
    float table[16] = float[16](1.0, 1.0, 2.0, 6.0, 24.0, 120.0, 720.0, 5040.0, 40320.0, 362880.0,
        3628800.0, 39916800.0, 479001600.0, 6227020800.0, 87178291200.0, 1307674368000.0);
    if (x < 16) return table[max(x, 0)];
    float s = table[15];
    for (int n = 16; n <= x; ++n) s *= float(n);
    return s;
})";

const char* const sh_AssiociatedLegendrePolynomialScalingFactor =
    R"(float sh_AssiociatedLegendrePolynomialScalingFactor(int l, int m)
{
    float k = ((2.0 * float(l) + 1.0) * sh_factorial(l - m)) /
              (4.0 * 3.1415926535897932384626433832795 * sh_factorial(l + m));
    return sqrt(k);
})";

const char* const sh_AssociatedLegendrePolynomial = R"(float sh_AssociatedLegendrePolynomial(int l, int m, float x)
{
    float pmm = 1.0;
    if (m > 0) {
        float somx2 = sqrt(max((1.0 - x) * (1.0 + x), 0.0));
        float fact = 1.0;
        for (int i = 1; i <= m; ++i) {
            pmm *= -fact * somx2;
            fact += 2.0;
        }
    }
    if (l == m) return pmm;
    float pmmp1 = x * (2.0 * float(m) + 1.0) * pmm;
    if (l == m + 1) return pmmp1;
    float pll = 0.0;
    for (int ll = m + 2; ll <= l; ++ll) {
        pll = ((2.0 * float(ll) - 1.0) * x * pmmp1 - (float(ll) + float(m) - 1.0) * pmm) / float(ll - m);
        pmm = pmmp1;
        pmmp1 = pll;
    }
    return pll;
})";

// The real spherical harmonic (l, m) at polar angle theta (from +y) and azimuth phi.
const char* const sh_PointSampleSHFunc = R"(float sh_PointSampleSHFunc(int l, int m, float theta, float phi)
{
    const float sqrt2 = 1.4142135623730951;
    if (m == 0) return sh_AssiociatedLegendrePolynomialScalingFactor(l, 0) * sh_AssociatedLegendrePolynomial(l, 0, cos(theta));
    if (m > 0) return sqrt2 * sh_AssiociatedLegendrePolynomialScalingFactor(l, m) * cos(float(m) * phi) *
                      sh_AssociatedLegendrePolynomial(l, m, cos(theta));
    return sqrt2 * sh_AssiociatedLegendrePolynomialScalingFactor(l, -m) * sin(float(-m) * phi) *
           sh_AssociatedLegendrePolynomial(l, -m, cos(theta));
})";

// The band weights are the cosine lobe's convolution, so the sum is irradiance.
const char* const applySphericalHarmonics = R"(vec3 applySphericalHarmonics(vec3 normal, int bands, sampler2D SHrgb)
{
    float theta = acos(clamp(normal.y, -1.0, 1.0));
    float phi = (normal.x == 0.0 && normal.z == 0.0) ? 0.0 : atan(normal.z, normal.x);
    ivec2 lm[9] = ivec2[9](ivec2(0,0), ivec2(1,-1), ivec2(1,0), ivec2(1,1), ivec2(2,-2), ivec2(2,-1), ivec2(2,0), ivec2(2,1), ivec2(2,2));
    float w[3] = float[3](1.0, 0.6666666666666667, 0.25);
    int count = min(bands * bands, 9);
    vec3 result = vec3(0.0);
    for (int i = 0; i < count; ++i) {
        vec3 c = texelFetch(SHrgb, ivec2(i, 0), 0).rgb;
        result += c * sh_PointSampleSHFunc(lm[i].x, lm[i].y, theta, phi) * w[lm[i].x];
    }
    return result;
})";

// Stratified Monte-Carlo projection of the environment onto harmonic (l, m); the
// samples are uniform over the sphere (cos(theta) = 1 - 2 x). Level 0 is named: every
// pixel of the pass looks in the same directions, so implicit derivatives are zero.
const char* const computeSphericalHarmonicsb =
    R"(vec3 computeSphericalHarmonicsb(int l, int m, int bands, sampler2D env)
{
    const int samples = 1024;
    int root = int(sqrt(float(samples)));
    vec3 sum = vec3(0.0);
    for (int a = 0; a < root; ++a) {
        for (int b = 0; b < root; ++b) {
            vec2 xy = Hammersley(a * root + b, samples);
            float theta = 2.0 * acos(sqrt(1.0 - xy.x));
            float phi = 2.0 * 3.1415926535897932384626433832795 * xy.y;
            vec3 normal = vec3(sin(theta) * cos(phi), cos(theta), sin(theta) * sin(phi));
            vec3 color = textureLod(env, norm_xy(normal), 0.0).rgb;
            sum += color * sh_PointSampleSHFunc(l, m, theta, phi);
        }
    }
    return sum * 4.0 * 3.1415926535897932384626433832795 / float(samples);
})";

}  // namespace qwEnvGLSL

namespace {

// The passes render into half-float frame buffers (the coefficients signed): a value
// beyond a half float's range is held to it there, not turned infinite, and one that is
// not a number becomes 0. The image itself keeps a bright sun, so the blurred levels and
// the irradiance carry its energy.
std::string halfRangeGLSL() {
  const std::string most = std::to_string(QW_COLOR_CEILING);
  return "vec3 qwHalfRange(vec3 c) { return mix(clamp(c, vec3(-" + most + "), vec3(" + most +
         ")), vec3(0.0), isnan(c)); }";
}
constexpr const char* kHoldOutput = "ocolor.rgb = qwHalfRange(ocolor.rgb);";

// The full-screen triangle's interface, shared by the three programs: objectcoord.xy
// runs from 0 to 1 over the frame buffer.
void addCommonStages(qw_GPURender& gpu) {
  gpu.addInOut(QW_STAGE_VERTEX, "iposition", GLSL_TYPE_VEC3, QW_DECL_IN);
  gpu.addInOut(QW_STAGE_VERTEX, "oposition", GLSL_TYPE_VEC4, QW_DECL_OUT);
  gpu.addInOut(QW_STAGE_VERTEX, "objectcoord", GLSL_TYPE_VEC4, QW_DECL_OUT);
  gpu.addInOut(QW_STAGE_FRAGMENT, "ocolor", GLSL_TYPE_VEC4, QW_DECL_OUT);
  gpu.addInOut(QW_STAGE_FRAGMENT, "objectcoord", GLSL_TYPE_VEC4, QW_DECL_IN);
  gpu.addInOut(QW_STAGE_FRAGMENT, "oposition", GLSL_TYPE_VEC4, QW_DECL_IN);
  gpu.addMainLine(QW_STAGE_VERTEX, "oposition = vec4(iposition.xy, -1.0, 1.0);");
  gpu.addMainLine(QW_STAGE_VERTEX, "objectcoord = vec4(.5 * (iposition.xy + vec2(1.0)), 0.0, 0.0);");
  gpu.addMainLine(QW_STAGE_VERTEX, "gl_Position = vec4 (iposition, 1.0);");
}

// addFunction puts each text in front, so callers come first and callees last.
void addSHLibrary(qw_GPURender& gpu) {
  using namespace qwEnvGLSL;
  for (const char* text : {computeSphericalHarmonicsb, Hammersley, radicalInverse_VdC, applySphericalHarmonics,
                           sh_PointSampleSHFunc, sh_AssociatedLegendrePolynomial,
                           sh_AssiociatedLegendrePolynomialScalingFactor, sh_factorial, norm_xy, xy_CCnorm})
    gpu.addFunction(QW_STAGE_FRAGMENT, text);
  gpu.addFunction(QW_STAGE_FRAGMENT, halfRangeGLSL().c_str());
}

// Selects the pass; true when it was already linked in this context.
bool selectPass(qw_GPURender& gpu, hk::UInt32 id, bool& built) {
  built = false;
  if (!gpu.beginProgram(id)) return false;
  built = gpu.isProgramLinked() != 0;
  return true;
}

}  // namespace

bool buildPrefilterProgram(qw_GPURender& gpu) {
  bool built = false;
  if (!selectPass(gpu, QW_PASS_PREFILTER, built)) return false;
  if (built) return true;
  const std::string sampler = "texture_0";
  addCommonStages(gpu);
  gpu.addUniform("texture_0", GLSL_TYPE_SAMPLER2D, 1);
  gpu.addUniform("uWidth", GLSL_TYPE_FLOAT, 1);
  gpu.addUniform("uHeight", GLSL_TYPE_FLOAT, 1);
  gpu.addUniform("uMipcount", GLSL_TYPE_INT, 1);
  gpu.addUniform("uOffset", GLSL_TYPE_VEC3, 1);
  gpu.addMainLine(QW_STAGE_FRAGMENT, ("ocolor = textureLod(" + sampler + ", objectcoord.xy, 0);").c_str());
  gpu.addMainLine(QW_STAGE_FRAGMENT, "vec2 offsetobjectcoord = (objectcoord.xy/uOffset.z) + (uOffset.xy/uOffset.z);");
  gpu.addMainLine(QW_STAGE_FRAGMENT, "vec4 ccp = xy_CCnorm(offsetobjectcoord.xy);");
  gpu.addMainLine(QW_STAGE_FRAGMENT,
                  "ocolor.rgb = PrefilterEnvMap(int(ccp.w), uMipcount, ccp.xyz, uWidth, uHeight ).rgb;");
  gpu.addMainLine(QW_STAGE_FRAGMENT, "ocolor.a = 1.0;");
  gpu.addMainLine(QW_STAGE_FRAGMENT, kHoldOutput);
  using namespace qwEnvGLSL;
  for (const char* text :
       {PrefilterEnvMap, Hammersley, radicalInverse_VdC, GGX_normal_distrib, ImportanceSampleGGX, norm_xy, xy_CCnorm})
    gpu.addFunction(QW_STAGE_FRAGMENT, text);
  gpu.addFunction(QW_STAGE_FRAGMENT, halfRangeGLSL().c_str());
  return gpu.buildProgram();
}

bool buildSHCoefficientProgram(qw_GPURender& gpu) {
  bool built = false;
  if (!selectPass(gpu, QW_PASS_SH_COEFFICIENTS, built)) return false;
  if (built) return true;
  const std::string sampler = "texture_0";
  const int coefficients = 9;
  addCommonStages(gpu);
  gpu.addUniform("texture_0", GLSL_TYPE_SAMPLER2D, 1);
  gpu.addMainLine(QW_STAGE_FRAGMENT,
                  ("int i =  min(int(objectcoord.x * " + std::to_string(coefficients) + "), 8);").c_str());
  gpu.addMainLine(QW_STAGE_FRAGMENT,
                  "ivec2 lm[9] = ivec2[9]( ivec2(0,0), ivec2(1,-1), ivec2(1,0), ivec2(1,1), ivec2(2,-2), "
                  "ivec2(2,-1), ivec2(2,0), ivec2(2,1), ivec2(2,2));");
  gpu.addMainLine(QW_STAGE_FRAGMENT,
                  ("ocolor.rgb = computeSphericalHarmonicsb(lm[i].x,lm[i].y , 3, " + sampler + ").rgb;").c_str());
  gpu.addMainLine(QW_STAGE_FRAGMENT, "ocolor.a = 1.0;");
  gpu.addMainLine(QW_STAGE_FRAGMENT, kHoldOutput);
  addSHLibrary(gpu);
  return gpu.buildProgram();
}

bool buildSHApplyProgram(qw_GPURender& gpu) {
  bool built = false;
  if (!selectPass(gpu, QW_PASS_SH_APPLY, built)) return false;
  if (built) return true;
  const std::string sampler = "texture_0";
  const int bands = 3;
  addCommonStages(gpu);
  gpu.addUniform("texture_0", GLSL_TYPE_SAMPLER2D, 1);
  gpu.addMainLine(QW_STAGE_FRAGMENT, "vec4 ccp = xy_CCnorm(objectcoord.xy);");
  // Nine bands ring below 0 opposite a bright spot; irradiance itself never is.
  gpu.addMainLine(QW_STAGE_FRAGMENT, ("ocolor.rgb = max(applySphericalHarmonics(ccp.xyz, " + std::to_string(bands) +
                                      "," + sampler + ").rgb, vec3(0.0));")
                                         .c_str());
  gpu.addMainLine(QW_STAGE_FRAGMENT, "ocolor.a = 1.0;");
  gpu.addMainLine(QW_STAGE_FRAGMENT, kHoldOutput);
  addSHLibrary(gpu);
  return gpu.buildProgram();
}
