// model_sprite.h - sprites: flat, camera-facing pictures used as models, from
// "JDSP" files (versions 1, 2 and 32) and "JDS2" files of image names.
#pragma once

struct cvar_t;
struct model_t;

// Sprite types (model_t::sprnum_type): how the renderer turns a frame's
// quad. Labels stay parallel to the view and are never culled by the frustum.
constexpr int SPR_VIEW_UPRIGHT = 0;
constexpr int SPR_EYE_UPRIGHT = 1;
constexpr int SPR_VIEW_PARALLEL = 2;
constexpr int SPR_ENTITY_ORIENTED = 3;
constexpr int SPR_VIEW_ORIENTED = 4;
constexpr int SPR_LABEL = 5;
constexpr int SPR_LABEL_SCALED = 6;
constexpr int SPR_OVERHEAD = 7;

// One picture's extent around the sprite origin.
struct sprite_frame_t {
    float up = 0;
    float down = 0;
    float left = 0;
    float right = 0;
};

extern cvar_t r_mipsprites;
extern cvar_t r_labelsprites_scale;
extern cvar_t r_labelsprites_roundtopixels;
extern cvar_t r_overheadsprites_perspective;
extern cvar_t r_overheadsprites_pushback;
extern cvar_t r_overheadsprites_scalex;
extern cvar_t r_overheadsprites_scaley;
extern cvar_t r_track_sprites;
extern cvar_t r_track_sprites_flags;
extern cvar_t r_track_sprites_scalew;
extern cvar_t r_track_sprites_scaleh;

void Mod_SpriteInit();

void Mod_JDSP_Load(model_t *mod, void *buffer, void *bufferend);
void Mod_JDS2_Load(model_t *mod, void *buffer, void *bufferend);
// The frames, scenes and materials of a "JDSP" from its frame data [data, end);
// palette is 256 B, G, R, A entries or null for the game palette.
void Mod_Sprite_SharedSetup(const unsigned char *data, const unsigned char *end, int version,
                            const unsigned int *palette, bool additive);
