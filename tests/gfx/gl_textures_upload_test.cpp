// Texture creation, uploads, updates and filtering on Mesa and on the
// rasteriser: the device is read back and compared with the type table, the
// stored-size rule and reductions computed here in floating point.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/sys_shared.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/gl_context.h"
#include "fixtures/texture_module.h"
#include "gfx/gl_backend_texunits.h"
#include "gfx/gl_entry.h"
#include "gfx/gl_textures.h"
#include "gfx/vid.h"
#include "softrast/vxsoftrast.h"

namespace {

using bytes_t = std::vector<std::uint8_t>;

// The message of the host error the action raises, or "".
template <typename F>
std::string HostErrorOf(F &&action)
{
    // The result of the action is dropped. An exception of another type is not caught here and
    // fails the test by itself, so "" means that the action returned normally.
    try {
        action();
    } catch (const host_error_t &error) {
        return error.message;
    }
    return "";
}

// A smooth B, G, R, A pattern with an alpha that varies unless opaque.
bytes_t TestImage(int width, int height, int sides = 1, bool opaque = false)
{
    // The sides lie one after another, each with its rows from the top of the array down, four
    // bytes a pixel.
    bytes_t pixels(std::size_t(width) * std::size_t(height) * std::size_t(sides) * 4);
    for (std::size_t i = 0; i < pixels.size() / 4; ++i) {
        // The row number runs on through all sides, and the remainder brings it back into one
        // side. In a 6 x 6 image pixel 40 has x 4, row 6 and so y 0, and lies on side 1.
        const int x = int(i % std::size_t(width)), y = int(i / std::size_t(width)) % height;
        const int side = int(i / (std::size_t(width) * std::size_t(height)));
        // Blue climbs from 0 to 255 across a row and green does so down a column, so a swapped
        // axis or a wrong stride shows. The lower bound of 1 avoids a division by zero when a side
        // is one pixel long.
        pixels[i * 4 + 0] = std::uint8_t(x * 255 / std::max(width - 1, 1));
        pixels[i * 4 + 1] = std::uint8_t(y * 255 / std::max(height - 1, 1));
        // Red is constant within a side and differs between sides: 20, 60, 100 and so on to 220
        // for the sixth, which still fits a byte. CubeFacesAreScaledToTheTile tells the faces
        // apart by it.
        pixels[i * 4 + 2] = std::uint8_t(40 * side + 20);
        // Alpha stays between 192 and 255. Some pixel below 255 is needed for a colour texture to
        // keep TEXF_ALPHA, as AlphaIsKeptOnlyWhereThePixelsHaveIt shows.
        pixels[i * 4 + 3] = opaque ? 255 : std::uint8_t(255 - (x + y) % 64);
    }
    return pixels;
}

// Level k of a power-of-two image: the mean of each 2^k x 2^k block (the
// sides clamped at 1).
std::vector<double> BoxReduced(const bytes_t &in, int width, int height, int level, int *outwidth, int *outheight)
{
    // Once the shorter side is down to one pixel, a block spans all of it. For 64 x 16 at level 5
    // the block is 32 x 16 and the result 2 x 1; without the clamp the sums would read past the
    // last row.
    const int bw = std::min(1 << level, width), bh = std::min(1 << level, height);
    *outwidth = std::max(width >> level, 1);
    *outheight = std::max(height >> level, 1);
    std::vector<double> out(std::size_t(*outwidth) * std::size_t(*outheight) * 4);
    for (int y = 0; y < *outheight; ++y)
        for (int x = 0; x < *outwidth; ++x)
            for (int c = 0; c < 4; ++c) {
                double sum = 0;
                for (int j = 0; j < bh; ++j)
                    for (int i = 0; i < bw; ++i)
                        sum += in[((std::size_t(y * bh + j)) * std::size_t(width) + std::size_t(x * bw + i)) * 4 +
                                  std::size_t(c)];
                // The mean stays in floating point, so the rounding of the code under test is
                // measured against an unrounded value.
                out[(std::size_t(y) * std::size_t(*outwidth) + std::size_t(x)) * 4 + std::size_t(c)] =
                    sum / (bw * bh);
            }
    return out;
}

// Each test gets a freshly started texture module and a pool of its own on the device
// GLBackendTest sets up. The helpers ask that device for sizes, formats and pixels, so that a
// record is not checked against itself.
class GLTextures : public GLBackendTest {
protected:
    void SetUp() override
    {
        GLBackendTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone. Without this check
        // the lines below would call GL entries that may not be there.
        if (HasFatalFailure())
            return;
        host.framecount = 3;               // past start-up: a host error aborts the frame
        cls.state = CA_DISCONNECTED;
        SetMesaLimits();
        for (cvar_t *var : r_textures_variables)
            Cvar_RegisterVariable(var);
        // TextureModeAndAnisotropyReachEveryTexture runs the command by name through the console,
        // so it has to be registered here.
        Cmd_AddConsoleCommand("gl_texturemode", GL_TextureMode_f, "");
        r_textures_start();
        pool = R_AllocTexturePool();
    }
    void TearDown() override
    {
        // The module goes first, in the reverse order of SetUp, while the base class still has its
        // device up.
        r_textures_shutdown();
        GLBackendTest::TearDown();
    }
    // What Mesa's device offers, all texture features on.
    static void SetMesaLimits()
    {
        GLint size = 0;
        gl_entry.glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
        vid.maxtexturesize_2d = size;
        gl_entry.glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &size);
        vid.maxtexturesize_3d = size;
        gl_entry.glGetIntegerv(GL_MAX_CUBE_MAP_TEXTURE_SIZE, &size);
        vid.maxtexturesize_cubemap = size;
        GLfloat anisotropy = 0;
        gl_entry.glGetFloatv(GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT, &anisotropy);
        vid.max_anisotropy = int(anisotropy);
        // These are set to 1 without asking the device. A test that needs a driver lacking one of
        // them clears the flag itself, and the next SetUp puts it back.
        vid.support.arb_texture_non_power_of_two = 1;
        vid.support.arb_texture_compression = 1;
        vid.support.ext_texture_srgb = 1;
        vid.support.ext_texture_filter_anisotropic = 1;
    }
    // Binds through the backend, so that a dirty texture is refreshed first.
    static GLint LevelParameter(rtexture_t *t, GLenum target, int level, GLenum name)
    {
        R_Mesh_TexBind(0, t);
        // A level that was not defined reports a width of 0, and LevelCount takes that as the end
        // of the chain.
        GLint value = 0;
        gl_entry.glGetTexLevelParameteriv(target, level, name, &value);
        return value;
    }
    // Filter, wrap and compare modes belong to the whole texture, so the target comes from the
    // record. Level queries take a target argument instead, because a cube map is asked face by
    // face.
    static GLint Parameter(rtexture_t *t, GLenum name)
    {
        R_Mesh_TexBind(0, t);
        GLint value = 0;
        gl_entry.glGetTexParameteriv(t->target, name, &value);
        return value;
    }
    // The array is sized from what the device reports, not from the record. The two queries also
    // leave the texture bound, which glGetTexImage relies on. Four bytes a pixel keep the rows
    // free of padding under GL's default pack alignment.
    static bytes_t LevelPixels(rtexture_t *t, GLenum target, int level)
    {
        const int w = LevelParameter(t, target, level, GL_TEXTURE_WIDTH);
        const int h = LevelParameter(t, target, level, GL_TEXTURE_HEIGHT);
        bytes_t pixels(std::size_t(w) * std::size_t(h) * 4);
        gl_entry.glGetTexImage(target, level, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data());
        return pixels;
    }
    static int LevelCount(rtexture_t *t, GLenum target)
    {
        int levels = 0;
        // The cap ends the loop even if a driver never reports 0. Sixteen levels are enough for a
        // side of 32768.
        while (levels < 16 && LevelParameter(t, target, levels, GL_TEXTURE_WIDTH) > 0)
            ++levels;
        return levels;
    }
    rtexturepool_t *pool = nullptr;
};

// The stored format of every row that takes pixels, and the size and pixels of
// each level of the colour rows.
TEST_F(GLTextures, EachRowUploadsItsFormatAndLevels)
{
    // Type, flags and compression support together choose a row, and the name checks the choice.
    // The same compressed request appears with support on and off: without it the texture falls
    // back to the plain bgra_alpha row.
    const struct {
        int textype;
        std::uint32_t flags;
        bool compression;
        const char *row;
        GLint internalformat;              // as the device reports it
    } cases[] = {
        {TEXTYPE_BGRA, TEXF_ALPHA | TEXF_MIPMAP, false, "bgra_alpha", GL_RGBA},
        {TEXTYPE_BGRA, TEXF_MIPMAP, false, "bgra", GL_RGB},
        {TEXTYPE_RGBA, TEXF_ALPHA | TEXF_MIPMAP, false, "rgba_alpha", GL_RGBA},
        {TEXTYPE_PALETTE, TEXF_ALPHA | TEXF_MIPMAP, false, "palette_alpha", GL_RGBA},
        {TEXTYPE_SRGB_BGRA, TEXF_ALPHA, false, "sRGB_bgra_alpha", GL_SRGB_ALPHA},
        {TEXTYPE_SRGB_RGBA, 0, false, "sRGB_rgba", GL_SRGB},
        {TEXTYPE_BGRA, TEXF_ALPHA | TEXF_COMPRESS, true, "bgra_alpha_compress", GL_COMPRESSED_RGBA_S3TC_DXT5_EXT},
        {TEXTYPE_BGRA, TEXF_ALPHA | TEXF_COMPRESS, false, "bgra_alpha", GL_RGBA},
        {TEXTYPE_RGBA, TEXF_COMPRESS, true, "rgba_compress", GL_COMPRESSED_RGB_S3TC_DXT1_EXT},
        {TEXTYPE_SRGB_BGRA, TEXF_COMPRESS, true, "sRGB_bgra_compress", GL_COMPRESSED_SRGB_S3TC_DXT1_EXT},
        {TEXTYPE_ALPHA, 0, false, "alpha", GL_ALPHA},
    };
    unsigned int palette[256];
    // Each entry packs blue in the low byte, then green, red and alpha. Entry 200 has blue 200,
    // green 55, red 1400 & 255 = 120 and alpha 200. The lower half is opaque, the upper half is
    // not, so the palette's alpha must be looked up too.
    for (unsigned int i = 0; i < 256; ++i)
        palette[i] = i | (255 - i) << 8 | (i * 7 & 255) << 16 | (i < 128 ? 255u : i) << 24;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.row);
        vid.support.arb_texture_compression = c.compression;
        const int w = 64, h = 16;
        const bytes_t bgra = TestImage(w, h);
        bytes_t data = bgra, expected = bgra;
        // The input gets its red and blue swapped while expected stays in BGRA. A right upload
        // undoes the swap, and the read-back in BGRA then matches.
        if (c.textype == TEXTYPE_RGBA || c.textype == TEXTYPE_SRGB_RGBA)
            for (std::size_t i = 0; i < data.size(); i += 4)
                std::swap(data[i], data[i + 2]);
        if (c.textype == TEXTYPE_PALETTE || c.textype == TEXTYPE_ALPHA) {
            // These types take one byte a pixel. The blue ramp of the image serves as the index or
            // the alpha value, and is read from bgra because data is being overwritten in the same
            // loop.
            data.resize(std::size_t(w) * h);
            for (std::size_t i = 0; i < data.size(); ++i) {
                data[i] = bgra[i * 4];
                // An alpha texture has no colour of its own and reads back black, so its entry is
                // zero in the colour bytes and the alpha is filled in below.
                const unsigned int entry = c.textype == TEXTYPE_PALETTE ? palette[data[i]] : 0xFF000000u;
                for (int k = 0; k < 4; ++k)
                    expected[i * 4 + std::size_t(k)] = std::uint8_t(entry >> (8 * k));
                if (c.textype == TEXTYPE_ALPHA)
                    expected[i * 4 + 3] = data[i];
            }
        }
        rtexture_t *t = R_LoadTexture2D(pool, c.row, w, h, data.data(), c.textype, c.flags, 0, palette);
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(t->typeinfo->name, c.row);
        EXPECT_EQ(LevelParameter(t, GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT), c.internalformat);
        const int levels = (c.flags & TEXF_MIPMAP) ? 7 : 1;     // 64 x 16 down to 1 x 1
        EXPECT_EQ(t->miplevels, levels);
        ASSERT_EQ(LevelCount(t, GL_TEXTURE_2D), levels);
        // S3TC is lossy, so the compressed rows are held to their format and level count alone, as
        // are the sRGB and alpha rows. The case with compression asked for but not supported stays
        // exact.
        const bool exact = !c.compression && std::string(c.row).find("sRGB") == std::string::npos &&
                           c.textype != TEXTYPE_ALPHA;
        for (int level = 0; exact && level < levels; ++level) {
            SCOPED_TRACE(level);
            int lw, lh;
            const std::vector<double> want = BoxReduced(expected, w, h, level, &lw, &lh);
            EXPECT_EQ(LevelParameter(t, GL_TEXTURE_2D, level, GL_TEXTURE_WIDTH), lw);
            EXPECT_EQ(LevelParameter(t, GL_TEXTURE_2D, level, GL_TEXTURE_HEIGHT), lh);
            const bytes_t got = LevelPixels(t, GL_TEXTURE_2D, level);
            ASSERT_EQ(got.size(), want.size());
            double worst = 0;
            for (std::size_t i = 0; i < got.size(); ++i)
                if ((i & 3) != 3 || (c.flags & TEXF_ALPHA))      // an opaque row reads alpha back as 255
                    worst = std::max(worst, std::abs(got[i] - want[i]));
            // Each 2:1 step of the chain truncates: the last levels lie
            // below the box mean by up to about 1.3 here.
            EXPECT_LT(worst, 2.0);
        }
        R_FreeTexture(t);
    }
}

// The stored size follows the tile rule: powers of two when the driver has no
// other sizes, picmip by mip reduction, gl_max_size for picmip textures.
TEST_F(GLTextures, StoredSizesFollowTheTileRule)
{
    // With powers of two, 100 x 60 rounds up to 128 x 64 and picmip 1 halves that to 64 x 32. With
    // other sizes allowed, 300 x 200 is halved directly to 150 x 100. A 1 x 1 texture stays 1 x 1
    // whatever the picmip.
    const struct {
        bool npot;
        int picmip, maxsize;
        std::uint32_t flags;
        int width, height, tilewidth, tileheight;
    } cases[] = {
        {false, 0, 2048, 0, 100, 60, 128, 64},
        {false, 1, 2048, TEXF_PICMIP, 100, 60, 64, 32},
        {false, 1, 2048, 0, 100, 60, 128, 64},                 // picmip only with TEXF_PICMIP
        {true, 1, 2048, TEXF_PICMIP, 300, 200, 150, 100},
        {false, 1, 256, TEXF_PICMIP, 300, 200, 256, 128},
        {false, 0, 256, 0, 300, 200, 512, 256},
        {true, 3, 2048, TEXF_PICMIP, 1, 1, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " picmip " << c.picmip);
        vid.support.arb_texture_non_power_of_two = c.npot;
        Cvar_SetValueQuick(&gl_picmip, float(c.picmip));
        Cvar_SetValueQuick(&gl_max_size, float(c.maxsize));
        const bytes_t flat(std::size_t(c.width) * std::size_t(c.height) * 4, 77);
        rtexture_t *t = R_LoadTexture2D(pool, "tile", c.width, c.height, flat.data(), TEXTYPE_BGRA, c.flags, -1,
                                        nullptr);
        ASSERT_NE(t, nullptr);
        // Callers keep seeing the size they passed in. What picmip and rounding made of it shows
        // on the device alone.
        EXPECT_EQ(R_TextureWidth(t), c.width);
        EXPECT_EQ(LevelParameter(t, GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH), c.tilewidth);
        EXPECT_EQ(LevelParameter(t, GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT), c.tileheight);
        const bytes_t got = LevelPixels(t, GL_TEXTURE_2D, 0);
        // Every byte must be either the flat 77 or an alpha of 255. Both counts together have to
        // reach the full size, so one byte of another value fails the case.
        EXPECT_EQ(std::count(got.begin(), got.end(), 77) + std::count(got.begin(), got.end(), 255),
                  std::ptrdiff_t(got.size()));     // resampling a flat image keeps it; alpha reads 255
        R_FreeTexture(t);
    }
}

TEST_F(GLTextures, AlphaIsKeptOnlyWhereThePixelsHaveIt)
{
    bytes_t pixels(4 * 4 * 4, 255);
    rtexture_t *opaque = R_LoadTexture2D(pool, "opaque", 4, 4, pixels.data(), TEXTYPE_RGBA, TEXF_ALPHA, 0, nullptr);
    EXPECT_EQ(R_TextureFlags(opaque), 0u);
    EXPECT_STREQ(opaque->typeinfo->name, "rgba");
    // Byte 7 is the alpha of the second pixel. One value just under 255 is enough to keep the flag
    // and to choose the row with alpha.
    pixels[7] = 254;
    rtexture_t *seethrough = R_LoadTexture2D(pool, "alpha", 4, 4, pixels.data(), TEXTYPE_RGBA, TEXF_ALPHA, 0,
                                             nullptr);
    EXPECT_EQ(R_TextureFlags(seethrough), TEXF_ALPHA);
    EXPECT_STREQ(seethrough->typeinfo->name, "rgba_alpha");
    // Without data: lost for colour types, kept for alpha and DXT types with alpha.
    const struct {
        int textype;
        bool alpha;
    } empty[] = {{TEXTYPE_PALETTE, false}, {TEXTYPE_BGRA, false}, {TEXTYPE_ALPHA, true}, {TEXTYPE_DXT5, true},
                 {TEXTYPE_DXT1, true}};
    for (const auto &c : empty) {
        SCOPED_TRACE(c.textype);
        rtexture_t *t = R_LoadTexture2D(pool, "empty", 4, 4, nullptr, c.textype, TEXF_ALPHA, 0, nullptr);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ((R_TextureFlags(t) & TEXF_ALPHA) != 0, c.alpha);
    }
}

// The target rows: made without data (the depth types as render buffers),
// stored in the row's format. The block rows take their data from the DDS
// loader, which uploads compressed levels itself.
TEST_F(GLTextures, TargetsAndRenderBuffersTakeTheirRowsFormat)
{
    const struct {
        int textype;
        GLint internalformat;
        GLint comparemode;                 // -1: not a shadow map
    } textures[] = {
        {TEXTYPE_COLORBUFFER, GL_RGBA, -1}, {TEXTYPE_COLORBUFFER16F, GL_RGBA16F, -1},
        {TEXTYPE_COLORBUFFER32F, GL_RGBA32F, -1},
        {TEXTYPE_SHADOWMAP16_COMP, GL_DEPTH_COMPONENT16, GL_COMPARE_R_TO_TEXTURE},
        {TEXTYPE_SHADOWMAP24_RAW, GL_DEPTH_COMPONENT24, GL_NONE},
    };
    for (const auto &c : textures) {
        SCOPED_TRACE(c.textype);
        // The compare mode column also picks the loader: -1 goes through the plain 2D loader with
        // no data, the others through the shadow map loader.
        rtexture_t *t = c.comparemode < 0
            ? R_LoadTexture2D(pool, "target", 32, 16, nullptr, c.textype, TEXF_CLAMP, 0, nullptr)
            : R_LoadTextureShadowMap2D(pool, "shadow", 32, 16, c.textype, true);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(LevelParameter(t, GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT), c.internalformat);
        EXPECT_EQ(LevelParameter(t, GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH), 32);
        EXPECT_EQ(Parameter(t, GL_TEXTURE_WRAP_S), GL_CLAMP_TO_EDGE);
        if (c.comparemode >= 0) {
            // The COMP type has the device compare the reference depth with the stored one, while
            // the RAW type leaves comparison off so that the depth value itself can be sampled.
            // Both are filtered linearly here.
            EXPECT_EQ(Parameter(t, GL_TEXTURE_COMPARE_MODE), c.comparemode);
            EXPECT_EQ(Parameter(t, GL_TEXTURE_MIN_FILTER), GL_LINEAR);
        }
    }
    const struct {
        int textype;
        GLint internalformat;
    } buffers[] = {{TEXTYPE_DEPTHBUFFER16, GL_DEPTH_COMPONENT16},
                   {TEXTYPE_DEPTHBUFFER24, GL_DEPTH_COMPONENT24},
                   {TEXTYPE_DEPTHBUFFER24STENCIL8, GL_DEPTH24_STENCIL8},
                   {TEXTYPE_COLORBUFFER, GL_RGBA}};
    for (const auto &c : buffers) {
        SCOPED_TRACE(c.textype);
        rtexture_t *rb = R_LoadTextureRenderBuffer(pool, "rb", 40, 24, c.textype);
        ASSERT_NE(rb, nullptr);
        // A render buffer has a name in renderbuffer and none in texnum, so LevelParameter cannot
        // query it and the test binds it by hand.
        EXPECT_EQ(rb->texnum, 0u);
        ASSERT_NE(rb->renderbuffer, 0u);
        EXPECT_EQ(rb->isdepthstencil, c.textype == TEXTYPE_DEPTHBUFFER24STENCIL8);
        gl_entry.glBindRenderbuffer(GL_RENDERBUFFER, rb->renderbuffer);
        GLint format = 0, width = 0;
        gl_entry.glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_INTERNAL_FORMAT, &format);
        gl_entry.glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &width);
        // Unbound again, so that the next load does not start with this buffer bound.
        gl_entry.glBindRenderbuffer(GL_RENDERBUFFER, 0);
        EXPECT_EQ(format, c.internalformat);
        EXPECT_EQ(width, 40);
    }
}

// A cube map whose input is not a power of two, on a driver without other
// sizes: each face is scaled to the tile; a 3D texture stays empty.
TEST_F(GLTextures, CubeFacesAreScaledToTheTile)
{
    // Without other sizes a side of 6 is stored as 8, so the input no longer fits the tile and
    // must be scaled.
    vid.support.arb_texture_non_power_of_two = 0;
    const bytes_t faces = TestImage(6, 6, 6, true);
    rtexture_t *cube = nullptr;
    // The whole output is compared, which also shows that the message comes once for the cube and
    // not once for each of its six faces.
    EXPECT_EQ(Capture_Printed([&] {
                  cube = R_LoadTextureCubeMap(pool, "cube", 6, faces.data(), TEXTYPE_BGRA, TEXF_CLAMP, 0, nullptr);
              }),
              "R_UploadFullTexture \"cube\": stretch uploads allowed only on 2D textures\n");
    ASSERT_NE(cube, nullptr);
    for (int face = 0; face < 6; ++face) {
        SCOPED_TRACE(face);
        // GL numbers the six face targets consecutively from positive X, in the order the sides
        // have in the input.
        const GLenum target = GLenum(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face);
        EXPECT_EQ(LevelParameter(cube, target, 0, GL_TEXTURE_WIDTH), 8);
        const bytes_t got = LevelPixels(cube, target, 0);
        // Red does not vary inside a face, so scaling leaves it as it was: face 3 reads 140.
        // Pixels taken from a neighbouring face would change it.
        EXPECT_EQ(got[2], 40 * face + 20);     // each face keeps its own colour
    }
    rtexture_t *volume = nullptr;
    const bytes_t slices = TestImage(6, 6, 6, true);
    // The output is captured to keep it off the console and is not compared. The six slices round
    // up to a depth of 8 like the other sides.
    Capture_Printed([&] {
        volume = R_LoadTexture3D(pool, "volume", 6, 6, 6, slices.data(), TEXTYPE_BGRA, 0, 0, nullptr);
    });
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(LevelParameter(volume, GL_TEXTURE_3D, 0, GL_TEXTURE_DEPTH), 8);
}

// Partial boxes are clipped to the texture, the source offset with them;
// buffered ones reach the device at the next bind.
TEST_F(GLTextures, UpdateBoxesAreClippedAndBufferedUntilBound)
{
    // The first box covers columns 0 to 9 and takes them from source columns 10 to 19. The second
    // starts at source column 3 and row 5. The third leaves 2 x 4 pixels in the far corner, the
    // fourth lies inside, and the last two miss the texture and must change nothing.
    const struct {
        int x, y, width, height;
    } boxes[] = {{-10, 0, 20, 4}, {-3, -5, 8, 9}, {14, 12, 10, 10}, {2, 3, 5, 6}, {40, 0, 4, 4}, {-20, 0, 5, 5}};
    for (const bool buffered : {true, false}) {
        SCOPED_TRACE(buffered ? "buffered" : "partial");
        // Set before the load, because the kept copy in bufferpixels is made when the texture is
        // created.
        Cvar_SetValueQuick(&gl_nopartialtextureupdates, buffered);
        const int side = 16;
        // A colour of 9 differs from the zeroes of a kept copy, so the starting contents of the
        // two modes cannot be confused.
        bytes_t copy(std::size_t(side) * side * 4, 9);
        for (std::size_t i = 3; i < copy.size(); i += 4)
            copy[i] = 255;
        rtexture_t *t = R_LoadTexture2D(pool, "lightmap", side, side, copy.data(), TEXTYPE_BGRA,
                                        TEXF_UPDATABLE | TEXF_CLAMP, 0, nullptr);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->bufferpixels != nullptr, buffered);
        if (buffered)                      // the kept copy starts zeroed, not from the data given
            for (std::size_t i = 0; i < copy.size(); ++i)
                copy[i] = i % 4 == 3 ? 255 : 0;     // the row has no alpha: it reads back 255
        // Every box starts 30 higher than the one before and counts up by pixel, so a wrong source
        // offset or an overlap merged in the wrong order gives other values.
        std::uint8_t fill = 50;
        for (const auto &b : boxes) {
            SCOPED_TRACE(testing::Message() << b.x << "," << b.y);
            bytes_t source(std::size_t(b.width) * std::size_t(b.height) * 4);
            for (std::size_t i = 0; i < source.size(); ++i)
                source[i] = i % 4 == 3 ? 255 : std::uint8_t(fill + i / 4);     // the row stores no alpha
            fill = std::uint8_t(fill + 30);
            R_UpdateTexture(t, source.data(), b.x, b.y, 0, b.width, b.height, 1);
            // The model tests each pixel against the edges instead of computing a clipped box, so
            // it does not share the arithmetic it checks. Boxes are applied in call order, and a
            // later one wins where two overlap.
            for (int y = 0; y < b.height; ++y)
                for (int x = 0; x < b.width; ++x)
                    if (b.x + x >= 0 && b.x + x < side && b.y + y >= 0 && b.y + y < side)
                        for (int c = 0; c < 4; ++c)
                            copy[(std::size_t(b.y + y) * side + std::size_t(b.x + x)) * 4 + std::size_t(c)] =
                                source[(std::size_t(y) * std::size_t(b.width) + std::size_t(x)) * 4 + std::size_t(c)];
            EXPECT_EQ(t->dirty, buffered);
            // Reading the device binds the texture, which would upload the kept copy and clear
            // dirty. A buffered texture is therefore not read until all boxes are in.
            if (!buffered) {
                EXPECT_EQ(LevelPixels(t, GL_TEXTURE_2D, 0), copy);
            }
        }
        if (buffered) {
            const bytes_t got = LevelPixels(t, GL_TEXTURE_2D, 0);     // one bind uploads the merged boxes
            // std::mismatch walks copy for as long as got lasts, so the sizes have to agree before
            // it runs.
            ASSERT_EQ(got.size(), copy.size());
            const auto differ = std::mismatch(got.begin(), got.end(), copy.begin());
            EXPECT_EQ(differ.first, got.end()) << "first difference at byte " << differ.first - got.begin();
        }
        // In buffered mode this holds because the bind in LevelPixels has just uploaded the copy;
        // in partial mode the flag was not set at any point.
        EXPECT_EQ(t->dirty, 0);
        EXPECT_EQ(gl_entry.glGetError(), GLenum(GL_NO_ERROR));
        R_FreeTexture(t);
    }
}

// The kept copy holds the stored size, which picmip or a power-of-two side
// make other than the input size: it is uploaded as it is.
TEST_F(GLTextures, BufferedCopiesAreUploadedAtTheStoredSize)
{
    Cvar_SetValueQuick(&gl_nopartialtextureupdates, 1);
    const struct {
        bool npot;
        int picmip;
        int width, height, tilewidth, tileheight;
    } cases[] = {
        {true, 1, 64, 64, 32, 32},         // smaller than the input: read past the copy before
        {false, 0, 20, 12, 32, 16},        // larger: its rows were read at the input's stride
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " picmip " << c.picmip);
        vid.support.arb_texture_non_power_of_two = c.npot;
        Cvar_SetValueQuick(&gl_picmip, float(c.picmip));
        rtexture_t *t = R_LoadTexture2D(pool, "buffered", c.width, c.height, nullptr, TEXTYPE_BGRA,
                                        TEXF_UPDATABLE | TEXF_PICMIP | TEXF_CLAMP, -1, nullptr);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(t->tilewidth, c.tilewidth);
        ASSERT_EQ(t->tileheight, c.tileheight);
        // The update is given in stored pixels, not input pixels: 32 x 32 for the 64 x 64 texture
        // and 32 x 16 for the 20 x 12 one. The ramps must come back byte for byte, which a second
        // scaling or a wrong stride would prevent. Opaque, because this row reads alpha back as
        // 255.
        const bytes_t box = TestImage(c.tilewidth, c.tileheight, 1, true);
        R_UpdateTexture(t, box.data(), 0, 0, 0, c.tilewidth, c.tileheight, 1);
        EXPECT_EQ(LevelPixels(t, GL_TEXTURE_2D, 0), box);
        R_FreeTexture(t);
    }
}

TEST_F(GLTextures, StatisticsRecomputeTheStoredSize)
{
    // The four records differ in kind: one with mipmaps, a cube of 6 x 16 x 16 x 4 = 6144 bytes, a
    // render buffer of 64 x 32 x 4 = 8192 bytes, and one with no device object.
    vid.support.arb_texture_non_power_of_two = 0;
    R_LoadTexture2D(pool, "mipmapped", 256, 64, nullptr, TEXTYPE_BGRA, TEXF_MIPMAP | TEXF_PICMIP, 0, nullptr);
    R_LoadTextureCubeMap(pool, "cube", 16, nullptr, TEXTYPE_BGRA, TEXF_ALPHA, 0, nullptr);
    R_LoadTextureRenderBuffer(pool, "depth", 64, 32, TEXTYPE_DEPTHBUFFER24STENCIL8);
    vid.renderpath = 3;                    // a record without an object
    R_LoadTexture2D(pool, "record", 8, 8, nullptr, TEXTYPE_PALETTE, 0, 0, nullptr);
    // Put back before anything else runs, since printing and TearDown belong to the GL path. The
    // record made in between counts as "upload on demand" and has no "loaded" mark.
    vid.renderpath = RP_GL20;
    char address[32];
    // The pool's line shows its address, which differs from run to run, so the expected text is
    // built with the same format.
    std::snprintf(address, sizeof(address), "%10p", static_cast<void *>(pool));
    // 256 x 64 and its 8 smaller levels: 21845 pixels of 4 bytes; the cube
    // map lost its alpha without data; the record's 64 input bytes round up.
    const std::string figures = " total: 4 (0.097MB, 0.076MB original), uploaded 3 (0.097MB, 0.076MB original), "
                                "upload on demand 1 (0.000MB, 0.000MB original)\n";
    // Textures are listed newest first, the reverse of the loads above. The first column counts
    // the stored size in kilobytes, the second the input size.
    EXPECT_EQ(Capture_Printed([] { R_TextureStats_Print(true, true, true); }),
              "glsize input loaded mip alpha name\n"
              "    1     1  palette                                   record\n"
              "[   8]    8  depth24stencil8          loaded           depth\n"
              "[   6]    6  bgra                     loaded           cube\n"
              "[  86]   64  bgra                     loaded mip       mipmapped\n"
              "texturepool " + std::string(address) + figures + "textures" + figures);
    // Nothing is loaded again, so the new figure can come from the cvar alone. 64 x 64 with its
    // smaller levels is 5461 pixels or 21844 bytes, which rounds up to 22, while the input stays
    // at 64.
    Cvar_SetValueQuick(&gl_max_size, 64);      // the mipmapped one now counts 64 x 64 and its levels
    const std::string printed = Capture_Printed([] { R_TextureStats_Print(true, false, false); });
    EXPECT_NE(printed.find("[  22]   64  bgra                     loaded mip       mipmapped\n"), std::string::npos)
        << printed;
}

TEST_F(GLTextures, TextureModeAndAnisotropyReachEveryTexture)
{
    rtexture_t *plain = R_LoadTexture2D(pool, "plain", 8, 8, nullptr, TEXTYPE_BGRA, TEXF_MIPMAP, 0, nullptr);
    rtexture_t *linear = R_LoadTexture2D(pool, "linear", 8, 8, nullptr, TEXTYPE_BGRA, TEXF_LINEAR, 0, nullptr);
    EXPECT_EQ(Parameter(plain, GL_TEXTURE_MIN_FILTER), GL_LINEAR_MIPMAP_LINEAR);
    // Returns what the command printed, so a comparison with "" also checks that a valid command
    // is silent.
    const auto run = [](const char *line) {
        return Capture_Printed([&] { Cmd_ExecuteString(line, CMD_SRC_CONSOLE, false); });
    };
    // Names are accepted in lower case and printed in upper case.
    EXPECT_EQ(run("gl_texturemode gl_linear_mipmap_nearest"), "");
    EXPECT_EQ(Parameter(plain, GL_TEXTURE_MIN_FILTER), GL_LINEAR_MIPMAP_NEAREST);
    // A bad name must leave the mode alone; the query that follows still reports the earlier one.
    EXPECT_EQ(run("gl_texturemode foo"), "bad filter name\n");
    EXPECT_EQ(run("gl_texturemode"), "Texture mode is not forced\nGL_LINEAR_MIPMAP_NEAREST\n");
    EXPECT_EQ(run("gl_texturemode GL_NEAREST"), "");
    EXPECT_EQ(Parameter(linear, GL_TEXTURE_MAG_FILTER), GL_LINEAR);        // its own flag wins
    EXPECT_EQ(Parameter(plain, GL_TEXTURE_MIN_FILTER), GL_NEAREST);
    // With force even the texture's own TEXF_LINEAR gives way, where the same mode without it left
    // that texture linear.
    EXPECT_EQ(run("gl_texturemode GL_NEAREST force"), "");
    EXPECT_EQ(Parameter(linear, GL_TEXTURE_MAG_FILTER), GL_NEAREST);
    EXPECT_EQ(run("gl_texturemode"), "Texture mode is forced\nGL_NEAREST\n");

    // The first frame's change leaves the textures alone; later ones clamp and apply.
    const auto anisotropy = [&] {
        R_Mesh_TexBind(0, plain);
        GLfloat value = 0;
        gl_entry.glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, &value);
        return value;
    };
    Cvar_SetValueQuick(&gl_texture_anisotropy, 8);
    R_Textures_Frame();
    EXPECT_EQ(anisotropy(), 1.0f);
    Cvar_SetValueQuick(&gl_texture_anisotropy, 1000);
    R_Textures_Frame();
    // The clamped value is written back to the cvar and not just applied to the textures: 1000
    // becomes the device's limit, and 0 further down becomes 1.
    EXPECT_EQ(gl_texture_anisotropy.value, float(vid.max_anisotropy));
    EXPECT_EQ(anisotropy(), float(vid.max_anisotropy));
    Cvar_SetValueQuick(&gl_texture_anisotropy, 0);
    R_Textures_Frame();
    EXPECT_EQ(gl_texture_anisotropy.value, 1.0f);
    EXPECT_EQ(anisotropy(), 1.0f);
}

TEST_F(GLTextures, HostileSizesAreRefused)
{
    // The product is printed in full, beyond 32 bits: 32768 x 32768 x 4 x 6 is 25769803776. No
    // pixels are passed, so the test needs no large array, and the call has to refuse before it
    // reserves memory.
    const struct {
        int width, height, sides;
        const char *printed;
    } cases[] = {
        {0, 4, 1, "R_LoadTexture: bogus texture size (0x4x1x32bppx1sides = 0 bytes)\n"},
        {-1, 4, 1, "R_LoadTexture: bogus texture size (-1x4x1x32bppx1sides = -16 bytes)\n"},
        {32768, 32768, 6, "R_LoadTexture: bogus texture size (32768x32768x1x32bppx6sides = 25769803776 bytes)\n"},
        {INT_MAX, 1, 1, "R_LoadTexture: bogus texture size (2147483647x1x1x32bppx1sides = 8589934588 bytes)\n"},
        // In 32 bits this size wraps to 18532 bytes.
        {46341, 46341, 1, "R_LoadTexture: bogus texture size (46341x46341x1x32bppx1sides = 8589953124 bytes)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.width);
        // Starts as a pointer that is not null and is not dereferenced, so the null checked below
        // must have come from the call.
        rtexture_t *t = reinterpret_cast<rtexture_t *>(1);
        EXPECT_EQ(Capture_Printed([&] {
                      t = c.sides == 6 ? R_LoadTextureCubeMap(pool, "x", c.width, nullptr, TEXTYPE_BGRA, 0, 0, nullptr)
                                       : R_LoadTexture2D(pool, "x", c.width, c.height, nullptr, TEXTYPE_BGRA, 0, 0,
                                                         nullptr);
                  }),
                  c.printed);
        EXPECT_EQ(t, nullptr);
    }
    // A refused texture leaves no half-made record in the pool's list.
    EXPECT_EQ(pool->textures, nullptr);
    // The 1 x 1 size is valid, so the type number is what fails. This raises a host error, while a
    // bad size prints a message and returns null.
    EXPECT_EQ(HostErrorOf([&] { R_LoadTexture2D(pool, "x", 1, 1, nullptr, 8, 0, 0, nullptr); }),
              "R_GetTexTypeInfo: unknown texture format");
}

TEST_F(GLTextures, FreeingFindsDeadAndUnlistedPools)
{
    // R_FreeTexturePool clears the pointer it is given, so a second one is kept to stand for a
    // caller that still holds the old address.
    rtexturepool_t *copy = pool;
    R_FreeTexturePool(&pool);
    EXPECT_EQ(pool, nullptr);
    // A stale copy is refused without reading the freed record.
    EXPECT_EQ(HostErrorOf([&] { R_FreeTexturePool(&copy); }), "R_FreeTexturePool: pool not linked");
    // A listed pool no longer marked alive.
    rtexturepool_t *marked = R_AllocTexturePool(), *again = marked;
    // The pool stays in the module's list and just loses its mark, which tells this error apart
    // from the unlinked one above.
    marked->magic = 0;
    EXPECT_EQ(HostErrorOf([&] { R_FreeTexturePool(&again); }), "R_FreeTexturePool: pool already freed");
    marked->magic = TEXTUREPOOL_SENTINEL;      // freed with the module
    EXPECT_EQ(HostErrorOf([] { R_FreeTexture(nullptr); }), "R_FreeTexture: texture == NULL");
    pool = R_AllocTexturePool();
    rtexture_t *t = R_LoadTexture2D(pool, "lost", 1, 1, nullptr, TEXTYPE_BGRA, 0, 0, nullptr);
    // The texture still names its pool, but the pool's list no longer leads to it. The head is put
    // back after the check, so that the record is in the list again at shutdown.
    pool->textures = nullptr;
    EXPECT_EQ(HostErrorOf([&] { R_FreeTexture(t); }), "R_FreeTexture: texture \"lost\" not linked in pool");
    pool->textures = t;
    EXPECT_EQ(HostErrorOf([] { R_GetTexTypeInfo(26, 0); }), "R_GetTexTypeInfo: unknown texture format");
}

// The rasteriser: rgba stored as bgra from a copy; its flags by type.
TEST_F(GLTextures, SoftwarePathSwapsRgbaIntoACopy)
{
    // SetUp has started the GL path, and this moves the module to the rasteriser. SetMesaLimits
    // turns every feature on, so the two that are cleared must be cleared after it.
    StartBackend(RP_SOFT);
    SetMesaLimits();
    vid.support.arb_texture_non_power_of_two = 0;
    vid.support.ext_texture_srgb = 0;
    vid.forcetextype = TEXTYPE_BGRA;       // as the video layer sets it for the rasteriser
    const bytes_t rgba = {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255};
    // A second copy of the input shows whether the swap was done in the caller's memory.
    const bytes_t before = rgba;
    rtexture_t *t = R_LoadTexture2D(pool, "soft", 2, 2, rgba.data(), TEXTYPE_RGBA, TEXF_CLAMP, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->typeinfo->name, "bgra");
    EXPECT_EQ(rgba, before);
    // The pointer is kept across the update below, so the later checks read the same stored pixels
    // after they change.
    const unsigned int *stored = VXSOFTRAST_Texture_GetPixelPointer(int(t->texnum), 0);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored[0], 0xFF010203u);     // B, G, R, A bytes: 3, 2, 1, 255
    // Updates take the bytes as given; clipped to one pixel, from the second.
    R_UpdateTexture(t, before.data(), -1, 0, 0, 2, 1, 1);
    // The box starts one column left of the texture, so its first pixel is dropped and its second,
    // 4 5 6 255, lands in column 0. Taken as B, G, R, A this is 0xFF060504. Column 1 still holds
    // the same pixel from the load, with red and blue swapped.
    EXPECT_EQ(stored[0], 0xFF060504u);
    EXPECT_EQ(stored[1], 0xFF040506u);
}

TEST(GLTexturesDeathTest, MisuseEndsTheProgram)
{
    // Runs in the child: the parent's engine is not touched.
    const auto start = [](int renderpath) {
        // Called inside each EXPECT_EXIT statement and not before it, so the setup happens in the
        // child. This test has no fixture, so memory and module are started here.
        terminal_fd = 2;                   // the fatal message on standard error, where the test reads it
        Memory_Init();
        TextureModule_Start(renderpath);
        return R_AllocTexturePool();
    };
    // The load must end the program with code 1 and this message, where a bad size would just
    // return null. The 4 in the text is the number of the DXT1 type.
    EXPECT_EXIT(R_LoadTexture2D(start(RP_SOFT), "x", 4, 4, nullptr, TEXTYPE_DXT1, 0, 0, nullptr),
                testing::ExitedWithCode(1), "unsupported texture type 4 when picking VXSOFTRAST_TEXTURE_FLAGS");
    // On path 3 a palette texture can be recorded without a device object, as the statistics test
    // does, but a depth buffer type is refused.
    EXPECT_EXIT(R_LoadTexture2D(start(3), "x", 4, 4, nullptr, TEXTYPE_DEPTHBUFFER16, 0, 0, nullptr),
                testing::ExitedWithCode(1), "R_LoadTexture: unknown texture type");
    EXPECT_EXIT(R_LoadTextureRenderBuffer(start(RP_SOFT), "x", 4, 4, TEXTYPE_BGRA), testing::ExitedWithCode(1),
                "R_LoadTextureRenderbuffer: unsupported texture type 2");
    // The load itself is allowed with TEXF_MIPMAP. It is the update of one pixel inside the 4 x 4
    // texture that ends the program.
    EXPECT_EXIT(
        {
            rtexture_t *t = R_LoadTexture2D(start(RP_SOFT), "m", 4, 4, nullptr, TEXTYPE_BGRA, TEXF_MIPMAP, 0, nullptr);
            const unsigned char pixel[4] = {};
            R_UpdateTexture(t, pixel, 1, 1, 0, 1, 1, 1);
        },
        testing::ExitedWithCode(1), "partial update not supported with MIPMAP or PICMIP flags");
}

} // namespace
