// r_maptextures.cpp - listing and replacing the textures of the current map.
#include "render/r_maptextures.h"

#include <strings.h>

#include "client/client.h"
#include "core/cmd.h"
#include "core/console.h"
#include "core/filematch.h"
#include "gfx/gl_textures.h"
#include "models/model_shared.h"
#include "render/r_skinframe.h"

namespace {

// Loader placeholders carry no image of their own, so they are not worth listing.
bool R_MapTextures_IsListed(const texture_t &texture)
{
    // strcasecmp gives nonzero when the strings differ, so a named texture is listed unless its
    // name is the placeholder's in any letter case.
    return texture.name[0] && strcasecmp(texture.name, "NO TEXTURE FOUND");
}

}  // namespace

void R_MapTextures_Replace_f()
{
    if (!cl.worldmodel) {
        Con_Printf("There is no worldmodel\n");
        return;
    }
    if (Cmd_Argc() < 2) {
        Con_Printf("r_replacemaptexture <texname> <newtexname> - replaces texture\n");
        Con_Printf("r_replacemaptexture <texname> - switch back to default texture\n");
        return;
    }
    // In a shared game a swapped image could give one player an edge.
    if (!cl.local_game) {
        Con_Printf("This command works only in singleplayer\n");
        return;
    }
    const char *pattern = Cmd_Argv(1);
    // With one argument the texture's own name doubles as the image name, which is how its default
    // image comes back.
    const char *name = Cmd_Argc() >= 3 ? Cmd_Argv(2) : pattern;
    constexpr int flags = int(TEXF_ALPHA | TEXF_MIPMAP | TEXF_PICMIP);
    model_t *world = cl.worldmodel;
    for (int i = 0; i < world->num_textures; ++i) {
        texture_t &texture = world->data_textures[i];
        if (!Pattern_Match(texture.name, pattern, true))
            continue;
        // Loading inside the loop means a pattern that matches nothing loads nothing and prints
        // nothing. A failed load ends the command before the assignment, so the texture keeps the
        // frame it had.
        skin_frame_t *frame = R_SkinFrame_LoadFromImageFiles(name, flags, true);
        if (!frame) {
            Con_Printf("%s was not found\n", name);
            return;
        }
        // Only the frame pointer changes here. R_Texture_ResolveCurrent picks it up the next time
        // it resolves the texture rather than returning its cached result.
        texture.currentskinframe = frame;
        Con_Printf("%s replaced with %s\n", pattern, name);
    }
}

void R_MapTextures_List_f()
{
    if (!cl.worldmodel) {
        Con_Printf("There is no worldmodel\n");
        return;
    }
    Con_Printf("Worldmodel textures :\n");
    const model_t *world = cl.worldmodel;
    // The index runs over the same data_textures array that the replace command searches, so a
    // name printed here can be passed to it.
    for (int i = 0; i < world->num_textures; ++i)
        if (R_MapTextures_IsListed(world->data_textures[i]))
            Con_Printf("%s\n", world->data_textures[i].name);
}
