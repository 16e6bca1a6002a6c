// r_sky.cpp - the sky box's name, its six faces found by that name, the
// loadsky command and the sky's variables.
#include "render/r_sky.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "core/cmd.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "gfx/gl_textures.h"
#include "gfx/image.h"
#include "gfx/image_helpers.h"
#include "gfx/vid.h"
#include "render/r_modules.h"
#include "render/r_skinframe.h"

// Turns a base name into six skin frames, one for each side of the sky box, and leaves them in
// r_skyboxfaces for the box's drawing to pick up. A new name is stored in r_skyname before
// R_SkyBox_LoadFaces runs, because the loader takes no argument and builds its file names from
// that buffer. Loading empties the slots, then goes through the naming sets until one yields a
// face. The module's start and shutdown hooks load and forget the faces, while the name outlives
// both. r_sky_state and the variables defined here are shared with the sky's drawing and masking
// code.
constinit sky_state_t r_sky_state = {};
constinit char r_skyname[R_SKYNAME_SIZE] = {};
constinit skin_frame_t *r_skyboxfaces[R_SKYBOX_FACES] = {};
constinit cvar_t r_sky = {CVAR_SAVE, "r_sky", "1", "enables sky rendering (black otherwise)"};
constinit cvar_t r_skyscroll1 = {CVAR_SAVE, "r_skyscroll1", "1", "scroll speed of the upper, solid sky layer"};
constinit cvar_t r_skyscroll2 = {CVAR_SAVE, "r_skyscroll2", "2", "scroll speed of the lower, see-through sky layer"};
constinit cvar_t r_sky_scissor = {0, "r_sky_scissor", "1",
                                  "limits the sky's drawing to the screen area of the sky surfaces"};

static_assert(R_SKYNAME_MAX == 1000, "the too-long message names the limit");

namespace {

// How a face of a naming set is turned before it becomes a skin frame.
struct sky_facenaming_t {
    // Sets are counted from 1 here but from 0 in the code, so set 3 is index 2, the one
    // R_SkyBox_MakeFace tests for.
    const char *suffix[3];                 // sets 1, 2 and 3
    bool flipx, flipy, transpose;          // set 3 only
};

constexpr sky_facenaming_t sky_facenames[R_SKYBOX_FACES] = {
    {{"px", "posx", "rt"}, false, false, true},
    {{"nx", "negx", "lf"}, true, true, true},
    {{"py", "posy", "bk"}, false, true, false},
    {{"ny", "negy", "ft"}, true, false, false},
    {{"pz", "posz", "up"}, false, false, true},
    {{"nz", "negz", "dn"}, false, false, true},
};

// Tried in this order, so the first match hides later ones: name "hill" and suffix "rt" give
// hill_rt, hillrt, env/hillrt, then gfx/env/hillrt.
constexpr const char *sky_filepatterns[] = {"%s_%s", "%s%s", "env/%s%s", "gfx/env/%s%s"};

// The face's pixels as the set orders them. A transposed face is h wide and w
// high: made at w x h a face that is not square would come out sheared.
skin_frame_t *R_SkyBox_MakeFace(int slot, int set, const unsigned char *pixels, int width, int height)
{
    const sky_facenaming_t &naming = sky_facenames[slot];
    const bool remap = set == 2;
    const bool transpose = remap && naming.transpose;
    // Widened before multiplying, since width * height * 4 could overflow an int for a large
    // image.
    const std::uint64_t bytes = std::uint64_t(width) * std::uint64_t(height) * 4;
    auto *copy = static_cast<unsigned char *>(Mem_Alloc(temp_pool, nullptr, std::size_t(bytes)));
    static constexpr int identity[4] = {0, 1, 2, 3};
    Image_CopyRemap(copy, pixels, width, height, remap && naming.flipx, remap && naming.flipy, transpose, 4, 4,
                    identity);
    char name[32];
    Str_SNPrintf(name, sizeof(name), "skyboxside%d", slot);
    const int flags = int(TEXF_CLAMP | (gl_texturecompression_sky.integer ? TEXF_COMPRESS : 0));
    // Width and height change places for a transposed face: 256 x 128 pixels become a frame 128
    // wide and 256 high.
    skin_frame_t *frame = R_SkinFrame_LoadBGRA(name, flags, copy, transpose ? height : width,
                                               transpose ? width : height, vid.sRGB3D != 0);
    Mem_Free(copy);
    return frame;
}

// The first file of the face's patterns that decodes, into its slot.
bool R_SkyBox_LoadFace(int slot, int set, char *filename, std::size_t filenamesize)
{
    for (const char *pattern : sky_filepatterns) {
        Str_SNPrintf(filename, filenamesize, pattern, r_skyname, sky_facenames[slot].suffix[set]);
        unsigned char *pixels = loadimagepixelsrgba(filename, false, false, false, nullptr);
        if (!pixels)
            continue;
        // The size comes back in globals beside the pixels, so it is taken at once, before another
        // image load can overwrite it.
        const int width = image_width, height = image_height;
        if (width > 0 && height > 0)
            r_skyboxfaces[slot] = R_SkyBox_MakeFace(slot, set, pixels, width, height);
        Mem_Free(pixels);
        // The first file that decodes ends the search, even when its size is not positive and the
        // slot stays null.
        return r_skyboxfaces[slot] != nullptr;
    }
    return false;
}

// Drops the pointers without freeing the frames behind them; the message appears when at least one
// slot was filled.
void R_SkyBox_ForgetFaces()
{
    bool any = false;
    for (skin_frame_t *&face : r_skyboxfaces) {
        any |= face != nullptr;
        face = nullptr;
    }
    if (any && developer_loading.integer)
        Con_Printf("unloading skybox\n");
}

void R_Sky_Start()
{
    R_SkyBox_LoadFaces();
}

// The name stays, so a restart brings the same sky back.
void R_Sky_Shutdown()
{
    R_SkyBox_ForgetFaces();
}

void R_Sky_NewMap()
{
}

void R_LoadSky_f()
{
    if (Cmd_Argc() == 2) {
        const char *name = Cmd_Argv(1);
        // The comparison comes first so that naming the current sky again goes straight to the
        // report below, without a load.
        if (std::strcmp(name, r_skyname) && !R_Sky_SetName(name)) {
            Con_Printf("failed to load skybox %s\n", name);
            return;
        }
        if (r_skyname[0])
            Con_Printf("skybox set to %s\n", r_skyname);
        else
            Con_Printf("skybox disabled\n");
    } else if (Cmd_Argc() == 1) {
        if (r_skyname[0])
            Con_Printf("current sky: %s\n", r_skyname);
        else
            Con_Printf("no skybox has been set\n");
    } else
        Con_Printf("usage: loadsky skyname\n");
}

} // namespace

void R_Sky_Init()
{
    Cmd_AddCommand("loadsky", R_LoadSky_f, R_LoadSky_f,
                   "load a skybox by basename (for example loadsky mtnsun_ loads mtnsun_ft.tga and so on)");
    for (cvar_t *v : {&r_sky, &r_skyscroll1, &r_skyscroll2, &r_sky_scissor})
        Cvar_RegisterVariable(v);
    // Slots and name are emptied before the module is registered, so a start hook that runs before
    // a name is set finds nothing to load.
    std::fill(std::begin(r_skyboxfaces), std::end(r_skyboxfaces), nullptr);
    r_skyname[0] = 0;
    R_RegisterModule("R_Sky", R_Sky_Start, R_Sky_Shutdown, R_Sky_NewMap, nullptr, nullptr);
}

int R_Sky_SetName(const char *name)
{
    if (!std::strcmp(name, r_skyname))
        return 1;
    const std::size_t length = std::strlen(name);
    if (length > R_SKYNAME_MAX) {
        Con_Printf("sky name too long (%i, max is 1000)\n", int(length));
        return 0;
    }
    // The length check above leaves room for the terminator: 1000 characters and the zero fill the
    // 1001 bytes exactly.
    std::memcpy(r_skyname, name, length + 1);
    return R_SkyBox_LoadFaces();
}

int R_SkyBox_LoadFaces()
{
    R_SkyBox_ForgetFaces();
    if (!r_skyname[0])
        return 1;
    // Long enough for the longest pattern around a full-length name.
    char filename[R_SKYNAME_SIZE + 16];
    for (int set = 0; set < 3; ++set) {
        bool found = false;
        // Six slots are tried even after a hit, and one face is enough to settle on the set. Faces
        // the set lacks stay null; they are not filled from a later set, so the sets never mix.
        for (int slot = 0; slot < R_SKYBOX_FACES; ++slot)
            found |= R_SkyBox_LoadFace(slot, set, filename, sizeof(filename));
        if (found) {
            if (developer_loading.integer)
                Con_Printf("loading skybox \"%s\"\n", filename);
            return 1;
        }
    }
    return 0;
}

// With the name emptied, the loader finds no faces left to report, loads nothing and returns 1.
int R_SkyBox_Unload()
{
    R_SkyBox_ForgetFaces();
    r_skyname[0] = 0;
    return R_SkyBox_LoadFaces();
}
