// Dynamic textures over the started renderer on Mesa: a name shows grey
// until linked, its cached picture and skin frames follow each link, bad and
// overlong names are never dynamic, a full table leaves new names ordinary,
// and r_restart leaves no entry on a freed texture.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "client/client.h"
#include "core/cmd.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/gl_context.h"
#include "gfx/draw_font.h"
#include "gfx/draw_pic.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_textures.h"
#include "render/cl_dyntexture.h"
#include "render/gl_rmain.h"
#include "render/r_modules.h"
#include "render/r_skinframe.h"
#include "softrast/vxsoftrast.h"
#include "world/collision.h"

namespace {

// Links and unlinks textures under dynamic names and checks that the table, cached pictures and
// skin frames agree. SetUp starts the renderer modules on the GL 2.0 path over the base class's
// context, and TearDown stops them before that context goes. The table is global, so its entries
// and count are saved before a test and put back afterwards. Tests therefore work from
// cl_numdyntextures as they find it and do not assume an empty table.
class DynTexture : public GLContextTest {
    enginestate_guard_t engine_state;
protected:
    dynamic_texture_entry_t savedentries[MAX_DYNAMIC_TEXTURE_COUNT] = {};
    int savedcount = 0;
    void SetUp() override
    {
        GLContextTest::SetUp();
        // A fatal failure in the base SetUp ends only that function, so without this check the
        // renderer would be started with no context.
        if (HasFatalFailure())
            return;
        std::copy(std::begin(cl_dyntextures), std::end(cl_dyntextures), savedentries);
        savedcount = cl_numdyntextures;
        GLContext_RegisterRendererCore();
        GL_Draw_Init();
        R_Modules_RegisterCommands();
        SetRenderPath(RP_GL20);
        // Starting the modules comes last, once the registrations, the drawing set-up and the
        // render path are in place.
        R_StartModules();
    }
    void TearDown() override
    {
        // The modules shut down while the GL context still exists, and the table is restored only
        // afterwards, so nothing they do to it during shutdown lasts.
        R_Modules_Shutdown();
        VXSOFTRAST_Shutdown();
        r_main_mempool = nullptr;
        std::copy(std::begin(savedentries), std::end(savedentries), cl_dyntextures);
        cl_numdyntextures = savedcount;
        GLContextTest::TearDown();
    }
    // A small texture of the picture pool, as a producer would make.
    static rtexture_t *Producer(const char *name, int width, int height)
    {
        // BGRA takes four bytes a pixel, so a 32 by 8 texture needs 1024. The cast makes the whole
        // product a size_t.
        std::vector<unsigned char> pixels(std::size_t(width) * height * 4, 200);
        return R_LoadTexture2D(pictexturepool, name, width, height, pixels.data(), TEXTYPE_BGRA, 0, -1, nullptr);
    }
};

constexpr const char *dyn_name = "_dynamic/video/intro";

TEST_F(DynTexture, ANameShowsGreyUntilLinkedAndItsPictureAndSkinFramesFollow)
{
    ASSERT_NE(r_texture_grey128, nullptr);
    // The size of 16 by 16 and the checksum of 77 are deliberately not zero, so the zeros expected
    // after each step show that linking rewrote the keys.
    skin_frame_t *frame = R_SkinFrame_FindOrCreate(dyn_name, 0, 16, 16, 77, true);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(CL_DynTexture_Get(dyn_name), r_texture_grey128);
    // The picture is fetched once, before any link, and the same pointer is read after each step,
    // so the table has to update pictures that are already cached.
    cachepic_t *pic = Draw_CachePic(dyn_name, 0);
    EXPECT_EQ(pic->texture, r_texture_grey128);

    rtexture_t *video = Producer("video", 32, 8);
    ASSERT_NE(video, nullptr);
    struct step_t {
        rtexture_t *texture;                   // none: unlink
        int width, height;
    };
    // The link must give the picture the texture's 32 by 8, and the unlink must bring it back to
    // grey at 1 by 1.
    for (const step_t &step : {step_t{video, 32, 8}, step_t{nullptr, 1, 1}}) {
        if (step.texture)
            CL_LinkDynTexture(dyn_name, step.texture);
        else
            CL_DynTexture_Unlink(dyn_name);
        rtexture_t *expected = step.texture ? step.texture : r_texture_grey128;
        EXPECT_EQ(CL_DynTexture_Get(dyn_name), expected);
        EXPECT_EQ(pic->texture, expected);
        EXPECT_EQ(pic->width, step.width);
        EXPECT_EQ(pic->height, step.height);
        EXPECT_EQ(frame->base_texture, expected);
        EXPECT_EQ(frame->key_width, 0);
        EXPECT_EQ(frame->key_crc, 0);
    }
}

TEST_F(DynTexture, RelinkingTheSameTextureChangesNothing)
{
    rtexture_t *video = Producer("video", 4, 4);
    CL_LinkDynTexture(dyn_name, video);
    cachepic_t *pic = Draw_CachePic(dyn_name, 0);
    pic->width = 123;                          // a relink would reset it
    CL_LinkDynTexture(dyn_name, video);
    EXPECT_EQ(pic->width, 123);
}

TEST_F(DynTexture, BadAndOverlongNamesAreNeverDynamic)
{
    // The prefix has 9 characters, so 151 more make 160, one too many, and 150 more make 159, the
    // longest name accepted.
    const std::string overlong = "_dynamic/" + std::string(160 - 9, 'x');   // 160 characters
    const std::string longest = "_dynamic/" + std::string(159 - 9, 'y');    // 159 fit
    // The cast gives the list one element type, as a bare nullptr would not match the strings.
    // "_dynamicvideo" lacks the slash that ends the prefix.
    for (const char *name : {static_cast<const char *>(nullptr), "", "textures/wall", "_dynamicvideo",
                             overlong.c_str()}) {
        const int count = cl_numdyntextures;
        EXPECT_EQ(CL_DynTexture_Get(name), nullptr) << (name ? name : "null");
        const std::string printed = Capture_PrintedPlain([name] { CL_LinkDynTexture(name, r_texture_white); });
        // Both messages are matched as one string, the bad name in full; a null name prints as an
        // empty one.
        EXPECT_NE(printed.find("cl_finddyntexture: Bad dynamic texture name '" + std::string(name ? name : "") +
                               "'\nCL_LinkDynTexture: internal error in cl_finddyntexture!\n"),
                  std::string::npos)
            << printed;
        EXPECT_EQ(cl_numdyntextures, count) << "no entry taken";
    }
    EXPECT_EQ(CL_DynTexture_Get(longest.c_str()), r_texture_grey128);
    // Asking for an unknown but valid name takes the next entry, so the last one must hold all 159
    // characters, not a shortened copy.
    EXPECT_STREQ(cl_dyntextures[cl_numdyntextures - 1].name, longest.c_str());
}

TEST_F(DynTexture, AFullTableLeavesNewNamesOrdinary)
{
    // Each name is new and takes one entry, so the loop fills the table from its present count to
    // the limit.
    for (int i = cl_numdyntextures; i < MAX_DYNAMIC_TEXTURE_COUNT; ++i)
        ASSERT_NE(CL_DynTexture_Get(("_dynamic/n" + std::to_string(i)).c_str()), nullptr);
    EXPECT_EQ(CL_DynTexture_Get("_dynamic/sixtyfifth"), nullptr);
    const std::string printed =
        Capture_PrintedPlain([] { CL_LinkDynTexture("_dynamic/sixtyfifth", r_texture_white); });
    // The exact match shows that a full table is reported without the bad-name line, since the
    // name itself is valid.
    EXPECT_EQ(printed, "CL_LinkDynTexture: internal error in cl_finddyntexture!\n");
    EXPECT_EQ(cl_numdyntextures, MAX_DYNAMIC_TEXTURE_COUNT);
}

TEST_F(DynTexture, AfterARestartEveryEntryHoldsTheNewGrey)
{
    // One entry is never linked and the other is, because the restart has to reset both to the new
    // grey texture.
    CL_DynTexture_Get("_dynamic/unlinked");
    CL_LinkDynTexture(dyn_name, Producer("video", 4, 4));
    Capture_Printed([] { Cmd_ExecuteString("r_restart", CMD_SRC_CONSOLE, false); });
    ASSERT_NE(r_texture_grey128, nullptr);
    using glistexture_t = GLboolean(APIENTRY *)(GLuint);
    // The function is looked up at run time, which needs the context to be current.
    const auto istexture = reinterpret_cast<glistexture_t>(SDL_GL_GetProcAddress("glIsTexture"));
    for (const char *name : {"_dynamic/unlinked", dyn_name}) {
        rtexture_t *texture = CL_DynTexture_Get(name);
        EXPECT_EQ(texture, r_texture_grey128) << name;
        // Matching pointers would not show that the GL texture behind them still exists, so the
        // driver is asked as well.
        EXPECT_TRUE(istexture(texture->texnum)) << name;
    }
}

} // namespace
