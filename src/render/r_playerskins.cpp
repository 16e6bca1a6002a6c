// r_playerskins.cpp - the player colour-skin cache.
#include "render/r_playerskins.h"

#include <cstring>

#include "client/client.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/zone.h"
#include "gfx/gl_textures.h"
#include "gfx/pcx.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_entity.h"
#include "render/r_main_cvars.h"
#include "render/r_skinframe.h"

namespace {

// Finds the skin frame for a player slot and remembers it together with the skin name it was
// loaded for. R_PlayerSkins_Get reads the present name from the player info and goes to
// R_PlayerSkins_Load when it differs from the remembered one. The array follows cl.maxclients, and
// a change of that count discards the remembered names.
constexpr int PLAYERSKIN_NAMESIZE = 128;

struct player_skin_entry_t {
    char name[PLAYERSKIN_NAMESIZE] = {};   // the skin name last loaded
    skin_frame_t *skinframe = nullptr;     // none when it could not be read
};

constinit player_skin_entry_t *r_playerskins = nullptr;   // cl.maxclients entries in the Renderer pool
constinit int r_playerskins_count = 0;

// The slot's skin name from its player info; "base" when the player gave none.
void R_PlayerSkins_Name(int slot, char name[PLAYERSKIN_NAMESIZE])
{
    // Stays empty without a score table. R_PlayerSkins_Get then puts "base" in its place, while
    // R_PlayerSkins_IndexForEntity takes an empty name as no skin.
    name[0] = 0;
    if (cl.scores)
        InfoString_GetValue(cl.scores[slot].userinfo, "skin", name, PLAYERSKIN_NAMESIZE);
}

// The cache sized to the client's player slots, zeroed when the count changed.
void R_PlayerSkins_Fit()
{
    if (r_playerskins_count == cl.maxclients && r_playerskins)
        return;
    R_PlayerSkins_Free();
    r_playerskins_count = cl.maxclients;
    r_playerskins = static_cast<player_skin_entry_t *>(
        Mem_Alloc(r_main_mempool, nullptr, sizeof(player_skin_entry_t) * std::size_t(cl.maxclients)));
}

int R_PlayerSkins_TextureFlags()
{
    return int(TEXF_PICMIP | (r_mipskins.integer ? TEXF_MIPMAP : 0));
}

skin_frame_t *R_PlayerSkins_Load(const char *path)
{
    const int flags = R_PlayerSkins_TextureFlags();
    skin_frame_t *frame = R_SkinFrame_FindOrCreate(path, flags, 0, 0, 0, false);
    // A frame that already has its base texture is reused without reading the file, for instance
    // when two slots name the same skin.
    if (frame && frame->base_texture)
        return frame;
    std::int64_t size = 0;
    unsigned char *file = FS_LoadVirtualFile(path, temp_pool, true, &size);
    if (!file)
        return nullptr;
    auto *pixels =
        static_cast<unsigned char *>(Mem_Alloc(temp_pool, nullptr, std::size_t(PLAYERSKIN_WIDTH) * PLAYERSKIN_HEIGHT));
    // Cleared so that a frame found above without a base texture is not returned when the PCX
    // cannot be decoded.
    frame = nullptr;
    if (LoadPCX_Indices(file, std::size_t(size), pixels, PLAYERSKIN_WIDTH, PLAYERSKIN_HEIGHT))
        frame = R_SkinFrame_LoadPaletted(path, flags, true, r_fullbrights.integer != 0, pixels, PLAYERSKIN_WIDTH,
                                         PLAYERSKIN_HEIGHT);
    Mem_Free(pixels);
    Mem_Free(file);
    return frame;
}

}  // namespace

void R_PlayerSkins_Forget()
{
    r_playerskins = nullptr;
    r_playerskins_count = 0;
}

// Releases the array alone; the skin frames its entries point to are not freed here.
void R_PlayerSkins_Free()
{
    if (r_playerskins)
        Mem_Free(r_playerskins);
    R_PlayerSkins_Forget();
}

int R_PlayerSkins_IndexForEntity(const render_entity_t *ent)
{
    // Entity 1 is slot 0; entity 0 gives -1 and is turned away before cl.scores is indexed.
    const int slot = ent->entity_number - 1;
    if (slot < 0 || slot >= cl.maxclients || cls.protocol != PROTOCOL_KJ || !ent->model ||
        std::strcmp(ent->model->name, "progs/player.mdl"))
        return -1;
    char name[PLAYERSKIN_NAMESIZE];
    R_PlayerSkins_Name(slot, name);
    return name[0] ? slot : -1;
}

skin_frame_t *R_PlayerSkins_Get(int slot)
{
    R_PlayerSkins_Fit();
    if (slot < 0 || slot >= r_playerskins_count)
        return nullptr;
    player_skin_entry_t &entry = r_playerskins[slot];
    char name[PLAYERSKIN_NAMESIZE];
    R_PlayerSkins_Name(slot, name);
    if (!name[0])
        Str_SNPrintf(name, sizeof(name), "base");
    // A zeroed entry has an empty name, which cannot match here because an empty name has already
    // become "base".
    if (!std::strcmp(entry.name, name))
        return entry.skinframe;
    // Stored before loading, so a failed load is remembered as null and not tried again until the
    // name changes.
    Str_SNPrintf(entry.name, sizeof(entry.name), "%s", name);
    // The longest name, 127 characters, plus "skins/", ".pcx" and the terminator takes 138 of the
    // 144 bytes.
    char path[PLAYERSKIN_NAMESIZE + 16];
    Str_SNPrintf(path, sizeof(path), "skins/%s.pcx", entry.name);
    if (developer_loading.integer)
        Con_Printf("loading %s\n", path);
    entry.skinframe = R_PlayerSkins_Load(path);
    return entry.skinframe;
}
