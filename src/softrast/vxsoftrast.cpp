// vxsoftrast.cpp - the software rasteriser's state, targets and texture store.
#include "softrast/vxsoftrast.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <vector>

// Keeps the rasteriser's state in one global, vxsoft, and its textures in a slot vector reached
// through integer handles. The setters only record values, and draws only add to counters; clears,
// copies and pixel reads work directly on the caller's buffers set by VXSOFTRAST_SetRenderTargets.
// Texture calls look a handle up with VXSOFTRAST_Texture_Find, and both update calls rebuild the
// smaller mip levels from level 0. VXSOFTRAST_Init wipes everything before installing its targets,
// so state and textures have to be set up after it. Refused texture requests leave their reason in
// vxsoft.errorstring.
constinit vxsoft_state_t vxsoft = {};

namespace {

// One texture: every mip level of every side, 4 bytes a texel, first row first.
struct vxsofttexture_t {
    int handle = 0;                        // 0 while the slot is free
    int flags = 0;
    int width = 0, height = 0, depth = 0;
    int sides = 1;                         // 6 for a cube map
    int filter = 0;
    std::vector<std::size_t> leveloffsets; // in texels, one per level, into texels
    std::vector<unsigned int> texels;
};

// Slot 0 is never used, so that handle 0 means none.
std::vector<vxsofttexture_t> vxsoft_textures;
// VXSOFTRAST_Shutdown does not reset this, so textures made after a restart go on with new
// generations instead of repeating the first handles.
int vxsoft_generation = 0;

int VXSOFTRAST_Texture_NextGeneration()
{
    // Runs 1, 2, ... 0x7fff and then 1 again; shifted up by 16 it stays below the sign bit.
    vxsoft_generation = vxsoft_generation % 0x7fff + 1;
    return vxsoft_generation;
}

// Slot in bits 0-15, generation 1 to 0x7fff above: never 0 or negative, and a
// freed handle stays unknown after its slot is reused.
vxsofttexture_t *VXSOFTRAST_Texture_Find(int handle)
{
    const std::size_t slot = std::size_t(handle & 0xffff);
    // The size test also covers the empty store before the first texture is made.
    if (handle <= 0 || slot == 0 || slot >= vxsoft_textures.size())
        return nullptr;
    // The whole handle is compared, generation included: after slot 3 of generation 2 (0x20003) is
    // freed and reused, the slot holds another number and the old handle finds nothing. The
    // pointer lasts only until VXSOFTRAST_Texture_New grows the vector.
    return vxsoft_textures[slot].handle == handle ? &vxsoft_textures[slot] : nullptr;
}

int VXSOFTRAST_LevelSize(int size, int level)
{
    // Each level halves the size but never goes below 1: at level 2 a size of 8 gives 2, and a
    // size of 2 gives 1 rather than 0.
    return std::max(1, size >> level);
}

int VXSOFTRAST_LevelCount(const vxsofttexture_t &t)
{
    return int(t.leveloffsets.size());
}

unsigned int *VXSOFTRAST_Level(vxsofttexture_t &t, int level)
{
    // The level is not checked here; callers keep it below VXSOFTRAST_LevelCount.
    return t.texels.data() + t.leveloffsets[std::size_t(level)];
}

std::size_t VXSOFTRAST_LevelTexels(const vxsofttexture_t &t, int level)
{
    // Counts all slices and sides of the level, so a 4 x 4 cube map has 4 * 4 * 1 * 6 = 96 texels
    // at level 0.
    return std::size_t(VXSOFTRAST_LevelSize(t.width, level)) * std::size_t(VXSOFTRAST_LevelSize(t.height, level)) *
           std::size_t(VXSOFTRAST_LevelSize(t.depth, level)) * std::size_t(t.sides);
}

bool VXSOFTRAST_IsPowerOfTwo(int n)
{
    // Clearing the lowest set bit leaves 0 only for a power of two: 8 & 7 is 0, 6 & 5 is 4. Zero
    // passes as well, so the caller tests the range first.
    return (n & (n - 1)) == 0;
}

// The reason a texture of these flags and sides is refused, or null.
const char *VXSOFTRAST_Texture_Refusal(int flags, int width, int height, int depth)
{
    for (int side : {width, height, depth}) {
        if (side < 1 || side > 32768)
            return "VXSOFTRAST_Texture_New: width, height or depth is out of range";
        if (!VXSOFTRAST_IsPowerOfTwo(side))
            return "VXSOFTRAST_Texture_New: width, height or depth is not a power of two";
    }
    // The combinations refused below leave mipmaps to flat textures with one side, so only those
    // have more than one level.
    const bool mipmap = flags & VXSOFT_TEXFLAG_MIPMAP;
    const bool cubemap = flags & VXSOFT_TEXFLAG_CUBEMAP;
    if ((flags & VXSOFT_TEXFMT_MASK) == VXSOFT_TEXFMT_DEPTH && (depth > 1 || cubemap || mipmap))
        return "VXSOFTRAST_Texture_New: depth textures cannot be 3D, cube maps or mipmapped";
    if (depth > 1 && (cubemap || mipmap))
        return "VXSOFTRAST_Texture_New: 3D textures cannot be cube maps or mipmapped";
    if (cubemap && mipmap)
        return "VXSOFTRAST_Texture_New: cube maps cannot be mipmapped";
    return nullptr;
}

// Each texel of a smaller level is the rounded mean of the up to eight texels
// it covers, channel by channel.
void VXSOFTRAST_Texture_ReduceLevel(vxsofttexture_t &t, int level)
{
    // s names the larger source level and d the level being written.
    const int sw = VXSOFTRAST_LevelSize(t.width, level - 1), sh = VXSOFTRAST_LevelSize(t.height, level - 1);
    const int sd = VXSOFTRAST_LevelSize(t.depth, level - 1);
    const int dw = VXSOFTRAST_LevelSize(t.width, level), dh = VXSOFTRAST_LevelSize(t.height, level);
    const int dd = VXSOFTRAST_LevelSize(t.depth, level);
    const unsigned int *src = VXSOFTRAST_Level(t, level - 1);
    unsigned int *dst = VXSOFTRAST_Level(t, level);
    for (int side = 0; side < t.sides; ++side)
        for (int z = 0; z < dd; ++z)
            for (int y = 0; y < dh; ++y)
                for (int x = 0; x < dw; ++x) {
                    // count is the number of texels really summed, as an axis already down to size
                    // 1 has only one texel to give.
                    unsigned int sum[4] = {}, count = 0;
                    for (int k = z * 2; k < std::min(sd, z * 2 + 2); ++k)
                        for (int j = y * 2; j < std::min(sh, y * 2 + 2); ++j)
                            for (int i = x * 2; i < std::min(sw, x * 2 + 2); ++i, ++count) {
                                // Texels lie side by side, slice by slice, row by row; the write
                                // below uses the same order with the smaller sizes.
                                const unsigned int texel = src[((std::size_t(side) * sd + k) * sh + j) * sw + i];
                                for (int c = 0; c < 4; ++c)
                                    sum[c] += texel >> (8 * c) & 0xff;
                            }
                    unsigned int texel = 0;
                    // Adding half of count rounds to nearest: 10, 11, 11 and 11 sum to 43, and (43
                    // + 2) / 4 is 11. Four times 255 still gives 255, so no channel spills into
                    // the next.
                    for (int c = 0; c < 4; ++c)
                        texel |= (sum[c] + count / 2) / count << (8 * c);
                    dst[((std::size_t(side) * dd + z) * dh + y) * dw + x] = texel;
                }
}

void VXSOFTRAST_Texture_BuildLevels(vxsofttexture_t &t)
{
    // Levels must be built in ascending order, since each one is read from the level just before
    // it. With a single level nothing happens.
    for (int level = 1; level < VXSOFTRAST_LevelCount(t); ++level)
        VXSOFTRAST_Texture_ReduceLevel(t, level);
}

unsigned char VXSOFTRAST_ColorByte(float value)
{
    // Clamped before scaling so that the result fits a byte; 0.5 becomes 127.5 and rounds to 128.
    return static_cast<unsigned char>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
}

// The memory row of the colour target that holds row y counted from the bottom.
unsigned int *VXSOFTRAST_TargetRow(int y)
{
    // Memory starts at the top row, so in a target 480 high row 0 is memory row 479. Callers clip
    // y to the target first.
    return vxsoft.targetcolor[0] + std::size_t(vxsoft.targetheight - 1 - y) * std::size_t(vxsoft.targetwidth);
}

// Clips a rectangle at (x, y) to [0, width) x [0, height), moving the source
// origin (sx, sy) along; false when nothing is left.
bool VXSOFTRAST_Clip(int &x, int &y, int &sx, int &sy, int &w, int &h, int width, int height)
{
    // For x = -3 and w = 10 the source origin moves on by 3, 7 columns remain and x becomes 0.
    if (x < 0) { sx -= x; w += x; x = 0; }
    if (y < 0) { sy -= y; h += y; y = 0; }
    // Must follow the left and bottom cuts, which change x and y. A rectangle wholly outside ends
    // with w or h at 0 or below, which the return reports.
    w = std::min(w, width - x);
    h = std::min(h, height - y);
    return w > 0 && h > 0;
}

}  // namespace

int VXSOFTRAST_Init(int width, int height, int, int, unsigned int *colorpixels, unsigned int *depthpixels)
{
    // Bad arguments are turned down before anything is touched, so a failed call leaves the
    // earlier state and textures in place.
    if (width < 1 || height < 1 || !colorpixels || !depthpixels)
        return -1;
    // Has to come before the targets are set, since it would erase them.
    VXSOFTRAST_Shutdown();
    // The depth buffer comes first here, the reverse of this function's own parameter order.
    VXSOFTRAST_SetRenderTargets(width, height, depthpixels, colorpixels, nullptr, nullptr, nullptr);
    VXSOFTRAST_Viewport(0, 0, width, height);
    return 0;
}

void VXSOFTRAST_Shutdown()
{
    // Restores the member defaults, which are not all zero: the clip plane goes back to (0, 0, 0,
    // 1).
    vxsoft = {};
    // The texels go with their textures, so pointers from VXSOFTRAST_Texture_GetPixelPointer end
    // here too. The render targets belong to the caller and are not freed.
    vxsoft_textures = {};
}

void VXSOFTRAST_Viewport(int x, int y, int width, int height)
{
    const int viewport[4] = {x, y, width, height};
    std::copy(viewport, viewport + 4, vxsoft.viewport);
}

void VXSOFTRAST_ClearColor(float r, float g, float b, float a)
{
    if (!vxsoft.targetcolor[0])
        return;
    // Blue takes the low byte and alpha the high one: opaque red is 0xffff0000. Alpha is made
    // unsigned first because a byte promotes to int, where 255 << 24 does not fit.
    const unsigned int texel = VXSOFTRAST_ColorByte(b) | VXSOFTRAST_ColorByte(g) << 8 |
                               VXSOFTRAST_ColorByte(r) << 16 | unsigned(VXSOFTRAST_ColorByte(a)) << 24;
    // Fills the whole of colour target 0; the other targets are not written.
    std::fill_n(vxsoft.targetcolor[0], std::size_t(vxsoft.targetwidth) * std::size_t(vxsoft.targetheight), texel);
}

void VXSOFTRAST_ClearDepth(float d)
{
    if (!vxsoft.targetdepth)
        return;
    // Depth pixels hold the bit pattern of a float, so clearing to 1.0 stores 0x3f800000. Copying
    // the bytes keeps the bits without converting the value to an integer.
    unsigned int bits;
    std::memcpy(&bits, &d, sizeof(bits));
    std::fill_n(vxsoft.targetdepth, std::size_t(vxsoft.targetwidth) * std::size_t(vxsoft.targetheight), bits);
}

void VXSOFTRAST_ColorMask(int r, int g, int b, int a)
{
    // Any nonzero argument is stored as 1.
    const int mask[4] = {r != 0, g != 0, b != 0, a != 0};
    std::copy(mask, mask + 4, vxsoft.colormask);
}

void VXSOFTRAST_DepthTest(int enable) { vxsoft.depthtest = enable; }
void VXSOFTRAST_ScissorTest(int enable) { vxsoft.scissortest = enable; }

void VXSOFTRAST_Scissor(float x, float y, float width, float height)
{
    const float scissor[4] = {x, y, width, height};
    std::copy(scissor, scissor + 4, vxsoft.scissor);
}

void VXSOFTRAST_BlendFunc(int sfactor, int dfactor)
{
    vxsoft.blendfunc[0] = sfactor;
    vxsoft.blendfunc[1] = dfactor;
}

void VXSOFTRAST_BlendSubtract(int enable) { vxsoft.blendsubtract = enable; }
void VXSOFTRAST_DepthMask(int enable) { vxsoft.depthmask = enable; }
void VXSOFTRAST_DepthFunc(int func) { vxsoft.depthfunc = func; }

void VXSOFTRAST_DepthRange(float nearfrac, float farfrac)
{
    vxsoft.depthrange[0] = nearfrac;
    vxsoft.depthrange[1] = farfrac;
}

void VXSOFTRAST_PolygonOffset(float factor, float units)
{
    vxsoft.polygonoffset[0] = factor;
    vxsoft.polygonoffset[1] = units;
}

void VXSOFTRAST_CullFace(int face) { vxsoft.cullface = face; }

void VXSOFTRAST_ClipPlane(float a, float b, float c, float d)
{
    vxsoft.clipplane[0] = a;
    vxsoft.clipplane[1] = b;
    vxsoft.clipplane[2] = c;
    vxsoft.clipplane[3] = d;
}

void VXSOFTRAST_Color4f(float r, float g, float b, float a)
{
    const float color[4] = {r, g, b, a};
    std::copy(color, color + 4, vxsoft.color);
}

void VXSOFTRAST_SetShader(int mode, std::uint32_t permutation, int exactspecular)
{
    vxsoft.shadermode = mode;
    vxsoft.shaderpermutation = permutation;
    vxsoft.shaderexactspecular = exactspecular;
}

void VXSOFTRAST_Uniform4f(int slot, float x, float y, float z, float w)
{
    assert(slot >= 0 && slot < VXSOFT_UNIFORMS);
    // A slot is four floats, so slot 86 starts at float 344.
    float *out = vxsoft.uniform4f + slot * 4;
    out[0] = x;
    out[1] = y;
    out[2] = z;
    out[3] = w;
}

void VXSOFTRAST_UniformMatrix4fv(int slot, int count, bool transpose, const float *v)
{
    // Each matrix needs four whole slots: one set at slot 90 fills 90 to 93, and 103 is the last
    // slot where one fits in 107.
    assert(slot >= 0 && count >= 0 && slot + count * 4 <= VXSOFT_UNIFORMS);
    float *out = vxsoft.uniform4f + slot * 4;
    // Transposing swaps the row and column of the index: out[1] comes from v[4], and out[4] from
    // v[1].
    for (int matrix = 0; matrix < count; ++matrix, v += 16, out += 16)
        for (int i = 0; i < 16; ++i)
            out[i] = transpose ? v[(i % 4) * 4 + i / 4] : v[i];
}

void VXSOFTRAST_SetVertexPointer(const float *vertex3f, int stride)
{
    // Only the address is kept, here and for the colour and texture coordinate arrays; no vertex
    // data is copied.
    vxsoft.vertexpointer = vertex3f;
    vxsoft.vertexstride = stride;
}

void VXSOFTRAST_SetColorPointer(const float *color4f, int stride)
{
    vxsoft.colorpointer = color4f;
    vxsoft.colorstride = stride;
}

void VXSOFTRAST_SetTexCoordPointer(int unit, int components, int stride, const float *texcoordf)
{
    // A unit outside 0 to 15 is ignored without an error, as it is in VXSOFTRAST_SetTexture.
    if (unit >= 0 && unit < VXSOFT_MAXUNITS)
        vxsoft.texcoords[unit] = {.components = components, .stride = stride, .pointer = texcoordf};
}

void VXSOFTRAST_SetTexture(int unit, int handle)
{
    // The handle is stored without a lookup, and freeing a texture does not clear the units that
    // name it.
    if (unit >= 0 && unit < VXSOFT_MAXUNITS)
        vxsoft.textures[unit] = handle;
}

void VXSOFTRAST_DrawTriangles(int, int, int numtriangles, const int *, const unsigned short *)
{
    // Only the triangle count is used; the vertex range and both index arrays go unread.
    ++vxsoft.draws;
    vxsoft.drawtriangles += numtriangles;
}

void VXSOFTRAST_SetRenderTargets(int width, int height, unsigned int *depthpixels, unsigned int *colorpixels0,
                                 unsigned int *colorpixels1, unsigned int *colorpixels2, unsigned int *colorpixels3)
{
    // One size applies to the depth buffer and all colour targets. A null depth or first colour
    // pointer is accepted, and the calls that need it then do nothing.
    vxsoft.targetwidth = width;
    vxsoft.targetheight = height;
    vxsoft.targetdepth = depthpixels;
    unsigned int *const targets[VXSOFT_MAXTARGETS] = {colorpixels0, colorpixels1, colorpixels2, colorpixels3};
    std::copy(targets, targets + VXSOFT_MAXTARGETS, vxsoft.targetcolor);
}

void VXSOFTRAST_CopyRectangleToTexture(int handle, int mip, int tx, int ty, int sx, int sy, int width, int height)
{
    vxsofttexture_t *t = VXSOFTRAST_Texture_Find(handle);
    if (!t || !vxsoft.targetcolor[0] || mip < 0 || mip >= VXSOFTRAST_LevelCount(*t))
        return;
    const int levelwidth = VXSOFTRAST_LevelSize(t->width, mip), levelheight = VXSOFTRAST_LevelSize(t->height, mip);
    // Two clips, first against the target and then against the texture level, each moving the
    // other side's origin along. With sx = -2, tx = 0 and width 8, the first leaves sx = 0, tx = 2
    // and width 6.
    if (!VXSOFTRAST_Clip(sx, sy, tx, ty, width, height, vxsoft.targetwidth, vxsoft.targetheight) ||
        !VXSOFTRAST_Clip(tx, ty, sx, sy, width, height, levelwidth, levelheight))
        return;
    unsigned int *level = VXSOFTRAST_Level(*t, mip);
    // Target rows are counted from the bottom, so the lowest copied row lands in the first texture
    // row written. Other mip levels keep their contents; nothing is rebuilt here.
    for (int row = 0; row < height; ++row)
        std::copy_n(VXSOFTRAST_TargetRow(sy + row) + sx, width, level + std::size_t(ty + row) * levelwidth + tx);
}

void VXSOFTRAST_GetPixelsBGRA(int x, int y, int width, int height, unsigned char *outpixels)
{
    // Saved before clipping changes width, because the caller's rows stay this many pixels apart.
    const int outwidth = width;
    int ox = 0, oy = 0;
    if (!vxsoft.targetcolor[0] || !VXSOFTRAST_Clip(x, y, ox, oy, width, height, vxsoft.targetwidth,
                                                   vxsoft.targetheight))
        return;
    // With x = -2 and width 10, ox becomes 2 and 8 pixels are written to each row, leaving its
    // first two alone.
    for (int row = 0; row < height; ++row)
        std::memcpy(outpixels + (std::size_t(oy + row) * outwidth + ox) * 4, VXSOFTRAST_TargetRow(y + row) + x,
                    std::size_t(width) * 4);
}

void VXSOFTRAST_Finish()
{
}

int VXSOFTRAST_Texture_New(int flags, int width, int height, int depth)
{
    if (const char *refusal = VXSOFTRAST_Texture_Refusal(flags, width, height, depth)) {
        vxsoft.errorstring = refusal;
        return 0;
    }
    // Creates the reserved slot 0, so the search below can start at 1.
    if (vxsoft_textures.empty())
        vxsoft_textures.resize(1);
    // Takes the lowest free slot, and ends one past the last when none is free.
    std::size_t slot = 1;
    while (slot < vxsoft_textures.size() && vxsoft_textures[slot].handle)
        ++slot;
    // The slot has to fit the handle's low 16 bits; this is tested before the vector grows.
    if (slot > 0xffff) {
        vxsoft.errorstring = "VXSOFTRAST_Texture_New: out of texture slots";
        return 0;
    }
    // Growing may move the stored textures, so a vxsofttexture_t pointer must not be held across
    // this call.
    if (slot == vxsoft_textures.size())
        vxsoft_textures.emplace_back();
    vxsofttexture_t &t = vxsoft_textures[slot];
    t = {};
    t.handle = int(slot) | VXSOFTRAST_Texture_NextGeneration() << 16;
    t.flags = flags;
    // The sizes and sides must be set before the loop below, as VXSOFTRAST_LevelTexels reads them.
    t.width = width;
    t.height = height;
    t.depth = depth;
    t.sides = flags & VXSOFT_TEXFLAG_CUBEMAP ? 6 : 1;
    std::size_t total = 0;
    // Lays the levels end to end. A mipmapped 8 x 2 texture gets offsets 0, 16, 20 and 22 for its
    // 8 x 2, 4 x 1, 2 x 1 and 1 x 1 levels, 23 texels in all; without the mipmap flag the loop
    // stops after level 0.
    for (int level = 0;; ++level) {
        t.leveloffsets.push_back(total);
        total += VXSOFTRAST_LevelTexels(t, level);
        const bool smallest = (width >> level) <= 1 && (height >> level) <= 1 && (depth >> level) <= 1;
        if (!(flags & VXSOFT_TEXFLAG_MIPMAP) || smallest)
            break;
    }
    // Every level starts out as zeros until it is updated or copied into.
    t.texels.assign(total, 0);
    return t.handle;
}

void VXSOFTRAST_Texture_Free(int handle)
{
    // Emptying the slot releases its texels and sets its handle to 0, which marks it free for
    // reuse. An unknown or already freed handle is ignored.
    if (vxsofttexture_t *t = VXSOFTRAST_Texture_Find(handle))
        *t = {};
}

void VXSOFTRAST_Texture_UpdateFull(int handle, const unsigned char *pixels)
{
    vxsofttexture_t *t = VXSOFTRAST_Texture_Find(handle);
    if (!t)
        return;
    // The pixels must cover all of level 0, with every slice and side, at 4 bytes a texel whatever
    // the format flag. Null keeps level 0 and only rebuilds the smaller levels, which suits texels
    // written through VXSOFTRAST_Texture_GetPixelPointer.
    if (pixels)
        std::memcpy(t->texels.data(), pixels, VXSOFTRAST_LevelTexels(*t, 0) * 4);
    VXSOFTRAST_Texture_BuildLevels(*t);
}

void VXSOFTRAST_Texture_UpdatePartial(int handle, int, const unsigned char *pixels, int x, int y, int width,
                                      int height)
{
    vxsofttexture_t *t = VXSOFTRAST_Texture_Find(handle);
    if (!t || !pixels)
        return;
    // The source's row length, kept because clipping may shrink width while the rows in pixels
    // stay as far apart.
    const int rowtexels = width;
    int sx = 0, sy = 0;
    if (!VXSOFTRAST_Clip(x, y, sx, sy, width, height, t->width, t->height))
        return;
    // The rectangle goes into level 0 whatever mip is passed, in the first slice or side.
    unsigned int *level = VXSOFTRAST_Level(*t, 0);
    for (int row = 0; row < height; ++row)
        std::memcpy(level + std::size_t(y + row) * t->width + x,
                    pixels + (std::size_t(sy + row) * rowtexels + sx) * 4, std::size_t(width) * 4);
    // All smaller levels are rebuilt in full, even after a small change.
    VXSOFTRAST_Texture_BuildLevels(*t);
}

void VXSOFTRAST_Texture_Filter(int handle, int filter)
{
    vxsofttexture_t *t = VXSOFTRAST_Texture_Find(handle);
    if (!t)
        return;
    // Modes from 2 up need a mipmapped texture; on refusal the earlier filter stays.
    if (filter >= 2 && !(t->flags & VXSOFT_TEXFLAG_MIPMAP)) {
        vxsoft.errorstring = "VXSOFTRAST_Texture_Filter: requested filter mode requires mipmaps";
        return;
    }
    t->filter = filter;
}

unsigned int *VXSOFTRAST_Texture_GetPixelPointer(int handle, int mip)
{
    vxsofttexture_t *t = VXSOFTRAST_Texture_Find(handle);
    if (!t || mip < 0 || mip >= VXSOFTRAST_LevelCount(*t))
        return nullptr;
    // Writes through this pointer do not reach the smaller levels by themselves. It is good until
    // the texture is freed or the rasteriser is shut down.
    return VXSOFTRAST_Level(*t, mip);
}

int VXSOFTRAST_Texture_GetWidth(int handle, int mip)
{
    const vxsofttexture_t *t = VXSOFTRAST_Texture_Find(handle);
    // An unknown handle or a missing level gives 0, which no real level has, since sizes stop at
    // 1.
    return t && mip >= 0 && mip < VXSOFTRAST_LevelCount(*t) ? VXSOFTRAST_LevelSize(t->width, mip) : 0;
}

int VXSOFTRAST_Texture_GetHeight(int handle, int mip)
{
    const vxsofttexture_t *t = VXSOFTRAST_Texture_Find(handle);
    return t && mip >= 0 && mip < VXSOFTRAST_LevelCount(*t) ? VXSOFTRAST_LevelSize(t->height, mip) : 0;
}
