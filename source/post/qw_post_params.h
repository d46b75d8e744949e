// Parameters of the post effect (its container ids) and the values it writes for itself.
#pragma once

#include "hostkit/base.h"

// Each constant is a key in the post effect's container. The numbers are not contiguous, so a new
// parameter needs a number none of these uses. Changing a number makes existing containers answer
// with whatever is stored under the new key.
constexpr hk::Int32 QW_POST_ANTIALIAS_GROUP = 1001;
constexpr hk::Int32 QW_POST_TONEMAP_GROUP = 1003;
constexpr hk::Int32 QW_POST_TONEMAP_TYPE = 1004;
constexpr hk::Int32 QW_POST_BLOOM_GROUP = 1005;
constexpr hk::Int32 QW_POST_BLOOM_STRENGTH = 1006;
constexpr hk::Int32 QW_POST_BLOOM_COLOR_R = 1007;
constexpr hk::Int32 QW_POST_BLOOM_COLOR_G = 1008;
constexpr hk::Int32 QW_POST_BLOOM_COLOR_B = 1009;
constexpr hk::Int32 QW_POST_BLOOM_THRESHOLD = 1010;
constexpr hk::Int32 QW_POST_BLOOM_BLUR_SIZE = 1011;
constexpr hk::Int32 QW_POST_SATURATION_GROUP = 1012;
constexpr hk::Int32 QW_POST_SATURATION_AMOUNT = 1013;
constexpr hk::Int32 QW_POST_SATURATION_R = 1014;
constexpr hk::Int32 QW_POST_SATURATION_G = 1015;
constexpr hk::Int32 QW_POST_SATURATION_B = 1016;
constexpr hk::Int32 QW_POST_CONTRAST_GROUP = 1017;
constexpr hk::Int32 QW_POST_CONTRAST_AMOUNT = 1018;
constexpr hk::Int32 QW_POST_CONTRAST_R = 1019;
constexpr hk::Int32 QW_POST_CONTRAST_G = 1020;
constexpr hk::Int32 QW_POST_CONTRAST_B = 1021;
constexpr hk::Int32 QW_POST_BIAS_AMOUNT = 1022;
constexpr hk::Int32 QW_POST_BIAS_R = 1023;
constexpr hk::Int32 QW_POST_BIAS_G = 1024;
constexpr hk::Int32 QW_POST_BIAS_B = 1025;
constexpr hk::Int32 QW_POST_EXPOSURE_GROUP = 1026;
constexpr hk::Int32 QW_POST_EXPOSURE_AMOUNT = 1027;
constexpr hk::Int32 QW_POST_EXPOSURE_R = 1028;
constexpr hk::Int32 QW_POST_EXPOSURE_G = 1029;
constexpr hk::Int32 QW_POST_EXPOSURE_B = 1030;
constexpr hk::Int32 QW_POST_SSAO_GROUP = 1031;
constexpr hk::Int32 QW_POST_SSAO_INTENSITY = 1032;
constexpr hk::Int32 QW_POST_SSAO_RADIUS = 1033;
constexpr hk::Int32 QW_POST_SSAO_DISTANCE = 1034;
constexpr hk::Int32 QW_POST_SSAO_BIAS = 1035;
// The bare effect names sit apart from their _GROUP ids. The render code reads QW_POST_SSAO and
// QW_POST_DOF as booleans to decide whether the depth, normal and sample recordings are made at
// all.
constexpr hk::Int32 QW_POST_ANTIALIAS = 1036;
constexpr hk::Int32 QW_POST_TONEMAP = 1037;
constexpr hk::Int32 QW_POST_BLOOM = 1038;
constexpr hk::Int32 QW_POST_SSAO = 1039;
constexpr hk::Int32 QW_POST_CONTRAST = 1040;
constexpr hk::Int32 QW_POST_SATURATION = 1041;
constexpr hk::Int32 QW_POST_EXPOSURE = 1042;
constexpr hk::Int32 QW_POST_WEB_BUTTON = 1043;
constexpr hk::Int32 QW_POST_INFO = 1044;
constexpr hk::Int32 QW_POST_VIGNETTE = 1045;
constexpr hk::Int32 QW_POST_VIGNETTE_GROUP = 1046;
constexpr hk::Int32 QW_POST_VIGNETTE_INTENSITY = 1047;
constexpr hk::Int32 QW_POST_VIGNETTE_RADIUS = 1048;
constexpr hk::Int32 QW_POST_VIGNETTE_SOFTNESS = 1049;
constexpr hk::Int32 QW_POST_VIGNETTE_COLOR = 1050;
constexpr hk::Int32 QW_POST_SSAO_SAMPLES = 1051;
constexpr hk::Int32 QW_POST_DOF = 1052;
constexpr hk::Int32 QW_POST_DOF_GROUP = 1053;
// lensPreview chooses its picture from QW_POST_DOF_LENS, not from this id.
constexpr hk::Int32 QW_POST_DOF_LENS_PREVIEW = 1054;
// An index into postLensList. An index outside the list gives a white lens and one console line
// per distinct index.
constexpr hk::Int32 QW_POST_DOF_LENS = 1055;
constexpr hk::Int32 QW_POST_DOF_LENS_ROTATION = 1058;
constexpr hk::Int32 QW_POST_DOF_USE_CAMERA = 1059;
constexpr hk::Int32 QW_POST_DOF_FAR = 1060;
constexpr hk::Int32 QW_POST_DOF_NEAR = 1061;
constexpr hk::Int32 QW_POST_DOF_FOCAL_PLANE = 1062;
constexpr hk::Int32 QW_POST_DOF_FAR_END = 1064;
constexpr hk::Int32 QW_POST_DOF_FAR_START = 1065;
constexpr hk::Int32 QW_POST_DOF_FAR_AMOUNT = 1066;
constexpr hk::Int32 QW_POST_DOF_NEAR_END = 1068;
constexpr hk::Int32 QW_POST_DOF_NEAR_START = 1069;
constexpr hk::Int32 QW_POST_DOF_NEAR_AMOUNT = 1070;
constexpr hk::Int32 QW_POST_DOF_GRID = 1071;
constexpr hk::Int32 QW_POST_DOF_GRID_NEAR_VIEW = 1072;
constexpr hk::Int32 QW_POST_SSAO_ONLY = 1073;
constexpr hk::Int32 QW_POST_LENS_DISTORT = 1074;
constexpr hk::Int32 QW_POST_LENS_DISTORT_GROUP = 1075;
constexpr hk::Int32 QW_POST_DISTORT_K = 1076;
constexpr hk::Int32 QW_POST_DISTORT_KCUBE = 1077;
constexpr hk::Int32 QW_POST_DISTORT_DISPERSION = 1078;
constexpr hk::Int32 QW_POST_DISTORT_SCALE = 1079;
constexpr hk::Int32 QW_POST_DISTORT_NEGATIVE = 1081;
constexpr hk::Int32 QW_POST_MULTIPASS_GROUP = 1082;
constexpr hk::Int32 QW_POST_LAYER_CAVITY = 1086;  // the twelve layer switches: 1086 ... 1095, 1099, 2000
// This is the last entry of QW_POST_LAYER_SWITCHES; the reflectance switch 1099 comes just before
// it. The switches are therefore not a range and must be walked through the array or the render's
// layer table.
constexpr hk::Int32 QW_POST_LAYER_ROUGHNESS = 2000;
// The master switch. When it is off, no user layer is requested, no channel is published, and
// ProcessSample writes no layer channels.
constexpr hk::Int32 QW_POST_MULTIPASS = 2001;
constexpr hk::Int32 QW_POST_HOST_MULTIPASS_TEXT = 2003;
constexpr hk::Int32 QW_POST_ENABLE_HOST_MULTIPASS = 2004;
constexpr hk::Int32 QW_POST_FXAA = 2006;
constexpr hk::Int32 QW_POST_SUPERSAMPLE_EDITOR = 2007;
constexpr hk::Int32 QW_POST_SUPERSAMPLE_VIEW = 2008;
constexpr hk::Int32 QW_POST_UNUSED_2009 = 2009;  // stored as 1 for old scenes; read by nothing
constexpr hk::Int32 QW_POST_SUPERSAMPLE_QUALITY = 2010;
constexpr hk::Int32 QW_POST_SHARPEN = 2011;
constexpr hk::Int32 QW_POST_SHARPEN_GROUP = 2012;
constexpr hk::Int32 QW_POST_SHARPEN_AMOUNT = 2013;

// Written by the post itself.
constexpr hk::Int32 QW_POST_MODE = 99996;
// Set in PrepareRenderBuffers from the render's alpha setting and cleared when the render stage
// closes. While it is true, the close copies the host's own alpha back over the chain's alpha of
// 1.
constexpr hk::Int32 QW_POST_KEEP_ALPHA = 99997;
// Because the value is inverted rather than set, each change differs from the stored one whatever
// that was.
constexpr hk::Int32 QW_POST_REFRESH_TOGGLE = 999999;  // inverted to make the host rebuild the description
// PrepareRenderBuffers stores QW_POST_MODE_RENDER under QW_POST_MODE at the start of every render.
enum : hk::Int32 { QW_POST_MODE_EDITOR = 80000, QW_POST_MODE_VIEW = 80001, QW_POST_MODE_RENDER = 80004 };

// The twelve multipass layer switches in order.
constexpr hk::Int32 QW_POST_LAYER_SWITCHES[12] = {1086, 1087, 1088, 1089, 1090, 1091,
                                                  1092, 1093, 1094, 1095, 1099, 2000};
