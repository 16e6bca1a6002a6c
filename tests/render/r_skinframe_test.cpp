// Skin frames: keys and lifecycle of the store, the loaders from image files
// and from memory read back from the device, and the cube-map cache with its
// face sets and size limit.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/image_fixture.h"
#include "fixtures/tempgame_fixture.h"
#include "fixtures/texture_module.h"
#include "gfx/gl_entry.h"
#include "gfx/gl_textures.h"
#include "gfx/image_helpers.h"
#include "gfx/palette.h"
#include "gfx/tga.h"
#include "gfx/vid.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_main_cvars.h"
#include "render/r_shadow_cvars.h"
#include "render/r_skinframe.h"

namespace {

using pixels_t = std::vector<unsigned char>;

// Whether the device still knows the texture name (the entry table has no slot for it).
bool DeviceHasTexture(GLuint texnum)
{
    using istexture_t = GLboolean (*)(GLuint);
    // The entry point is looked up on every call, and a null result reads as "no such texture". A
    // test that expects a texture to be gone must therefore first see this return true for the
    // same name.
    const auto istexture = reinterpret_cast<istexture_t>(SDL_GL_GetProcAddress("glIsTexture"));
    return istexture && istexture(texnum);
}

// A w x h image whose pixel i is (b, g, r, a) from the function.
template <typename F>
pixels_t Image(int w, int h, F pixel)
{
    // The counts are widened to size_t before multiplying, and the buffer starts zeroed, so bytes
    // the function leaves alone read as 0.
    pixels_t p(std::size_t(w) * std::size_t(h) * 4);
    // Pixels are visited row by row, so i is y * w + x and the function can derive a position from
    // it.
    for (int i = 0; i < w * h; ++i)
        pixel(i, &p[std::size_t(i) * 4]);
    return p;
}

// The channel arguments come in storage order, blue first: (0, 0, 255, 255) is opaque red, not
// blue.
pixels_t Solid(int w, int h, unsigned char b, unsigned char g, unsigned char r, unsigned char a)
{
    return Image(w, h, [&](int, unsigned char *p) {
        p[0] = b, p[1] = g, p[2] = r, p[3] = a;
    });
}

// Every pixel different, so that a turned or mirrored face shows.
pixels_t Pattern(int w, int h, unsigned char tag)
{
    // Green is i * 7 modulo 256. Since 7 is odd, it does not repeat within 256 pixels, which
    // covers images up to 16 x 16; pixel 63 gives 441 - 256 = 185. The tag fills blue alone, so
    // two patterns with different tags differ in every pixel.
    return Image(w, h, [&](int i, unsigned char *p) {
        p[0] = tag, p[1] = (unsigned char)(i * 7), p[2] = (unsigned char)(i * 13 + 5), p[3] = 255;
    });
}

class SkinFrame : public testing::Test {
    // Declared before game and so destroyed after it: the guard's cleanup runs once the temporary
    // game is gone.
    enginestate_guard_t engine_state;
protected:
    std::unique_ptr<tempgame_t> game;

    void SetUp() override
    {
        game = std::make_unique<tempgame_t>("skinframe");
        for (cvar_t *var : {&developer, &developer_loading, &r_texture_dds_load, &r_texture_dds_save,
                            &r_mipnormalmaps, &r_shadow_bumpscale_basetexture, &r_shadow_bumpscale_bumpmap})
            Cvar_RegisterVariable(var);
        // The loaders return none in the dedicated state, so the client state is set here rather
        // than inherited from an earlier test.
        cls.state = CA_DISCONNECTED;
        r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
        // Path 3 takes the shader side of the switches in Start. Tests that depend on a particular
        // path call Restart themselves.
        Start(3);
    }
    void TearDown() override
    {
        // The store and the texture module are stopped while the pool pointer and the game
        // directory still exist; both go only afterwards.
        Stop();
        r_main_mempool = nullptr;          // freed with every pool by the guard
        game.reset();
    }
    // The texture module on the path, the main pool with its built-ins, and a
    // started store with the path's loading switches.
    static void Start(int path)
    {
        // The module comes first because the built-ins are textures made through it, and the store
        // is reset last, on top of both. Stop undoes this in the opposite direction.
        TextureModule_Start(path);
        TextureModule_MakeBuiltins();
        R_SkinFrame_ResetStore();
        R_CubeMaps_Clear();
        // Shader paths load normal and gloss maps and no fog mask; the other paths load the fog
        // mask and neither of the two maps.
        const bool shaders = path == RP_GL20 || path == 3;
        r_loadswitches.loadnormalmap = r_loadswitches.loadgloss = shaders;
        r_loadswitches.loadfog = !shaders;
    }
    static void Stop()
    {
        // Frames and cubes hold textures of the module, so they are released before the built-ins
        // and before the module itself stops.
        R_SkinFrame_FreeStore();
        R_CubeMaps_Clear();
        TextureModule_FreeBuiltins();
        TextureModule_Stop();
        // This clears savedds and loaddds as well, so a test that wants the DDS cache has to set
        // them after its Restart, not before.
        r_loadswitches = {};
    }
    // Frees the whole store: frame pointers obtained before this call must not be used after it.
    static void Restart(int path)
    {
        Stop();
        Start(path);
    }
    static void WriteTGA(const std::string &name, int w, int h, const pixels_t &p)
    {
        // A failed ASSERT in a helper returns from the helper only. The calling test goes on, with
        // the failure recorded.
        ASSERT_TRUE(Image_SaveTGA(name.c_str(), w, h, p.data())) << name;
    }
    // The bytes come back in the order Image writes them, so a result can be compared directly
    // with the pixels that were loaded.
    static pixels_t Read(const rtexture_t *t) { return TextureModule_Pixels(t); }
};

TEST_F(SkinFrame, KeysFindTheSameFrameAndOtherFlagsOrPixelsAnother)
{
    const pixels_t red = Solid(2, 2, 0, 0, 255, 255), blue = Solid(2, 2, 255, 0, 0, 255);
    // A frame is keyed by its name without extension, the flags, the size and a checksum of the
    // pixels. The calls below change one of these at a time.
    skin_frame_t *a = R_SkinFrame_LoadBGRA("skins/a.tga", 0, red.data(), 2, 2, false);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->name, "skins/a");
    EXPECT_EQ(a->key_width, 2);
    // The checksum covers the pixel bytes as passed in, here 2 * 2 * 4 = 16 bytes.
    EXPECT_EQ(a->key_crc, CRC16_Block(red.data(), red.size()));
    // With a single plain image there is nothing to merge, so both slots hold the same texture.
    EXPECT_EQ(a->merged_texture, a->base_texture);
    EXPECT_EQ(R_SkinFrame_LoadBGRA("skins/a", 0, red.data(), 2, 2, false), a) << "extension stripped";
    skin_frame_t *flagged = R_SkinFrame_LoadBGRA("skins/a", TEXF_ALPHA, red.data(), 2, 2, false);
    skin_frame_t *other = R_SkinFrame_LoadBGRA("skins/a", 0, blue.data(), 2, 2, false);
    EXPECT_NE(flagged, a);
    EXPECT_NE(other, a);
    EXPECT_NE(other, flagged);
    // A name finds every frame of it, newest first.
    std::vector<skin_frame_t *> found;
    // Null starts the search at the newest frame, and passing a found frame continues behind it.
    // The name is given once with and once without its extension, because both must reach the same
    // list.
    for (skin_frame_t *f = R_SkinFrame_LookupByName(nullptr, "skins/a.tga"); f; f = R_SkinFrame_LookupByName(f, "skins/a"))
        found.push_back(f);
    EXPECT_EQ(found, (std::vector<skin_frame_t *>{other, flagged, a}));
    EXPECT_EQ(R_SkinFrame_LookupByName(nullptr, "Skins/A"), nullptr) << "names are case-sensitive";
    // The last argument decides whether a missing frame is added. With false the result is null
    // and, as the next check shows, the store stays unchanged.
    EXPECT_EQ(R_SkinFrame_FindOrCreate("skins/b", 0, 0, 0, 0, false), nullptr);
    EXPECT_EQ(R_SkinFrame_LookupByName(nullptr, "skins/b"), nullptr) << "a lookup without add makes nothing";

    // A forced reload from memory matches by name and refills the same record.
    skin_frame_t *forced =
        R_SkinFrame_LoadBGRA("skins/a", SKINFRAME_FORCERELOAD, blue.data(), 2, 2, false);
    EXPECT_EQ(forced, other) << "the newest frame of the name";
    // The reload flag only steers the call. It is not kept in the frame's flags, or a later load
    // with flags 0 would no longer match.
    EXPECT_EQ(forced->texture_flags, 0);
    EXPECT_NE(forced->base_texture, nullptr);
}

TEST_F(SkinFrame, AForcedReloadFromFilesMakesANewHeadFrame)
{
    WriteTGA("skins/f.tga", 2, 2, Solid(2, 2, 1, 2, 3, 255));
    skin_frame_t *first = R_SkinFrame_LoadFromImageFiles("skins/f", 0, true);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(R_SkinFrame_LoadFromImageFiles("skins/f.tga", 0, true), first);
    // Unlike the reload from memory, this one does not refill the old record. Both frames stay in
    // the store, the new one in front, so a pointer to the first remains valid.
    skin_frame_t *again = R_SkinFrame_LoadFromImageFiles("skins/f", SKINFRAME_FORCERELOAD, true);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, first);
    EXPECT_EQ(R_SkinFrame_LookupByName(nullptr, "skins/f"), again);
    EXPECT_EQ(R_SkinFrame_LookupByName(again, "skins/f"), first);
    // A frame loaded from files carries no pixel checksum in its key; 0 stands there instead.
    EXPECT_EQ(again->key_crc, 0);
    EXPECT_EQ(again->texture_flags, 0);
    EXPECT_EQ(R_SkinFrame_LoadFromImageFiles("skins/none", 0, false), nullptr);
    EXPECT_EQ(R_SkinFrame_LookupByName(nullptr, "skins/none"), nullptr) << "a missing base creates nothing";
}

TEST_F(SkinFrame, TwoNewMapsWithoutATouchFreeTheTexturesAndAReloadRefills)
{
    // The test asks the device about texture names, so it needs a path that creates real GL
    // textures.
    Restart(RP_GL20);
    const pixels_t red = Solid(4, 4, 0, 0, 255, 255);
    skin_frame_t *kept = R_SkinFrame_LoadBGRA("skins/kept", 0, red.data(), 4, 4, false);
    skin_frame_t *dropped = R_SkinFrame_LoadBGRA("skins/dropped", 0, red.data(), 4, 4, false);
    ASSERT_NE(dropped, nullptr);
    // The name is copied now because the purge takes the texture record away, and the number is
    // needed afterwards to ask the device.
    const GLuint texnum = dropped->base_texture->texnum;
    // Without this check the later EXPECT_FALSE would also pass if glIsTexture could not be found.
    ASSERT_TRUE(DeviceHasTexture(texnum));
    // Each round plays one map change: advance the sequence, touch what is in use, then purge. The
    // touch must come between the other two, since it is what brings the kept frame up to the new
    // sequence.
    for (int map = 0; map < 2; ++map) {
        R_SkinFrame_NextLoadSequence();
        R_SkinFrame_Touch(kept);
        R_SkinFrame_PurgeUnused();
    }
    EXPECT_EQ(dropped->base_texture, nullptr);
    EXPECT_EQ(dropped->merged_texture, nullptr);
    // The purge empties the record but leaves it in the store, with sequence 0 as the mark of an
    // unloaded frame. That is why the same pointer can be read here and is returned by the reload
    // below.
    EXPECT_EQ(dropped->load_sequence, 0);
    EXPECT_FALSE(DeviceHasTexture(texnum));
    EXPECT_NE(kept->base_texture, nullptr);
    EXPECT_EQ(kept->load_sequence, r_skinframe_loadsequence);
    EXPECT_EQ(R_SkinFrame_LoadBGRA("skins/dropped", 0, red.data(), 4, 4, false), dropped);
    ASSERT_NE(dropped->base_texture, nullptr);
    EXPECT_EQ(Read(dropped->base_texture), red);
    EXPECT_EQ(dropped->load_sequence, r_skinframe_loadsequence);

    // The counter wraps from 199 to 1 and skips 0, because 0 already marks a purged frame.
    r_skinframe_loadsequence = 199;
    R_SkinFrame_NextLoadSequence();
    EXPECT_EQ(r_skinframe_loadsequence, 1);
}

TEST_F(SkinFrame, AlphaAndAverageColour)
{
    struct row_t {
        const char *what;
        int flags;
        pixels_t pixels;
        int has_alpha;
        float average[4];
    };
    // One opaque red pixel and one fully transparent red pixel. The colour is weighted by alpha,
    // so red is 255 * 255 / (255 * 255) = 1, while the average alpha is 255 / (255 * 2) = 0.5.
    const pixels_t half = Image(2, 1, [](int i, unsigned char *p) {
        p[0] = 0, p[1] = 0, p[2] = 255, p[3] = i ? 0 : 255;
    });
    // has_alpha needs both the flag and a pixel below 255; the first two rows each lack one of
    // them. In the last row no pixel counts towards the colour, so the weight sum is 0 and only
    // the alpha of 128 / 255 remains.
    const row_t rows[] = {
        {"opaque with the alpha flag", int(TEXF_ALPHA), Solid(2, 1, 0, 0, 255, 255), 0, {1, 0, 0, 1}},
        {"transparent without the flag", 0, half, 0, {1, 0, 0, 0.5f}},
        {"transparent with the flag", int(TEXF_ALPHA), half, 1, {1, 0, 0, 0.5f}},
        {"all black: no division by zero", 0, Solid(2, 1, 0, 0, 0, 128), 0, {0, 0, 0, 128 / 255.0f}},
    };
    int n = 0;
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.what);
        // Each row gets its own name, so no row can be answered with a frame cached by an earlier
        // one.
        const std::string name = "skins/alpha" + std::to_string(n++);
        skin_frame_t *f = R_SkinFrame_LoadBGRA(name.c_str(), row.flags, row.pixels.data(), 2, 1, false);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->has_alpha, row.has_alpha);
        for (int k = 0; k < 4; ++k)
            EXPECT_FLOAT_EQ(f->average_color[k], row.average[k]) << k;
    }
}

// The average colour by the rule, in double precision.
void ReferenceAverage(const pixels_t &p, double out[4])
{
    double r = 0, g = 0, b = 0, s = 0, a = 0;
    for (std::size_t i = 0; i < p.size(); i += 4) {
        a += p[i + 3];
        // Black pixels add to the alpha average but not to the colour or its weight, so black
        // areas do not darken the result.
        if (p[i] || p[i + 1] || p[i + 2]) {
            s += p[i + 3];
            r += p[i + 2] * double(p[i + 3]);
            g += p[i + 1] * double(p[i + 3]);
            b += p[i] * double(p[i + 3]);
        }
    }
    // A weight sum of 0 means that no coloured pixel is visible. The sums are then 0 too, and
    // dividing by 1 yields black instead of NaN.
    s = s ? s : 1;
    out[0] = r / (255 * s), out[1] = g / (255 * s), out[2] = b / (255 * s), out[3] = a / (255.0 * double(p.size() / 4));
}

TEST_F(SkinFrame, ImageFilesFillTheSlotsThePathLoads)
{
    // Every third pixel has alpha 40, which makes the frame count as transparent and gives the fog
    // mask something to show. Red runs from 200 down to 137 and does not wrap.
    const pixels_t base = Image(8, 8, [](int i, unsigned char *p) {
        p[0] = (unsigned char)(i * 3), p[1] = (unsigned char)(i * 5), p[2] = (unsigned char)(200 - i), p[3] = i % 3 ? 255 : 40;
    });
    const pixels_t bump = Pattern(8, 8, 9);
    WriteTGA("m/wall.tga", 8, 8, base);
    // There is no "_norm" file for this name, so the normal map has to be computed from these
    // heights.
    WriteTGA("m/wall_bump.tga", 8, 8, bump);
    WriteTGA("m/wall_gloss.tga", 8, 8, Solid(8, 8, 1, 1, 1, 255));
    WriteTGA("m/wall_pants.tga", 8, 8, Solid(8, 8, 2, 2, 2, 255));
    WriteTGA("m/wall_shirt.tga", 8, 8, Solid(8, 8, 3, 3, 3, 255));
    WriteTGA("m/wall_reflect.tga", 8, 8, Solid(8, 8, 4, 4, 4, 255));
    // The glow order: "_glow", ".blend", "_blend", "_luma".
    const char *const glows[] = {"_luma", "_blend", ".blend", "_glow"};
    // The list runs from the weakest suffix to the strongest. Each name gets one glow file of
    // value 10, the one expected to win.
    for (int i = 0; i < 4; ++i)
        WriteTGA(std::string("m/g") + std::to_string(i) + glows[i] + ".tga", 8, 8, Solid(8, 8, 10, 10, 10, 255));
    // The weaker suffixes get value 99 as decoys. For i = 2, ".blend" holds 10 while "_luma" and
    // "_blend" hold 99, so reading 10 back proves the order.
    for (int i = 1; i < 4; ++i)
        for (int j = 0; j < i; ++j)
            WriteTGA(std::string("m/g") + std::to_string(i) + glows[j] + ".tga", 8, 8, Solid(8, 8, 99, 99, 99, 255));

    struct row_t {
        int path;
        bool normal, gloss, fog;
    };
    for (const row_t row : {row_t{RP_GL20, true, true, false}, row_t{RP_GL11, false, false, true}}) {
        SCOPED_TRACE(row.path);
        // The fresh store makes the second row load from the files again, instead of finding the
        // first row's frame.
        Restart(row.path);
        skin_frame_t *f = R_SkinFrame_LoadFromImageFiles("m/wall", TEXF_ALPHA, true);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(Read(f->base_texture), base);
        EXPECT_EQ(f->has_alpha, 1);
        EXPECT_EQ(f->normalmap_texture != nullptr, row.normal);
        EXPECT_EQ(f->gloss_texture != nullptr, row.gloss);
        EXPECT_EQ(f->fogmask_texture != nullptr, row.fog);
        EXPECT_EQ(Read(f->pants_texture), Solid(8, 8, 2, 2, 2, 255));
        EXPECT_EQ(Read(f->shirt_texture), Solid(8, 8, 3, 3, 3, 255));
        EXPECT_EQ(Read(f->reflect_texture), Solid(8, 8, 4, 4, 4, 255));
        EXPECT_EQ(f->glow_texture, nullptr);
        if (row.normal) {
            pixels_t normals(bump.size());
            // The expected map uses the variable's current value, so the check does not depend on
            // its default.
            Image_HeightToNormalMap(bump.data(), normals.data(), 8, 8, r_shadow_bumpscale_bumpmap.value);
            EXPECT_EQ(Read(f->normalmap_texture), normals) << "_bump through the height conversion";
        }
        if (row.fog) {
            // The fog mask is white throughout and carries only the alpha of the base image.
            const pixels_t mask = Image(8, 8, [&](int i, unsigned char *p) {
                p[0] = p[1] = p[2] = 255, p[3] = base[std::size_t(i) * 4 + 3];
            });
            EXPECT_EQ(Read(f->fogmask_texture), mask);
        }
        double average[4];
        ReferenceAverage(base, average);
        // The reference is summed in double precision, so a small tolerance is allowed instead of
        // exact equality.
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(f->average_color[k], average[k], 1e-6) << k;
        for (int i = 0; i < 4; ++i) {
            const std::string name = "m/g" + std::to_string(i);
            // The base value 50 differs from both glow values, so a base image landing in the glow
            // slot would be noticed.
            WriteTGA(name + ".tga", 8, 8, Solid(8, 8, 50, 50, 50, 255));
            skin_frame_t *g = R_SkinFrame_LoadFromImageFiles(name.c_str(), 0, true);
            ASSERT_NE(g, nullptr);
            EXPECT_EQ(Read(g->glow_texture), Solid(8, 8, 10, 10, 10, 255)) << glows[i];
        }
    }
}

TEST_F(SkinFrame, NormalMapsFromTheBaseAndTheirMipLevels)
{
    Restart(RP_GL20);
    const pixels_t base = Pattern(8, 8, 3);
    WriteTGA("m/plain.tga", 8, 8, base);
    // The same scale, 2, is passed to the conversion below. There is no bump or normal file for
    // this name, so the base image itself serves as the height map.
    Cvar_SetQuick(&r_shadow_bumpscale_basetexture, "2");
    for (const char *mip : {"1", "0"}) {
        SCOPED_TRACE(mip);
        Cvar_SetQuick(&r_mipnormalmaps, mip);
        // The reload flag is needed because the second round asks for the same name and would
        // otherwise get the first round's frame, made under the other mip setting.
        skin_frame_t *f = R_SkinFrame_LoadFromImageFiles("m/plain", TEXF_MIPMAP | SKINFRAME_FORCERELOAD, true);
        ASSERT_NE(f, nullptr);
        ASSERT_NE(f->normalmap_texture, nullptr);
        pixels_t normals(base.size());
        Image_HeightToNormalMap(base.data(), normals.data(), 8, 8, 2);
        EXPECT_EQ(Read(f->normalmap_texture), normals);
        // The frame asks for mip levels in both rounds; r_mipnormalmaps decides whether the normal
        // map gets them.
        EXPECT_EQ((R_TextureFlags(f->normalmap_texture) & TEXF_MIPMAP) != 0, *mip == '1');
    }
    Cvar_SetQuick(&r_shadow_bumpscale_basetexture, "0");
    Cvar_SetQuick(&r_mipnormalmaps, "1");
}

TEST_F(SkinFrame, MemoryLoaders)
{
    // This path switches the fog mask on, which the embedded image below relies on.
    Restart(RP_GL11);
    // Paletted: the feature bits to flags, the indices copied, no texture.
    const unsigned char saved[3] = {palette_tables.featureflags[1], palette_tables.featureflags[2],
                                    palette_tables.featureflags[3]};
    // Indices 1, 2 and 3 get one feature bit each. The tables are global, so the old values are
    // saved above and put back after the rows.
    palette_tables.featureflags[1] = 4;
    palette_tables.featureflags[2] = 8;
    palette_tables.featureflags[3] = 16;
    struct row_t {
        const char *name;
        unsigned char indices[4];
        bool pants_and_shirt, glow;
        int has_alpha, has_color_mapping, generate_glow;
    };
    // Only the name with the leading brace gets has_alpha, although the other rows contain index 0
    // too. Index 1 alone turns on colour mapping, 2 and 3 together turn on mapping and glow, and
    // the last row uses all three with both switches off and gets neither.
    const row_t rows[] = {
        {"{fence", {0, 0, 0, 0}, true, true, 1, 0, 0},
        {"pants", {1, 0, 0, 0}, true, true, 0, 1, 0},
        {"shirt", {0, 2, 0, 3}, true, true, 0, 1, 1},
        {"unmapped", {1, 2, 3, 0}, false, false, 0, 0, 0},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        skin_frame_t *f = R_SkinFrame_LoadPaletted(row.name, 0, row.pants_and_shirt, row.glow, row.indices, 2, 2);
        ASSERT_NE(f, nullptr);
        ASSERT_NE(f->palette_pixels, nullptr);
        EXPECT_EQ(std::memcmp(f->palette_pixels, row.indices, 4), 0);
        EXPECT_EQ(f->palette_width, 2);
        EXPECT_EQ(f->has_alpha, row.has_alpha);
        EXPECT_EQ(f->has_color_mapping, row.has_color_mapping);
        // A separate base is wanted only when pants or shirt pixels have to be split off; the
        // merged image is wanted in every row.
        EXPECT_EQ(f->generate_base, row.has_color_mapping);
        EXPECT_EQ(f->generate_merged, 1);
        EXPECT_EQ(f->generate_glow, row.generate_glow);
        EXPECT_EQ(f->base_texture, nullptr);
        EXPECT_EQ(f->key_crc, CRC16_Block(row.indices, 4));
    }
    std::memcpy(&palette_tables.featureflags[1], saved, 3);

    // Embedded 8-bit: the base through its palette, the fog mask through the alpha palette.
    unsigned int palette[256] = {}, alpha_palette[256] = {};
    palette[0] = 0xff0000ffu;              // B, G, R, A bytes: 255, 0, 0, 255
    palette[1] = 0x00000000u;
    alpha_palette[0] = 0xffffffffu;
    alpha_palette[1] = 0x00ffffffu;
    // Only pixel 1 uses the transparent entry. Its alpha is byte 1 * 4 + 3 = 7 of the image read
    // back, which explains the index in the checks below.
    const unsigned char indices[4] = {0, 1, 0, 0};
    skin_frame_t *e = R_SkinFrame_LoadEmbedded8Bit("pics/embedded", TEXF_ALPHA, indices, 2, 2, palette, alpha_palette);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->has_alpha, 1);
    EXPECT_EQ(e->merged_texture, e->base_texture);
    const pixels_t base = Read(e->base_texture);
    ASSERT_EQ(base.size(), 16u);
    EXPECT_EQ(base[0], 255);
    EXPECT_EQ(base[7], 0);
    const pixels_t fog = Read(e->fogmask_texture);
    ASSERT_EQ(fog.size(), 16u);
    EXPECT_EQ(fog[3], 255);
    EXPECT_EQ(fog[7], 0);
    // Three of the four pixels are opaque: 3 * 255 / (4 * 255) = 0.75.
    EXPECT_FLOAT_EQ(e->average_color[3], 0.75f);

    // Given no pixels: none, the empty frame cached.
    EXPECT_EQ(R_SkinFrame_LoadBGRA("skins/empty", 0, nullptr, 2, 2, false), nullptr);
    EXPECT_NE(R_SkinFrame_LookupByName(nullptr, "skins/empty"), nullptr);
}

TEST_F(SkinFrame, MissingFrameAndWhereNoStoreExists)
{
    skin_frame_t *missing = R_SkinFrame_CreateMissing();
    ASSERT_NE(missing, nullptr);
    EXPECT_STREQ(missing->name, "missing");
    EXPECT_EQ(missing->texture_flags, int(TEXF_NEAREST));
    EXPECT_EQ(missing->base_texture, nullptr);
    EXPECT_EQ(missing->average_color[3], 1);
    // A repeated call returns the existing record instead of adding a second one.
    EXPECT_EQ(R_SkinFrame_CreateMissing(), missing);

    const pixels_t red = Solid(1, 1, 0, 0, 255, 255);
    const unsigned char index = 0;
    unsigned int palette[256] = {};
    // The file really exists, so a null result below comes from the client state or the absent
    // store and not from a missing image.
    WriteTGA("skins/d.tga", 1, 1, red);
    const auto all_none = [&] {
        EXPECT_EQ(R_SkinFrame_LoadBGRA("skins/d", 0, red.data(), 1, 1, false), nullptr);
        EXPECT_EQ(R_SkinFrame_LoadFromImageFiles("skins/d", 0, false), nullptr);
        EXPECT_EQ(R_SkinFrame_LoadPaletted("skins/d", 0, true, true, &index, 1, 1), nullptr);
        EXPECT_EQ(R_SkinFrame_LoadEmbedded8Bit("skins/d", 0, &index, 1, 1, palette, palette), nullptr);
        EXPECT_EQ(R_SkinFrame_CreateMissing(), nullptr);
        // Even with adding allowed, no frame is made.
        EXPECT_EQ(R_SkinFrame_FindOrCreate("skins/d", 0, 0, 0, 0, true), nullptr);
    };
    cls.state = CA_DEDICATED;
    all_none();
    cls.state = CA_DISCONNECTED;
    R_SkinFrame_FreeStore();               // as before the renderer's first start
    all_none();
    // Gives the teardown a store again, as after a normal start.
    R_SkinFrame_ResetStore();
}

bool IsS3TC(const rtexture_t *t)
{
    // The range is the four formats of the S3TC extension, DXT1 without and with alpha, DXT3 and
    // DXT5. An empty slot counts as not compressed.
    return t && t->glinternalformat >= 0x83F0 && t->glinternalformat <= 0x83F3;
}

bool RealFileExists(const std::string &name)
{
    // Looks on the disk under the write directory directly, so the answer does not depend on the
    // engine's own file search.
    return std::filesystem::exists(std::filesystem::path(fs_writedir) / name);
}

TEST_F(SkinFrame, TheDDSCacheIsWrittenForEachCompressedMapAndReadInPlaceOfTheImages)
{
    // Restart clears the load switches, so savedds or loaddds is set after each call. In the
    // second run savedds stays off.
    const auto start = [] {
        Restart(RP_GL20);
        vid.support.arb_texture_compression = vid.support.ext_texture_compression_s3tc = 1;   // Mesa has S3TC
    };
    start();
    for (cvar_t *var : {&gl_texturecompression, &gl_texturecompression_normal})
        Cvar_SetQuick(var, "1");
    Cvar_SetQuick(&gl_texturecompression_glow, "0");   // stored plain: not cached at save level 1
    Cvar_SetQuick(&r_texture_dds_save, "1");
    r_loadswitches.savedds = 1;
    // The top row of eight pixels is transparent, so the base needs a format that keeps alpha.
    const pixels_t base = Image(8, 8, [](int i, unsigned char *p) {
        p[0] = p[1] = p[2] = (unsigned char)(i * 4), p[3] = i < 8 ? 0 : 255;
    });
    const char *const suffixes[] = {"", "_norm", "_glow", "_gloss", "_pants", "_shirt", "_reflect"};
    for (const char *suffix : suffixes)
        WriteTGA(std::string("m/d") + suffix + ".tga", 8, 8, *suffix ? Pattern(8, 8, 1) : base);
    constexpr int flags = TEXF_ALPHA | TEXF_COMPRESS;
    skin_frame_t *f = nullptr;
    Capture_Printed([&] { f = R_SkinFrame_LoadFromImageFiles("m/d", flags, true); });
    ASSERT_NE(f, nullptr);
    // Compression follows each kind's variable; only compressed maps are written.
    const rtexture_t *slots[] = {f->base_texture,  f->normalmap_texture, f->glow_texture, f->gloss_texture,
                                 f->pants_texture, f->shirt_texture,     f->reflect_texture};
    for (std::size_t i = 0; i < std::size(suffixes); ++i) {
        SCOPED_TRACE(suffixes[i]);
        // Slot 2 is the glow map, whose compression variable was set to 0.
        const bool compressed = i != 2;
        EXPECT_EQ(IsS3TC(slots[i]), compressed);
        EXPECT_EQ(RealFileExists(std::string("dds/m/d") + suffixes[i] + ".dds"), compressed);
    }

    // The next start reads the cache: no image file is needed.
    start();
    r_loadswitches.loaddds = 1;
    // With the images gone, whatever loads must come from the cache. The glow map was not cached,
    // so its slot is empty below.
    for (const char *suffix : suffixes)
        std::filesystem::remove(std::filesystem::path(fs_writedir) / (std::string("m/d") + suffix + ".tga"));
    Capture_Printed([&] { f = R_SkinFrame_LoadFromImageFiles("m/d", flags, true); });
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(IsS3TC(f->base_texture));
    // Transparency has to be recovered from the cached file, as there is no image left to scan.
    EXPECT_EQ(f->has_alpha, 1);
    for (const rtexture_t *t : {f->normalmap_texture, f->gloss_texture, f->pants_texture, f->shirt_texture,
                                f->reflect_texture})
        EXPECT_TRUE(IsS3TC(t));
    EXPECT_EQ(f->glow_texture, nullptr);
    r_loadswitches = {};
}

TEST_F(SkinFrame, ANameClimbingOutOfTheGameDirectoryWritesNothingThere)
{
    Restart(RP_GL20);
    Cvar_SetQuick(&gl_texturecompression, "1");
    Cvar_SetQuick(&r_texture_dds_save, "2");
    r_loadswitches.savedds = 1;
    WriteTGA("x.tga", 4, 4, Pattern(4, 4, 1));
    const std::filesystem::path parent = std::filesystem::path(fs_writedir).parent_path().parent_path();
    // A copy outside the write directory gives the climbing names an image that could be found
    // there, so the test does not rest only on the file being absent.
    std::filesystem::copy_file(std::filesystem::path(fs_writedir) / "x.tga", parent / "x.tga");
    // Entries under the write directory are skipped, since writing there is allowed. The names are
    // sorted because directory iteration has no fixed order.
    const auto listing = [&] {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::recursive_directory_iterator(parent))
            if (e.path().string().rfind(fs_writedir, 0) != 0)
                names.push_back(e.path().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    // Taken after the copy, so the copied image itself does not count as a change.
    const std::vector<std::string> before = listing();
    for (const char *name : {"../x", "../../x", "dds/../../x"})
        Capture_Printed([&] { R_SkinFrame_LoadFromImageFiles(name, TEXF_COMPRESS, false); });
    EXPECT_EQ(listing(), before);
    r_loadswitches = {};
}

// Every fixture file cut at every length and mutated by seed: the load gives a
// frame (or cube) without that map, or none, and never reads out of bounds.
TEST_F(SkinFrame, DamagedFilesNeverOverrun)
{
    Restart(RP_GL20);
    vid.support.arb_texture_compression = vid.support.ext_texture_compression_s3tc = 1;
    r_loadswitches.loaddds = 1;
    // Saves an image and reads the file back as raw bytes, which gives a valid file to damage. The
    // loaded block is freed here because the returned vector has its own copy.
    const auto bytes_of = [](const std::string &name, const pixels_t &p, int side) {
        EXPECT_TRUE(Image_SaveTGA(name.c_str(), side, side, p.data()));
        std::int64_t size = 0;
        unsigned char *data = FS_LoadVirtualFile(name.c_str(), temp_pool, true, &size);
        imagebytes_t bytes(data, data + size);
        Mem_Free(data);
        return bytes;
    };
    const imagebytes_t tga = bytes_of("r/probe.tga", Pattern(4, 4, 1), 4);
    const imagebytes_t dds = ImageFixture_DDS({.data = ImageFixture_DXT1Block(0x001F, 0xF800, 0x1B1B1B1B)});
    struct target_t {
        const char *file;                  // the damaged file
        const imagebytes_t *bytes;
        bool cube;
    };
    // Damage goes in turn to the base image, two companion maps, the cached base, a cached
    // companion and one face of a cube.
    const target_t targets[] = {
        {"r/s.tga", &tga, false},       {"r/s_glow.tga", &tga, false}, {"r/s_norm.tga", &tga, false},
        {"dds/r/s.dds", &dds, false},   {"dds/r/s_gloss.dds", &dds, false}, {"r/cpx.tga", &tga, true},
    };
    WriteTGA("r/s_pants.tga", 4, 4, Pattern(4, 4, 2));     // an intact companion
    WriteTGA("r/cnx.tga", 4, 4, Pattern(4, 4, 3));
    // The fixed seed repeats the same mutations on every run, so a failure can be reproduced.
    std::mt19937 random(64);
    for (const target_t &t : targets) {
        SCOPED_TRACE(t.file);
        // Rewritten for each target: the first target damages this very file and removes it
        // afterwards, and the others need it intact.
        WriteTGA("r/s.tga", 4, 4, Pattern(4, 4, 4));
        const auto load = [&](const imagebytes_t &damaged) {
            ASSERT_TRUE(FS_WriteFile(t.file, std::as_bytes(std::span(damaged.data(), damaged.size()))));
            Capture_Printed([&] {
                if (t.cube) {
                    // Cubes are cached by name, so without clearing, only the first damaged file
                    // would be read. The reload flag does the same job for the frames below.
                    R_CubeMaps_Clear();
                    R_LoadCubemapFaces("r/c");
                    return;
                }
                skin_frame_t *f = R_SkinFrame_LoadFromImageFiles("r/s", SKINFRAME_FORCERELOAD, false);
                // No frame is an accepted outcome, but a frame that does load must still have its
                // intact pants map: one bad file may not spoil the others.
                if (f)
                    EXPECT_NE(f->pants_texture, nullptr);
            });
        };
        // Lengths run from 0, an empty file, to one byte short of the whole.
        for (std::size_t cut = 0; cut < t.bytes->size(); ++cut)
            load(imagebytes_t(t.bytes->begin(), t.bytes->begin() + std::ptrdiff_t(cut)));
        for (int round = 0; round < 2000; ++round) {
            imagebytes_t damaged = *t.bytes;
            // One to four writes per round. Two may hit the same place or store the old value, so
            // a round can change fewer bytes than that.
            for (int k = 1 + int(random() % 4); k > 0; --k)
                damaged[random() % damaged.size()] = (unsigned char)random();
            load(damaged);
        }
        // The damaged file is removed so that the next target is tested with its own damage only.
        std::filesystem::remove(std::filesystem::path(fs_writedir) / t.file);
        // Between targets the store starts over, so forced reloads do not pile up.
        R_SkinFrame_FreeStore();
        R_SkinFrame_ResetStore();
    }
    r_loadswitches = {};
}

// --- cube maps --------------------------------------------------------------

class CubeMap : public SkinFrame {
protected:
    void SetUp() override
    {
        SkinFrame::SetUp();
        // Faces reads the textures back through GL, so the cube tests run on a device path.
        Restart(RP_GL20);
    }
    // The six faces of a cube texture as read back, +x first.
    static std::vector<pixels_t> Faces(const rtexture_t *cube, int size)
    {
        std::vector<pixels_t> faces;
        gl_entry.glBindTexture(GL_TEXTURE_CUBE_MAP, cube->texnum);
        for (int f = 0; f < 6; ++f) {
            pixels_t p(std::size_t(size) * std::size_t(size) * 4);
            // The six face targets are consecutive constants from +x to -z. The size passed in
            // must be that of the cube's top level, because GL writes the whole level and knows
            // nothing of the vector's length.
            gl_entry.glGetTexImage(GL_TEXTURE_CUBE_MAP_POSITIVE_X + GLenum(f), 0, GL_BGRA, GL_UNSIGNED_BYTE, p.data());
            faces.push_back(p);
        }
        gl_entry.glBindTexture(GL_TEXTURE_CUBE_MAP, 0);
        return faces;
    }
};

TEST_F(CubeMap, FaceSetsAndTheThirdSetsTurns)
{
    const char *const set1[6] = {"px", "nx", "py", "ny", "pz", "nz"};
    const char *const set3[6] = {"rt", "lf", "ft", "bk", "up", "dn"};
    // One row per suffix in set3, holding the three boolean arguments that Image_CopyRemap gets
    // below. The "bk" face, row 3, is taken as it is.
    const bool turns[6][3] = {{true, false, true}, {false, true, true}, {true, true, false},
                              {false, false, false}, {true, false, true}, {true, false, true}};
    for (int f = 0; f < 6; ++f) {
        // The face number goes into the tag, so two faces that changed places would be told apart.
        WriteTGA(std::string("env/a") + set1[f] + ".tga", 4, 4, Pattern(4, 4, (unsigned char)f));
        WriteTGA(std::string("env/c") + set3[f] + ".tga", 4, 4, Pattern(4, 4, (unsigned char)(f + 10)));
    }
    WriteTGA("env/bposx.tga", 4, 4, Pattern(4, 4, 20));   // a partial set: the rest black

    rtexture_t *a = R_LoadCubemapFaces("env/a");
    ASSERT_NE(a, nullptr);
    // This differs from skin frames, whose names are case-sensitive.
    EXPECT_EQ(R_LoadCubemapFaces("ENV/A"), a) << "names compare ignoring case";
    std::vector<pixels_t> faces = Faces(a, 4);
    for (int f = 0; f < 6; ++f)
        EXPECT_EQ(faces[std::size_t(f)], Pattern(4, 4, (unsigned char)f)) << f;

    rtexture_t *b = R_LoadCubemapFaces("env/b");
    ASSERT_NE(b, nullptr);
    faces = Faces(b, 4);
    EXPECT_EQ(faces[0], Pattern(4, 4, 20));
    // The missing faces take the size of the one that was found and are filled with black; alpha
    // reads back as 255.
    for (int f = 1; f < 6; ++f)
        EXPECT_EQ(faces[std::size_t(f)], Solid(4, 4, 0, 0, 0, 255)) << f;    // stored without alpha

    faces = Faces(R_LoadCubemapFaces("env/c"), 4);
    static constexpr int components[4] = {0, 1, 2, 3};
    for (int f = 0; f < 6; ++f) {
        const pixels_t in = Pattern(4, 4, (unsigned char)(f + 10));
        pixels_t want(in.size());
        Image_CopyRemap(want.data(), in.data(), 4, 4, turns[f][0], turns[f][1], turns[f][2], 4, 4, components);
        EXPECT_EQ(faces[std::size_t(f)], want) << f;
    }
    // One entry for each of the three names; the lookup as "ENV/A" did not add another.
    EXPECT_EQ(R_CubeMaps_Count(), 3);
}

TEST_F(CubeMap, FailuresGiveNoneOnceThenTheWhiteCube)
{
    Cvar_SetQuick(&developer, "1");
    Cvar_SetQuick(&developer_loading, "1");
    rtexture_t *first = nullptr;
    const std::string printed = Capture_Printed([&] { first = R_LoadCubemapFaces("env/none"); });
    EXPECT_EQ(first, nullptr);
    std::string tried;
    const char *const suffixes[18] = {"px", "nx", "py", "ny", "pz", "nz", "posx", "negx", "posy",
                                      "negy", "posz", "negz", "rt", "lf", "ft", "bk", "up", "dn"};
    // The expected list holds the three suffix sets in the order they are tried, joined by commas
    // with none in front of the first.
    for (int i = 0; i < 18; ++i)
        tried += std::string(i ? ", " : "") + "\"env/none" + suffixes[i] + ".tga\"";
    EXPECT_NE(printed.find("failed to load cubemap \"env/none\"\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("(tried tried images " + tried + " and was unable to find any of them).\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(R_LoadCubemapFaces("env/none"), r_texture_whitecube);

    // Not square: skipped with its message.
    WriteTGA("env/rpx.tga", 4, 2, Pattern(4, 2, 1));
    const std::string oblong = Capture_Printed([] { EXPECT_EQ(R_LoadCubemapFaces("env/r"), nullptr); });
    EXPECT_NE(oblong.find("Cubemap image \"env/rpx\" (4x2) is not square, OpenGL requires square cubemaps.\n"),
              std::string::npos)
        << oblong;

    // A full cache gives the white cube without loading.
    for (int i = R_CubeMaps_Count(); i < 1024; ++i)
        Capture_Printed([&] { R_LoadCubemapFaces(("env/fill" + std::to_string(i)).c_str()); });
    // A valid face exists for this name, so the white cube below is due to the full cache and not
    // to a missing file. The failed names above took up entries as well, and the count stays at
    // 1024.
    WriteTGA("env/lastpx.tga", 4, 4, Pattern(4, 4, 1));
    EXPECT_EQ(R_LoadCubemapFaces("env/last"), r_texture_whitecube);
    EXPECT_EQ(R_CubeMaps_Count(), 1024);
}

TEST_F(CubeMap, AFaceLargerThanTheLargestTextureIsSkipped)
{
    const int savedmax = vid.maxtexturesize_2d;
    // With a limit of 8, the 8 x 8 face still passes and the 16 x 16 faces do not.
    vid.maxtexturesize_2d = 8;
    WriteTGA("env/bigpx.tga", 16, 16, Pattern(16, 16, 1));
    WriteTGA("env/bignx.tga", 8, 8, Pattern(8, 8, 2));
    WriteTGA("env/hugepx.tga", 16, 16, Pattern(16, 16, 3));
    rtexture_t *big = nullptr, *huge = nullptr;
    const std::string printed = Capture_Printed([&] {
        big = R_LoadCubemapFaces("env/big");
        huge = R_LoadCubemapFaces("env/huge");
    });
    // The limit is global, so it is put back before the first ASSERT, which could leave the test
    // early.
    vid.maxtexturesize_2d = savedmax;
    EXPECT_NE(printed.find("Cubemap image \"env/bigpx\" (16x16) is larger than the largest texture (8).\n"),
              std::string::npos)
        << printed;
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(R_TextureWidth(big), 8) << "the face that fits makes the cube";
    std::vector<pixels_t> faces = Faces(big, 8);
    // The +x face was too large, so it is black like a missing one, while -x keeps its image.
    EXPECT_EQ(faces[0], Solid(8, 8, 0, 0, 0, 255));
    EXPECT_EQ(faces[1], Pattern(8, 8, 2));
    EXPECT_EQ(huge, nullptr) << "no face fits";
}

} // namespace
