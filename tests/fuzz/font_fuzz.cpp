// Font files: the input is a font file put in a game directory and loaded
// into a font slot at two sizes, with a second block of glyphs built after;
// the 2D module runs on texture records without a device. A file is loaded
// or refused, and the glyphs of a loaded one lie inside their map.
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/font_fixture.h"
#include "fixtures/tempgame_fixture.h"
#include "fixtures/texture_module.h"
#include "fuzz_target.h"
#include "gfx/draw.h"
#include "gfx/font_engine.h"
#include "gfx/vid.h"
#include "screen/cl_screen.h"

std::vector<std::string> FuzzTarget_Seeds()
{
    const std::vector<unsigned char> dejavu = FontFixture_ReadFile(fontfixture_dejavu);
    return {std::string(dejavu.begin(), dejavu.end())};
}

namespace {

draw_font_t *Fuzz_FontSlot()
{
    static draw_font_t *const slot = [] {
        static tempgame_t game("fontfuzz");
        for (cvar_t *var : {&vid_width, &vid_height, &vid_conwidth, &vid_conheight})
            Cvar_RegisterVariable(var);
        TextureModule_Start(3);
        vid.width = 640;
        vid.height = 480;
        Font_Init();
        GL_Draw_Init();
        Cvar_SetQuick(&r_font_disable_freetype, "0");
        Cvar_SetQuick(&r_font_postprocess_outline, "1");
        Capture_Printed([] { gl_draw_start(); });
        draw_font_t *user = FindFont("user0", false);
        for (float &size : user->sizes)
            size = -1;
        user->sizes[0] = 6;
        user->sizes[1] = 11;
        return user;
    }();
    return slot;
}

void Fuzz_CheckGlyphs(const ft2_font_map_t *map)
{
    for (const ft2_glyph_t &g : map->glyphs) {
        FUZZ_CHECK(g.s1 >= 0 && g.s1 <= g.s2 && g.s2 <= 1);
        FUZZ_CHECK(g.t1 >= 0 && g.t1 <= g.t2 && g.t2 <= 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    draw_font_t *slot = Fuzz_FontSlot();
    FontFixture_WriteGameFile("fonts/fuzz.ttf", std::vector<unsigned char>(data, data + size));
    bool loaded = false;
    Capture_Printed([&] { loaded = Font_LoadForSlot("fonts/fuzz", slot); });
    FUZZ_CHECK(loaded == (slot->ft2 != nullptr));
    if (!loaded)
        return 0;
    for (int i = 0; i < MAX_FONT_SIZES; ++i)
        if (ft2_font_map_t *map = Font_SizeMap(slot->ft2, i)) {
            ft2_font_map_t *cyrillic = nullptr;
            Capture_Printed([&] { Font_BuildMapForSizeIndex(slot->ft2, i, 0x416, &cyrillic); });
            for (; map; map = map->next)
                Fuzz_CheckGlyphs(map);
        }
    Font_Release(slot->ft2);
    Mem_Free(slot->ft2);
    slot->ft2 = nullptr;
    return 0;
}
