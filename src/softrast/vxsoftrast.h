// vxsoftrast.h - the software rasteriser's command interface. Today it keeps
// the state it is given, its render targets and a texture store with every mip
// level; clears, texture updates and copies, and reads work on those buffers.
// Triangles are counted, not rasterised, and nothing is queued to workers, so
// VXSOFTRAST_Finish returns at once.
#pragma once
#include <cstdint>

constexpr int VXSOFT_MAXUNITS = 16;
constexpr int VXSOFT_MAXTARGETS = 4;
constexpr int VXSOFT_UNIFORMS = 107;       // slots of four floats
constexpr int VXSOFT_UNIFORM_MODELVIEWPROJECTIONMATRIX = 86;   // a matrix takes four slots
constexpr int VXSOFT_UNIFORM_MODELVIEWMATRIX = 90;

// Texture flags of VXSOFTRAST_Texture_New: a format in the low 4 bits, then options.
constexpr int VXSOFT_TEXFMT_BGRA8 = 0;
constexpr int VXSOFT_TEXFMT_DEPTH = 1;
constexpr int VXSOFT_TEXFMT_RGBA8 = 2;
constexpr int VXSOFT_TEXFMT_ALPHA8 = 3;
constexpr int VXSOFT_TEXFMT_RGBA16F = 4;
constexpr int VXSOFT_TEXFMT_RGBA32F = 5;
constexpr int VXSOFT_TEXFMT_MASK = 0x0f;
constexpr int VXSOFT_TEXFLAG_MIPMAP = 0x10;
constexpr int VXSOFT_TEXFLAG_CUBEMAP = 0x20;
constexpr int VXSOFT_TEXFLAG_USEALPHA = 0x40;
constexpr int VXSOFT_TEXFLAG_CLAMPTOEDGE = 0x80;

struct vxsoft_texcoordarray_t {
    int components = 0;
    int stride = 0;                        // bytes
    const float *pointer = nullptr;
};

// What the rasteriser was last told: the state its draws would use.
struct vxsoft_state_t {
    int viewport[4] = {};                  // x, y, width, height
    int colormask[4] = {};
    int depthtest = 0;
    int scissortest = 0;
    float scissor[4] = {};
    int blendfunc[2] = {};                 // source, destination: GL enum values
    int blendsubtract = 0;
    int depthmask = 0;
    int depthfunc = 0;
    float depthrange[2] = {};
    float polygonoffset[2] = {};
    int cullface = 0;                      // GL face enum, 0 = none
    float clipplane[4] = {0, 0, 0, 1};     // clip-space plane; (0, 0, 0, 1) clips nothing
    float color[4] = {};
    const float *vertexpointer = nullptr;
    int vertexstride = 0;
    const float *colorpointer = nullptr;
    int colorstride = 0;
    vxsoft_texcoordarray_t texcoords[VXSOFT_MAXUNITS];
    int textures[VXSOFT_MAXUNITS] = {};    // bound handles, 0 = none
    int targetwidth = 0;
    int targetheight = 0;
    unsigned int *targetdepth = nullptr;   // 4 bytes a pixel
    unsigned int *targetcolor[VXSOFT_MAXTARGETS] = {};   // 32-bit BGRA, first row at the top
    float uniform4f[VXSOFT_UNIFORMS * 4] = {};
    int shadermode = 0;                    // the selected shader: mode 0..16,
    std::uint32_t shaderpermutation = 0;   // its 32 permutation bits
    int shaderexactspecular = 0;
    int draws = 0;                         // DrawTriangles calls received
    int drawtriangles = 0;
    const char *errorstring = "";          // why the last refused request was refused
};

extern vxsoft_state_t vxsoft;

// Starts with the window's buffers (owned by the caller) as targets; negative on failure.
int VXSOFTRAST_Init(int width, int height, int numthreads, int interlace, unsigned int *colorpixels,
                    unsigned int *depthpixels);
// Frees every texture and forgets all state.
void VXSOFTRAST_Shutdown();

void VXSOFTRAST_Viewport(int x, int y, int width, int height);
void VXSOFTRAST_ClearColor(float r, float g, float b, float a);
void VXSOFTRAST_ClearDepth(float d);
void VXSOFTRAST_ColorMask(int r, int g, int b, int a);
void VXSOFTRAST_DepthTest(int enable);
void VXSOFTRAST_ScissorTest(int enable);
void VXSOFTRAST_Scissor(float x, float y, float width, float height);
void VXSOFTRAST_BlendFunc(int sfactor, int dfactor);
void VXSOFTRAST_BlendSubtract(int enable);
void VXSOFTRAST_DepthMask(int enable);
void VXSOFTRAST_DepthFunc(int func);
void VXSOFTRAST_DepthRange(float nearfrac, float farfrac);
void VXSOFTRAST_PolygonOffset(float factor, float units);
void VXSOFTRAST_CullFace(int face);
// The user clip plane in clip space: points with a x + b y + c z + d w < 0 are cut.
void VXSOFTRAST_ClipPlane(float a, float b, float c, float d);
void VXSOFTRAST_Color4f(float r, float g, float b, float a);
void VXSOFTRAST_SetVertexPointer(const float *vertex3f, int stride);
void VXSOFTRAST_SetColorPointer(const float *color4f, int stride);
void VXSOFTRAST_SetTexCoordPointer(int unit, int components, int stride, const float *texcoordf);
void VXSOFTRAST_SetTexture(int unit, int handle);
// Selects the shader by mode and permutation bits; kept until shading is done.
void VXSOFTRAST_SetShader(int mode, std::uint32_t permutation, int exactspecular);
// Sets one uniform slot to four floats.
void VXSOFTRAST_Uniform4f(int slot, float x, float y, float z, float w);
// Sets count matrices of 16 floats from slot on, four slots each; transpose
// turns each one over.
void VXSOFTRAST_UniformMatrix4fv(int slot, int count, bool transpose, const float *v);
void VXSOFTRAST_DrawTriangles(int firstvertex, int numvertices, int numtriangles, const int *element3i,
                              const unsigned short *element3s);
void VXSOFTRAST_SetRenderTargets(int width, int height, unsigned int *depthpixels, unsigned int *colorpixels0,
                                 unsigned int *colorpixels1, unsigned int *colorpixels2,
                                 unsigned int *colorpixels3);
void VXSOFTRAST_CopyRectangleToTexture(int handle, int mip, int tx, int ty, int sx, int sy, int width, int height);
// Reads the colour target as BGRA bytes, rows bottom-up; pixels outside it are left as they were.
void VXSOFTRAST_GetPixelsBGRA(int x, int y, int width, int height, unsigned char *outpixels);
void VXSOFTRAST_Finish();

int VXSOFTRAST_Texture_New(int flags, int width, int height, int depth);
void VXSOFTRAST_Texture_Free(int handle);
void VXSOFTRAST_Texture_UpdateFull(int handle, const unsigned char *pixels);
void VXSOFTRAST_Texture_UpdatePartial(int handle, int mip, const unsigned char *pixels, int x, int y, int width,
                                      int height);
void VXSOFTRAST_Texture_Filter(int handle, int filter);
unsigned int *VXSOFTRAST_Texture_GetPixelPointer(int handle, int mip);
int VXSOFTRAST_Texture_GetWidth(int handle, int mip);
int VXSOFTRAST_Texture_GetHeight(int handle, int mip);
