// The least software rasteriser: its texture store under the refusal rules,
// mip levels built from level 0, handles that stay unknown once freed, and
// clears, copies and reads on its targets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "softrast/vxsoftrast.h"

namespace {

// Drives the rasteriser through its public calls and checks handles, texel values and
// vxsoft.errorstring. Each test gets a fresh 4 by 2 target: SetUp hands the fixture's two arrays
// to VXSOFTRAST_Init, and TearDown shuts the rasteriser down while those arrays still exist.
// Texture tests work through the returned handle, while the clear, copy and read tests look
// straight into the arrays.
class VXSoftRast : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes gtest skip the test body, so no test draws without a target.
        ASSERT_GE(VXSOFTRAST_Init(4, 2, 8, 1, color.data(), depth.data()), 0);
    }
    void TearDown() override { VXSOFTRAST_Shutdown(); }
    // One unsigned int for each of the 4 * 2 pixels. The rasteriser keeps this address, so the
    // vector must not be resized during a test.
    std::vector<unsigned int> color = std::vector<unsigned int>(8);
    std::vector<unsigned int> depth = std::vector<unsigned int>(8);
};

TEST_F(VXSoftRast, RefusedTexturesGiveNoHandleAndSayWhy)
{
    // The rows also fix which check answers first: a width of 0 is out of range, not a wrong power
    // of two. 65536 is a power of two but over the limit, while 32768 is accepted.
    const struct {
        int flags, width, height, depth;
        const char *error;                 // null: accepted
    } cases[] = {
        {VXSOFT_TEXFMT_BGRA8 | VXSOFT_TEXFLAG_MIPMAP, 8, 4, 1, nullptr},
        {VXSOFT_TEXFMT_BGRA8, 1, 32768, 1, nullptr},
        {VXSOFT_TEXFMT_BGRA8, 0, 4, 1, "VXSOFTRAST_Texture_New: width, height or depth is out of range"},
        {VXSOFT_TEXFMT_BGRA8, 65536, 4, 1, "VXSOFTRAST_Texture_New: width, height or depth is out of range"},
        {VXSOFT_TEXFMT_BGRA8, 6, 4, 1, "VXSOFTRAST_Texture_New: width, height or depth is not a power of two"},
        {VXSOFT_TEXFMT_DEPTH, 4, 4, 2, "VXSOFTRAST_Texture_New: depth textures cannot be 3D, cube maps or mipmapped"},
        {VXSOFT_TEXFMT_DEPTH | VXSOFT_TEXFLAG_MIPMAP, 4, 4, 1,
         "VXSOFTRAST_Texture_New: depth textures cannot be 3D, cube maps or mipmapped"},
        {VXSOFT_TEXFMT_DEPTH | VXSOFT_TEXFLAG_CLAMPTOEDGE, 4, 4, 1, nullptr},
        {VXSOFT_TEXFMT_BGRA8 | VXSOFT_TEXFLAG_CUBEMAP, 4, 4, 2,
         "VXSOFTRAST_Texture_New: 3D textures cannot be cube maps or mipmapped"},
        {VXSOFT_TEXFMT_BGRA8 | VXSOFT_TEXFLAG_MIPMAP, 4, 4, 4,
         "VXSOFTRAST_Texture_New: 3D textures cannot be cube maps or mipmapped"},
        {VXSOFT_TEXFMT_BGRA8 | VXSOFT_TEXFLAG_MIPMAP | VXSOFT_TEXFLAG_CUBEMAP, 4, 4, 1,
         "VXSOFTRAST_Texture_New: cube maps cannot be mipmapped"},
        {VXSOFT_TEXFMT_RGBA16F | VXSOFT_TEXFLAG_CUBEMAP, 4, 4, 1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.flags << " " << c.width << "x" << c.height << "x" << c.depth);
        // An accepted texture leaves the string alone, so the previous row's message would
        // otherwise still be there.
        vxsoft.errorstring = "";
        const int handle = VXSOFTRAST_Texture_New(c.flags, c.width, c.height, c.depth);
        EXPECT_EQ(handle == 0, c.error != nullptr);
        EXPECT_STREQ(vxsoft.errorstring, c.error ? c.error : "");
        // A refused row passes handle 0 here, which Free ignores.
        VXSOFTRAST_Texture_Free(handle);
    }
}

TEST_F(VXSoftRast, FilterModesWithMipmapsNeedMipLevels)
{
    const int plain = VXSOFTRAST_Texture_New(VXSOFT_TEXFMT_BGRA8, 4, 4, 1);
    VXSOFTRAST_Texture_Filter(plain, 1);
    EXPECT_STREQ(vxsoft.errorstring, "");
    // Mode 1 works on a texture with one level; mode 2 is the first to need more.
    VXSOFTRAST_Texture_Filter(plain, 2);
    EXPECT_STREQ(vxsoft.errorstring, "VXSOFTRAST_Texture_Filter: requested filter mode requires mipmaps");
    vxsoft.errorstring = "";
    const int mipmapped = VXSOFTRAST_Texture_New(VXSOFT_TEXFMT_BGRA8 | VXSOFT_TEXFLAG_MIPMAP, 4, 4, 1);
    VXSOFTRAST_Texture_Filter(mipmapped, 3);
    VXSOFTRAST_Texture_Filter(12345, 3);     // unknown handles are ignored
    EXPECT_STREQ(vxsoft.errorstring, "");
}

TEST_F(VXSoftRast, SmallerLevelsAreTheRoundedMeanOfLevelZero)
{
    const int handle = VXSOFTRAST_Texture_New(VXSOFT_TEXFMT_BGRA8 | VXSOFT_TEXFLAG_MIPMAP, 2, 4, 1);
    ASSERT_NE(handle, 0);
    // Each level 1 texel averages a 2 by 2 block, byte by byte. In the second block the top bytes
    // give (255 + 255 + 16 + 48) / 4 = 143.5, rounded up to 0x90, and the lowest give 65 / 4 =
    // 16.25, rounded down to 0x10.
    const unsigned int texels[8] = {0x00000000, 0x04040404, 0x01020304, 0x03020100,
                                    0xff000000, 0xff000000, 0x10101010, 0x30303031};
    VXSOFTRAST_Texture_UpdateFull(handle, reinterpret_cast<const unsigned char *>(texels));
    const struct {
        int level, width, height;
        std::vector<unsigned int> texels;
    } levels[] = {
        {1, 1, 2, {0x02020202, 0x90101010}},
        {2, 1, 1, {0x49090909}},
    };
    for (const auto &l : levels) {
        SCOPED_TRACE(l.level);
        EXPECT_EQ(VXSOFTRAST_Texture_GetWidth(handle, l.level), l.width);
        EXPECT_EQ(VXSOFTRAST_Texture_GetHeight(handle, l.level), l.height);
        const unsigned int *pixels = VXSOFTRAST_Texture_GetPixelPointer(handle, l.level);
        EXPECT_EQ(std::vector<unsigned int>(pixels, pixels + l.texels.size()), l.texels);
    }
    // A 2 by 4 texture ends at level 2, so level 3 has no pixels and no width.
    EXPECT_EQ(VXSOFTRAST_Texture_GetPixelPointer(handle, 3), nullptr);
    EXPECT_EQ(VXSOFTRAST_Texture_GetWidth(handle, 3), 0);

    // A rectangle into level 0, clipped to it, rebuilds the levels.
    const unsigned int white[4] = {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff};
    // The rectangle starts at column 1, row 2 and is 2 by 2, but only column 1 lies inside. Texels
    // 5 and 7 turn white, and 4 and 6 stay.
    VXSOFTRAST_Texture_UpdatePartial(handle, 0, reinterpret_cast<const unsigned char *>(white), 1, 2, 2, 2);
    const unsigned int *level0 = VXSOFTRAST_Texture_GetPixelPointer(handle, 0);
    EXPECT_EQ(level0[5], 0xffffffffu);
    EXPECT_EQ(level0[7], 0xffffffffu);
    EXPECT_EQ(level0[4], 0xff000000u);
    // Texels 4 to 7 now average to (255 + 255 + 16 + 255) / 4 = 195.25 or 0xc3 in the top byte,
    // and to 526 / 4 = 131.5, rounded to 0x84, in the others.
    EXPECT_EQ(VXSOFTRAST_Texture_GetPixelPointer(handle, 1)[1], 0xc3848484u);
}

TEST_F(VXSoftRast, AFreedHandleStaysUnknownAfterItsSlotIsReused)
{
    const int first = VXSOFTRAST_Texture_New(VXSOFT_TEXFMT_BGRA8, 2, 2, 1);
    VXSOFTRAST_Texture_Free(first);
    const int second = VXSOFTRAST_Texture_New(VXSOFT_TEXFMT_BGRA8, 4, 4, 1);
    // The low 16 bits name the slot and are reused; the bits above differ, which is how a stale
    // handle is told from the new one.
    EXPECT_EQ(second & 0xffff, first & 0xffff);
    EXPECT_NE(second, first);
    EXPECT_GT(second, 0);
    EXPECT_EQ(VXSOFTRAST_Texture_GetWidth(first, 0), 0);
    EXPECT_EQ(VXSOFTRAST_Texture_GetWidth(second, 0), 4);
    VXSOFTRAST_Texture_Free(first);           // freeing the old handle leaves the new texture
    VXSOFTRAST_Texture_Free(0);
    VXSOFTRAST_Texture_Free(-5);
    EXPECT_EQ(VXSOFTRAST_Texture_GetWidth(second, 0), 4);
}

TEST_F(VXSoftRast, ClearsCopiesAndReadsWorkOnTheTargets)
{
    VXSOFTRAST_ClearColor(1, 0.5f, 0, 1);
    // The value holds alpha, red, green and blue from the top byte down; 0.5 becomes 127.5 and
    // rounds to 0x80.
    EXPECT_EQ(color[0], 0xffff8000u);
    VXSOFTRAST_ClearDepth(1);
    // 0x3f800000 is the bit pattern of the float 1.0, so depth is stored as float bits in the
    // unsigned array.
    EXPECT_EQ(depth[7], 0x3f800000u);
    for (unsigned int i = 0; i < 8; ++i)
        color[i] = i;                        // memory rows: top 0..3, bottom 4..7
    unsigned char out[4 * 4] = {};
    VXSOFTRAST_GetPixelsBGRA(1, 0, 2, 2, out);   // rows bottom-up, as GL returns them
    // Row 0 is the bottom one, so pixels 5 and 6 come before 1 and 2, each as four bytes with the
    // lowest first.
    const unsigned char expected[16] = {5, 0, 0, 0, 6, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(std::memcmp(out, expected, 8), 0);
    EXPECT_EQ(std::memcmp(out + 8, expected + 8, 8), 0);
    std::memset(out, 0xaa, sizeof(out));
    VXSOFTRAST_GetPixelsBGRA(3, 1, 2, 2, out);   // clipped: only (3, 1) exists
    EXPECT_EQ(out[0], 3);
    // The second output pixel lies outside the target and must keep the fill value.
    EXPECT_EQ(out[4], 0xaa);

    const int texture = VXSOFTRAST_Texture_New(VXSOFT_TEXFMT_BGRA8, 2, 2, 1);
    // Asks for 4 by 4 from column 2, but just 2 by 2 fits. The bottom row arrives first: 6, 7,
    // then 2, 3.
    VXSOFTRAST_CopyRectangleToTexture(texture, 0, 0, 0, 2, 0, 4, 4);
    const unsigned int *level = VXSOFTRAST_Texture_GetPixelPointer(texture, 0);
    EXPECT_EQ((std::vector<unsigned int>(level, level + 4)), (std::vector<unsigned int>{6, 7, 2, 3}));
}

TEST_F(VXSoftRast, StateIsKeptAndTrianglesCounted)
{
    VXSOFTRAST_BlendFunc(0x302, 0x303);
    VXSOFTRAST_CullFace(0x405);
    VXSOFTRAST_SetTexture(3, 42);
    // Unit 16 must be ignored without disturbing its neighbours in the state.
    VXSOFTRAST_SetTexture(16, 7);            // no such unit
    VXSOFTRAST_DrawTriangles(0, 3, 1, nullptr, nullptr);
    VXSOFTRAST_DrawTriangles(0, 6, 2, nullptr, nullptr);
    VXSOFTRAST_Finish();
    EXPECT_EQ(vxsoft.blendfunc[1], 0x303);
    EXPECT_EQ(vxsoft.cullface, 0x405);
    EXPECT_EQ(vxsoft.textures[3], 42);
    EXPECT_EQ(vxsoft.draws, 2);
    // Counts the triangle arguments, 1 + 2, apart from the number of draw calls.
    EXPECT_EQ(vxsoft.drawtriangles, 3);
    EXPECT_EQ(vxsoft.targetcolor[0], color.data());
    EXPECT_EQ(VXSOFTRAST_Init(0, 2, 1, 0, color.data(), depth.data()), -1);
}

}  // namespace
