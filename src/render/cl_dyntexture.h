// cl_dyntexture.h - textures whose image a producer (the video player)
// supplies at run time under names beginning "_dynamic/". Until one is
// linked a name shows the neutral grey texture; linking switches the cached
// 2D picture and every skin frame of the name at once.
#pragma once
#include <cstddef>

struct rtexture_t;

constexpr std::size_t MAX_DYNAMIC_TEXTURE_NAME = 160;
constexpr int MAX_DYNAMIC_TEXTURE_COUNT = 64;

struct dynamic_texture_entry_t {
    char name[MAX_DYNAMIC_TEXTURE_NAME];   // the whole name, prefix included
    rtexture_t *texture;
};

// The table, filled in order of first use; it lives for the whole run.
extern dynamic_texture_entry_t cl_dyntextures[MAX_DYNAMIC_TEXTURE_COUNT];
extern int cl_numdyntextures;

// The entry's texture, the entry made with the grey default when new; none
// for a name that is not dynamic, or a new one when the table is full.
rtexture_t *CL_DynTexture_Get(const char *name);
void CL_LinkDynTexture(const char *name, rtexture_t *texture);
// Links the grey default again.
void CL_DynTexture_Unlink(const char *name);
// The renderer's start made a new grey default: every entry shows it until
// its producer links again.
void CL_DynTexture_ResetToDefault();
