// r_glsl_text.cpp - the built-in shader texts. The compiler prefix supplies
// the version, the stage, the mode and the feature macros; every name the
// engine looks up (attributes, samplers, uniforms, the skeletal block) is
// spelled here exactly as the engine spells it. Positions, LightDir,
// LightPosition and EyePosition are in model space.
#include "render/r_glsl_text.h"

namespace {

// Portable macros over the GLSL dialect in use.
constexpr const char *glsl_prelude = R"(// prelude
#if defined(GLSL130) || defined(GLSL140)
# ifdef VERTEX_SHADER
#  define vx_attribute in
#  define vx_varying out
# else
#  define vx_varying in
#  ifdef FRAGMENT_SHADER
out vec4 vx_FragColor;
#   ifdef MODE_DEFERREDLIGHTSOURCE
out vec4 vx_FragColor1;
#   endif
#  endif
# endif
# define vx_texture2D texture
# define vx_texture3D texture
# define vx_textureCube texture
# define vx_textureGrad textureGrad
# define vx_textureOffset textureOffset
# define vx_shadow2D(s, c) float(texture(s, c))
#else
# ifdef VERTEX_SHADER
#  define vx_attribute attribute
# endif
# define vx_varying varying
# ifdef MODE_DEFERREDLIGHTSOURCE
#  define vx_FragColor gl_FragData[0]
#  define vx_FragColor1 gl_FragData[1]
# else
#  define vx_FragColor gl_FragColor
# endif
# define vx_texture2D texture2D
# define vx_texture3D texture3D
# define vx_textureCube textureCube
# define vx_textureGrad(s, c, dx, dy) texture2D(s, c)
# define vx_textureOffset(s, c, o) texture2D(s, c)
# define vx_shadow2D(s, c) shadow2D(s, c).r
#endif
#define vx_offsetmapping_dFdx(a) dFdx(a)
#define vx_offsetmapping_dFdy(a) dFdy(a)

#ifdef VERTEX_SHADER
vx_attribute vec4 Attrib_Position;
vx_attribute vec4 Attrib_Color;
vx_attribute vec4 Attrib_TexCoord0;
vx_attribute vec4 Attrib_TexCoord1;
vx_attribute vec4 Attrib_TexCoord2;
vx_attribute vec4 Attrib_TexCoord3;
vx_attribute vec4 Attrib_TexCoord4;
vx_attribute vec4 Attrib_TexCoord5;
vx_attribute vec4 Attrib_SkeletalIndex;
vx_attribute vec4 Attrib_SkeletalWeight;
uniform mat4 ModelViewProjectionMatrix;
uniform float ClientTime;
#endif
)";

// The skinned vertex: three rows per bone, blended by the four weights.
constexpr const char *glsl_skeletal = R"(// skeletal
#ifdef VERTEX_SHADER
# ifdef USESKELETAL
#  ifdef GLSL140
layout(std140) uniform Skeletal_Transform12_UniformBlock
{
	vec4 Skeletal_Transform12[768];
};
#  else
uniform vec4 Skeletal_Transform12[768];
#  endif
# endif
vec4 SkinPosition;
vec3 SkinSVector;
vec3 SkinTVector;
vec3 SkinNormal;
vec3 SkinRotate(vec4 r0, vec4 r1, vec4 r2, vec3 v)
{
	vec3 o = vec3(dot(r0.xyz, v), dot(r1.xyz, v), dot(r2.xyz, v));
	float l = length(o);
	return l > 0.0 ? o / l : o;
}
void SkinVertex()
{
# ifdef USESKELETAL
	ivec4 si = ivec4(Attrib_SkeletalIndex) * 3;
	vec4 sw = Attrib_SkeletalWeight;
	vec4 r0 = Skeletal_Transform12[si.x] * sw.x + Skeletal_Transform12[si.y] * sw.y
	        + Skeletal_Transform12[si.z] * sw.z + Skeletal_Transform12[si.w] * sw.w;
	vec4 r1 = Skeletal_Transform12[si.x + 1] * sw.x + Skeletal_Transform12[si.y + 1] * sw.y
	        + Skeletal_Transform12[si.z + 1] * sw.z + Skeletal_Transform12[si.w + 1] * sw.w;
	vec4 r2 = Skeletal_Transform12[si.x + 2] * sw.x + Skeletal_Transform12[si.y + 2] * sw.y
	        + Skeletal_Transform12[si.z + 2] * sw.z + Skeletal_Transform12[si.w + 2] * sw.w;
	vec4 p = vec4(Attrib_Position.xyz, 1.0);
	SkinPosition = vec4(dot(r0, p), dot(r1, p), dot(r2, p), 1.0);
	SkinSVector = SkinRotate(r0, r1, r2, Attrib_TexCoord1.xyz);
	SkinTVector = SkinRotate(r0, r1, r2, Attrib_TexCoord2.xyz);
	SkinNormal = SkinRotate(r0, r1, r2, Attrib_TexCoord3.xyz);
# else
	SkinPosition = vec4(Attrib_Position.xyz, 1.0);
	SkinSVector = Attrib_TexCoord1.xyz;
	SkinTVector = Attrib_TexCoord2.xyz;
	SkinNormal = Attrib_TexCoord3.xyz;
# endif
}
// The clip position, wobbled by time when trippy.
vec4 ClipPosition(vec4 p)
{
	vec4 c = ModelViewProjectionMatrix * p;
# ifdef USETRIPPY
	c.xy += sin(vec2(ClientTime * 1.3, ClientTime * 1.7) + c.yx * 0.05) * 0.02 * c.w;
# endif
	return c;
}
#endif
)";

// Fog as a function of the point's height over the fog top and the eye
// distance, the same as the engine's own per-point fog.
constexpr const char *glsl_fog = R"(// fog
#if defined(USEFOGINSIDE) || defined(USEFOGOUTSIDE) || defined(USEFOGHEIGHTTEXTURE)
# define USEFOG
#endif
#if defined(FRAGMENT_SHADER) && defined(USEFOG)
uniform vec3 FogColor;
uniform float FogRangeRecip;
uniform float FogPlaneViewDist;
uniform float FogHeightFade;
uniform sampler2D Texture_FogMask;
# ifdef USEFOGHEIGHTTEXTURE
uniform sampler2D Texture_FogHeightTexture;
# endif
vec3 FogVertex(vec4 surfacecolor, vec3 eyevector, float planedist)
{
	vec3 fogcolor = FogColor;
# ifdef USEFOGALPHAHACK
	fogcolor *= surfacecolor.a;
# endif
	float below = min(0.0, planedist);
	float numerator;
	float denominator;
	float fade;
# ifdef USEFOGOUTSIDE
	numerator = below;
	denominator = planedist - FogPlaneViewDist;
	fade = FogHeightFade * below;
# else
	numerator = FogPlaneViewDist;
	denominator = FogPlaneViewDist - max(0.0, planedist);
	fade = FogHeightFade * (below + FogPlaneViewDist);
# endif
	// A point level with the view's height over the fog top: no fog.
	float fraction = denominator != 0.0 ? numerator / denominator : 0.0;
# ifdef USEFOGHEIGHTTEXTURE
	vec4 heightpixel = vx_texture2D(Texture_FogHeightTexture,
		vec2(1.0, 1.0) + vec2(planedist, FogPlaneViewDist) * (-2.0 * FogHeightFade));
	fraction = heightpixel.a;
	fogcolor *= heightpixel.rgb;
# endif
	float u = length(eyevector) * fraction * min(1.0, fade) * FogRangeRecip;
	u = u >= 0.0 ? min(u, 1.0) : 0.0;
	float mask = vx_texture2D(Texture_FogMask, vec2(u * (255.0 / 256.0) + 0.5 / 256.0, 0.5)).r;
	return mix(fogcolor, surfacecolor.rgb, mask);
}
#endif
)";

// Gamma ramps: each channel looked up at its texel's centre.
constexpr const char *glsl_gamma = R"(// gamma
#if defined(FRAGMENT_SHADER) && defined(USEGAMMARAMPS)
uniform sampler2D Texture_GammaRamps;
vec3 GammaRamps(vec3 c)
{
	vec3 u = clamp(c, 0.0, 1.0) * (255.0 / 256.0) + 0.5 / 256.0;
	return vec3(vx_texture2D(Texture_GammaRamps, vec2(u.r, 0.5)).r,
	            vx_texture2D(Texture_GammaRamps, vec2(u.g, 0.5)).g,
	            vx_texture2D(Texture_GammaRamps, vec2(u.b, 0.5)).b);
}
#endif
)";

// Draws the textured and tinted case, where permutation bits only switch inputs on and pick how
// they combine. USEDIFFUSE brings in the first texture and USESPECULAR the second, and each
// varying is declared under the same bit in both stages so that they link. For the second texture
// the first matching bit wins: multiply, then add, then blend by its alpha, so colour 0.2 with a
// second texel of 0.8 at alpha 0.25 gives 0.35. With none of the three bits the second texel
// changes nothing. Here USEALPHAKILL scales alpha by the uniform and discards no pixel, unlike in
// the surface modes.
constexpr const char *glsl_generic = R"(// generic
#ifdef MODE_GENERIC
# ifdef USEVIEWTINT
vx_varying vec4 VertexColor;
# endif
# ifdef USEDIFFUSE
vx_varying vec2 TexCoord1;
# endif
# ifdef USESPECULAR
vx_varying vec2 TexCoord2;
# endif
# ifdef VERTEX_SHADER
void main()
{
	SkinVertex();
#  ifdef USEVIEWTINT
	VertexColor = Attrib_Color;
#  endif
#  ifdef USEDIFFUSE
	TexCoord1 = Attrib_TexCoord0.xy;
#  endif
#  ifdef USESPECULAR
	TexCoord2 = Attrib_TexCoord1.xy;
#  endif
	gl_Position = ClipPosition(SkinPosition);
}
# endif
# ifdef FRAGMENT_SHADER
#  ifdef USEDIFFUSE
uniform sampler2D Texture_First;
#  endif
#  ifdef USESPECULAR
uniform sampler2D Texture_Second;
#  endif
#  ifdef USEALPHAKILL
uniform float Alpha;
#  endif
void main()
{
#  ifdef USEVIEWTINT
	vec4 color = VertexColor;
#  else
	vec4 color = vec4(1.0, 1.0, 1.0, 1.0);
#  endif
#  ifdef USEDIFFUSE
	vec4 first = vx_texture2D(Texture_First, TexCoord1);
#   ifdef USEREFLECTCUBE
	color.rgb *= first.rgb;
#   else
	color *= first;
#   endif
#  endif
#  ifdef USESPECULAR
	vec4 second = vx_texture2D(Texture_Second, TexCoord2);
#   if defined(USECOLORMAPPING)
	color *= second;
#   elif defined(USEGLOW)
	color.rgb += second.rgb;
	color.a *= second.a;
#   elif defined(USEVERTEXTEXTUREBLEND)
	color.rgb = mix(color.rgb, second.rgb, second.a);
#   endif
#  endif
#  ifdef USEGAMMARAMPS
	color.rgb = GammaRamps(color.rgb);
#  endif
#  ifdef USEALPHAKILL
	color.a *= Alpha;
#  endif
	vx_FragColor = color;
}
# endif
#endif
)";

constexpr const char *glsl_postprocess = R"(// postprocess
#ifdef MODE_POSTPROCESS
vx_varying vec2 TexCoord1;
vx_varying vec2 TexCoord2;
# ifdef VERTEX_SHADER
void main()
{
	SkinVertex();
	TexCoord1 = Attrib_TexCoord0.xy;
	TexCoord2 = Attrib_TexCoord4.xy;
	gl_Position = ClipPosition(SkinPosition);
}
# endif
# ifdef FRAGMENT_SHADER
uniform sampler2D Texture_First;
uniform vec2 PixelSize;
#  ifdef USEBLOOM
uniform sampler2D Texture_Second;
uniform vec4 BloomColorSubtract;
#  endif
#  ifdef USEVIEWTINT
uniform vec4 ViewTintColor;
#  endif
#  ifdef USESATURATION
uniform float Saturation;
#  endif
#  ifdef USERVEC1
uniform vec4 UserVec1;
#  endif
#  ifdef USERVEC2
uniform vec4 UserVec2;
#  endif
#  ifdef USERVEC3
uniform vec4 UserVec3;
#  endif
#  ifdef USERVEC4
uniform vec4 UserVec4;
#  endif
vec3 Scene(vec2 tc)
{
	return vx_texture2D(Texture_First, tc).rgb;
}
void main()
{
#  ifdef USEFXAA
	// Blend toward the neighbours along the strongest luminance edge.
	vec3 luma = vec3(0.299, 0.587, 0.114);
	vec3 c = Scene(TexCoord1);
	float ln = dot(Scene(TexCoord1 + vec2(0.0, PixelSize.y)), luma);
	float ls = dot(Scene(TexCoord1 - vec2(0.0, PixelSize.y)), luma);
	float le = dot(Scene(TexCoord1 + vec2(PixelSize.x, 0.0)), luma);
	float lw = dot(Scene(TexCoord1 - vec2(PixelSize.x, 0.0)), luma);
	vec2 dir = vec2(ln - ls, lw - le);
	float len = length(dir);
	vec3 blurred = len > 0.0 ? 0.5 * (Scene(TexCoord1 + dir / len * PixelSize * 0.5)
	                                + Scene(TexCoord1 - dir / len * PixelSize * 0.5)) : c;
	vec4 color = vec4(mix(c, blurred, clamp(len * 4.0, 0.0, 1.0)), 1.0);
#  else
	vec4 color = vec4(Scene(TexCoord1), 1.0);
#  endif
#  ifdef USEBLOOM
	color.rgb += max(vec3(0.0, 0.0, 0.0), vx_texture2D(Texture_Second, TexCoord2).rgb - BloomColorSubtract.rgb);
#  endif
#  ifdef USEVIEWTINT
	color.rgb = mix(color.rgb, ViewTintColor.rgb, ViewTintColor.a);
#  endif
#  ifdef USEPOSTPROCESSING
	// The user vectors: each blends its colour in by its alpha.
#   ifdef USERVEC1
	color.rgb = mix(color.rgb, UserVec1.rgb, UserVec1.a);
#   endif
#   ifdef USERVEC2
	color.rgb = mix(color.rgb, UserVec2.rgb, UserVec2.a);
#   endif
#   ifdef USERVEC3
	color.rgb = mix(color.rgb, UserVec3.rgb, UserVec3.a);
#   endif
#   ifdef USERVEC4
	color.rgb = mix(color.rgb, UserVec4.rgb, UserVec4.a);
#   endif
#  endif
#  ifdef USESATURATION
	float grey = dot(color.rgb, vec3(0.299, 0.587, 0.114));
#   ifdef SATURATION_REDCOMPENSATE
	grey += max(0.0, color.r - max(color.g, color.b)) * 0.299;
#   endif
	color.rgb = mix(vec3(grey, grey, grey), color.rgb, Saturation);
#  endif
#  ifdef USEGAMMARAMPS
	color.rgb = GammaRamps(color.rgb);
#  endif
	vx_FragColor = color;
}
# endif
#endif
)";

// Depth only; with depth RGB the depth as three fractions of 1, 1/256 and 1/65536.
constexpr const char *glsl_depth = R"(// depth/shadow
#ifdef MODE_DEPTH_OR_SHADOW
# ifdef VERTEX_SHADER
void main()
{
	SkinVertex();
	gl_Position = ClipPosition(SkinPosition);
}
# endif
# ifdef FRAGMENT_SHADER
void main()
{
#  ifdef USEDEPTHRGB
	// Bytes R, G, B with R / 255 + G / 65536 + B / 16777215 = depth.
	float d = gl_FragCoord.z;
	float r = floor(d * 255.0);
	float rest = d - r / 255.0;
	float g = min(floor(rest * 65536.0), 255.0);
	rest -= g / 65536.0;
	float b = clamp(floor(rest * 16777215.0 + 0.5), 0.0, 255.0);
	vx_FragColor = vec4(r / 255.0, g / 255.0, b / 255.0, 0.0);
#  else
	vx_FragColor = vec4(1.0, 1.0, 1.0, 1.0);
#  endif
}
# endif
#endif
)";

// The lit surface modes choose how the light term is formed; one body below serves them.
constexpr const char *glsl_surfacemodes = R"(// surface modes
#ifdef MODE_FLATCOLOR
# define SURFACE_FLAT
#endif
#ifdef MODE_VERTEXCOLOR
# define SURFACE_VERTEXCOLOR
#endif
#ifdef MODE_LIGHTMAP
# define SURFACE_LIGHTMAP
#endif
#ifdef MODE_FAKELIGHT
# define SURFACE_DIRECTIONAL
# define LIGHT_FROMEYE
#endif
#ifdef MODE_LIGHTDIRECTIONMAP_MODELSPACE
# define SURFACE_DIRECTIONAL
# define LIGHT_DELUXE_MODELSPACE
#endif
#ifdef MODE_LIGHTDIRECTIONMAP_TANGENTSPACE
# define SURFACE_DIRECTIONAL
# define LIGHT_DELUXE_TANGENTSPACE
#endif
#ifdef MODE_LIGHTDIRECTIONMAP_FORCED_LIGHTMAP
# define SURFACE_DIRECTIONAL
# define LIGHT_FORCED_LIGHTMAP
#endif
#ifdef MODE_LIGHTDIRECTIONMAP_FORCED_VERTEXCOLOR
# define SURFACE_DIRECTIONAL
# define LIGHT_FORCED_VERTEXCOLOR
#endif
#ifdef MODE_LIGHTDIRECTION
# define SURFACE_DIRECTIONAL
# define LIGHT_UNIFORMDIR
#endif
#ifdef MODE_LIGHTSOURCE
# define SURFACE_DIRECTIONAL
# define LIGHT_SOURCE
#endif
#if defined(SURFACE_FLAT) || defined(SURFACE_VERTEXCOLOR) || defined(SURFACE_LIGHTMAP) || defined(SURFACE_DIRECTIONAL)
# define SURFACE
#endif
#if defined(SURFACE_LIGHTMAP) || defined(LIGHT_DELUXE_MODELSPACE) || defined(LIGHT_DELUXE_TANGENTSPACE) || defined(LIGHT_FORCED_LIGHTMAP)
# define SURFACE_USELIGHTMAP
#endif
)";

// Shadow maps: a light-space direction picks a cube side (by the side
// lookup cube or by its largest component) and projects onto that side's
// cell of the light's atlas block with the sides' face rotations.
// ShadowMap_TextureScale: 1 / atlas width, 1 / atlas height, block x, block y
// (texels); ShadowMap_Parameters: half the usable cell size, b, the stride
// of the side's cell centre (the lookup cube's texels hold the centres in
// 2.5 cells, the table below in cells), and a, where a + b / distance is the
// stored depth.
constexpr const char *glsl_shadow = R"(// shadow maps
#if defined(FRAGMENT_SHADER) && (defined(USESHADOWMAP2D) || defined(USESHADOWMAPORTHO))
# ifdef USESHADOWSAMPLER
uniform sampler2DShadow Texture_ShadowMap2D;
# else
uniform sampler2D Texture_ShadowMap2D;
# endif
uniform vec4 ShadowMap_TextureScale;
uniform vec4 ShadowMap_Parameters;
# ifdef USESHADOWMAPVSDCT
uniform samplerCube Texture_CubeProjection;
# endif
float ShadowMapTap(vec3 c, vec2 offset)
{
	vec3 t = vec3(c.xy + offset * ShadowMap_TextureScale.xy, c.z);
# ifdef USESHADOWSAMPLER
	return vx_shadow2D(Texture_ShadowMap2D, t);
# else
#  ifdef USEDEPTHRGB
	float stored = dot(vx_texture2D(Texture_ShadowMap2D, t.xy).rgb, vec3(1.0, 255.0 / 65536.0, 255.0 / 16777215.0));
#  else
	float stored = vx_texture2D(Texture_ShadowMap2D, t.xy).r;
#  endif
	return t.z <= stored ? 1.0 : 0.0;
# endif
}
float ShadowMapFiltered(vec3 c)
{
# ifdef USESHADOWMAPPCF
#  if USESHADOWMAPPCF == 2
	float sum = 0.0;
	for (int y = -1; y <= 1; ++y)
		for (int x = -1; x <= 1; ++x)
			sum += ShadowMapTap(c, vec2(float(x), float(y)));
	return sum / 9.0;
#  else
	return 0.25 * (ShadowMapTap(c, vec2(-0.5, -0.5)) + ShadowMapTap(c, vec2(0.5, -0.5))
	             + ShadowMapTap(c, vec2(-0.5, 0.5)) + ShadowMapTap(c, vec2(0.5, 0.5)));
#  endif
# else
	return ShadowMapTap(c, vec2(0.0, 0.0));
# endif
}
# ifdef USESHADOWMAP2D
float ShadowMapCompare(vec3 dir)
{
	vec3 a = abs(dir);
	float ma = max(a.x, max(a.y, a.z));
	if (ma <= 0.0)
		return 1.0;
#  ifdef USESHADOWMAPVSDCT
	vec4 side = vx_textureCube(Texture_CubeProjection, dir);
#  else
	vec4 side;
	if (a.x >= a.y && a.x >= a.z)
		side = dir.x >= 0.0 ? vec4(1.0, 0.0, 0.5, 0.5) : vec4(1.0, 0.0, 1.5, 0.5);
	else if (a.y >= a.z)
		side = dir.y >= 0.0 ? vec4(0.0, 1.0, 0.5, 1.5) : vec4(0.0, 1.0, 1.5, 1.5);
	else
		side = dir.z >= 0.0 ? vec4(0.0, 0.0, 0.5, 2.5) : vec4(0.0, 0.0, 1.5, 2.5);
#  endif
	vec2 uv = vec2(mix(dir.x, dir.z, side.x), mix(dir.y, dir.z, side.y)) / ma;
	vec2 texel = ShadowMap_TextureScale.zw + side.zw * ShadowMap_Parameters.z + uv * ShadowMap_Parameters.x;
	return ShadowMapFiltered(vec3(texel * ShadowMap_TextureScale.xy, ShadowMap_Parameters.w + ShadowMap_Parameters.y / ma));
}
# endif
#endif
)";

// The vertex stage shared by the lit surface modes.
constexpr const char *glsl_surfacevertex = R"(// surface vertex
#if defined(SURFACE) || defined(MODE_REFRACTION) || defined(MODE_WATER) || defined(MODE_DEFERREDGEOMETRY)
vx_varying vec2 TexCoord;
vx_varying vec2 TexCoordBackground;
vx_varying vec2 TexCoordLightmap;
vx_varying vec4 VertexColor;
vx_varying vec3 EyeVector;
vx_varying vec3 VectorS;
vx_varying vec3 VectorT;
vx_varying vec3 VectorR;
vx_varying vec4 ModelPosition;
vx_varying vec4 ScreenPosition;
vx_varying vec3 ViewNormal;
vx_varying float ViewDepth;
# ifdef LIGHT_SOURCE
vx_varying vec3 CubeVector;
# endif
# ifdef USEFOG
vx_varying float FogPlaneVertexDist;
# endif
uniform vec3 EyePosition;
# ifdef VERTEX_SHADER
uniform mat4 TexMatrix;
uniform mat4 BackgroundTexMatrix;
uniform mat4 ModelViewMatrix;
#  ifdef LIGHT_SOURCE
uniform mat4 ModelToLight;
#  endif
#  ifdef USEFOG
uniform vec4 FogPlane;
#  endif
void main()
{
	SkinVertex();
	TexCoord = (TexMatrix * vec4(Attrib_TexCoord0.xy, 0.0, 1.0)).xy;
	TexCoordBackground = (BackgroundTexMatrix * vec4(Attrib_TexCoord0.xy, 0.0, 1.0)).xy;
	TexCoordLightmap = Attrib_TexCoord4.xy;
	VertexColor = Attrib_Color;
	EyeVector = EyePosition - SkinPosition.xyz;
	VectorS = SkinSVector;
	VectorT = SkinTVector;
	VectorR = SkinNormal;
	ModelPosition = SkinPosition;
	ViewNormal = (ModelViewMatrix * vec4(SkinNormal, 0.0)).xyz;
	ViewDepth = -(ModelViewMatrix * SkinPosition).z;
#  ifdef LIGHT_SOURCE
	CubeVector = (ModelToLight * SkinPosition).xyz;
#  endif
#  ifdef USEFOG
	FogPlaneVertexDist = dot(FogPlane, SkinPosition);
#  endif
	gl_Position = ClipPosition(SkinPosition);
	ScreenPosition = gl_Position;
}
# endif
#endif
)";

// The fragment stage of the lit surface modes: textures, offset mapping,
// the light term and the shared additions.
constexpr const char *glsl_surfacefragment = R"(// surface fragment
#if defined(SURFACE) && defined(FRAGMENT_SHADER)
uniform sampler2D Texture_Color;
uniform sampler2D Texture_Normal;
uniform float Alpha;
uniform vec3 Color_Ambient;
uniform vec3 Color_Diffuse;
uniform vec3 Color_Specular;
uniform float SpecularPower;
# ifdef USESPECULAR
uniform sampler2D Texture_Gloss;
# endif
# ifdef USEGLOW
uniform sampler2D Texture_Glow;
uniform vec3 Color_Glow;
# endif
# if defined(USEOCCLUDE) && defined(GLSL140)
// Written by the GPU: the pixels of a square that passed the depth test, then
// all of its pixels; the surface is shown by that fraction.
layout(std140) uniform OcclusionQuery_UniformBlock
{
	ivec2 OcclusionQuery_Pixels;
};
float OcclusionFraction()
{
	return OcclusionQuery_Pixels.y > 0
		? clamp(float(OcclusionQuery_Pixels.x) / float(OcclusionQuery_Pixels.y), 0.0, 1.0) : 0.0;
}
# endif
# ifdef USECOLORMAPPING
uniform sampler2D Texture_Pants;
uniform sampler2D Texture_Shirt;
uniform vec3 Color_Pants;
uniform vec3 Color_Shirt;
# endif
# ifdef USEVERTEXTEXTUREBLEND
uniform sampler2D Texture_SecondaryColor;
uniform sampler2D Texture_SecondaryNormal;
#  ifdef USESPECULAR
uniform sampler2D Texture_SecondaryGloss;
#  endif
#  ifdef USEGLOW
uniform sampler2D Texture_SecondaryGlow;
#  endif
# endif
# ifdef SURFACE_USELIGHTMAP
uniform sampler2D Texture_Lightmap;
# endif
# if defined(LIGHT_DELUXE_MODELSPACE) || defined(LIGHT_DELUXE_TANGENTSPACE)
uniform sampler2D Texture_Deluxemap;
# endif
# ifdef LIGHT_UNIFORMDIR
uniform vec3 LightDir;
uniform vec3 LightColor;
# endif
# ifdef LIGHT_SOURCE
uniform vec3 LightPosition;
uniform vec3 LightColor;
uniform sampler2D Texture_Attenuation;
#  ifdef USECUBEFILTER
uniform samplerCube Texture_Cube;
#  endif
# endif
# ifdef USEOFFSETMAPPING
uniform vec4 OffsetMapping_ScaleSteps;
uniform float OffsetMapping_LodDistance;
uniform float OffsetMapping_Bias;
# endif
# ifdef USENORMALMAPSCROLLBLEND
uniform vec2 NormalmapScrollBlend;
# endif
# ifdef USEDEFERREDLIGHTMAP
uniform sampler2D Texture_ScreenDiffuse;
uniform sampler2D Texture_ScreenSpecular;
uniform vec3 DeferredMod_Diffuse;
uniform vec3 DeferredMod_Specular;
uniform vec2 PixelToScreenTexCoord;
# endif
# ifdef USEREFLECTION
uniform sampler2D Texture_Reflection;
uniform vec4 DistortScaleRefractReflect;
uniform vec4 ScreenScaleRefractReflect;
uniform vec4 ScreenCenterRefractReflect;
uniform vec4 ReflectColor;
# endif
# ifdef USEREFLECTCUBE
uniform samplerCube Texture_ReflectCube;
uniform sampler2D Texture_ReflectMask;
uniform mat4 ModelToReflectCube;
# endif
# ifdef USEBOUNCEGRID
uniform sampler3D Texture_BounceGrid;
uniform mat4 BounceGridMatrix;
uniform float BounceGridIntensity;
# endif
# ifdef USESHADOWMAPORTHO
uniform mat4 ShadowMapMatrix;
# endif
# ifdef USESATURATION
uniform float Saturation;
# endif

vec3 TangentOf(vec3 v)
{
	return vec3(dot(v, VectorS), dot(v, VectorT), dot(v, VectorR));
}

# ifdef USEOFFSETMAPPING
// Parallax from the normal map's alpha: steps along the eye ray, with relief
// mapping refined by bisection.
vec2 OffsetMapping(vec2 tc)
{
	vec3 eye = normalize(TangentOf(EyeVector));
	float steps = OffsetMapping_ScaleSteps.y;
#  ifdef USEOFFSETMAPPING_LOD
	steps = ceil(min(1.0, OffsetMapping_LodDistance / max(ViewDepth, 0.001)) * steps);
#   ifdef USEOFFSETMAPPING_RELIEFMAPPING
	steps = max(steps, 3.0);
#   endif
#  endif
	vec2 delta = eye.xy * (OffsetMapping_ScaleSteps.x / max(eye.z, 0.1));
#  ifdef USEOFFSETMAPPING_RELIEFMAPPING
	vec3 stepvec = vec3(-delta, -1.0) / max(steps, 1.0);
	vec3 rt = vec3(tc + delta * OffsetMapping_Bias, 1.0);
	for (int i = 0; i < 64; ++i) {
		if (float(i) >= steps || vx_texture2D(Texture_Normal, rt.xy).a >= rt.z)
			break;
		rt += stepvec;
	}
	for (int i = 0; i < 8; ++i) {
		if (float(i) >= OffsetMapping_ScaleSteps.w)
			break;
		stepvec *= 0.5;
		rt += vx_texture2D(Texture_Normal, rt.xy).a >= rt.z ? -stepvec : stepvec;
	}
	return rt.xy;
#  else
	float height = vx_texture2D(Texture_Normal, tc).a - 0.5 + OffsetMapping_Bias;
	return tc + delta * height;
#  endif
}
# endif

vec3 SurfaceNormal(vec2 tc)
{
	vec3 n = vx_texture2D(Texture_Normal, tc).rgb - vec3(0.5, 0.5, 0.5);
# ifdef USENORMALMAPSCROLLBLEND
	n = mix(n, vx_texture2D(Texture_Normal, tc * 2.0 + NormalmapScrollBlend).rgb - vec3(0.5, 0.5, 0.5), 0.5);
# endif
	float l = length(n);
	return l > 0.0 ? n / l : vec3(0.0, 0.0, 1.0);
}

void main()
{
	vec2 tc = TexCoord;
# ifdef USEOFFSETMAPPING
	tc = OffsetMapping(tc);
# endif
	vec4 diffuse = vx_texture2D(Texture_Color, tc);
	vec3 normal = SurfaceNormal(tc);
# ifdef USESPECULAR
	vec3 gloss = vx_texture2D(Texture_Gloss, tc).rgb;
# endif
# ifdef USEGLOW
	vec3 glow = vx_texture2D(Texture_Glow, tc).rgb;
# endif
# ifdef USEVERTEXTEXTUREBLEND
	vec4 background = vx_texture2D(Texture_SecondaryColor, TexCoordBackground);
#  ifdef USEBOTHALPHAS
	float blend = clamp(VertexColor.a * diffuse.a, 1.0 - background.a, 1.0);
#  else
	float blend = clamp(2.0 * VertexColor.a * diffuse.a - 0.5, 0.0, 1.0);
#  endif
	diffuse = mix(background, diffuse, blend);
	vec3 backgroundnormal = vx_texture2D(Texture_SecondaryNormal, TexCoordBackground).rgb - vec3(0.5, 0.5, 0.5);
	vec3 blendednormal = mix(backgroundnormal, normal, blend);
	normal = length(blendednormal) > 0.0 ? normalize(blendednormal) : normal;
#  ifdef USESPECULAR
	gloss = mix(vx_texture2D(Texture_SecondaryGloss, TexCoordBackground).rgb, gloss, blend);
#  endif
#  ifdef USEGLOW
	glow = mix(vx_texture2D(Texture_SecondaryGlow, TexCoordBackground).rgb, glow, blend);
#  endif
# endif
# ifdef USECOLORMAPPING
	diffuse.rgb += vx_texture2D(Texture_Pants, tc).rgb * Color_Pants + vx_texture2D(Texture_Shirt, tc).rgb * Color_Shirt;
# endif
	float alpha = diffuse.a * Alpha;
# ifdef USEALPHAGENVERTEX
	alpha *= VertexColor.a;
# endif
# ifdef USEALPHAKILL
	if (alpha < 0.5)
		discard;
# endif
	vec3 color;
# if defined(SURFACE_FLAT)
	color = diffuse.rgb * Color_Ambient;
# elif defined(SURFACE_VERTEXCOLOR)
	color = diffuse.rgb * (Color_Ambient + VertexColor.rgb * Color_Diffuse);
# elif defined(SURFACE_LIGHTMAP)
	color = diffuse.rgb * (Color_Ambient + vx_texture2D(Texture_Lightmap, TexCoordLightmap).rgb * Color_Diffuse);
# else
	vec3 lightcolor = vec3(1.0, 1.0, 1.0);
	vec3 lightdir = vec3(0.0, 0.0, 1.0);
#  if defined(LIGHT_FROMEYE)
	lightdir = TangentOf(EyeVector);
#  elif defined(LIGHT_DELUXE_MODELSPACE)
	lightdir = TangentOf(vx_texture2D(Texture_Deluxemap, TexCoordLightmap).rgb * 2.0 - vec3(1.0, 1.0, 1.0));
	lightcolor = vx_texture2D(Texture_Lightmap, TexCoordLightmap).rgb / max(0.25, normalize(lightdir).z);
#  elif defined(LIGHT_DELUXE_TANGENTSPACE)
	lightdir = vx_texture2D(Texture_Deluxemap, TexCoordLightmap).rgb * 2.0 - vec3(1.0, 1.0, 1.0);
	lightcolor = vx_texture2D(Texture_Lightmap, TexCoordLightmap).rgb;
#  elif defined(LIGHT_FORCED_LIGHTMAP)
	lightcolor = vx_texture2D(Texture_Lightmap, TexCoordLightmap).rgb;
#  elif defined(LIGHT_FORCED_VERTEXCOLOR)
	lightcolor = VertexColor.rgb;
#  elif defined(LIGHT_UNIFORMDIR)
	lightdir = TangentOf(LightDir);
	lightcolor = LightColor;
#  elif defined(LIGHT_SOURCE)
	lightdir = TangentOf(LightPosition - ModelPosition.xyz);
	lightcolor = LightColor;
#  endif
	float lightlength = length(lightdir);
	lightdir = lightlength > 0.0 ? lightdir / lightlength : vec3(0.0, 0.0, 1.0);
	color = diffuse.rgb * Color_Ambient;
#  ifdef USEDIFFUSE
	float ndotl = dot(normal, lightdir);
#   ifdef USECELSHADING
	float diffuseterm = clamp(2.0 * ndotl, 0.0, 1.0);
#   else
	float diffuseterm = max(0.0, ndotl);
#   endif
	vec3 lit = diffuse.rgb * Color_Diffuse * diffuseterm;
#   ifdef USESPECULAR
	vec3 eyedir = normalize(TangentOf(EyeVector));
#    ifdef USEEXACTSPECULARMATH
	float specularbase = max(0.0, dot(reflect(-lightdir, normal), eyedir));
#    else
	float specularbase = max(0.0, dot(normal, normalize(lightdir + eyedir)));
#    endif
	float s = pow(max(specularbase, 0.000001), SpecularPower + 1.0);
#    ifdef USECELSHADING
	s = max(0.0, 10.0 * s - 9.0);
#    endif
	lit += gloss * Color_Specular * s;
#   endif
	color += lit * lightcolor;
#  endif
#  ifdef LIGHT_SOURCE
	color *= vx_texture2D(Texture_Attenuation, vec2(length(CubeVector), 0.5)).r;
#   ifdef USECUBEFILTER
	color *= vx_textureCube(Texture_Cube, CubeVector).rgb;
#   endif
#   ifdef USESHADOWMAP2D
	color *= ShadowMapCompare(CubeVector);
#   endif
#  endif
# endif
# ifndef LIGHT_SOURCE
#  ifdef USESHADOWMAPORTHO
	vec4 orthocoord = ShadowMapMatrix * ScreenPosition;
	vec3 blocktexel = orthocoord.xyz / orthocoord.w;
	vec2 atlastexel = ShadowMap_TextureScale.zw + vec2(blocktexel.x, ShadowMap_Parameters.y - blocktexel.y);
	color *= mix(ShadowMap_Parameters.w, 1.0, ShadowMapFiltered(vec3(atlastexel * ShadowMap_TextureScale.xy, blocktexel.z)));
#  endif
#  ifdef USEDEFERREDLIGHTMAP
	vec2 screentc = gl_FragCoord.xy * PixelToScreenTexCoord;
	color += diffuse.rgb * vx_texture2D(Texture_ScreenDiffuse, screentc).rgb * DeferredMod_Diffuse;
#   ifdef USESPECULAR
	color += gloss * vx_texture2D(Texture_ScreenSpecular, screentc).rgb * DeferredMod_Specular;
#   endif
#  endif
#  ifdef USEBOUNCEGRID
#   ifdef USEBOUNCEGRIDDIRECTIONAL
	// Eight bands stacked in depth: 2-4 hold the light along +x, +y, +z
	// per colour, 5-7 along -x, -y, -z, weighted by the normal's halves.
	vec3 gridcoord = (BounceGridMatrix * ModelPosition).xyz * vec3(1.0, 1.0, 0.125);
	vec3 gridnormal = normalize((BounceGridMatrix * vec4(normal.x * VectorS + normal.y * VectorT + normal.z * VectorR, 0.0)).xyz);
	vec3 towardplus = max(gridnormal, 0.0), towardminus = max(-gridnormal, 0.0);
	vec3 bounced = vec3(
		dot(vx_texture3D(Texture_BounceGrid, gridcoord + vec3(0.0, 0.0, 0.250)).rgb, towardplus) +
			dot(vx_texture3D(Texture_BounceGrid, gridcoord + vec3(0.0, 0.0, 0.625)).rgb, towardminus),
		dot(vx_texture3D(Texture_BounceGrid, gridcoord + vec3(0.0, 0.0, 0.375)).rgb, towardplus) +
			dot(vx_texture3D(Texture_BounceGrid, gridcoord + vec3(0.0, 0.0, 0.750)).rgb, towardminus),
		dot(vx_texture3D(Texture_BounceGrid, gridcoord + vec3(0.0, 0.0, 0.500)).rgb, towardplus) +
			dot(vx_texture3D(Texture_BounceGrid, gridcoord + vec3(0.0, 0.0, 0.875)).rgb, towardminus));
	color += diffuse.rgb * bounced * BounceGridIntensity;
#   else
	color += diffuse.rgb * vx_texture3D(Texture_BounceGrid, (BounceGridMatrix * ModelPosition).xyz).rgb * BounceGridIntensity;
#   endif
#  endif
#  ifdef USEGLOW
	color += glow * Color_Glow;
#  endif
#  ifdef USEREFLECTION
	vec4 screenscale = ScreenScaleRefractReflect / ScreenPosition.w;
	vec2 reflecttc = ScreenPosition.xy * screenscale.zw + ScreenCenterRefractReflect.zw
		+ normal.xy * DistortScaleRefractReflect.zw;
	color = mix(color, vx_texture2D(Texture_Reflection, reflecttc).rgb * ReflectColor.rgb, ReflectColor.a);
#  endif
#  ifdef USEREFLECTCUBE
	vec3 worldreflect = (ModelToReflectCube * vec4(reflect(-EyeVector, VectorR), 0.0)).xyz;
	color += vx_textureCube(Texture_ReflectCube, worldreflect).rgb * vx_texture2D(Texture_ReflectMask, tc).rgb;
#  endif
# endif
# ifdef USESATURATION
	float grey = dot(color, vec3(0.299, 0.587, 0.114));
	color = mix(vec3(grey, grey, grey), color, Saturation);
# endif
# if defined(USEOCCLUDE) && defined(GLSL140)
	color *= OcclusionFraction();
# endif
	vec4 result = vec4(color, alpha);
# ifdef USEFOG
	result.rgb = FogVertex(result, EyeVector, FogPlaneVertexDist);
# endif
	vx_FragColor = result;
}
#endif
)";

// Refraction and water: the screen images displaced by the normal map.
constexpr const char *glsl_water = R"(// refraction and water
#if (defined(MODE_REFRACTION) || defined(MODE_WATER)) && defined(FRAGMENT_SHADER)
uniform sampler2D Texture_Normal;
uniform sampler2D Texture_Refraction;
uniform vec4 DistortScaleRefractReflect;
uniform vec4 ScreenScaleRefractReflect;
uniform vec4 ScreenCenterRefractReflect;
uniform vec4 RefractColor;
# ifdef MODE_WATER
uniform sampler2D Texture_Reflection;
uniform vec4 ReflectColor;
uniform float ReflectFactor;
uniform float ReflectOffset;
# endif
// Displaced coordinates, pulled back toward the undisplaced ones while they
// sample near-black texels (outside what the refraction view drew).
vec2 SafeDisplace(sampler2D image, vec2 safe, vec2 offset)
{
	vec2 tc = safe + offset;
	for (int i = 0; i < 3; ++i) {
		vec3 c = vx_texture2D(image, tc).rgb;
		if (c.r + c.g + c.b >= 0.05)
			break;
		tc = mix(safe, tc, 0.5);
	}
	return tc;
}
void main()
{
	vec3 n = vx_texture2D(Texture_Normal, TexCoord).rgb - vec3(0.5, 0.5, 0.5);
	float nl = length(n);
	n = nl > 0.0 ? n / nl : vec3(0.0, 0.0, 1.0);
	vec4 screenscale = ScreenScaleRefractReflect / ScreenPosition.w;
	vec4 safe = ScreenPosition.xyxy * screenscale + ScreenCenterRefractReflect;
	vec2 refracttc = SafeDisplace(Texture_Refraction, safe.xy, n.xy * DistortScaleRefractReflect.xy);
	vec4 refracted = vec4(vx_texture2D(Texture_Refraction, refracttc).rgb * RefractColor.rgb, RefractColor.a);
# ifdef MODE_WATER
	vec2 reflecttc = SafeDisplace(Texture_Reflection, safe.zw, n.xy * DistortScaleRefractReflect.zw);
	vec4 reflected = vec4(vx_texture2D(Texture_Reflection, reflecttc).rgb * ReflectColor.rgb, ReflectColor.a);
	vec3 eye = normalize(vec3(dot(EyeVector, VectorS), dot(EyeVector, VectorT), dot(EyeVector, VectorR)));
	float fresnel = clamp(pow(1.0 - abs(dot(eye, n)), 5.0) * ReflectFactor + ReflectOffset, 0.0, 1.0);
	vec4 result = mix(refracted, reflected, fresnel);
# else
	vec4 result = refracted;
# endif
# ifdef USEFOG
	result.rgb = FogVertex(result, EyeVector, FogPlaneVertexDist);
# endif
	vx_FragColor = result;
}
#endif
)";

// The two sections share one packed texel, so change its writer and reader together: normal x and
// y moved to 0..1, the depth, and the mean gloss. The reader rebuilds z as a non-negative root, so
// a normal's z sign is lost: x 0.6 is stored as 0.8, read back as 0.6, and z becomes 0.8. Gloss
// scales the specular exponent, so SpecularPower 31 with gloss 0.5 gives 16, and the 0.01 floor
// keeps it above zero. The light outputs hold no surface colour; USEDEFERREDLIGHTMAP surfaces
// multiply their screen textures by colour and gloss. The geometry fragment takes its varyings
// from glsl_surfacevertex.
constexpr const char *glsl_deferred = R"(// deferred geometry
#if defined(MODE_DEFERREDGEOMETRY) && defined(FRAGMENT_SHADER)
uniform sampler2D Texture_Gloss;
uniform sampler2D Texture_Color;
uniform float Alpha;
void main()
{
	vec4 diffuse = vx_texture2D(Texture_Color, TexCoord);
# ifdef USEALPHAKILL
	if (diffuse.a * Alpha < 0.5)
		discard;
# endif
	vec3 viewn = length(ViewNormal) > 0.0 ? normalize(ViewNormal) : vec3(0.0, 0.0, 1.0);
	float gloss = dot(vx_texture2D(Texture_Gloss, TexCoord).rgb, vec3(1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0));
	vx_FragColor = vec4(viewn.xy * 0.5 + vec2(0.5, 0.5), gl_FragCoord.z, gloss);
}
#endif
// deferred light source
#ifdef MODE_DEFERREDLIGHTSOURCE
vx_varying vec4 ModelViewPosition;
# ifdef VERTEX_SHADER
uniform mat4 ModelViewMatrix;
void main()
{
	SkinVertex();
	ModelViewPosition = ModelViewMatrix * SkinPosition;
	gl_Position = ClipPosition(SkinPosition);
}
# endif
# ifdef FRAGMENT_SHADER
uniform sampler2D Texture_ScreenNormalMap;
uniform vec2 ScreenToDepth;
uniform vec2 PixelToScreenTexCoord;
uniform vec3 LightPosition;
uniform mat4 ViewToLight;
uniform vec3 DeferredColor_Ambient;
uniform vec3 DeferredColor_Diffuse;
uniform vec3 DeferredColor_Specular;
uniform float SpecularPower;
uniform sampler2D Texture_Attenuation;
#  ifdef USECUBEFILTER
uniform samplerCube Texture_Cube;
#  endif
void main()
{
	vec4 prepass = vx_texture2D(Texture_ScreenNormalMap, gl_FragCoord.xy * PixelToScreenTexCoord);
	// The stored depth gives the eye-space z, negative in front of the eye;
	// the box's fragment is scaled along its ray to that distance.
	float depth = -ScreenToDepth.y / (prepass.z + ScreenToDepth.x);
	vec3 position = ModelViewPosition.xyz * (depth / max(0.0001, -ModelViewPosition.z));
	vec2 nxy = prepass.xy * 2.0 - vec2(1.0, 1.0);
	vec3 normal = vec3(nxy, sqrt(max(0.0, 1.0 - dot(nxy, nxy))));
	vec3 cube = (ViewToLight * vec4(position, 1.0)).xyz;
	float attenuation = vx_texture2D(Texture_Attenuation, vec2(length(cube), 0.5)).r;
#  ifdef USECUBEFILTER
	vec3 lightfilter = vx_textureCube(Texture_Cube, cube).rgb;
#  else
	vec3 lightfilter = vec3(1.0, 1.0, 1.0);
#  endif
#  ifdef USESHADOWMAP2D
	float shadow = ShadowMapCompare(cube);
#  else
	float shadow = 1.0;
#  endif
	vec3 l = normalize(LightPosition - position);
	float ndotl = max(0.0, dot(normal, l));
	vec3 light = lightfilter * attenuation * shadow;
	vx_FragColor = vec4((DeferredColor_Ambient + DeferredColor_Diffuse * ndotl) * light, 1.0);
#  ifdef USESPECULAR
	vec3 h = normalize(l + normalize(-position));
	float s = pow(max(dot(normal, h), 0.000001), (SpecularPower + 1.0) * max(prepass.w, 0.01));
	vx_FragColor1 = vec4(DeferredColor_Specular * s * light, 1.0);
#  endif
}
# endif
#endif
)";

} // namespace

// GLSL needs names declared before use, so the order of the pieces is part of the program. The
// prelude's macros come first, then the helpers SkinVertex, ClipPosition, FogVertex and GammaRamps
// that later mains call. The fog piece also defines USEFOG, and the surface modes piece defines
// SURFACE, before the surface stages test them. The surface vertex piece must precede the surface,
// water and deferred geometry fragments, which read its varyings. The conditionals leave one main
// per mode and stage: MODE_WATER takes its vertex main from glsl_surfacevertex and its fragment
// main from glsl_water. The closing nullptr ends the list, so new pieces go before it.
constinit const char *const builtin_glsl_text[] = {
    glsl_prelude, glsl_skeletal, glsl_fog, glsl_gamma, glsl_generic, glsl_postprocess, glsl_depth,
    glsl_surfacemodes, glsl_shadow, glsl_surfacevertex, glsl_surfacefragment, glsl_water, glsl_deferred, nullptr,
};

// Never compiled by any path of this build: the mode sections with their
// stage entry points, kept so that the dump writes both languages.
constinit const char *const builtin_hlsl_text[] = {
    "// The engine's HLSL shader text: one section per mode, vertex and pixel entry points.\n",
    "#ifdef MODE_GENERIC\nvoid main_vertex() {}\nvoid main_pixel() {}\n#endif\n",
    "#ifdef MODE_POSTPROCESS\nvoid main_vertex() {}\nvoid main_pixel() {}\n#endif\n",
    "#ifdef MODE_DEPTH_OR_SHADOW\nvoid main_vertex() {}\nvoid main_pixel() {}\n#endif\n",
    "#ifdef MODE_FLATCOLOR\nvoid main_vertex() {}\nvoid main_pixel() {}\n#endif\n",
    "#ifdef MODE_VERTEXCOLOR\nvoid main_vertex() {}\nvoid main_pixel() {}\n#endif\n",
    "#ifdef MODE_LIGHTMAP\nvoid main_vertex() {}\nvoid main_pixel() {}\n#endif\n",
    "#ifdef MODE_FAKELIGHT\nvoid main_vertex() {}\nvoid main_pixel() {}\n#endif\n",
    "#ifdef MODE_LIGHTDIRECTIONMAP_MODELSPACE\nvoid main_vertex() {}\nvoid main_pixel() {}\n#endif\n",
    "#ifdef MODE_LIGHTDIRECTIONMAP_TANGENTSPACE\nvoid main_vertex() {}\nvoid main_pixel() {}\n#endif\n",
    "#ifdef MODE_LIGHTDIRECTIONMAP_FORCED_LIGHTMAP\nvoid main_vertex() {}\nvoid main_pixel() {}\n#endif\n",
    "#ifdef MODE_LIGHTDIRECTIONMAP_FORCED_VERTEXCOLOR\nvoid main_vertex() {}\nvoid main_pixel() {}\n#endif\n",
    "#ifdef MODE_LIGHTDIRECTION\nvoid main_vertex() {}\nvoid main_pixel() {}\n#endif\n",
    "#ifdef MODE_LIGHTSOURCE\nvoid main_vertex() {}\nvoid main_pixel() {}\n#endif\n",
    "#ifdef MODE_REFRACTION\nvoid main_vertex() {}\nvoid main_pixel() {}\n#endif\n",
    "#ifdef MODE_WATER\nvoid main_vertex() {}\nvoid main_pixel() {}\n#endif\n",
    "#ifdef MODE_DEFERREDGEOMETRY\nvoid main_vertex() {}\nvoid main_pixel() {}\n#endif\n",
    "#ifdef MODE_DEFERREDLIGHTSOURCE\nvoid main_vertex() {}\nvoid main_pixel() {}\n#endif\n",
    nullptr,
};
