// cl_dyntexture.cpp - the dynamic-texture table: at most 64 names, filled in
// order of first use and never emptied.
#include "render/cl_dyntexture.h"

#include <cstring>

#include "core/console.h"
#include "gfx/draw_pic.h"
#include "gfx/gl_textures.h"
#include "render/gl_rmain.h"
#include "render/r_skinframe.h"

constinit dynamic_texture_entry_t cl_dyntextures[MAX_DYNAMIC_TEXTURE_COUNT] = {};
constinit int cl_numdyntextures = 0;

namespace {

constexpr const char r_dynamic_prefix[] = "_dynamic/";

// A name that would not fit an entry is not dynamic: cut short it would
// never match and each use would take an entry.
bool CL_DynTexture_IsDynamicName(const char *name)
{
    return name && name[0] && !std::strncmp(name, r_dynamic_prefix, sizeof(r_dynamic_prefix) - 1) &&
           std::strlen(name) < MAX_DYNAMIC_TEXTURE_NAME;
}

dynamic_texture_entry_t *CL_DynTexture_Find(const char *name)
{
    for (int i = 0; i < cl_numdyntextures; ++i)
        if (!std::strcmp(cl_dyntextures[i].name, name))
            return &cl_dyntextures[i];
    return nullptr;
}

// The entry of a dynamic name, added with the grey default when new; none when the table is full.
dynamic_texture_entry_t *CL_DynTexture_FindOrAdd(const char *name)
{
    if (dynamic_texture_entry_t *entry = CL_DynTexture_Find(name))
        return entry;
    if (cl_numdyntextures >= MAX_DYNAMIC_TEXTURE_COUNT)
        return nullptr;
    dynamic_texture_entry_t *entry = &cl_dyntextures[cl_numdyntextures++];
    std::strcpy(entry->name, name);
    entry->texture = r_texture_grey128;
    return entry;
}

void CL_DynTexture_UpdateUsers(const char *name, rtexture_t *texture)
{
    cachepic_t *pic = Draw_CachePic(name, PICFLAG_LOADONUSE);
    pic->texture = texture;
    pic->width = R_TextureWidth(texture);
    pic->height = R_TextureHeight(texture);
    for (skin_frame_t *frame = R_SkinFrame_LookupByName(nullptr, name); frame;
         frame = R_SkinFrame_LookupByName(frame, name)) {
        frame->base_texture = texture;
        frame->key_width = frame->key_height = frame->key_crc = 0;
    }
}

} // namespace

rtexture_t *CL_DynTexture_Get(const char *name)
{
    if (!CL_DynTexture_IsDynamicName(name))
        return nullptr;
    dynamic_texture_entry_t *entry = CL_DynTexture_FindOrAdd(name);
    return entry ? entry->texture : nullptr;
}

void CL_LinkDynTexture(const char *name, rtexture_t *texture)
{
    if (!CL_DynTexture_IsDynamicName(name)) {
        Con_Printf("cl_finddyntexture: Bad dynamic texture name '%s'\n", name ? name : "");
        Con_Printf("CL_LinkDynTexture: internal error in cl_finddyntexture!\n");
        return;
    }
    dynamic_texture_entry_t *entry = CL_DynTexture_FindOrAdd(name);
    if (!entry) {
        Con_Printf("CL_LinkDynTexture: internal error in cl_finddyntexture!\n");
        return;
    }
    if (entry->texture == texture)
        return;
    entry->texture = texture;
    CL_DynTexture_UpdateUsers(name, texture);
}

void CL_DynTexture_Unlink(const char *name)
{
    CL_LinkDynTexture(name, r_texture_grey128);
}

void CL_DynTexture_ResetToDefault()
{
    for (int i = 0; i < cl_numdyntextures; ++i)
        cl_dyntextures[i].texture = r_texture_grey128;
}
